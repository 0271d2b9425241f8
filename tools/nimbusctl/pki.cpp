/*
 * Runs a small file-based CA for screens and their broker. It creates a self-signed EC CA in a
 * directory, and issues client certificates to screens, either with a key it makes or from the
 * screen's request. It also issues a server certificate for the broker. Revocations are kept in
 * revoked.txt, and the signed CRL is rebuilt from that list. Each operation first loads and
 * cross-checks ca.key and ca.pem through loadCa. Files are written whole through a temporary name
 * followed by a rename or link. Screen trees go through FileBatch, so a whole batch appears
 * together or not at all. OpenSSL failures become PkiError carrying the library's queued reason.
 */
#include "pki.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

namespace nimbusctl {
namespace {

constexpr size_t kMaxCommonName = 64;  // the upper bound of an X.509 CN
constexpr long kBackdateSeconds = 300;  // tolerates a few minutes of clock skew

// This adapts an OpenSSL free function to unique_ptr, so each alias below frees its object on
// every exit, including throws.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Request = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Asn1Time = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_STRING_free>>;

// The library's last error, for a message.
std::string sslError(const std::string& what) {
  // ERR_get_error returns the earliest queued error. The queue is then emptied so stale errors do
  // not attach to a later message. When nothing is queued, only the caller's text is used.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

// Each OpenSSL step goes through this check: a false result throws with the library's reason
// appended.
void check(bool ok, const std::string& what) {
  if (!ok) throw PkiError(sslError(what));
}

// This must run before anything resets errno, which is why callers save errno across close().
std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// lstat is used so that a dangling symlink still counts as existing, and initCa then refuses
// rather than writing through it.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Each prefix is created in turn: "ca/issued/x" makes "ca/", then "ca/issued/", then
// "ca/issued/x/". Directories that exist already are accepted with their mode unchanged; mode
// applies only to the ones made here. Empty parts from "//" are skipped.
void makeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      throw PkiError(errnoText("cannot make the directory", partial));
  }
}

// Examples: "a/b/c" gives "a/b", "/f" gives "/", and "f" gives ".".
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An fsync of the directory itself persists the new name, not only the file's data.
void syncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) throw PkiError(errnoText("cannot open", dir));
  int rc = fsync(fd);
  close(fd);
  if (rc != 0) throw PkiError(errnoText("cannot flush", dir));
}

// The user a file is handed to: its uid and primary group (-1: unchanged).
struct Owner {
  // A value of -1 for fchown leaves that id unchanged.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Writes `data` to `path` whole, with `mode` and `owner`: a temporary file in
// the same directory, flushed, then put in place. With `noReplace` an
// existing file is never replaced (link() fails on it), which is how a CA is
// never overwritten.
void writeWhole(const std::string& path, const std::string& data, mode_t mode, bool noReplace = false,
                Owner owner = {}) {
  // The temporary file sits in the target's directory, so rename() or link() stays on one file
  // system.
  std::string dir = parentOf(path);
  std::string tmp = dir + "/.nimbusctl-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) throw PkiError(errnoText("cannot write in", dir));
  size_t done = 0;
  // The final mode and owner are set before any byte is written.
  bool ok = fchmod(fd, mode) == 0 && fchown(fd, owner.uid, owner.gid) == 0;
  while (ok && done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // EINTR is retried. A write that returns zero ends as a failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // errno is saved before close() can change it, so the message names the failing write or fsync.
  int savedErrno = errno;
  close(fd);
  // link() fails with EEXIST on an existing path, while rename() replaces it.
  if (ok) ok = noReplace ? link(tmp.c_str(), path.c_str()) == 0 : rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) savedErrno = errno;
  unlink(tmp.c_str());  // after link(); after rename() the name is gone already
  if (!ok) {
    errno = savedErrno;
    throw PkiError(errnoText(noReplace && errno == EEXIST ? "refusing to overwrite" : "cannot write", path));
  }
  // The directory is flushed only once the final name is in place, which makes that name survive a
  // crash.
  syncDirectory(dir);
}

// Files that appear together, each whole: commit() writes nothing in place
// until every one is on disk under a temporary name in its own directory (one
// syncfs() per file system instead of an fsync() per file, so a batch of a
// thousand screens stays quick), then renames each into place and flushes
// again. A link is replaced in one rename, so a reader sees the old target or
// the new one. What a failed batch staged is removed.
class FileBatch {
 public:
  FileBatch() = default;
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;
  // This removes the temporary names of whatever was not committed. After a successful commit
  // entries_ is empty, so nothing is removed.
  ~FileBatch() {
    for (const Entry& e : entries_) unlink(e.tmp.c_str());
  }

