// The fleet's certificate authority, kept in one directory on the operator's
// machine: it issues one certificate per screen, revokes a screen's
// certificates and writes the revocation list the broker checks.
//
// The CA directory holds:
//   ca.key       the CA's private key (0600); never leaves this directory
//   ca.pem       the CA's certificate (0644): the screens' and the broker's trust
//   crl.pem      the revocation list (0644), signed by the CA
//   revoked.txt  one line per revoked certificate: serial (hex), time, screen id
//   issued/      every certificate issued, issued/<screen>/<serial>.pem
//
// Every file is written whole (a temporary name in the same directory,
// flushed, then renamed over the final name) with the mode it needs, so a
// kill or a full disk never leaves a half-written key, certificate or list.
// Failures throw PkiError with a text for the operator.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace nimbusctl {

class PkiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CaOptions {
  std::string dir;
  std::string commonName = "Lumora screens CA";
  std::string curve = "P-256";  // P-256 or P-384
  int days = 3650;
  int crlDays = 30;  // the revocation list's validity: write it again before then
};

// Makes the CA: key, self-signed certificate, an empty revocation list.
// Refuses a directory that already holds a CA key or certificate.
void initCa(const CaOptions& options);

struct IssueOptions {
  std::string dir;        // the CA directory
  std::string screenId;   // the certificate's CN; at most 64 characters
  std::string csrFile;    // the screen's request; empty: make the key here too
  std::string outDir;     // where the screen's files go (a tree like the screen's)
  int days = 397;
};

// What one issue wrote: the screen's tree under outDir.
struct IssuedScreen {
  std::string serialHex;
  std::string certFile;  // outDir/software/tls/identity.<serial>/screen.pem
  std::string keyFile;   // the key beside it; empty when the screen made its own
  std::string iniLines;  // the [mqtt] lines of "/software/mqtt.ini"
};

// Signs the screen's request (its CN must be the screen id and its
// signature must verify), or makes a P-256 key for the screen and signs that.
// Writes under outDir, laid out as on the screen:
//   software/tls/ca.pem                           the CA (0644)
//   software/tls/identity.<serial>/screen.pem     the certificate (0644)
//   software/tls/identity.<serial>/screen.key     the key (0600), factory only
//   software/tls/identity -> identity.<serial>    the link the agent reads through,
//                                                 factory only: a screen that made its
//                                                 own key puts screen.pem beside it and
//                                                 points the link at that directory
//   software/mqtt.ini.tls                         the lines for "/software/mqtt.ini"
// and records the certificate in the CA's issued/.
IssuedScreen issueScreen(const IssueOptions& options);

// The same for each screen id of `screens`, loading the CA once; each
// screen's tree goes to outRoot/<screen>.
std::vector<IssuedScreen> issueScreens(const std::string& dir, const std::vector<std::string>& screens,
                                       const std::string& outRoot, int days);

// A server certificate for the broker, named for each of `hosts` (DNS names
// or IP addresses): dir/broker/broker.pem and broker.key (0600).
void issueBroker(const std::string& dir, const std::vector<std::string>& hosts, int days);

// Revokes every certificate issued to `screenId`, or only the one with the
// serial `serialHex` (after a rotation, the old one), and writes the list
// again. Returns how many certificates were newly revoked.
int revokeScreen(const std::string& dir, const std::string& screenId, int crlDays,
                 const std::string& serialHex = "");

// Writes the revocation list again with a fresh validity of `crlDays`.
void writeCrl(const std::string& dir, int crlDays);

// The mosquitto lines of a mutual-TLS listener that checks the list and
// confines each screen by its certificate's CN, then the ACL file's lines.
// The listener reads its files from `brokerDir` as exportBroker() lays it
// out, or, when that is empty, from the CA directory `dir` itself.
std::string brokerConfig(const std::string& dir, int port, const std::string& brokerDir = "");
std::string brokerAcl();

// Writes brokerAcl() to dir/screens.acl.
void writeAcl(const std::string& dir);

// Copies what the broker reads into `brokerDir` (0755, outside the CA
// directory, whose 0700 keeps the broker's user out): ca.pem, crl.pem,
// broker.pem and screens.acl (0644) and broker.key (0600, owned by the user
// `owner` when it is not empty: the broker reads its key after dropping to
// that user). The CA's key is never copied. Each file is written whole, so
// running it again after revoke or crl hands the broker the new list safely.
void exportBroker(const std::string& dir, const std::string& brokerDir, const std::string& owner);

// Reads one screen id per line (blank lines and lines starting with '#'
// ignored, surrounding blanks trimmed).
std::vector<std::string> readScreenList(const std::string& file);

// A screen id as one file-name component: '/' and other bytes outside
// [A-Za-z0-9._-] become %XX.
std::string screenFileName(const std::string& screenId);

}  // namespace nimbusctl
