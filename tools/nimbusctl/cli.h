// nimbusctl's command line: what the user asked for, or why it cannot be
// done. Parsing reads no files and touches no network.
#pragma once

#include "broker.h"
#include "commands.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace nimbusctl {

// A command line that cannot be carried out. `helpTopic` names the help to
// point the user at ("send", "watch" or empty for the tool's).
class UsageError : public std::runtime_error {
 public:
  UsageError(const std::string& message, std::string helpTopic)
      : std::runtime_error(message), helpTopic_(std::move(helpTopic)) {}
  const std::string& helpTopic() const { return helpTopic_; }

 private:
  std::string helpTopic_;
};

struct HelpRequest {
  std::string text;
};

struct SendRequest {
  BrokerOptions broker;
  Target target;
  const CommandDef* command = nullptr;  // points into commandTable()
  FieldValues fields;
  std::optional<std::string> payloadFile;  // send these bytes instead of building
  int repeat = 1;                          // publish the message this many times
};

struct WatchRequest {
  BrokerOptions broker;
  std::optional<std::string> screenId;  // all screens when absent
  std::optional<int> count;             // stop after this many messages
  std::optional<int> timeoutSeconds;    // stop after this long
};

struct FleetRequest {
  BrokerOptions broker;
  bool once = false;       // print the table once, after listenSeconds
  int listenSeconds = 35;  // with once: how long to collect reports
  int refreshSeconds = 1;  // live: how often the table is redrawn
};

using Request = std::variant<HelpRequest, SendRequest, WatchRequest, FleetRequest>;

// Parses the arguments after the program name. Throws UsageError.
Request parseCommandLine(const std::vector<std::string>& args);

// Maps one field's text to the value its schema type stores (a ClockTime
// "07:30" becomes 0x071E). Throws UsageError naming `--option`.
std::variant<std::string, int64_t> parseFieldValue(const FieldDef& field, const std::string& text);

}  // namespace nimbusctl