  // No fsync is done per file here; commit() flushes each file system once instead.
  void write(const std::string& path, const std::string& data, mode_t mode) {
    std::string tmp = parentOf(path) + "/.nimbusctl-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) throw PkiError(errnoText("cannot write in", parentOf(path)));
    // The entry is recorded before any data is written, so a failed write still leaves its
    // temporary file for the destructor to delete.
    entries_.push_back({tmp, path});
    size_t done = 0;
    bool ok = fchmod(fd, mode) == 0;
    while (ok && done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    int savedErrno = errno;
    close(fd);
    errno = savedErrno;
    if (!ok) throw PkiError(errnoText("cannot write", path));
  }

  void link(const std::string& path, const std::string& target) {
    std::string tmp = path + ".new";
    // A stale ".new" left by an interrupted run is removed first, since symlink() fails on an
    // existing name.
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) throw PkiError(errnoText("cannot make the link", tmp));
    // The target is stored as given ("identity.SERIAL" from issueWith), so it resolves relative to
    // the link's own directory.
    entries_.push_back({tmp, path});
  }

  // The first flush puts the staged data on disk before any final name points at it; the second
  // persists the renames. If a rename fails, the earlier ones stay done and the destructor deletes
  // the rest.
  void commit() {
    syncFileSystems();
    for (const Entry& e : entries_) {
      if (rename(e.tmp.c_str(), e.final.c_str()) != 0) throw PkiError(errnoText("cannot write", e.final));
    }
    syncFileSystems();
    entries_.clear();
  }

 private:
  struct Entry {
    std::string tmp;
    std::string final;
  };

  // Directories are grouped by device id, so a thousand screens written under one file system cost
  // a single syncfs.
  void syncFileSystems() {
    std::vector<dev_t> done;
    for (const Entry& e : entries_) {
      std::string dir = parentOf(e.final);
      struct stat st;
      if (stat(dir.c_str(), &st) != 0) throw PkiError(errnoText("cannot read", dir));
      if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
      int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || syncfs(fd) != 0) {
        if (fd >= 0) close(fd);
        throw PkiError(errnoText("cannot flush", dir));
      }
      close(fd);
      done.push_back(st.st_dev);
    }
  }

  std::vector<Entry> entries_;
};

std::string realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free() below.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw PkiError(errnoText("cannot resolve", path));
  std::string text(resolved);
  free(resolved);
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PkiError(errnoText("cannot read", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Bio memoryBio(const std::string& text) {
  // The BIO reads text in place, so text must outlive it; callers use it within a single
  // expression.
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  check(bio != nullptr, "out of memory");
  return bio;
}

template <typename Write>
std::string pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The callback must return 1. The encoded bytes are copied into the string before the BIO is
  // freed.
  check(bio != nullptr && write(bio.get()) == 1, "cannot encode PEM");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string keyPem(EVP_PKEY* key) {
  return pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}
std::string certPem(X509* cert) {
  return pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

Key makeKey(const std::string& curve) {
  // Only these two curve names are accepted, and the name is passed unchanged to key generation.
  if (curve != "P-256" && curve != "P-384") throw PkiError("unknown curve " + curve + " (P-256 or P-384)");
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()));
  check(key != nullptr, "cannot make an EC key");
  return key;
}

std::string serialHex(X509* cert) {
  Bignum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  check(bn != nullptr, "cannot read a serial number");
  // BN_bn2hex yields uppercase hex. This string names the record file, and revokeScreen matches it
  // after uppercasing its own argument.
  char* hex = BN_bn2hex(bn.get());
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both issuer and subject so that the "hash" and "keyid" values can be
  // computed from their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "cannot make the extension " + value);
  int rc = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(rc == 1, "cannot add the extension " + value);
}

// A certificate for `subjectKey` named `commonName`, with a random 127-bit
// serial, valid from a few minutes ago for `days`, issued by `issuer`
// (itself when null).
Cert newCertificate(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, int days) {
  Cert cert(X509_new());
  check(cert != nullptr, "out of memory");
  Bignum serial(BN_new());
  // 127 random bits with no forced top bit give a positive serial below 2^127, which may be
  // shorter.
  check(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "cannot make a serial number");
  // Version value 2 means X.509 v3. notAfter is now plus 86400·days seconds, so 365 days gives
  // 31,536,000 s, and notBefore lies 300 s back.
  check(X509_set_version(cert.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * days) &&
            X509_set_pubkey(cert.get(), subjectKey) == 1,
        "cannot fill the certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
        "cannot name the certificate " + commonName);
  // With no issuer the certificate names itself as issuer and also serves as the signer for the
  // key identifiers.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "cannot name the issuer");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // "keyid:always" needs the issuer to carry a subject key identifier; every certificate made here
  // gets one at the line above.
  if (issuer != nullptr) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  return cert;
}

// closedir returns int, so it needs a wrapper to fit the void(T*) deleter.
void closeDirectory(DIR* dir) { closedir(dir); }

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "cannot sign"); }

