// nimbusctl's command line as a user meets it: the real binary, its exit
// status and what it prints. None of these cases reaches a broker.

#include "broker.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace nimbusctl::test {
namespace {

// Runs the nimbusctl binary once per table row and checks its exit status and output. Each CliCase
// row holds the arguments that follow the program path, the exit status it expects, and a piece of
// text that must appear in the output. cliCases builds the table, and INSTANTIATE_TEST_SUITE_P
// turns each row into one ExitStatusAndMessage test named after the row. runProcess starts the
// binary and collects its stdout and stderr. Rows with status 0 are help requests checked on
// stdout; every other row is a usage error with status 2, checked on stderr.
struct CliCase {
  std::string name;
  std::vector<std::string> args;
  int exitCode;
  std::string expected;  // text that must appear: on stderr for errors, on stdout for help
};

// GoogleTest calls this overload to print a parameter in failure messages, so a failing case shows
// its name rather than a dump of the struct's bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// Shared prefix for single-screen send lines, so each error row lists only what follows the
// target.
const std::vector<std::string> kScreen = {"send", "--screen", "A12"};

// Appends tail to the prefix: screen({"setbrightness", "7"}) gives {"send", "--screen", "A12",
// "setbrightness", "7"}, and screen({}) gives the bare prefix used by NoCommand.
std::vector<std::string> screen(std::vector<std::string> tail) {
  std::vector<std::string> args = kScreen;
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// A function-local static builds the table once, on first call, and hands out a reference. The
// instantiation can then pass it to ValuesIn without copying. Numeric rows sit one step past a
// limit: 2147483648 is one above the 32-bit maximum, 9223372036854775808 is one above the 64-bit
// maximum, and 65536 is one above the top port number.
const std::vector<CliCase>& cliCases() {
  static const std::vector<CliCase> cases = {
      // Usage errors.
      {"NoVerb", {}, 2, "no verb given"},
      {"UnknownVerb", {"publish"}, 2, "unknown verb 'publish'"},
      {"NoCommand", screen({}), 2, "no command given"},
      {"UnknownCommand", screen({"setbrightnes", "--value", "7"}), 2, "unknown command 'setbrightnes'"},
      {"ExtraWord", screen({"setbrightness", "7"}), 2, "unexpected argument '7'"},
      {"MissingValueAtEnd", screen({"setbrightness", "--value"}), 2, "--value needs a value"},
      {"MissingValueBeforeOption", screen({"downloadpicture", "--url", "--num", "3"}), 2, "--url needs a value"},
      {"MalformedNumber", screen({"setbrightness", "--value", "7x"}), 2, "--value: '7x' is not a whole number"},
      {"EmptyNumber", screen({"setbrightness", "--value="}), 2, "--value: '' is not a whole number"},
      {"Int32OutOfRange", screen({"downloadpicture", "--num", "2147483648"}), 2,
       "--num: 2147483648 is out of range (-2147483648 to 2147483647)"},
      {"Int64OutOfRange", screen({"setplaymode", "--value", "9223372036854775808"}), 2,
       "--value: 9223372036854775808 is out of range"},
      {"ClockHourOutOfRange", screen({"setsleepschedule", "--wakeup", "24:00"}), 2,
       "--wakeup: '24:00' is not a time of day HH:MM"},
      {"ClockMalformed", screen({"setsleepschedule", "--sleep", "7.30"}), 2,
       "--sleep: '7.30' is not a time of day HH:MM"},
      {"BadResult", screen({"delpicture", "--result", "maybe"}), 2,
       "--result: 'maybe' is not success, failure, 0 or 1"},
      {"FieldOfAnotherCommand", screen({"setbrightness", "--url", "http://x"}), 2,
       "setbrightness has no field --url (its fields: --screenid --value --reply)"},
      {"FieldTwice", screen({"setbrightness", "--value", "1", "--value", "2"}), 2, "--value given twice"},
      {"NeitherScreenNorGroup", {"send", "setbrightness", "--value", "7"}, 2, "give --screen ID or --group N"},
      {"BothScreenAndGroup",
       {"send", "--screen", "A12", "--group", "3", "setbrightness"},
       2,
       "give either --screen or --group, not both"},
      {"GroupForScreenOnlyCommand",
       {"send", "--group", "3", "setscreengroupidandno", "--groupid", "4"},
       2,
       "setscreengroupidandno has no group topic"},
      {"NegativeGroup", {"send", "--group", "-1", "setbrightness"}, 2, "--group: -1 is out of range (0 to 2147483647)"},
      {"ScreenWithSlash", {"send", "--screen", "A/12", "setbrightness"}, 2, "--screen: a device id cannot hold"},
      {"PortOutOfRange", screen({"--port", "65536", "setbrightness"}), 2, "--port: 65536 is out of range (1 to 65535)"},
      {"PayloadWithFields", screen({"setbrightness", "--payload", "/dev/null", "--value", "7"}), 2,
       "--payload sends the file as it is: drop --value"},
      {"PayloadUnreadable", screen({"setbrightness", "--payload", "/nonexistent/p.bin"}), 2,
       "--payload: cannot read /nonexistent/p.bin"},
      {"CertWithoutKey", screen({"--cafile", "ca.pem", "--cert", "c.pem", "setbrightness"}), 2,
       "--cert and --key go together"},
      {"CertWithoutCafile", {"watch", "--cert", "c.pem", "--key", "c.key"}, 2, "--cert and --key need --cafile"},
      {"EmptyCafile", screen({"--cafile=", "setbrightness"}), 2, "--cafile needs a file"},
      {"EmptyPasswordFileName", screen({"--password-file=", "setbrightness"}), 2, "--password-file needs a file"},
      {"PasswordFileUnreadable", screen({"--password-file", "/nonexistent/pw", "setbrightness"}), 2,
       "--password-file: cannot read /nonexistent/pw"},
      {"PasswordFileEmpty", {"watch", "--password-file", "/dev/null"}, 2, "--password-file: /dev/null holds no password"},
      {"SingleDashOption", screen({"setbrightness", "-v", "7"}), 2, "unknown option '-v'"},
      {"WatchUnknownOption", {"watch", "--value", "7"}, 2, "unknown option '--value'"},
      {"WatchZeroCount", {"watch", "--count", "0"}, 2, "--count: 0 is out of range"},
      {"WatchMalformedTimeout", {"watch", "--timeout", "soon"}, 2, "--timeout: 'soon' is not a whole number"},
      {"FleetForWithoutOnce", {"fleet", "--for", "5"}, 2, "--for goes with --once"},
      {"FleetOnceWithValue", {"fleet", "--once=2"}, 2, "--once takes no value"},
      {"FleetZeroRefresh", {"fleet", "--refresh", "0"}, 2, "--refresh: 0 is out of range"},
      {"RepeatZero", screen({"setbrightness", "--repeat", "0"}), 2, "--repeat: 0 is out of range"},
      // Help.
      {"ToolHelp", {"--help"}, 0, "Usage: nimbusctl send"},
      {"SendHelpListsCommands", {"send", "--help"}, 0, "setscreengroupidandno"},
      {"CommandHelpListsFields", {"send", "upgrade", "--help"}, 0, "--softver TEXT"},
      {"CommandHelpTellsNoGroupTopic", {"send", "setscreengroupidandno", "--help"}, 0, "no group topic"},
      {"WatchHelp", {"watch", "--help"}, 0, "--count N"},
      {"FleetHelp", {"fleet", "--help"}, 0, "offline: no heartbeat"},
      {"HelpTellsWhereThePasswordComesFrom",
       {"watch", "--help"},
       0,
       "The password is --password, else --password-file, else the environment\nvariable NIMBUSCTL_PASSWORD, "
       "else the built-in one."},
  };
  return cases;
}

// Empty fixture; it exists only so TEST_P can take a CliCase parameter.
class NimbusctlCli : public ::testing::TestWithParam<CliCase> {};

TEST_P(NimbusctlCli, ExitStatusAndMessage) {
  const CliCase& c = GetParam();
  // argv[0] is the binary path given by NIMBUSCTL_PATH, and the row's own arguments follow it.
  std::vector<std::string> argv = {NIMBUSCTL_PATH};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // The ten-second limit keeps a run that waits on input or a network from hanging the suite.
  const ProcessResult r = runProcess(argv, std::chrono::seconds(10));

  // ASSERT rather than EXPECT, so a run that was cut off stops here instead of being judged on
  // partial output.
  ASSERT_FALSE(r.timedOut);
  // On a status mismatch, stderr is printed too, since it usually says which argument the binary
  // objected to.
  EXPECT_EQ(r.exitCode, c.exitCode) << "stderr: " << r.err;
  // Status 0 marks a help row: the text goes to stdout and nothing at all may reach stderr.
  if (c.exitCode == 0) {
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << "stdout: " << r.out;
    EXPECT_EQ(r.err, "");
  } else {
    // Error rows expect the message prefixed with "nimbusctl: ". Only a substring must match, so a
    // row may give just the start of a longer message, as ScreenWithSlash does.
    EXPECT_NE(r.err.find("nimbusctl: " + c.expected), std::string::npos) << "stderr: " << r.err;
    // Every usage error must also point the user at the help, in text ending with --help followed
    // by a closing quote.
    EXPECT_NE(r.err.find("--help'"), std::string::npos) << "no pointer to the help: " << r.err;
    // An error must print nothing on stdout, so scripts reading stdout get no partial output.
    EXPECT_EQ(r.out, "");
  }
}

// The built-in password is the fleet's default: a help text must not hand
// it to whoever reads it.
TEST(NimbusctlHelp, ShowsNoBuiltInPassword) {
  // Covers the tool's help, each verb's help, and one command's field list.
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"send", "--help"}, {"watch", "--help"}, {"fleet", "--help"}, {"send", "upgrade", "--help"}};
  for (const auto& args : helps) {
    std::vector<std::string> argv = {NIMBUSCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = runProcess(argv, std::chrono::seconds(10));
    // The trace labels each run by its first two words. For the one-word {"--help"}, 1 % 1 is 0,
    // so args[0] is used twice ("--help --help") and no read goes past the end.
    SCOPED_TRACE(args[0] + " " + args[1 % args.size()]);
    EXPECT_EQ(r.exitCode, 0);
    // kDefaultPassword comes from broker.h; the check passes only if no help screen contains it
    // anywhere on stdout.
    EXPECT_EQ(r.out.find(kDefaultPassword), std::string::npos) << r.out;
  }
}

// The name lambda makes each case show as Cases/NimbusctlCli.ExitStatusAndMessage/<name>.
// GoogleTest requires these names to be unique and made only of letters, digits and underscores,
// so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, NimbusctlCli, ::testing::ValuesIn(cliCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace nimbusctl::test
