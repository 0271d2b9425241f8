// A transport of the MQTT client that speaks plain TCP (IPStack) or TLS
// (TlsStack), as chosen before each connect(). Same contract as both.
//
// Until useTls() is called it is exactly an IPStack: no TLS library call is
// ever made on the plain road.
#ifndef NIMBUSD_MQTT_PLAIN_OR_TLS_STACK_H
#define NIMBUSD_MQTT_PLAIN_OR_TLS_STACK_H

#include <string>

#include "mqtt/ip_stack.h"
#include "mqtt/tls_stack.h"

class PlainOrTlsStack {
 public:
  // The next connect() is plain TCP / TLS with `settings`. Takes effect at
  // the next connect(); the current connection is left as it is.
  void usePlain() { tls_ = false; }
  void useTls(const TlsSettings& settings) {
    tlsStack_.configure(settings);
    tls_ = true;
  }
  bool usesTls() const { return tls_; }

  // The TCP connection attempt's bound and give-up test (ip_stack.h), for
  // both roads.
  void setConnectTimeout(int timeoutMs) {
    plainStack_.setConnectTimeout(timeoutMs);
    tlsStack_.setConnectTimeout(timeoutMs);
  }
  void setGiveUp(const IPStack::GiveUp& giveUp) {
    plainStack_.setGiveUp(giveUp);
    tlsStack_.setGiveUp(giveUp);
  }

  // Closes the other road's connection, if any, then connects this one.
  int connect(const char* hostname, int port) {
    if (tls_) {
      plainStack_.disconnect();
      return tlsStack_.connect(hostname, port);
    }
    tlsStack_.disconnect();  // no TLS call when it never connected
    return plainStack_.connect(hostname, port);
  }
  int read(unsigned char* buffer, int len, int timeout_ms) {
    return tls_ ? tlsStack_.read(buffer, len, timeout_ms)
                : plainStack_.read(buffer, len, timeout_ms);
  }
  int write(unsigned char* buffer, int len, int timeout_ms) {
    return tls_ ? tlsStack_.write(buffer, len, timeout_ms)
                : plainStack_.write(buffer, len, timeout_ms);
  }
  int disconnect() { return tls_ ? tlsStack_.disconnect() : plainStack_.disconnect(); }

  // Why the last connect() failed, as each road says it ("" after a success).
  std::string lastError() const { return tls_ ? tlsStack_.lastError() : plainStack_.lastError(); }
  // What the last TLS connect() let pass with a warning ("" for plain TCP).
  std::string warning() const { return tls_ ? tlsStack_.warning() : std::string(); }
  bool connectGivenUp() const {
    return tls_ ? tlsStack_.connectGivenUp() : plainStack_.connectGivenUp();
  }

 private:
  bool tls_ = false;
  IPStack plainStack_;
  TlsStack tlsStack_;
};

#endif  // NIMBUSD_MQTT_PLAIN_OR_TLS_STACK_H