// Only the first CN is read. None, or one that does not convert, gives "", which never equals a
// checked screen id.
std::string commonNameOf(X509_NAME* name) {
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  unsigned char* text = nullptr;
  int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) return "";
  std::string cn(reinterpret_cast<char*>(text), static_cast<size_t>(length));
  OPENSSL_free(text);
  return cn;
}

// An id the agent accepts and a CN can hold.
void checkScreenId(const std::string& id) {
  if (id.empty()) throw PkiError("the screen id is empty");
  // The limit counts bytes, not characters.
  if (id.size() > kMaxCommonName)
    throw PkiError("the screen id " + id + " has " + std::to_string(id.size()) +
                   " characters; a certificate's CN holds at most 64");
  for (unsigned char c : id) {
    // '+' and '#' are MQTT topic wildcards, and control bytes are refused too.
    if (c == '+' || c == '#' || c < 0x20 || c == 0x7f)
      throw PkiError("the screen id " + id + " holds a character that a topic cannot carry");
  }
}

// The CA as loaded from its directory.
struct Authority {
  std::string dir;
  Key key;
  Cert cert;
  // The CA certificate's PEM is kept verbatim so it can be copied into each screen's tree.
  std::string certText;
};

Authority loadCa(const std::string& dir) {
  Authority ca;
  ca.dir = dir;
  std::string keyText = readFile(dir + "/ca.key");
  ca.certText = readFile(dir + "/ca.pem");
  ca.key.reset(PEM_read_bio_PrivateKey(memoryBio(keyText).get(), nullptr, nullptr, nullptr));
  check(ca.key != nullptr, "cannot read " + dir + "/ca.key");
  ca.cert.reset(PEM_read_bio_X509(memoryBio(ca.certText).get(), nullptr, nullptr, nullptr));
  check(ca.cert != nullptr, "cannot read " + dir + "/ca.pem");
  // This catches a key and certificate that do not match before anything is signed with them.
  check(X509_check_private_key(ca.cert.get(), ca.key.get()) == 1, dir + "/ca.key does not belong to ca.pem");
  return ca;
}

// The screen's request: its signature verifies and its CN is the screen id.
Key keyFromRequest(const std::string& csrFile, const std::string& screenId) {
  std::string text = readFile(csrFile);
  Request req(PEM_read_bio_X509_REQ(memoryBio(text).get(), nullptr, nullptr, nullptr));
  check(req != nullptr, "cannot read the certificate request " + csrFile);
  Key key(X509_REQ_get_pubkey(req.get()));
  // The request is verified with its own public key, which shows the requester holds the private
  // key; the CN must then equal the id exactly.
  check(key != nullptr && X509_REQ_verify(req.get(), key.get()) == 1,
        "the signature of the request " + csrFile + " does not verify");
  std::string cn = commonNameOf(X509_REQ_get_subject_name(req.get()));
  if (cn != screenId)
    throw PkiError("the request " + csrFile + " names the screen '" + cn + "', not '" + screenId + "'");
  return key;
}

