// The fleet's CA on real files: what it writes, with which modes, and whether
// OpenSSL's own verifier (with the revocation list) accepts what it issued.
#include "pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace nimbusctl {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits. EXPECT rather than ASSERT lets a failed stat report and still return 0 from the zeroed
// struct.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// Returns null when the file cannot be opened or holds no PEM certificate; the caller frees a
// non-null result with X509_free.
X509* readCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return cert;
}

// Each test gets its own temporary root with a fresh CA in root_/ca. Outputs, requests and broker
// folders all go under the same root, so TearDown removes everything.
class PkiTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing Xs in place, so the pattern must be a writable array, not a
    // literal.
    char pattern[] = "/tmp/nimbusctl-pki-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    ca_ = root_ + "/ca";
    CaOptions options;
    options.dir = ca_;
    initCa(options);
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // OpenSSL's verdict on `certFile` against the CA and its revocation list.
  int verify(const std::string& certFile) {
    // The store holds both the CA certificate and its revocation list. X509_V_FLAG_CRL_CHECK makes
    // the leaf be checked against that list. The result is X509_V_OK or the context's own error
    // code, such as X509_V_ERR_CERT_REVOKED.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, (ca_ + "/ca.pem").c_str());
    X509_STORE_load_file(store, (ca_ + "/crl.pem").c_str());
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
    X509* cert = readCert(certFile);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_free(cert);
    X509_STORE_free(store);
    return rc;
  }

  // A request as the screen makes it: its own P-256 key, the CN given.
  std::string makeRequest(const std::string& commonName) {
    // The key is freed at the end, so only the request file remains. The CA side can never see
    // this private key, which is why a request-based issue returns no key file.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_pubkey(req, key);
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_REQ_sign(req, key, EVP_sha256());
    // Every call overwrites the same path under root_, never under root_/out, so refusal tests can
    // check that out/ stays absent.
    std::string path = root_ + "/request.csr";
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509_REQ(f, req);
    fclose(f);
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    return path;
  }

  // An empty csr means no request; the CA then makes the key itself, the factory-key case. Each
  // screen gets its own output folder, named by screenFileName.
  IssuedScreen issue(const std::string& screen, const std::string& csr = "") {
    IssueOptions options;
    options.dir = ca_;
    options.screenId = screen;
    options.csrFile = csr;
    options.outDir = root_ + "/out/" + screenFileName(screen);
    return issueScreen(options);
  }

  std::string root_;
  std::string ca_;
};

TEST_F(PkiTest, InitWritesThePrivateKeyAloneAndNeverOverwritesACa) {
  EXPECT_EQ(0600u, modeOf(ca_ + "/ca.key"));
  EXPECT_EQ(0644u, modeOf(ca_ + "/ca.pem"));
  EXPECT_EQ(0644u, modeOf(ca_ + "/crl.pem"));
  const std::string key = readAll(ca_ + "/ca.key");
  const std::string cert = readAll(ca_ + "/ca.pem");

  CaOptions again;
  again.dir = ca_;
  // A second init on an existing CA throws and leaves the key and the certificate byte-for-byte
  // unchanged.
  EXPECT_THROW(initCa(again), PkiError);
  EXPECT_EQ(key, readAll(ca_ + "/ca.key"));
  EXPECT_EQ(cert, readAll(ca_ + "/ca.pem"));

  // A certificate left alone (its key lost) is not replaced either.
  ASSERT_EQ(0, unlink((ca_ + "/ca.key").c_str()));
  // ca.pem alone is enough to block init, even once ca.key is gone.
  EXPECT_THROW(initCa(again), PkiError);
  EXPECT_EQ(cert, readAll(ca_ + "/ca.pem"));
}

TEST_F(PkiTest, RequestFromTheScreenIsSignedAndLaidOutAsOnTheScreen) {
  IssuedScreen issued = issue("screen-0042", makeRequest("screen-0042"));
  EXPECT_EQ(X509_V_OK, verify(issued.certFile));
  EXPECT_TRUE(issued.keyFile.empty());  // the key stays on the screen

  // No link to a certificate without its key: the screen links its own pair.
  const std::string tls = root_ + "/out/screen-0042/software/tls";
  EXPECT_EQ(tls + "/identity." + issued.serialHex + "/screen.pem", issued.certFile);
  struct stat st {};
  // lstat fails because issuing from a request creates no identity link; the screen makes it once
  // its own key sits beside the certificate.
  EXPECT_NE(0, lstat((tls + "/identity").c_str(), &st));
  EXPECT_EQ(readAll(ca_ + "/ca.pem"), readAll(tls + "/ca.pem"));
  EXPECT_NE(std::string::npos, issued.iniLines.find("certfile=/software/tls/identity/screen.pem"));

  X509* cert = readCert(issued.certFile);
  // 80 bytes is room for the longest common name issueScreen accepts, 64 characters, plus the
  // terminator.
  char cn[80] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ("screen-0042", cn);
  X509_free(cert);
}

