#include "tls_stack.h"

#include <arpa/inet.h>
#include <errno.h>
#include <mbedtls/asn1.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const long kNsPerMs = 1000000L;
const long kNsPerSecond = 1000000000L;
const int kCloseNotifyTimeoutMs = 100;
const off_t kMaxTrustFileBytes = 1 << 20;

// What the handshake offers, and nothing else.
const int kCipherSuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    0,
};
const mbedtls_ecp_group_id kCurves[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                                        MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_NONE};
const int kSignatureHashes[] = {MBEDTLS_MD_SHA512, MBEDTLS_MD_SHA384, MBEDTLS_MD_SHA256,
                                MBEDTLS_MD_NONE};
// Certificates of the broker's chain: SHA-256 or stronger, RSA of 2048 bits
// or more, EC keys on P-256 or P-384.
const mbedtls_x509_crt_profile kCertificateProfile = {
    MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA256) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA384) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA512),
    MBEDTLS_X509_ID_FLAG(MBEDTLS_PK_RSA) | MBEDTLS_X509_ID_FLAG(MBEDTLS_PK_ECDSA) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_PK_ECKEY),
    MBEDTLS_X509_ID_FLAG(MBEDTLS_ECP_DP_SECP256R1) | MBEDTLS_X509_ID_FLAG(MBEDTLS_ECP_DP_SECP384R1),
    2048,
};
const char kOffered[] =
    "TLS 1.2, ECDHE with AES-GCM or ChaCha20-Poly1305, curves X25519, P-256, P-384, "
    "SHA-256 or stronger";

std::string libraryError(int rc) {
  char text[160] = {0};
  mbedtls_strerror(rc, text, sizeof text);
  return text;
}

// Why a file or directory with this owner and mode could be replaced by
// someone other than root or this process's user; "" when it cannot.
std::string replaceableBy(const struct stat& st, bool isDirectory) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return "belongs to user " + std::to_string(st.st_uid);
  }
  // In a sticky directory others cannot rename or remove what is not theirs.
  bool sticky = isDirectory && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
    return "can be written by group or others";
  return "";
}

// Reads the trust file at `path` whole into `bytes` (with a terminating
// NUL, as the PEM parsers want). Returns "" on success, otherwise why it
// cannot be used: none given, the system's reason, or someone else could
// replace it or its directory. The checks are made on the file opened.
std::string readTrustFile(const std::string& path, std::vector<unsigned char>* bytes) {
  if (path.empty()) return "none given";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return strerror(errno);
  struct stat st;
  std::string problem;
  char real[PATH_MAX];
  if (fstat(fd, &st) != 0) {
    problem = strerror(errno);
  } else if (!(problem = replaceableBy(st, false)).empty()) {
    problem = "it " + problem;
  } else if (realpath(path.c_str(), real) == nullptr) {
    problem = strerror(errno);
  } else if (st.st_size > kMaxTrustFileBytes) {
    problem = "larger than 1 MiB";
  } else {
    std::string dir(real, std::max<size_t>(1, std::strrchr(real, '/') - real));
    struct stat dirSt;
    if (stat(dir.c_str(), &dirSt) != 0) {
      problem = strerror(errno);
    } else if (!(problem = replaceableBy(dirSt, true)).empty()) {
      problem = "its directory " + dir + " " + problem;
    }
  }
  if (problem.empty()) {
    bytes->assign(static_cast<size_t>(st.st_size) + 1, 0);
    ssize_t n = read(fd, bytes->data(), static_cast<size_t>(st.st_size));
    if (n != st.st_size) problem = n < 0 ? strerror(errno) : "changed while read";
    (*bytes)[static_cast<size_t>(std::max<ssize_t>(n, 0))] = 0;
  }
  close(fd);
  return problem;
}