std::string iniLines() {
  // These are the paths on the screen. identity is the link that issueWith makes.
  return "[mqtt]\n"
         "cafile=/software/tls/ca.pem\n"
         "certfile=/software/tls/identity/screen.pem\n"
         "keyfile=/software/tls/identity/screen.key\n";
}

IssuedScreen issueWith(const Authority& ca, const std::string& screenId, Key screenKey, bool madeKey,
                       const std::string& outDir, int days, FileBatch& files) {
  // The certificate is marked critical CA:FALSE, signature only, client authentication only, with
  // a URN naming the screen's file-name form.
  Cert cert = newCertificate(screenKey.get(), screenId, ca.cert.get(), days);
  addExtension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), ca.cert.get(), NID_ext_key_usage, "clientAuth");
  addExtension(cert.get(), ca.cert.get(), NID_subject_alt_name, "URI:urn:lumora:screen:" + screenFileName(screenId));
  sign(cert.get(), ca.key.get());

  IssuedScreen issued;
  issued.serialHex = serialHex(cert.get());
  std::string text = certPem(cert.get());
  // Every issue leaves its own SERIAL.pem under issued/FILENAME, which is how revokeScreen finds
  // all of a screen's certificates. The directories are made at once; only the files wait for
  // commit().
  std::string record = ca.dir + "/issued/" + screenFileName(screenId);
  makeDirs(record, 0755);
  files.write(record + "/" + issued.serialHex + ".pem", text, 0644);

  std::string tls = outDir + "/software/tls";
  std::string identity = "identity." + issued.serialHex;
  makeDirs(tls + "/" + identity, 0755);
  files.write(tls + "/ca.pem", ca.certText, 0644);
  issued.certFile = tls + "/" + identity + "/screen.pem";
  files.write(issued.certFile, text, 0644);
  // With a request the key stays on the screen, so no key file and no link are written.
  if (madeKey) {
    issued.keyFile = tls + "/" + identity + "/screen.key";
    files.write(issued.keyFile, keyPem(screenKey.get()), 0600);
    // Only a whole pair is linked: a tree copied onto a screen must never
    // point the agent at a certificate without its key.
    files.link(tls + "/identity", identity);
  }
  issued.iniLines = iniLines();
  files.write(outDir + "/software/mqtt.ini.tls", issued.iniLines, 0644);
  return issued;
}

struct Revoked {
  // One line of revoked.txt holds the hex serial, the revocation time in Unix seconds and the
  // screen's file name.
  std::string serialHex;
  long long when;
  std::string screen;
};

std::vector<Revoked> readRevoked(const std::string& dir) {
  std::vector<Revoked> list;
  // A missing file gives an empty list, and lines without three fields are skipped.
  std::ifstream in(dir + "/revoked.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Revoked r;
    if (fields >> r.serialHex >> r.when >> r.screen) list.push_back(r);
  }
  return list;
}

void writeRevokedList(const std::string& dir, const std::vector<Revoked>& list) {
  std::ostringstream text;
  for (const Revoked& r : list) text << r.serialHex << ' ' << r.when << ' ' << r.screen << '\n';
  writeWhole(dir + "/revoked.txt", text.str(), 0644);
}

void addRevoked(X509_CRL* crl, const Revoked& entry) {
  X509_REVOKED* revoked = X509_REVOKED_new();
  BIGNUM* raw = nullptr;
  // BN_hex2bn returns the number of digits it read, so 0 means the serial is not hex.
  check(revoked != nullptr && BN_hex2bn(&raw, entry.serialHex.c_str()) > 0, "bad serial " + entry.serialHex);
  Bignum serial(raw);
  ASN1_INTEGER* number = BN_to_ASN1_INTEGER(serial.get(), nullptr);
  Asn1Time when(ASN1_TIME_set(nullptr, static_cast<time_t>(entry.when)));
  bool ok = number != nullptr && when != nullptr && X509_REVOKED_set_serialNumber(revoked, number) == 1 &&
            X509_REVOKED_set_revocationDate(revoked, when.get()) == 1;
  ASN1_INTEGER_free(number);
  // On success the CRL takes the entry; on failure it is freed here.
  if (!ok || X509_CRL_add0_revoked(crl, revoked) != 1) {
    X509_REVOKED_free(revoked);
    throw PkiError(sslError("cannot list the serial " + entry.serialHex));
  }
}

