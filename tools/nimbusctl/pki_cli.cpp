/*
 * Turns the words after `pki` into one call on the certificate authority's functions. runPki
 * answers --help itself, then parse checks the action and its options against a fixed table and
 * requires --dir, and runAction dispatches to init, issue, revoke, crl or broker, with numbers
 * defaulted and checked by number(). Options come strictly as name-value pairs: --host may repeat
 * and is collected in order, while any other repeated option keeps its last value. Command-line
 * mistakes travel as PkiUsage and end in exit status 2 with a pointer to the help; CA failures
 * travel as PkiError and end in status 1. Results go to stdout and progress lines to stderr.
 */
#include "pki_cli.h"

#include <iostream>
#include <map>
#include <optional>

#include "pki.h"

namespace nimbusctl {
namespace {

// Exit statuses returned by runPki: 0 when the action completed, 1 when a CA operation threw
// PkiError, 2 for a command line that cannot be carried out.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Printed verbatim to stdout for --help or -h. The defaults it states (3650, 397, 30 days, P-256,
// DIR/screens) must be kept in step with the fallbacks in runIssue, runAction and CaOptions.
const char kPkiHelp[] =
    "Usage: nimbusctl pki ACTION --dir DIR [options]\n"
    "The fleet's certificate authority, kept in DIR (its key never leaves it).\n"
    "\n"
    "  init --dir DIR [--days N] [--curve P-256|P-384] [--name CN] [--crl-days N]\n"
    "        make the CA (ca.key 0600, ca.pem) and an empty revocation list (crl.pem);\n"
    "        refuses a DIR that holds a CA already. Defaults: 3650 days, P-256.\n"
    "  issue --dir DIR --screen ID [--csr FILE] [--out OUT] [--days N]\n"
    "        a certificate for one screen: signs the screen's request (made on the\n"
    "        screen by 'nimbusd --make-csr', its CN must be ID), or without --csr\n"
    "        makes the screen's key too (factory provisioning). OUT (default\n"
    "        DIR/screens/ID) is laid out like the screen: software/tls/ca.pem,\n"
    "        software/tls/identity.SERIAL/screen.pem, software/mqtt.ini.tls; without\n"
    "        --csr also screen.key (0600) beside it and the link software/tls/identity\n"
    "        -> identity.SERIAL. With --csr, put screen.pem beside the screen's key\n"
    "        and point that link at their directory. Default: 397 days.\n"
    "  issue --dir DIR --screens-from FILE [--out ROOT] [--days N]\n"
    "        the same with new keys for every screen id of FILE (one a line), each\n"
    "        in ROOT/ID (default DIR/screens)\n"
    "  revoke --dir DIR --screen ID [--serial HEX] [--crl-days N]\n"
    "        revokes every certificate issued to ID (with --serial, only that one,\n"
    "        e.g. the one a rotation replaced: DIR/issued/ID/ lists them) and writes\n"
    "        crl.pem again\n"
    "  crl --dir DIR [--crl-days N]\n"
    "        writes crl.pem again, valid for N days (default 30): the broker refuses\n"
    "        every screen once the list is past its next update, so run it well\n"
    "        before (e.g. daily from cron) and reload the broker\n"
    "  broker --dir DIR [--host NAME]... [--port N] [--days N] [--out BDIR [--owner USER]]\n"
    "        prints the mosquitto lines of the screens' mutual-TLS listener and\n"
    "        writes its ACL (DIR/screens.acl); with --host, first issues the\n"
    "        broker's own certificate (DIR/broker/) for those names or addresses.\n"
    "        With --out, copies what the broker reads (ca.pem, crl.pem, broker.pem,\n"
    "        broker.key 0600, screens.acl; never the CA's key) into BDIR, outside\n"
    "        DIR, and the lines name BDIR; --owner gives broker.key to the user the\n"
    "        broker runs as (mosquitto reads it after dropping to that user). Run it\n"
    "        again after revoke or crl to hand the broker the new list\n";

// One parsed command line: the action word, the last value given for each option except --host,
// and every --host value in the order given, because the broker certificate can name several
// hosts.
struct PkiArgs {
  std::string action;
  std::map<std::string, std::string> values;
  std::vector<std::string> hosts;
};

// The only options parse accepts for each action. An action missing from this map is rejected as
// unknown, so a new action needs an entry here and a branch in runAction, where anything unmatched
// falls through to runBroker.
const std::map<std::string, std::vector<std::string>>& allowedOptions() {
  static const std::map<std::string, std::vector<std::string>> allowed = {
      {"init", {"--dir", "--days", "--curve", "--name", "--crl-days"}},
      {"issue", {"--dir", "--screen", "--csr", "--out", "--days", "--screens-from"}},
      {"revoke", {"--dir", "--screen", "--serial", "--crl-days"}},
      {"crl", {"--dir", "--crl-days"}},
      {"broker", {"--dir", "--host", "--port", "--days", "--out", "--owner"}},
  };
  return allowed;
}

// Thrown for a command line that cannot be carried out. runPki turns it into exit status 2 and a
// hint to run --help, unlike PkiError, which gives status 1.
class PkiUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads args as the action followed by strict option/value pairs. Indexes 1, 3, 5 and so on must
// hold allowed options, and the element after each is its value, even when that value starts with
// "--". Example: {"revoke","--dir","ca","--screen"} fails at i=3 because i+1=4 equals the size.
PkiArgs parse(const std::vector<std::string>& args) {
  PkiArgs parsed;
  if (args.empty()) throw PkiUsage("pki: an action is needed (init, issue, revoke, crl, broker)");
  parsed.action = args[0];
  auto allowed = allowedOptions().find(parsed.action);
  if (allowed == allowedOptions().end()) throw PkiUsage("pki: unknown action '" + parsed.action + "'");
  // Steps by two because each option consumes its value. The known-option check runs before the
  // value check, so an unknown trailing word is reported as unknown rather than as missing a
  // value.
  for (size_t i = 1; i < args.size(); i += 2) {
    const std::string& option = args[i];
    bool known = false;
    for (const std::string& name : allowed->second) known = known || name == option;
    if (!known) throw PkiUsage("pki " + parsed.action + ": unknown option '" + option + "'");
    if (i + 1 >= args.size()) throw PkiUsage("pki " + parsed.action + ": " + option + " needs a value");
    if (option == "--host") {
      parsed.hosts.push_back(args[i + 1]);
    } else {
      // A repeated option other than --host overwrites its earlier value, so the last occurrence
      // wins.
      parsed.values[option] = args[i + 1];
    }
  }
  // Checked once for every action, because runAction dereferences --dir without a further test.
  if (!parsed.values.count("--dir")) throw PkiUsage("pki " + parsed.action + ": --dir is needed");
  return parsed;
}

// Empty optional only when the option was not given at all; "--out ''" yields an engaged optional
// holding an empty string.
std::optional<std::string> value(const PkiArgs& args, const std::string& option) {
  auto found = args.values.find(option);
  if (found == args.values.end()) return std::nullopt;
  return found->second;
}

// Returns fallback when the option is absent, otherwise a positive int. used counts the characters
// stoi consumed, so "30d" (used 2 of 3) is rejected. Non-numeric or out-of-range text makes stoi
// throw; the catch sets used to 0 and it becomes the same usage error. The check n <= 0 rejects
// "0" and "-5".
int number(const PkiArgs& args, const std::string& option, int fallback) {
  auto text = value(args, option);
  if (!text) return fallback;
  size_t used = 0;
  int n = 0;
  try {
    n = std::stoi(*text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text->size() || n <= 0) throw PkiUsage(option + " takes a whole number above 0, not '" + *text + "'");
  return n;
}

// Has two forms. With --screens-from, it issues fresh keys for every id in the list through one
// issueScreens call and reports only the count. Otherwise it issues for one screen, with or
// without a CSR, and writes its mqtt.ini lines to stdout so they can be redirected.
int runIssue(const PkiArgs& args, const std::string& dir) {
  int days = number(args, "--days", 397);
  if (auto list = value(args, "--screens-from")) {
    // --screen and --csr apply to a single screen only, so mixing the two forms is refused instead
    // of one being silently ignored.
    if (value(args, "--screen") || value(args, "--csr"))
      throw PkiUsage("pki issue: --screens-from goes without --screen and --csr");
    // The default root is DIR/screens; issueScreens places each screen's tree under
    // <root>/<screen>.
    auto issued = issueScreens(dir, readScreenList(*list), value(args, "--out").value_or(dir + "/screens"), days);
    std::cerr << "nimbusctl: issued " << issued.size() << " screen certificates\n";
    return kExitOk;
  }
  auto screen = value(args, "--screen");
  if (!screen) throw PkiUsage("pki issue: --screen or --screens-from is needed");
  IssueOptions options;
  options.dir = dir;
  options.screenId = *screen;
  options.csrFile = value(args, "--csr").value_or("");
  // The default path escapes the id with screenFileName, so "a/b" lands in DIR/screens/a%2Fb
  // instead of a nested directory. An explicit --out is used as given.
  options.outDir = value(args, "--out").value_or(dir + "/screens/" + screenFileName(*screen));
  options.days = days;
  IssuedScreen issued = issueScreen(options);
  std::cerr << "nimbusctl: issued " << issued.certFile << " (serial " << issued.serialHex << ")\n";
  std::cout << issued.iniLines;
  return kExitOk;
}

// The order matters. The broker certificate is issued and the ACL written before exportBroker
// copies them, so a single run with --host and --out hands over a complete set. Without --host,
// whatever is already in DIR/broker is exported.
int runBroker(const PkiArgs& args, const std::string& dir) {
  auto out = value(args, "--out");
  // --owner only affects the exported broker.key, so it is refused without --out.
  if (value(args, "--owner") && !out) throw PkiUsage("pki broker: --owner goes with --out");
  // --days is parsed only on this path, when at least one host is given.
  if (!args.hosts.empty()) issueBroker(dir, args.hosts, number(args, "--days", 397));
  writeAcl(dir);
  if (out) {
    exportBroker(dir, *out, value(args, "--owner").value_or(""));
    std::cerr << "nimbusctl: the broker's files are in " << *out << "\n";
  }
  // --port defaults to 8883. When --out was given, the printed lines name that directory;
  // otherwise they name DIR itself.
  std::cout << brokerConfig(dir, number(args, "--port", 8883), out.value_or(""));
  return kExitOk;
}

int runAction(const PkiArgs& args) {
  const std::string dir = *value(args, "--dir");
  // Parsed up front for every action. For issue and broker, --crl-days is not an allowed option,
  // so this is always the default 30 and goes unused.
  const int crlDays = number(args, "--crl-days", 30);
  if (args.action == "init") {
    CaOptions options;
    options.dir = dir;
    // Each fallback is the CaOptions default, so absent options leave 3650 days, P-256 and the
    // default common name. The curve text is passed on unchecked here, and initCa receives it as
    // given.
    options.days = number(args, "--days", options.days);
    options.curve = value(args, "--curve").value_or(options.curve);
    options.commonName = value(args, "--name").value_or(options.commonName);
    options.crlDays = crlDays;
    initCa(options);
    std::cerr << "nimbusctl: made the CA in " << dir << "\n";
    return kExitOk;
  }
  if (args.action == "issue") return runIssue(args, dir);
  if (args.action == "revoke") {
    auto screen = value(args, "--screen");
    if (!screen) throw PkiUsage("pki revoke: --screen is needed");
    // An empty serial asks revokeScreen to revoke every certificate of the screen. The printed
    // count covers only newly revoked certificates.
    int revoked = revokeScreen(dir, *screen, crlDays, value(args, "--serial").value_or(""));
    std::cerr << "nimbusctl: revoked " << revoked << " certificates of " << *screen << "; " << dir
              << "/crl.pem written: reload the broker\n";
    return kExitOk;
  }
  if (args.action == "crl") {
    writeCrl(dir, crlDays);
    std::cerr << "nimbusctl: " << dir << "/crl.pem written, valid for " << crlDays << " days\n";
    return kExitOk;
  }
  // Only "broker" reaches this point, because parse accepts no action outside the five in
  // allowedOptions.
  return runBroker(args, dir);
}

}  // namespace

// --help is honoured only as the first argument, before parse would reject it as an unknown
// action. Only PkiUsage and PkiError are turned into exit statuses; any other exception reaches
// the caller.
int runPki(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kPkiHelp;
    return kExitOk;
  }
  try {
    return runAction(parse(args));
  } catch (const PkiUsage& e) {
    std::cerr << "nimbusctl: " << e.what() << "\nTry 'nimbusctl pki --help'.\n";
    return kExitUsage;
  } catch (const PkiError& e) {
    std::cerr << "nimbusctl: pki: " << e.what() << "\n";
    return kExitFailed;
  }
}

}  // namespace nimbusctl
