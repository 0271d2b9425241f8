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

// Where the console's password comes from: --password, else the first line
// of --password-file, else the environment variable NIMBUSCTL_PASSWORD (when
// not empty), else the built-in one. The last two keep it out of `ps` and
// the shell's history.
struct PasswordSource {
  std::optional<std::string> option;  // --password
  std::optional<std::string> file;    // --password-file
};

struct HelpRequest {
  std::string text;
};

struct SendRequest {
  BrokerOptions broker;  // its password: see `password`
  PasswordSource password;
  Target target;
  const CommandDef* command = nullptr;  // points into commandTable()
  FieldValues fields;
  std::optional<std::string> payloadFile;  // send these bytes instead of building
  int repeat = 1;                          // publish the message this many times
};

struct WatchRequest {
  BrokerOptions broker;  // its password: see `password`
  PasswordSource password;
  std::optional<std::string> screenId;  // all screens when absent
  std::optional<int> count;             // stop after this many messages
  std::optional<int> timeoutSeconds;    // stop after this long
};

struct FleetRequest {
  BrokerOptions broker;  // its password: see `password`
  PasswordSource password;
  bool once = false;       // print the table once, after listenSeconds
  int listenSeconds = 35;  // with once: how long to collect reports
  int refreshSeconds = 1;  // live: how often the table is redrawn
};

using Request = std::variant<HelpRequest, SendRequest, WatchRequest, FleetRequest>;

// Parses the arguments after the program name. Throws UsageError.
Request parseCommandLine(const std::vector<std::string>& args);

// The password `source` names; `environment` is NIMBUSCTL_PASSWORD's value
// (null when unset). Reads the password file; throws UsageError when it
// cannot be read or its first line is empty.
std::string resolvePassword(const PasswordSource& source, const char* environment);

// Maps one field's text to the value its schema type stores (a ClockTime
// "07:30" becomes 0x071E). Throws UsageError naming `--option`.
std::variant<std::string, int64_t> parseFieldValue(const FieldDef& field, const std::string& text);

}  // namespace nimbusctl