// The number of the list in dir/crl.pem, or -1 when there is none.
int64_t currentCrlNumber(const std::string& dir) {
  std::ifstream in(dir + "/crl.pem", std::ios::binary);
  if (!in) return -1;
  std::ostringstream text;
  text << in.rdbuf();
  std::string pemText = text.str();
  Crl crl(PEM_read_bio_X509_CRL(memoryBio(pemText).get(), nullptr, nullptr, nullptr));
  // A missing or unreadable list is normal before the first CRL exists, so its error is cleared
  // and must not attach to a later message.
  ERR_clear_error();
  if (!crl) return -1;
  std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>> number(
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, nullptr, nullptr)));
  int64_t value = -1;
  if (!number || ASN1_INTEGER_get_int64(&value, number.get()) != 1) return -1;
  return value;
}

void writeCrlWith(const Authority& ca, const std::vector<Revoked>& list, int crlDays) {
  Crl crl(X509_CRL_new());
  time_t now = time(nullptr);
  // thisUpdate is backdated like the certificates. nextUpdate lies crlDays days ahead, and the
  // list must be rebuilt before then.
  Asn1Time thisUpdate(ASN1_TIME_adj(nullptr, now, 0, -kBackdateSeconds));
  Asn1Time nextUpdate(ASN1_TIME_adj(nullptr, now, crlDays, 0));
  check(crl && thisUpdate && nextUpdate && X509_CRL_set_version(crl.get(), 1) == 1 &&
            X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get())) == 1 &&
            X509_CRL_set1_lastUpdate(crl.get(), thisUpdate.get()) == 1 &&
            X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()) == 1,
        "cannot fill the revocation list");
  for (const Revoked& entry : list) addRevoked(crl.get(), entry);
  X509_CRL_sort(crl.get());
  // A number that grows with every list, as readers expect: the time, or one
  // more than the last list's when that is not less (two lists in a second,
  // a clock set back).
  int64_t next = std::max<int64_t>(now, currentCrlNumber(ca.dir) + 1);
  std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>> number(ASN1_INTEGER_new());
  check(number && ASN1_INTEGER_set_int64(number.get(), next) == 1 &&
            X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0) == 1,
        "cannot number the revocation list");
  check(X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256()) > 0, "cannot sign the revocation list");
  writeWhole(ca.dir + "/crl.pem", pem([&](BIO* b) { return PEM_write_bio_X509_CRL(b, crl.get()); }), 0644);
}

}  // namespace

