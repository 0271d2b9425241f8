/*
 * Turns the argument list into one Request: a help text, or a send, watch or fleet request
 * carrying broker options, a password source and the verb's own settings. parseCommandLine picks
 * the verb. Each verb parser splits the arguments with splitArguments, rejects repeated options
 * and lets applyConnectionOption take the shared connection options. It handles the rest itself,
 * then checks combinations such as the target and the TLS files. Every mistake throws UsageError
 * naming the verb whose help fits; parseFieldValue converts a command field's text by its
 * FieldType, and resolvePassword picks the password later from the recorded source.
 */
#include "built_in_broker.h"
#include "cli.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace nimbusctl {

namespace {

// The shared tail of the send, watch and fleet help. NIMBUSD_USER is joined in by literal
// concatenation, so it must expand to a string literal.
const char kConnectionHelp[] =
    "\n"
    "Connection:\n"
    "  --host H           broker host (default 127.0.0.1)\n"
    "  --port P           broker port (default 1883)\n"
    "  --user U           user name (default " NIMBUSD_USER ")\n"
    "  --password W       password (seen by every user of this machine in ps)\n"
    "  --password-file F  password from the first line of F\n"
    "  --cafile F         TLS (1.2 or later), verifying the broker against the CA\n"
    "                     certificates in F\n"
    "  --cert F           with --key: the console's own certificate (mutual TLS)\n"
    "  --key F            the private key of --cert\n"
    "The password is --password, else --password-file, else the environment\n"
    "variable NIMBUSCTL_PASSWORD, else the built-in one. Without --cafile, user\n"
    "name and password go unencrypted: a warning says so unless the broker is on\n"
    "this machine (a loopback address).\n";

std::string toolHelp() {
  return "Usage: nimbusctl send [OPTIONS] (--screen ID | --group N) COMMAND [--FIELD VALUE ...]\n"
         "       nimbusctl watch [OPTIONS] [--screen ID] [--count N] [--timeout S]\n"
         "       nimbusctl fleet [OPTIONS] [--once [--for S]] [--refresh S]\n"
         "       nimbusctl pki ACTION --dir DIR [...]   (the fleet's certificates)\n"
         "       nimbusctl (send | watch | fleet | pki | send COMMAND) --help\n"
         "\n"
         "Operator console of the screens' cloud agent: sends commands to a screen or a\n"
         "group of screens through the MQTT broker, and shows the reports the screens\n"
         "publish, one screen at a time or as a table of the whole fleet.\n"
         "\n"
         "Exit status: 0 done, 1 broker unreachable or refused, 2 usage error,\n"
         "3 watch --timeout ran out before --count messages.\n";
}

// The value placeholder printed after each field in a command's help; the empty string after the
// switch covers values outside the enumeration.
const char* typeName(FieldType type) {
  switch (type) {
    case FieldType::Text:
      return "TEXT";
    case FieldType::Int32:
      return "INT32";
    case FieldType::Int64:
      return "INT64";
    case FieldType::Result:
      return "success|failure";
    case FieldType::ClockTime:
      return "HH:MM";
  }
  return "";
}

// Fields a and b give " --a --b", which is shown after "its fields:" when an unknown field is
// named.
std::string fieldList(const CommandDef& command) {
  std::string list;
  for (const auto& field : command.fields) list += " --" + std::string(field.option);
  return list;
}

std::string sendHelp() {
  std::ostringstream out;
  out << "Usage: nimbusctl send [OPTIONS] (--screen ID | --group N) COMMAND [--FIELD VALUE ...]\n"
         "       nimbusctl send COMMAND --help\n"
         "\n"
         "Builds COMMAND's message and publishes it with QoS 1 on its command topic,\n"
         "ID/screen/lumora/cloud/COMMAND[-flat]/kv30 for a screen or\n"
         "N/group/lumora/cloud/COMMAND[-flat]/kv30 for a group, then waits until the\n"
         "broker has acknowledged it.\n"
         "\n"
         "Target:\n"
         "  --screen ID      the screen with this device id\n"
         "  --group N        every screen of group N (0 or more)\n"
         "  --payload FILE   publish the bytes of FILE instead of building the message\n"
         "  --repeat N       publish it N times, each once acknowledged (a load test)\n"
      << kConnectionHelp
      << "\n"
         "Commands (see 'nimbusctl send COMMAND --help' for the fields):\n";
  for (const auto& command : commandTable()) {
    std::string name(command.name);
    // Padding to 24 columns lines the summaries up; resize would also cut a longer name to 24
    // characters.
    name.resize(24, ' ');
    out << "  " << name << command.summary << "\n";
  }
  out << "\n"
         "Fields not given are left out of the message, so the screen reads 0 or no\n"
         "text for them; --screenid and --deviceid default to the --screen ID.\n"
         "Every option may also be written --name=value.\n"
         "\n"
         "Exit status: 0 acknowledged, 1 broker unreachable or refused, 2 usage error.\n";
  return out.str();
}

std::string commandHelp(const CommandDef& command) {
  std::ostringstream out;
  out << "Usage: nimbusctl send [OPTIONS] (--screen ID | --group N) " << command.name << " [--FIELD VALUE ...]\n\n"
      << command.name << ": " << command.summary << ".\n\n"
      << "Topics: ID/screen/lumora/cloud/" << command.name << "[-flat]/kv30\n";
  if (command.hasGroupTopic)
    out << "        N/group/lumora/cloud/" << command.name << "[-flat]/kv30\n";
  else
    out << "        (no group topic: send it to a --screen)\n";
  out << "\nFields:\n";
  for (const auto& field : command.fields) {
    std::string note(field.hint);
    // A hint "device" on a field that defaults to the screen becomes "device; default: the
    // --screen ID"; with no hint, only the default note shows.
    if (field.defaultsToScreen) note += std::string(note.empty() ? "" : "; ") + "default: the --screen ID";
    std::string line = "  --" + std::string(field.option) + " " + typeName(field.type);
    // Padding only when a note follows keeps lines without a note free of trailing spaces.
    if (!note.empty()) line.resize(32, ' ');
    out << line << note << "\n";
  }
  return out.str();
}

std::string watchHelp() {
  return std::string(
             "Usage: nimbusctl watch [OPTIONS] [--screen ID] [--count N] [--timeout S]\n"
             "\n"
             "Subscribes the four report topics kv30/screen/cloud/REPORT[-flat]/ID\n"
             "(heartbeat, status, checkupgrade, screengroupstatus) with QoS 1 and prints\n"
             "each message as one JSON object per line, for example\n"
             "  "
             "{\"topic\":\"kv30/screen/cloud/heartbeat[-flat]/A12\",\"report\":\"HeartBeat\",\"time\":1700000000000}\n"
             "Every payload is verified first; one that does not verify prints\n"
             "  {\"topic\":...,\"error\":\"payload does not verify\",\"size\":N}\n"
             "\n"
             "Options:\n"
             "  --screen ID      only this screen's reports (default: every screen)\n"
             "  --count N        stop after N messages\n"
             "  --timeout S      stop after S seconds\n") +
         kConnectionHelp +
         "\n"
         "Exit status: 0 done, 1 broker unreachable or refused, 2 usage error,\n"
         "3 --timeout ran out before --count messages arrived.\n";
}

std::string fleetHelp() {
  return std::string(
             "Usage: nimbusctl fleet [OPTIONS] [--once [--for S]] [--refresh S]\n"
             "\n"
             "Subscribes every screen's reports and shows one row per screen: device id,\n"
             "group and number in the group, play mode, brightness, volume, version, IP\n"
             "address, age of the last heartbeat and online/offline (offline: no heartbeat\n"
             "for 90 s). The table is redrawn in place; screens beyond the terminal's\n"
             "height are counted below it. Reports that do not verify are counted, never\n"
             "shown as screens.\n"
             "\n"
             "Options:\n"
             "  --once           collect reports for a while, print every row once, exit\n"
             "  --for S          with --once: collect for S seconds (default 35: one\n"
             "                   heartbeat and status round of every screen)\n"
             "  --refresh S      redraw every S seconds (default 1)\n") +
         kConnectionHelp +
         "\n"
         "Exit status: 0 done, 1 broker unreachable or refused, 2 usage error.\n";
}

// Options keep their command-line order and any duplicates, so rejectRepeats can find repeats and
// each verb parser sees the options in order.
struct SplitArgs {
  std::vector<std::pair<std::string, std::string>> options;  // name without "--", value
  std::vector<std::string> words;
  bool help = false;
};

// substr clamps to the string's length, so a string shorter than the prefix compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Separates "--name value" / "--name=value" options from plain words. A
// value that starts with "--" must be given with "=".
SplitArgs splitArguments(const std::vector<std::string>& args, const std::string& topic) {
  SplitArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help anywhere in the arguments is only noted; the verb parsers return help before checking
    // anything else they were given.
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (startsWith(arg, "--") && arg.size() > 2) {
      std::string name = arg.substr(2);
      const auto eq = name.find('=');
      if (eq != std::string::npos) {
        out.options.emplace_back(name.substr(0, eq), name.substr(eq + 1));
      } else if (i + 1 < args.size() && !startsWith(args[i + 1], "--")) {
        out.options.emplace_back(name, args[++i]);
      } else {
        throw UsageError("--" + name + " needs a value", topic);
      }
    } else if (startsWith(arg, "-")) {
      throw UsageError("unknown option '" + arg + "'", topic);
    } else {
      out.words.push_back(arg);
    }
  }
  return out;
}

