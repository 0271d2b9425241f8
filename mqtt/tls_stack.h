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
  int handshakeTimeoutMs = 5000;  // bound of the TCP connect + handshake wait
};

class TlsStack {
 public:
  TlsStack();
  ~TlsStack();  // closes the connection without a close-notify
  TlsStack(const TlsStack&) = delete;
  TlsStack& operator=(const TlsStack&) = delete;

  // The settings of the next connect().
  void configure(const TlsSettings& settings) { settings_ = settings; }

  // Loads the CA file (and the own certificate and key), connects TCP like
  // IPStack::connect and runs the handshake within handshakeTimeoutMs. An
  // earlier connection is closed first. Returns 0 when the session is up and
  // the broker verified; otherwise -1, no connection open, and lastError()
  // says why in words (which file, expired, wrong name, unknown authority...).
  int connect(const char* hostname, int port);

  // As IPStack::read: len..1 bytes read (fewer when the time-out struck),
  // 0 nothing yet (time-out; 0 or less means 100 microseconds), -1 the
  // connection is unusable (closed by the peer, a TLS or socket error, or no
  // connection). A record cut by a time-out is kept and completed by the
  // next read: no byte is lost.
  int read(unsigned char* buffer, int len, int timeout_ms);

  // As IPStack::write: len..1 bytes sent, 0 nothing within the time-out,
  // -1 unusable. After a 0, call again with the same bytes: part of their
  // record may already be on its way. Never raises SIGPIPE.
  int write(unsigned char* buffer, int len, int timeout_ms);

  // Sends a close-notify (briefly bounded) and closes the connection.
  // Returns 0 when a connection was closed, -1 when none was open.
  int disconnect();

  // The reason of the last failed connect(), one line; "" after a success.
  const std::string& lastError() const { return lastError_; }

 private:
  struct Session;
  int fail(const std::string& reason);

  TlsSettings settings_;
  IPStack tcp_;
  std::unique_ptr<Session> session_;  // null while not connected
  std::string lastError_;
};

#endif  // NIMBUSD_MQTT_TLS_STACK_H