std::string screenFileName(const std::string& screenId) {
  // Letters, digits, '.', '_' and '-' are kept, and every other byte becomes %XX in uppercase hex:
  // "a b" gives "a%20b", and "x/y" gives "x%2Fy".
  static const char hex[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : screenId) {
    if (isalnum(c) || c == '.' || c == '_' || c == '-') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  // "." and ".." would name directories, so they become "%2E" and "%2E." respectively.
  if (name == "." || name == "..") name = "%2E" + name.substr(1);
  return name;
}

void initCa(const CaOptions& options) {
  // Both names are checked before anything is made, so an existing or half-made CA is never
  // completed or replaced.
  for (const char* name : {"/ca.key", "/ca.pem"}) {
    if (exists(options.dir + name))
      throw PkiError("refusing to overwrite the CA in " + options.dir + " (" + options.dir + name + " exists)");
  }
  // The mode is 0700 because ca.key lives in this directory.
  makeDirs(options.dir, 0700);
  Key key = makeKey(options.curve);
  Cert cert = newCertificate(key.get(), options.commonName, nullptr, options.days);
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  sign(cert.get(), key.get());
  // The key first: a certificate is never there without its key.
  writeWhole(options.dir + "/ca.key", keyPem(key.get()), 0600, true);
  writeWhole(options.dir + "/ca.pem", certPem(cert.get()), 0644, true);
  makeDirs(options.dir + "/issued", 0755);
  writeRevokedList(options.dir, {});
  // The CA is reloaded from disk, so the first, empty CRL is signed with the pair exactly as
  // written.
  writeCrlWith(loadCa(options.dir), {}, options.crlDays);
}

IssuedScreen issueScreen(const IssueOptions& options) {
  checkScreenId(options.screenId);
  Authority ca = loadCa(options.dir);
  // An empty request path means the key is made here, as P-256.
  bool madeKey = options.csrFile.empty();
  Key key = madeKey ? makeKey("P-256") : keyFromRequest(options.csrFile, options.screenId);
  FileBatch files;
  IssuedScreen issued = issueWith(ca, options.screenId, std::move(key), madeKey, options.outDir, options.days, files);
  files.commit();
  return issued;
}

std::vector<IssuedScreen> issueScreens(const std::string& dir, const std::vector<std::string>& screens,
                                       const std::string& outRoot, int days) {
  // Every id is checked before the CA is read, so one bad id writes nothing at all.
  for (const std::string& id : screens) checkScreenId(id);
  Authority ca = loadCa(dir);
  std::vector<IssuedScreen> issued;
  FileBatch files;
  for (const std::string& id : screens)
    issued.push_back(issueWith(ca, id, makeKey("P-256"), true, outRoot + "/" + screenFileName(id), days, files));
  files.commit();
  return issued;
}

void issueBroker(const std::string& dir, const std::vector<std::string>& hosts, int days) {
  if (hosts.empty()) throw PkiError("the broker needs at least one host name or address");
  Authority ca = loadCa(dir);
  Key key = makeKey("P-256");
  // The first host becomes the CN; all hosts go into the subject alternative names.
  Cert cert = newCertificate(key.get(), hosts.front(), ca.cert.get(), days);
  std::string names;
  for (const std::string& host : hosts) {
    bool address = host.find_first_not_of("0123456789.") == std::string::npos ||
                   host.find(':') != std::string::npos;
    names += (names.empty() ? "" : ",") + std::string(address ? "IP:" : "DNS:") + host;
  }
  addExtension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
  addExtension(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), ca.cert.get(), NID_subject_alt_name, names);
  sign(cert.get(), ca.key.get());
  makeDirs(dir + "/broker", 0755);
  // These files are not batched: the key is put in place before the certificate.
  writeWhole(dir + "/broker/broker.key", keyPem(key.get()), 0600);
  writeWhole(dir + "/broker/broker.pem", certPem(cert.get()), 0644);
}

int revokeScreen(const std::string& dir, const std::string& screenId, int crlDays, const std::string& serialHex) {
  std::string only = serialHex;
  // The serial is uppercased to match the names made with BN_bn2hex: "0a1f" becomes "0A1F".
  for (char& c : only) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  Authority ca = loadCa(dir);
  std::vector<Revoked> list = readRevoked(dir);
  std::string record = dir + "/issued/" + screenFileName(screenId);
  std::unique_ptr<DIR, Deleter<DIR, closeDirectory>> entries(opendir(record.c_str()));
  if (!entries) throw PkiError("no certificate was issued to the screen " + screenId + " (" + record + ")");
  int added = 0;
  bool seen = false;
  while (dirent* entry = readdir(entries.get())) {
    std::string name = entry->d_name;
    // A name needs at least one character before ".pem" to count as a serial.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pem") != 0) continue;
    std::string serial = name.substr(0, name.size() - 4);
    if (!only.empty() && serial != only) continue;
    seen = true;
    bool known = false;
    for (const Revoked& r : list) known = known || r.serialHex == serial;
    // Serials already listed are skipped, so repeating a revoke returns 0 yet still rewrites the
    // list and the CRL.
    if (known) continue;
    list.push_back({serial, static_cast<long long>(time(nullptr)), screenFileName(screenId)});
    ++added;
  }
  // Only a named serial that was not found throws. With no serial and no files the result is 0.
  if (!seen && !only.empty())
    throw PkiError("no certificate with the serial " + serialHex + " was issued to the screen " + screenId);
  writeRevokedList(dir, list);
  writeCrlWith(ca, list, crlDays);
  return added;
}