// "YYYY-MM-DD HH:MM:SS UTC" of `t`.
std::string utcText(time_t t) {
  struct tm tm;
  char text[32] = {0};
  if (gmtime_r(&t, &tm) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
    return std::to_string(static_cast<long long>(t));
  return text;
}

// The certificate's subjectAltName iPAddress entries hold `ip`. Mbed TLS
// 2.28 lists only DNS names among the parsed alternative names, so the
// extension is read from the certificate's raw extensions here.
bool certificateNamesAddress(const mbedtls_x509_crt& crt, const unsigned char* ip, size_t ipLen) {
  unsigned char* p = crt.v3_ext.p;
  const unsigned char* end = p + crt.v3_ext.len;
  size_t len = 0;
  if (p == nullptr) return false;
  if (*p == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | MBEDTLS_ASN1_CONSTRUCTED | 3) &&
      mbedtls_asn1_get_tag(&p, end, &len, *p) != 0) {
    return false;
  }
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
    return false;
  }
  while (p < end) {  // Extension ::= SEQUENCE { extnID, critical?, extnValue }
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) !=
        0) {
      return false;
    }
    const unsigned char* extEnd = p + len;
    mbedtls_asn1_buf oid;
    oid.tag = MBEDTLS_ASN1_OID;
    if (mbedtls_asn1_get_tag(&p, extEnd, &oid.len, MBEDTLS_ASN1_OID) != 0) return false;
    oid.p = p;
    p += oid.len;
    if (MBEDTLS_OID_CMP(MBEDTLS_OID_SUBJECT_ALT_NAME, &oid) != 0) {
      p = const_cast<unsigned char*>(extEnd);
      continue;
    }
    int critical = 0;
    (void)mbedtls_asn1_get_bool(&p, extEnd, &critical);
    if (mbedtls_asn1_get_tag(&p, extEnd, &len, MBEDTLS_ASN1_OCTET_STRING) != 0 ||
        mbedtls_asn1_get_tag(&p, extEnd, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) !=
            0) {
      return false;
    }
    const unsigned char* namesEnd = p + len;
    while (p < namesEnd) {  // GeneralName; iPAddress is [7] IMPLICIT OCTET STRING
      unsigned char tag = *p++;
      if (mbedtls_asn1_get_len(&p, namesEnd, &len) != 0) return false;
      if (tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7) && len == ipLen && memcmp(p, ip, ipLen) == 0) {
        return true;
      }
      p += len;
    }
    return false;
  }
  return false;
}

// The verification flags in words, most telling first.
std::string verifyFailureWords(uint32_t flags, const char* host) {
  struct Word {
    uint32_t flag;
    const char* text;
  };
  const Word words[] = {
      {MBEDTLS_X509_BADCERT_NOT_TRUSTED, "unknown authority"},
      {MBEDTLS_X509_BADCERT_EXPIRED, "expired"},
      {MBEDTLS_X509_BADCERT_FUTURE, "not yet valid"},
      {MBEDTLS_X509_BADCERT_REVOKED, "revoked"},
      {MBEDTLS_X509_BADCERT_CN_MISMATCH, "wrong name"},
  };
  std::string out;
  for (const Word& w : words) {
    if ((flags & w.flag) == 0) continue;
    if (!out.empty()) out += ", ";
    out += w.text;
    if (w.flag == MBEDTLS_X509_BADCERT_CN_MISMATCH)
      out += std::string(" (not issued for ") + host + ")";
    flags &= ~w.flag;
  }
  if (flags != 0) {
    char info[256] = {0};
    mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
    for (char& c : info) {
      if (c == '\n') c = ' ';
    }
    if (!out.empty()) out += ", ";
    out += info;
  }
  return out;
}

}  // namespace

// Everything of one connection. Every member is initialised in the
// constructor and freed in the destructor, whatever state it reached.
struct TlsStack::Session {
  int fd = -1;
  struct timespec deadline = {0, 0};  // of the current read, write or handshake
  bool hostIsAddress = false;
  unsigned char address[4] = {0};
  bool clockKnownWrong = false;                  // the wall clock is earlier than it can be
  bool futureAccepted = false;                   // a "not yet valid" was let pass for it
  const unsigned char* pendingBuffer = nullptr;  // a write whose record is not all sent
  int pendingLen = 0;

  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt ca;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;

