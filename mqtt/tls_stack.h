// TLS transport of the MQTT client (TLS 1.2 over TCP/IPv4), with the same
// contract as IPStack (ip_stack.h) so that MQTT::Client runs over it
// unchanged. Built on Mbed TLS; this header does not expose it.
//
// The broker is always verified: its certificate must chain to the CA file
// and name the host given to connect() (a DNS name, or an IPv4 address
// matched against the certificate's IP address entries). A failure of any
// kind leaves no connection open: nothing is ever sent unprotected or to an
// unverified server.
//
// Only strong settings are offered: TLS 1.2, ECDHE key exchange with
// AES-GCM or ChaCha20-Poly1305, the curves X25519, P-256 and P-384, and
// signatures (in the handshake and the certificate chain) with SHA-256 or
// stronger; certificates with RSA keys of 2048 bits at least or EC keys on
// P-256 or P-384. A broker that accepts none of them is refused.
//
// The CA file, certificate and key are refused when someone other than
// root or this process's user could replace them: a file that belongs to
// another user or that group or others can write, or a directory holding
// it that belongs to another user or that group or others can write (unless
// it is sticky, as /tmp, where others cannot rename or remove it).
//
// No TLS library call is made before the first connect(): an object that is
// never connected costs nothing but its own few bytes.
#ifndef NIMBUSD_MQTT_TLS_STACK_H
#define NIMBUSD_MQTT_TLS_STACK_H

#include <memory>
#include <string>

#include "mqtt/ip_stack.h"

// What a TLS connection trusts and presents. Paths of PEM files, read again
// at every connect().
struct TlsSettings {
  std::string caFile;             // trusted certificate authorities (required)
  std::string certFile;           // own certificate for mutual TLS ...
  std::string keyFile;            // ... and its private key: both or neither
  int handshakeTimeoutMs = 5000;  // bound of the handshake wait
  // While the wall clock reads earlier than this (seconds since the epoch,
  // e.g. the program's build time) it is known to be wrong, as on a device
  // that has booted without its time: a broker certificate (or chain) whose
  // only fault is "not yet valid" is then accepted, and warning() says so.
  // Every other check stands. 0: never.
  long long clockKnownWrongBefore = 0;
};

class TlsStack {
 public:
  TlsStack();
  ~TlsStack();  // closes the connection without a close-notify
  TlsStack(const TlsStack&) = delete;
  TlsStack& operator=(const TlsStack&) = delete;

  // The settings of the next connect().
  void configure(const TlsSettings& settings) { settings_ = settings; }

  // The TCP connection attempt's bound and give-up test, as IPStack's.
  void setConnectTimeout(int timeoutMs) { tcp_.setConnectTimeout(timeoutMs); }
  void setGiveUp(IPStack::GiveUp giveUp) { tcp_.setGiveUp(std::move(giveUp)); }

  // Loads the CA file (and the own certificate and key), connects TCP like
  // IPStack::connect and runs the handshake within handshakeTimeoutMs. An
  // earlier connection is closed first. Returns 0 when the session is up and
  // the broker verified; otherwise -1, no connection open, and lastError()
  // says why in words (which file, expired, wrong name, unknown authority,
  // no strong settings in common...). connectGivenUp() tells a TCP attempt
  // given up.
  int connect(const char* hostname, int port);

  // As IPStack::read: len..1 bytes read (fewer when the time-out struck),
  // 0 nothing yet (time-out; 0 or less means 100 microseconds), -1 the
  // connection is unusable (closed by the peer, a TLS or socket error, or no
  // connection). A record cut by a time-out is kept and completed by the
  // next read: no byte is lost.
  int read(unsigned char* buffer, int len, int timeout_ms);

  // As IPStack::write: len..1 bytes sent, 0 nothing within the time-out,
  // -1 unusable. After a 0, call again with the same buffer and length:
  // their record is already built and part of it may be on its way. A write
  // of anything else meanwhile fails (-1) and sends nothing of its own: the
  // pending record would go out in its place. Never raises SIGPIPE.
  int write(unsigned char* buffer, int len, int timeout_ms);

  // Sends a close-notify (briefly bounded) and closes the connection.
  // Returns 0 when a connection was closed, -1 when none was open.
  int disconnect();

  // The reason of the last failed connect(), one line; "" after a success.
  const std::string& lastError() const { return lastError_; }
  // What the last successful connect() accepted that a full check would
  // not (a certificate not yet valid by a clock known to be wrong), one
  // line; "" when nothing.
  const std::string& warning() const { return warning_; }
  bool connectGivenUp() const { return tcp_.connectGivenUp(); }

 private:
  struct Session;
  int fail(const std::string& reason);
  std::string loadTrustFiles();

  TlsSettings settings_;
  IPStack tcp_;
  std::unique_ptr<Session> session_;  // null while not connected
  std::string lastError_;
  std::string warning_;
};

#endif  // NIMBUSD_MQTT_TLS_STACK_H