// The CRL is rebuilt from revoked.txt with fresh dates and a higher number; this is how it is
// renewed before nextUpdate.
void writeCrl(const std::string& dir, int crlDays) { writeCrlWith(loadCa(dir), readRevoked(dir), crlDays); }

void exportBroker(const std::string& dir, const std::string& brokerDir, const std::string& owner) {
  Owner keyOwner;
  // The owner is resolved first, so an unknown user fails before anything is written.
  if (!owner.empty()) {
    const passwd* user = getpwnam(owner.c_str());
    if (user == nullptr) throw PkiError("no user " + owner + " on this machine for the broker's key");
    keyOwner = {user->pw_uid, user->pw_gid};
  }
  if (!exists(dir + "/broker/broker.pem") || !exists(dir + "/broker/broker.key"))
    throw PkiError("no broker certificate in " + dir + "/broker: issue it first with --host");
  makeDirs(brokerDir, 0755);
  std::string ca = realPath(dir);
  std::string broker = realPath(brokerDir);
  // Both paths are resolved, and the trailing "/" keeps "/srv/ca-broker" from counting as inside
  // "/srv/ca".
  if (broker == ca || broker.rfind(ca + "/", 0) == 0)
    throw PkiError("the broker's directory " + brokerDir + " must lie outside the CA directory " + dir);
  writeWhole(brokerDir + "/ca.pem", readFile(dir + "/ca.pem"), 0644);
  writeWhole(brokerDir + "/crl.pem", readFile(dir + "/crl.pem"), 0644);
  writeWhole(brokerDir + "/broker.pem", readFile(dir + "/broker/broker.pem"), 0644);
  // Only the key is handed to the broker's user; the other files keep the caller's ownership.
  writeWhole(brokerDir + "/broker.key", readFile(dir + "/broker/broker.key"), 0600, false, keyOwner);
  writeWhole(brokerDir + "/screens.acl", brokerAcl(), 0644);
}

std::string brokerConfig(const std::string& dir, int port, const std::string& brokerDir) {
  // The files in the CA directory, or all of them in the broker's own.
  const bool own = !brokerDir.empty();
  // Absolute: the broker reads them from its own working directory.
  const std::string files = realPath(own ? brokerDir : dir);
  std::ostringstream text;
  text << "# The screens' listener: mutual TLS, the certificate's CN is the user name.\n"
       << "per_listener_settings true\n"
       << "listener " << port << "\n"
       << "cafile " << files << "/ca.pem\n"
       << "certfile " << files << (own ? "" : "/broker") << "/broker.pem\n"
       << "keyfile " << files << (own ? "" : "/broker") << "/broker.key\n"
       << "crlfile " << files << "/crl.pem\n"
       << "require_certificate true\n"
       << "use_identity_as_username true\n"
       << "tls_version tlsv1.2\n"
       << "acl_file " << files << "/screens.acl\n";
  return text.str();
}

std::string brokerAcl() {
  // The broker puts each client's user name, here its certificate CN, in place of %u.
  return "# Each screen (%u: the CN of its certificate) reads only its own commands\n"
         "# and writes only its own reports. A screen's group changes by command,\n"
         "# so every screen may read every group's commands.\n"
         "pattern read %u/screen/lumora/cloud/#\n"
         "pattern write kv30/screen/cloud/+/%u\n"
         "pattern read +/group/lumora/cloud/#\n";
}

// The ACL text is written whole into the CA directory, which is where brokerConfig points when no
// broker directory is given.
void writeAcl(const std::string& dir) { writeWhole(dir + "/screens.acl", brokerAcl(), 0644); }

std::vector<std::string> readScreenList(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw PkiError(errnoText("cannot read", file));
  std::vector<std::string> screens;
  std::string line;
  while (std::getline(in, line)) {
    // Spaces, tabs and CR are trimmed, so "  s1\r" gives "s1". Blank lines and lines whose first
    // non-blank character is '#' are skipped, and duplicates are kept.
    size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] == '#') continue;
    size_t end = line.find_last_not_of(" \t\r");
    screens.push_back(line.substr(begin, end - begin + 1));
  }
  return screens;
}

}  // namespace nimbusctl