TEST_F(PkiTest, FactoryKeyIsPrivateAndBelongsToItsCertificate) {
  IssuedScreen issued = issue("screen-0043");
  EXPECT_EQ(0600u, modeOf(issued.keyFile));
  char target[256] = {0};
  const std::string link = root_ + "/out/screen-0043/software/tls/identity";
  // readlink does not add a terminator, hence the zeroed buffer and size minus one. The target is
  // relative, just "identity.<serial>".
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ("identity." + issued.serialHex, std::string(target));
  X509* cert = readCert(issued.certFile);
  FILE* f = fopen(issued.keyFile.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  // X509_check_private_key returns 1 only when the written key matches the certificate's public
  // key.
  EXPECT_EQ(1, X509_check_private_key(cert, key));
  EVP_PKEY_free(key);
  X509_free(cert);
}

struct Refusal {
  const char* name;
  std::string screen;
  // says is a piece of text that the PkiError message must contain.
  std::string requestCn;  // empty: no request (factory key)
  const char* says;
};

class PkiRefusalTest : public PkiTest, public testing::WithParamInterface<Refusal> {};

TEST_P(PkiRefusalTest, IsRefusedWithAClearReasonAndNothingIssued) {
  const Refusal& r = GetParam();
  std::string csr = r.requestCn.empty() ? "" : makeRequest(r.requestCn);
  try {
    issue(r.screen, csr);
    FAIL() << "issued";
  } catch (const PkiError& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find(r.says)) << e.what();
  }
  struct stat st {};
  // The out folder must not exist at all: a refused request writes nothing, not even the screen's
  // folder.
  EXPECT_NE(0, stat((root_ + "/out").c_str(), &st));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PkiRefusalTest,
    testing::Values(Refusal{"AnotherScreensName", "screen-0042", "screen-0099", "names the screen 'screen-0099'"},
                    Refusal{"IdOverTheCnLimit", std::string(65, 'a'), "", "at most 64"},
                    Refusal{"WildcardId", "+", "", "cannot carry"},
                    Refusal{"EmptyId", "", "", "empty"}),
    [](const testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

TEST_F(PkiTest, RevokedScreenFailsVerificationAndOthersStillPass) {
  IssuedScreen stolen = issue("screen-0042");
  IssuedScreen other = issue("screen-0043");
  // revokeScreen returns how many certificates it newly revoked. Here that is 1, and it is 0 at
  // 322, because the screen's only certificate is already revoked.
  EXPECT_EQ(1, revokeScreen(ca_, "screen-0042", 30));
  EXPECT_EQ(X509_V_ERR_CERT_REVOKED, verify(stolen.certFile));
  EXPECT_EQ(X509_V_OK, verify(other.certFile));

  // Writing the list again keeps what it revoked.
  writeCrl(ca_, 7);
  EXPECT_EQ(X509_V_ERR_CERT_REVOKED, verify(stolen.certFile));
  EXPECT_EQ(0, revokeScreen(ca_, "screen-0042", 30));
  // An id the CA never issued to throws instead of returning 0.
  EXPECT_THROW(revokeScreen(ca_, "screen-never-issued", 30), PkiError);
}

TEST_F(PkiTest, RevokingOneSerialKeepsTheCertificateThatReplacedIt) {
  IssuedScreen old = issue("screen-0042");
  // Issuing twice for one screen gives two certificates with different serials.
  IssuedScreen rotated = issue("screen-0042");
  std::string lower = old.serialHex;
  // The serial is passed in lower case, so the match ignores case.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(1, revokeScreen(ca_, "screen-0042", 30, lower));
  EXPECT_EQ(X509_V_ERR_CERT_REVOKED, verify(old.certFile));
  EXPECT_EQ(X509_V_OK, verify(rotated.certFile));
  // A serial that is not among the screen's certificates throws, and the rotated certificate still
  // verifies afterwards.
  EXPECT_THROW(revokeScreen(ca_, "screen-0042", 30, "ABCDEF"), PkiError);
  EXPECT_EQ(X509_V_OK, verify(rotated.certFile));
}

// The number in each list written: later lists carry larger numbers, also
// when several are written within one second.
long crlNumber(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  // A missing file, or one without the CRL-number extension, gives -1.
  X509_CRL* crl = f != nullptr ? PEM_read_X509_CRL(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) fclose(f);
  auto* number = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr));
  long value = number != nullptr ? ASN1_INTEGER_get(number) : -1;
  ASN1_INTEGER_free(number);
  X509_CRL_free(crl);
  return value;
}

