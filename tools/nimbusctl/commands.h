// The cloud commands that nimbusctl can send: one row per row of the agent's
// command table (protocol/commands.h), which gives its name, its message
// type and whether a group topic carries it; this table adds the fields it
// takes on the command line and how its message is built.
#pragma once

#include "protocol/commands.h"
#include "tesela_generated.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbusctl {

namespace msg = lumora::cloud::msg;

// How a field's command-line text maps to the schema type.
enum class FieldType {
  Text,       // string, taken as given
  Int32,      // int, decimal within the 32-bit range
  Int64,      // long, decimal within the 64-bit range
  Result,     // Result: "success", "failure", 0 or 1
  ClockTime,  // long holding a time of day "HH:MM" as hour << 8 | minute
};

struct FieldDef {
  std::string_view option;  // command-line name without "--"
  FieldType type;
  bool defaultsToScreen;  // filled with the --screen ID when not given
  std::string_view hint;  // optional note for the help text
};

// Parsed field values by option name; a field not set is left out of the
// message, so the receiver reads 0 or no text.
class FieldValues {
 public:
  void setText(std::string_view option, std::string value);
  void setNumber(std::string_view option, int64_t value);
  bool has(std::string_view option) const;
  // The text of a Text field, or nothing when it was not set.
  std::optional<std::string> text(std::string_view option) const;
  // The value of a numeric field, 0 when it was not set.
  int64_t number(std::string_view option) const;

 private:
  std::map<std::string, std::variant<std::string, int64_t>, std::less<>> values_;
};

using BuildMember = flatbuffers::Offset<void> (*)(flatbuffers::FlatBufferBuilder&, const FieldValues&);

struct CommandDef {
  std::string_view name;  // command-line name, also the command word of its topics
  msg::Payloads type;
  bool hasGroupTopic;
  const CommandRow* row;  // the agent's row of the command
  std::vector<FieldDef> fields;
  BuildMember build;  // builds the member table from parsed values
  std::string_view summary;
};

// Every command, in the order the help lists them. The table lives for the
// whole program.
const std::vector<CommandDef>& commandTable();

// The row of `name`, or null when there is no such command.
const CommandDef* findCommand(std::string_view name);

// The field of `command` called `option`, or null.
const FieldDef* findField(const CommandDef& command, std::string_view option);

// Addressee of a command: one screen by device id, or a group by number.
struct Target {
  std::optional<std::string> screenId;
  std::optional<int32_t> groupId;
};

// The command topic of `command` for `target`. Precondition: exactly one of
// the target's members is set, and a group target only for a command that
// has a group topic.
std::string commandTopic(const CommandDef& command, const Target& target);

// A finished buffer: Payload root, no file identifier, the command's member
// table built from `values`.
std::vector<uint8_t> buildPayload(const CommandDef& command, const FieldValues& values);

// True when `size` bytes at `data` verify as a Payload buffer with the
// receiving side's limits: depth 64, 1 000 000 tables, alignment checked.
bool verifiesAsPayload(const uint8_t* data, size_t size);

// Report topics, in subscription order, for one device id or "+" for all.
std::vector<std::string> reportTopics(std::string_view deviceId);

}  // namespace nimbusctl
