// The screen's own key and certificate request, made on the screen.
#include "agent/make_csr.h"

#include <errno.h>
#include <fcntl.h>
#include <mbedtls/asn1write.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_csr.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/device_id.h"
#include "config/durable.h"
#include "device/diagnostics.h"

namespace {

const char kKeyName[] = "screen.key";
const size_t kMaxCommonName = 64;  // the upper bound of a certificate's CN
const size_t kPemSize = 4096;      // far above a P-256 key or request

const char kUsage[] =
    "usage: nimbusd --make-csr DIR [--replace]\n"
    "  makes the screen's key in DIR/screen.key (0600, never overwritten\n"
    "  without --replace) and prints a certificate request for it, named by\n"
    "  the device id of /customer/screenId.ini\n";

struct Arguments {
  std::string dir;
  bool replace = false;
};

// "--make-csr DIR [--replace]", the option before or after DIR.
bool parseArguments(int argc, char** argv, Arguments* args) {
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--replace" && !args->replace) {
      args->replace = true;
    } else if (args->dir.empty() && !arg.empty() && arg[0] != '-') {
      args->dir = arg;
    } else {
      return false;
    }
  }
  return !args->dir.empty();
}

int refuse(const std::string& reason) {
  fprintf(stderr, "nimbusd: --make-csr: %s\n", reason.c_str());
  return 1;
}

std::string libraryError(int rc) {
  char text[160] = {0};
  mbedtls_strerror(rc, text, sizeof text);
  return text;
}

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + strerror(errno);
}

// Reads the id as start-up does. What its checks print goes to standard
// error, so that standard output carries the request alone.
bool readIdForRequest(char* deviceId, size_t size) {
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  bool ok = readDeviceId(deviceId, size);
  fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  return ok;
}

// The library objects of one request, freed whatever happens. The key's
// PEM text is wiped before its memory is freed.
struct Request {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context key;
  mbedtls_x509write_csr csr;
  std::vector<unsigned char> keyPem = std::vector<unsigned char>(kPemSize);
  std::vector<unsigned char> csrPem = std::vector<unsigned char>(kPemSize);

  Request() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_pk_init(&key);
    mbedtls_x509write_csr_init(&csr);
  }
  ~Request() {
    mbedtls_platform_zeroize(keyPem.data(), keyPem.size());
    mbedtls_x509write_csr_free(&csr);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Makes the key and the request for `commonName`, both in PEM. The CN is
  // stored as given (a UTF-8 string), not parsed from a "CN=..." text, so
  // that any character of an id, ',' and '\' included, stays as it is.
  std::string make(const char* commonName) {
    static const char kPersonalisation[] = "nimbusd-make-csr";
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                   reinterpret_cast<const unsigned char*>(kPersonalisation),
                                   sizeof kPersonalisation - 1);
    if (rc == 0) rc = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (rc == 0) {
      rc = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key),
                               mbedtls_ctr_drbg_random, &drbg);
    }
    if (rc == 0) rc = mbedtls_pk_write_key_pem(&key, keyPem.data(), keyPem.size());
    if (rc != 0) return "cannot make the key: " + libraryError(rc);

    mbedtls_x509write_csr_set_key(&csr, &key);
    mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
    mbedtls_asn1_named_data* cn = mbedtls_asn1_store_named_data(
        &csr.subject, MBEDTLS_OID_AT_CN, MBEDTLS_OID_SIZE(MBEDTLS_OID_AT_CN),
        reinterpret_cast<const unsigned char*>(commonName), strlen(commonName));
    if (cn == nullptr) return "cannot name the request: out of memory";
    cn->val.tag = MBEDTLS_ASN1_UTF8_STRING;
    rc = mbedtls_x509write_csr_pem(&csr, csrPem.data(), csrPem.size(), mbedtls_ctr_drbg_random,
                                   &drbg);
    if (rc != 0) return "cannot make the request: " + libraryError(rc);
    return "";
  }
};

// Writes `pem` to dir/screen.key whole, mode 0600: a temporary file in dir,
// flushed, then linked to the name (which never replaces a file, even one
// made meanwhile) or, with `replace`, renamed over it. "" or the reason.
std::string writeKeyFile(const std::string& dir, const char* pem, bool replace) {
  std::string path = dir + "/" + kKeyName;
  std::string tmp = dir + "/." + kKeyName + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);  // mode 0600
  if (fd < 0) return systemError("cannot write in", dir);
  bool ok = fchmod(fd, 0600) == 0 &&
            writeAll(fd, pem, strlen(pem)) &&
            fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
    ok = (replace ? rename(tmp.c_str(), path.c_str()) : link(tmp.c_str(), path.c_str())) == 0;
    error = errno;
  }
  unlink(tmp.c_str());  // after link(); after rename() the name is gone already
  errno = error;
  if (!ok && !replace && errno == EEXIST) {
    return path + " exists: it is kept (--replace replaces it)";
  }
  if (!ok) return systemError("cannot write", path);
  if (!syncPath(dir.c_str())) return systemError("cannot flush", dir);
  return "";
}

// Makes `dir` (0700) and its missing parents (0755). "" or the reason.
std::string makeDirectory(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      return systemError("cannot make the directory", parent);
    }
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError("cannot make the directory", dir);
  }
  return "";
}

}  // namespace

bool isMakeCsrCall(int argc, char** argv) {
  return argc >= 2 && strcmp(argv[1], "--make-csr") == 0;
}

int runMakeCsr(int argc, char** argv) {
  Arguments args;
  if (!parseArguments(argc, argv, &args)) {
    fputs(kUsage, stderr);
    return 2;
  }
  setupLogging();  // the id's refusals are logged as at start-up
  char deviceId[128] = {0};
  if (!readIdForRequest(deviceId, sizeof deviceId)) {
    return refuse("no usable device id in /customer/screenId.ini");
  }
  if (strlen(deviceId) > kMaxCommonName) {
    return refuse("the device id " + std::string(deviceId) + " has " +
                  std::to_string(strlen(deviceId)) +
                  " characters; a certificate's CN holds at most 64");
  }

  std::string keyPath = args.dir + "/" + kKeyName;
  struct stat st;
  if (!args.replace && lstat(keyPath.c_str(), &st) == 0) {
    return refuse(keyPath + " exists: it is kept (--replace replaces it)");
  }

  Request request;
  std::string problem = makeDirectory(args.dir);
  if (problem.empty()) problem = request.make(deviceId);
  if (problem.empty()) {
    problem =
        writeKeyFile(args.dir, reinterpret_cast<const char*>(request.keyPem.data()), args.replace);
  }
  if (!problem.empty()) return refuse(problem);
  const char* csr = reinterpret_cast<const char*>(request.csrPem.data());
  if (fputs(csr, stdout) == EOF || fflush(stdout) != 0) {
    return refuse(std::string("cannot print the request: ") + strerror(errno));
  }
  return 0;
}