TEST_F(PkiTest, EveryNewListCarriesALargerNumber) {
  // initCa already writes a numbered list, with a number above zero. writeCrl and revokeScreen
  // each write a new one with a larger number.
  long first = crlNumber(ca_ + "/crl.pem");
  writeCrl(ca_, 30);
  long second = crlNumber(ca_ + "/crl.pem");
  issue("screen-0042");
  revokeScreen(ca_, "screen-0042", 30);
  long third = crlNumber(ca_ + "/crl.pem");
  EXPECT_GT(first, 0);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(PkiTest, BatchIssuesEveryListedScreenAndIdsWithSlashesStayInTheirFolder) {
  // The list skips '#' lines and blank lines, trims surrounding blanks and keeps the order.
  std::ofstream(root_ + "/screens.txt") << "# the first shipment\nfleet-00001\n\n  fleet-00002  \nhall/3\n";
  std::vector<std::string> screens = readScreenList(root_ + "/screens.txt");
  ASSERT_EQ((std::vector<std::string>{"fleet-00001", "fleet-00002", "hall/3"}), screens);
  std::vector<IssuedScreen> issued = issueScreens(ca_, screens, root_ + "/batch", 30);
  ASSERT_EQ(3u, issued.size());
  for (const IssuedScreen& s : issued) EXPECT_EQ(X509_V_OK, verify(s.certFile)) << s.certFile;
  // The slash in "hall/3" becomes %2F in the folder name, so the screen gets one folder, not a
  // nested one. No requests were given, so each screen has a factory key behind its identity link.
  EXPECT_EQ(0, access((root_ + "/batch/hall%2F3/software/tls/identity/screen.key").c_str(), R_OK));
}

TEST_F(PkiTest, BrokerDirectoryHoldsWhatTheBrokerReadsAndTheNewListAfterARevocation) {
  issueBroker(ca_, {"broker.example.com", "127.0.0.1"}, 30);
  IssuedScreen stolen = issue("screen-0042");
  const std::string broker = root_ + "/broker";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  // The broker folder gets copies of the public files plus the broker's key, and the key is owned
  // by the named user. An empty user name at 394 only refreshes the copies.
  exportBroker(ca_, broker, "nobody");

  for (const char* name : {"/ca.pem", "/crl.pem", "/broker.pem", "/screens.acl"})
    EXPECT_EQ(0644u, modeOf(broker + name)) << name;
  EXPECT_EQ(0600u, modeOf(broker + "/broker.key"));
  struct stat st {};
  ASSERT_EQ(0, stat((broker + "/broker.key").c_str(), &st));
  EXPECT_EQ(nobody->pw_uid, st.st_uid) << "the broker reads its key as its own user";
  EXPECT_NE(0, access((broker + "/ca.key").c_str(), F_OK)) << "the CA's key never leaves its directory";
  // The generated config points only into the broker folder and names no path inside the CA
  // folder.
  const std::string config = brokerConfig(ca_, 8883, broker);
  EXPECT_NE(std::string::npos, config.find("keyfile " + broker + "/broker.key\n")) << config;
  EXPECT_NE(std::string::npos, config.find("crlfile " + broker + "/crl.pem\n")) << config;
  EXPECT_EQ(std::string::npos, config.find(ca_)) << config;

  revokeScreen(ca_, "screen-0042", 30);
  exportBroker(ca_, broker, "");
  // Exporting again after a revocation copies the new list.
  EXPECT_EQ(readAll(ca_ + "/crl.pem"), readAll(broker + "/crl.pem"));

  // An export target inside the CA folder is refused, and so is an unknown user.
  EXPECT_THROW(exportBroker(ca_, ca_ + "/broker", ""), PkiError);
  EXPECT_THROW(exportBroker(ca_, root_ + "/b2", "no-such-user-here"), PkiError);
}

}  // namespace
}  // namespace nimbusctl