  Session() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&ca);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
  }
  ~Session() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_x509_crt_free(&ca);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next wait ends `ms` from now (0 or less: 100 microseconds).
  void setDeadline(int ms) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    long ns = ms > 0 ? (ms % 1000) * kNsPerMs : 100000L;
    deadline.tv_sec += ms > 0 ? ms / 1000 : 0;
    deadline.tv_nsec += ns;
    if (deadline.tv_nsec >= kNsPerSecond) {
      deadline.tv_sec++;
      deadline.tv_nsec -= kNsPerSecond;
    }
  }

  // Waits until the socket is ready for `events` or the deadline passes.
  bool waitReady(short events) const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec left = {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec--;
      left.tv_nsec += kNsPerSecond;
    }
    if (left.tv_sec < 0) left = {0, 0};
    struct pollfd p = {fd, events, 0};
    return ppoll(&p, 1, &left, nullptr) > 0;
  }

  // Socket callbacks of the TLS layer: a time-out is "want read/write",
  // which keeps a partly received or sent record for the next call.
  static int receive(void* ctx, unsigned char* buf, size_t len) {
    Session* s = static_cast<Session*>(ctx);
    if (!s->waitReady(POLLIN)) return MBEDTLS_ERR_SSL_WANT_READ;
    ssize_t n = recv(s->fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);  // 0: the peer closed
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }
  static int transmit(void* ctx, const unsigned char* buf, size_t len) {
    Session* s = static_cast<Session*>(ctx);
    if (!s->waitReady(POLLOUT)) return MBEDTLS_ERR_SSL_WANT_WRITE;
    ssize_t n = send(s->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
  }
  // Adds the name check for a broker addressed by IP address, and lets
  // "not yet valid" pass while the clock is known to be wrong.
  static int verify(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    Session* s = static_cast<Session*>(ctx);
    if (depth == 0 && s->hostIsAddress &&
        !certificateNamesAddress(*crt, s->address, sizeof s->address)) {
      *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
    }
    if (s->clockKnownWrong && (*flags & MBEDTLS_X509_BADCERT_FUTURE) != 0) {
      *flags &= ~static_cast<uint32_t>(MBEDTLS_X509_BADCERT_FUTURE);
      s->futureAccepted = true;
    }
    return 0;
  }
};

TlsStack::TlsStack() = default;

TlsStack::~TlsStack() { session_.reset(); }

int TlsStack::fail(const std::string& reason) {
  session_.reset();
  tcp_.disconnect();
  lastError_ = reason;
  return -1;
}

// Loads the trust files of the settings into the session: "" or why not.
std::string TlsStack::loadTrustFiles() {
  const TlsSettings& set = settings_;
  Session& s = *session_;
  std::vector<unsigned char> bytes;
  std::string problem = readTrustFile(set.caFile, &bytes);
  int rc = problem.empty() ? mbedtls_x509_crt_parse(&s.ca, bytes.data(), bytes.size()) : 0;
  if (!problem.empty() || rc != 0) {
    return "cannot use the CA file \"" + set.caFile +
           "\": " + (problem.empty() ? libraryError(rc) : problem);
  }
  if (set.certFile.empty()) return "";
  problem = readTrustFile(set.certFile, &bytes);
  rc = problem.empty() ? mbedtls_x509_crt_parse(&s.cert, bytes.data(), bytes.size()) : 0;
  if (!problem.empty() || rc != 0) {
    return "cannot use the certificate file \"" + set.certFile +
           "\": " + (problem.empty() ? libraryError(rc) : problem);
  }
  problem = readTrustFile(set.keyFile, &bytes);
  rc = problem.empty() ? mbedtls_pk_parse_key(&s.key, bytes.data(), bytes.size(), nullptr, 0) : 0;
  mbedtls_platform_zeroize(bytes.data(), bytes.size());
  if (!problem.empty() || rc != 0) {
    return "cannot use the key file \"" + set.keyFile +
           "\": " + (problem.empty() ? libraryError(rc) : problem);
  }
  return "";
}