// from_chars takes no leading '+' or spaces, and ptr != end rejects trailing text such as "12x"; a
// number too large for int64 gets the range message, not the not-a-number one. Example: --port
// 70000 with bounds 1 and 65535 gives "--port: 70000 is out of range (1 to 65535)".
int64_t parseInteger(const std::string& option, const std::string& text, int64_t min, int64_t max,
                     const std::string& topic) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
    throw UsageError("--" + option + ": '" + text + "' is not a whole number", topic);
  if (ec == std::errc::result_out_of_range || value < min || value > max)
    throw UsageError(
        "--" + option + ": " + text + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")",
        topic);
  return value;
}

// Packs the hour into the high byte and the minute into the low one: "7:05" gives (7 << 8) | 5 =
// 1797. The hour takes one or two digits and the minute exactly two, so "7:5" and "24:00" are
// refused.
int64_t parseClockTime(const std::string& option, const std::string& text) {
  const auto colon = text.find(':');
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 2 && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view all(text);
  if (colon == std::string::npos || !digits(all.substr(0, colon)) || all.size() - colon != 3 ||
      !digits(all.substr(colon + 1)))
    throw UsageError("--" + option + ": '" + text + "' is not a time of day HH:MM", "send");
  const int hour = std::stoi(text.substr(0, colon));
  const int minute = std::stoi(text.substr(colon + 1));
  if (hour > 23 || minute > 59) throw UsageError("--" + option + ": '" + text + "' is not a time of day HH:MM", "send");
  return (hour << 8) | minute;
}

