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
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>

namespace {

const long kNsPerMs = 1000000L;
const long kNsPerSecond = 1000000000L;
const int kCloseNotifyTimeoutMs = 100;

std::string libraryError(int rc) {
  char text[160] = {0};
  mbedtls_strerror(rc, text, sizeof text);
  return text;
}

// Why `path` cannot be used: the system's reason when it cannot be read,
// else the library's (not PEM, damaged...).
std::string fileProblem(const std::string& path, int rc) {
  if (path.empty()) return "none given";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return strerror(errno);
  fclose(f);
  return libraryError(rc);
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
  // Adds the name check for a broker addressed by IP address.
  static int verify(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags) {
    Session* s = static_cast<Session*>(ctx);
    if (depth == 0 && s->hostIsAddress &&
        !certificateNamesAddress(*crt, s->address, sizeof s->address)) {
      *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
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

int TlsStack::connect(const char* hostname, int port) {
  if (session_) disconnect();
  lastError_.clear();
  const TlsSettings& set = settings_;
  if (set.certFile.empty() != set.keyFile.empty()) {
    return fail("a client certificate needs both a certificate file and a key file");
  }
  session_.reset(new Session);
  Session& s = *session_;

  int rc = mbedtls_x509_crt_parse_file(&s.ca, set.caFile.c_str());
  if (set.caFile.empty() || rc != 0) {
    return fail("cannot use the CA file \"" + set.caFile + "\": " + fileProblem(set.caFile, rc));
  }
  if (!set.certFile.empty()) {
    if ((rc = mbedtls_x509_crt_parse_file(&s.cert, set.certFile.c_str())) != 0) {
      return fail("cannot use the certificate file \"" + set.certFile +
                  "\": " + fileProblem(set.certFile, rc));
    }
    if ((rc = mbedtls_pk_parse_keyfile(&s.key, set.keyFile.c_str(), nullptr)) != 0) {
      return fail("cannot use the key file \"" + set.keyFile +
                  "\": " + fileProblem(set.keyFile, rc));
    }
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
  mbedtls_ssl_set_verify(&s.ssl, Session::verify, &s);
  mbedtls_ssl_set_bio(&s.ssl, &s, Session::transmit, Session::receive, nullptr);

  std::string where = std::string(hostname) + ":" + std::to_string(port);
  rc = tcp_.connect(hostname, port);
  if (rc != 0)
    return fail("cannot reach " + where + " (rc from TCP connect is " + std::to_string(rc) + ")");
  s.fd = tcp_.descriptor();

  s.setDeadline(set.handshakeTimeoutMs);
  do {
    rc = mbedtls_ssl_handshake(&s.ssl);
  } while ((rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) &&
           s.waitReady(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT));
  if (rc == 0) return 0;
  if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
    return fail("the certificate of " + where + " does not verify: " +
                verifyFailureWords(mbedtls_ssl_get_verify_result(&s.ssl), hostname));
  }
  if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
    return fail("handshake with " + where + " timed out");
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
  session_->setDeadline(timeout_ms);
  int rc = mbedtls_ssl_write(&session_->ssl, buffer, static_cast<size_t>(len));
  if (rc >= 0) return rc;
  return rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ ? 0 : -1;
}

int TlsStack::disconnect() {
  if (!session_) return tcp_.disconnect();
  session_->setDeadline(kCloseNotifyTimeoutMs);
  (void)mbedtls_ssl_close_notify(&session_->ssl);
  session_.reset();
  return tcp_.disconnect();
}