int TlsStack::connect(const char* hostname, int port) {
  if (session_) disconnect();
  lastError_.clear();
  warning_.clear();
  const TlsSettings& set = settings_;
  if (set.certFile.empty() != set.keyFile.empty()) {
    return fail("a client certificate needs both a certificate file and a key file");
  }
  session_.reset(new Session);
  Session& s = *session_;

  std::string problem = loadTrustFiles();
  if (!problem.empty()) return fail(problem);
  int rc = 0;
  if (!set.certFile.empty()) {
    if (mbedtls_pk_check_pair(&s.cert.pk, &s.key) != 0) {
      return fail("the key file \"" + set.keyFile + "\" does not belong to the certificate \"" +
                  set.certFile + "\"");
    }
  }

  static const char kPersonalisation[] = "nimbusd-tls";
  if ((rc = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy,
                                  reinterpret_cast<const unsigned char*>(kPersonalisation),
                                  sizeof kPersonalisation - 1)) != 0 ||
      (rc =
           mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                       MBEDTLS_SSL_PRESET_DEFAULT)) != 0) {
    return fail("set-up failed: " + libraryError(rc));
  }
  mbedtls_ssl_conf_min_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_max_version(&s.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  mbedtls_ssl_conf_ciphersuites(&s.conf, kCipherSuites);
  mbedtls_ssl_conf_curves(&s.conf, kCurves);
  mbedtls_ssl_conf_sig_hashes(&s.conf, kSignatureHashes);
  mbedtls_ssl_conf_cert_profile(&s.conf, &kCertificateProfile);
  mbedtls_ssl_conf_authmode(&s.conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&s.conf, &s.ca, nullptr);
  mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
  if (!set.certFile.empty() && (rc = mbedtls_ssl_conf_own_cert(&s.conf, &s.cert, &s.key)) != 0) {
    return fail("set-up failed: " + libraryError(rc));
  }
  if ((rc = mbedtls_ssl_setup(&s.ssl, &s.conf)) != 0)
    return fail("set-up failed: " + libraryError(rc));

  // A DNS name is checked (and sent as SNI) by the library; an IPv4
  // address against the certificate's IP address entries.
  s.hostIsAddress = inet_pton(AF_INET, hostname, s.address) == 1;
  if (!s.hostIsAddress && (rc = mbedtls_ssl_set_hostname(&s.ssl, hostname)) != 0) {
    return fail("set-up failed: " + libraryError(rc));
  }
  time_t now = time(nullptr);
  s.clockKnownWrong = static_cast<long long>(now) < set.clockKnownWrongBefore;
  mbedtls_ssl_set_verify(&s.ssl, Session::verify, &s);
  mbedtls_ssl_set_bio(&s.ssl, &s, Session::transmit, Session::receive, nullptr);

  std::string where = std::string(hostname) + ":" + std::to_string(port);
  rc = tcp_.connect(hostname, port);
  if (rc != 0) {
    std::string why = tcp_.lastError().empty() ? "rc from TCP connect is " + std::to_string(rc)
                                               : tcp_.lastError();
    return fail("cannot reach " + where + " (" + why + ")");
  }
  s.fd = tcp_.descriptor();

  s.setDeadline(set.handshakeTimeoutMs);
  do {
    rc = mbedtls_ssl_handshake(&s.ssl);
  } while ((rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) &&
           s.waitReady(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT));
  if (rc == 0) {
    if (s.futureAccepted) {
      warning_ = "the clock reads " + utcText(now) + ", known to be wrong (earlier than " +
                 utcText(static_cast<time_t>(set.clockKnownWrongBefore)) +
                 "): the certificate of " + where + ", not yet valid by it, is accepted";
    }
    return 0;
  }
  if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    return fail("the certificate of " + where + " does not verify: " +
                verifyFailureWords(mbedtls_ssl_get_verify_result(&s.ssl), hostname));
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    return fail("handshake with " + where + " timed out");
  }
  if (rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE && s.ssl.state <= MBEDTLS_SSL_SERVER_HELLO) {
    return fail("handshake with " + where +
                " refused: the broker accepts nothing of what is offered (" + kOffered + ")");
  }
  return fail("handshake with " + where + " failed: " + libraryError(rc));
}

int TlsStack::read(unsigned char* buffer, int len, int timeout_ms) {
  if (!session_) return -1;
  session_->setDeadline(timeout_ms);
  int bytes = 0;
  while (bytes < len) {
    int rc = mbedtls_ssl_read(&session_->ssl, buffer + bytes, static_cast<size_t>(len - bytes));
    if (rc > 0) {
      bytes += rc;
    } else if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
      break;  // time-out: what we have so far
    } else {
      return -1;  // closed (0 or close-notify) or a TLS or socket error
    }
  }
  return bytes;
}

int TlsStack::write(unsigned char* buffer, int len, int timeout_ms) {
  if (!session_) return -1;
  Session& s = *session_;
  // The library would send the pending record and report these bytes sent.
  if (s.pendingBuffer != nullptr && (s.pendingBuffer != buffer || s.pendingLen != len)) return -1;
  s.setDeadline(timeout_ms);
  int rc = mbedtls_ssl_write(&s.ssl, buffer, static_cast<size_t>(len));
  if (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ) {
    s.pendingBuffer = buffer;
    s.pendingLen = len;
    return 0;
  }
  s.pendingBuffer = nullptr;
  return rc >= 0 ? rc : -1;
}

int TlsStack::disconnect() {
  if (!session_) return tcp_.disconnect();
  session_->setDeadline(kCloseNotifyTimeoutMs);
  (void)mbedtls_ssl_close_notify(&session_->ssl);
  session_.reset();
  return tcp_.disconnect();
}