// The id becomes one level of an MQTT topic, where '/' separates levels and '+' and '#' are
// wildcards, so any of them would change which topic is used.
std::string checkedDeviceId(const std::string& id, const std::string& topic) {
  if (id.empty()) throw UsageError("--screen needs a device id", topic);
  for (const char c : id)
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20)
      throw UsageError("--screen: a device id cannot hold '/', '+', '#' or control characters", topic);
  return id;
}

// Applies a connection option; false when `name` is none.
bool applyConnectionOption(BrokerOptions& broker, PasswordSource& password, const std::string& name,
                           const std::string& value, const std::string& topic) {
  if (name == "host") {
    if (value.empty()) throw UsageError("--host needs a host name", topic);
    broker.host = value;
  } else if (name == "port") {
    broker.port = static_cast<int>(parseInteger(name, value, 1, 65535, topic));
  } else if (name == "user") {
    broker.user = value;
  } else if (name == "password") {
    password.option = value;
  } else if (name == "password-file") {
    if (value.empty()) throw UsageError("--password-file needs a file", topic);
    password.file = value;
  } else if (name == "cafile" || name == "cert" || name == "key") {
    if (value.empty()) throw UsageError("--" + name + " needs a file", topic);
    (name == "cafile" ? broker.caFile : name == "cert" ? broker.certFile : broker.keyFile) = value;
  } else {
    return false;
  }
  return true;
}

// The console's own certificate needs its key, and both need TLS.
void checkTlsFiles(const BrokerOptions& broker, const std::string& topic) {
  if (broker.certFile.empty() != broker.keyFile.empty()) throw UsageError("--cert and --key go together", topic);
  if (!broker.certFile.empty() && broker.caFile.empty()) throw UsageError("--cert and --key need --cafile", topic);
}

// Names are compared after splitting, so --port 1 and --port=2 count as the same option given
// twice.
void rejectRepeats(const SplitArgs& split, const std::string& topic) {
  std::set<std::string> seen;
  for (const auto& option : split.options)
    if (!seen.insert(option.first).second) throw UsageError("--" + option.first + " given twice", topic);
}

// The first plain word is the command; a second plain word is refused.
const CommandDef& commandOf(const SplitArgs& args) {
  if (args.words.empty()) throw UsageError("no command given", "send");
  const CommandDef* command = findCommand(args.words[0]);
  if (!command) throw UsageError("unknown command '" + args.words[0] + "'", "send");
  if (args.words.size() > 1) throw UsageError("unexpected argument '" + args.words[1] + "'", "send");
  return *command;
}

void checkTarget(const SendRequest& request) {
  // Exactly one target must be given, and a group only for a command that has a group topic.
  if (request.target.screenId && request.target.groupId)
    throw UsageError("give either --screen or --group, not both", "send");
  if (!request.target.screenId && !request.target.groupId) throw UsageError("give --screen ID or --group N", "send");
  if (request.target.groupId && !request.command->hasGroupTopic)
    throw UsageError(std::string(request.command->name) + " has no group topic: send it to a --screen", "send");
}

Request parseSend(const std::vector<std::string>& args) {
  const SplitArgs split = splitArguments(args, "send");
  if (split.help) {
    // With --help, a known command as the first word gets its own field help, and anything else
    // gets the general send help without an unknown-command error.
    const CommandDef* command = split.words.empty() ? nullptr : findCommand(split.words[0]);
    return HelpRequest{command ? commandHelp(*command) : sendHelp()};
  }
  rejectRepeats(split, "send");

  SendRequest request;
  request.command = &commandOf(split);
  // Field options are set aside until the target has been checked, so a missing or doubled target
  // is reported before any field error.
  std::vector<std::pair<std::string, std::string>> fieldOptions;
  for (const auto& [name, value] : split.options) {
    // Names that are neither connection nor target options are taken as the command's field names
    // and checked against it below.
    if (applyConnectionOption(request.broker, request.password, name, value, "send")) continue;
    if (name == "screen")
      request.target.screenId = checkedDeviceId(value, "send");
    else if (name == "group")
      request.target.groupId = static_cast<int32_t>(parseInteger(name, value, 0, INT32_MAX, "send"));
    else if (name == "payload")
      request.payloadFile = value;
    else if (name == "repeat")
      request.repeat = static_cast<int>(parseInteger(name, value, 1, 1000000, "send"));
    else
      fieldOptions.emplace_back(name, value);
  }
  checkTarget(request);

  const CommandDef& command = *request.command;
  for (const auto& [name, value] : fieldOptions) {
    const FieldDef* field = findField(command, name);
    if (!field)
      throw UsageError(
          std::string(command.name) + " has no field --" + name + " (its fields:" + fieldList(command) + ")", "send");
    // Checked after the field lookup, so an unknown field is reported as such even when --payload
    // is given.
    if (request.payloadFile) throw UsageError("--payload sends the file as it is: drop --" + name, "send");
    const auto parsed = parseFieldValue(*field, value);
    // parseFieldValue returns text only for Text fields; every other type arrives as a number.
    if (const auto* text = std::get_if<std::string>(&parsed))
      request.fields.setText(name, *text);
    else
      request.fields.setNumber(name, std::get<int64_t>(parsed));
  }
  // Only a screen target fills these: a field marked defaultsToScreen that was not given takes the
  // id, so --screen A12 sets it to "A12". A group target leaves such fields out.
  if (request.target.screenId)
    for (const auto& field : command.fields)
      if (field.defaultsToScreen && !request.fields.has(field.option))
        request.fields.setText(field.option, *request.target.screenId);
  checkTlsFiles(request.broker, "send");
  return request;
}

Request parseWatch(const std::vector<std::string>& args) {
  const SplitArgs split = splitArguments(args, "watch");
  if (split.help) return HelpRequest{watchHelp()};
  rejectRepeats(split, "watch");
  // Watch takes no plain words, only options.
  if (!split.words.empty()) throw UsageError("unexpected argument '" + split.words[0] + "'", "watch");

  WatchRequest request;
  for (const auto& [name, value] : split.options) {
    if (applyConnectionOption(request.broker, request.password, name, value, "watch")) continue;
    if (name == "screen")
      request.screenId = checkedDeviceId(value, "watch");
    else if (name == "count")
      request.count = static_cast<int>(parseInteger(name, value, 1, INT_MAX, "watch"));
    else if (name == "timeout")
      request.timeoutSeconds = static_cast<int>(parseInteger(name, value, 1, INT_MAX, "watch"));
    else
      throw UsageError("unknown option '--" + name + "'", "watch");
  }
  checkTlsFiles(request.broker, "watch");
  return request;
}

// Options without a value ("--once") are rewritten to "--once=1" before the
// common splitting, which expects a value after every option.
Request parseFleet(std::vector<std::string> args) {
  // An explicit "--once=1" is thus accepted as well, while any other value such as "--once=yes" is
  // refused below.
  for (auto& arg : args)
    if (arg == "--once") arg = "--once=1";
  const SplitArgs split = splitArguments(args, "fleet");
  if (split.help) return HelpRequest{fleetHelp()};
  rejectRepeats(split, "fleet");
  if (!split.words.empty()) throw UsageError("unexpected argument '" + split.words[0] + "'", "fleet");

  FleetRequest request;
  // Records whether --for was given, since listenSeconds alone cannot tell a given value from its
  // default.
  bool listenGiven = false;
  for (const auto& [name, value] : split.options) {
    if (applyConnectionOption(request.broker, request.password, name, value, "fleet")) continue;
    if (name == "once") {
      if (value != "1") throw UsageError("--once takes no value", "fleet");
      request.once = true;
    } else if (name == "for") {
      // Listening is bounded at one day and redraws at one hour apart.
      request.listenSeconds = static_cast<int>(parseInteger(name, value, 1, 86400, "fleet"));
      listenGiven = true;
    } else if (name == "refresh") {
      request.refreshSeconds = static_cast<int>(parseInteger(name, value, 1, 3600, "fleet"));
    } else {
      throw UsageError("unknown option '--" + name + "'", "fleet");
    }
  }
  if (listenGiven && !request.once) throw UsageError("--for goes with --once", "fleet");
  return request;
}

}  // namespace

// Result accepts the words or their digits: "success" or "0" gives msg::Result_Success, and
// "failure" or "1" gives msg::Result_Failure. The final return is reached only for a type outside
// the enumeration.
std::variant<std::string, int64_t> parseFieldValue(const FieldDef& field, const std::string& text) {
  const std::string option(field.option);
  switch (field.type) {
    case FieldType::Text:
      return text;
    case FieldType::Int32:
      return parseInteger(option, text, INT32_MIN, INT32_MAX, "send");
    case FieldType::Int64:
      return parseInteger(option, text, INT64_MIN, INT64_MAX, "send");
    case FieldType::ClockTime:
      return parseClockTime(option, text);
    case FieldType::Result:
      if (text == "success" || text == "0") return int64_t{msg::Result_Success};
      if (text == "failure" || text == "1") return int64_t{msg::Result_Failure};
      throw UsageError("--" + option + ": '" + text + "' is not success, failure, 0 or 1", "send");
  }
  return text;
}

std::string resolvePassword(const PasswordSource& source, const char* environment) {
  // Precedence: --password first, then --password-file, then the environment value, then the
  // built-in default.
  if (source.option) return *source.option;
  if (source.file) {
    std::ifstream file(*source.file);
    std::string line;
    // An empty file makes getline fail at end of file and is reported as holding no password; a
    // file that cannot be opened is reported as unreadable.
    if (!file || !std::getline(file, line)) {
      if (file.eof()) throw UsageError("--password-file: " + *source.file + " holds no password", "");
      throw UsageError("--password-file: cannot read " + *source.file, "");
    }
    // Only the first line counts. A trailing carriage return from a CRLF file is stripped, so a
    // file holding only "\r\n" also holds no password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) throw UsageError("--password-file: " + *source.file + " holds no password", "");
    return line;
  }
  // An empty environment value counts as unset.
  if (environment && *environment) return environment;
  return kDefaultPassword;
}

Request parseCommandLine(const std::vector<std::string>& args) {
  // The verb must come first, so options placed before it, as in "--port 1 send", are reported as
  // an unknown verb.
  if (args.empty()) throw UsageError("no verb given: use send, watch or fleet", "");
  const std::string& verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // "help", "-h" and "--help" in the verb's place give the tool's overview.
  if (verb == "--help" || verb == "-h" || verb == "help") return HelpRequest{toolHelp()};
  if (verb == "send") return parseSend(rest);
  if (verb == "watch") return parseWatch(rest);
  if (verb == "fleet") return parseFleet(rest);
  throw UsageError("unknown verb '" + verb + "': use send, watch or fleet", "");
}

}  // namespace nimbusctl
