// TCP/IPv4 transport of the MQTT client: one socket, blocking calls bounded
// by per-call socket time-outs, and a connection attempt bounded in time
// that its owner can give up.
#ifndef NIMBUSD_MQTT_IP_STACK_H
#define NIMBUSD_MQTT_IP_STACK_H

#include <functional>
#include <string>

class IPStack {
 public:
  // Asked at least once a second while a connection attempt waits: true
  // ends the attempt at once (e.g. the program was asked to stop).
  using GiveUp = std::function<bool()>;

  static constexpr int kDefaultConnectTimeoutMs = 10000;

  IPStack();
  // Closes the socket if one is open.
  ~IPStack();
  IPStack(const IPStack&) = delete;
  IPStack& operator=(const IPStack&) = delete;

  // Resolves `hostname` (getaddrinfo, stream/TCP, any family), takes the
  // first IPv4 address of the answer and connects a new socket to it on
  // `port`. A socket left from an earlier connection is closed first.
  // The TCP connection must be up within the connect time-out (10 s unless
  // set), and the give-up test is asked while it waits; the name look-up
  // is not bounded here.
  // Returns 0 when connected; otherwise non-zero and no socket is open:
  // the resolver's (non-zero) code when the look-up failed, -1 when the
  // answer has no IPv4 address, the socket cannot be created, the TCP
  // connection fails, does not come up in time (lastError() says so) or
  // was given up (connectGivenUp() is then true).
  int connect(const char* hostname, int port);

  // Bound of the TCP connection attempt of the next connect() calls
  // (1 ms at least), and what may end it early (none by default).
  void setConnectTimeout(int timeoutMs) { connectTimeoutMs_ = timeoutMs > 0 ? timeoutMs : 1; }
  void setGiveUp(GiveUp giveUp) { giveUp_ = std::move(giveUp); }

  // True when the last connect() ended because the give-up test said so.
  bool connectGivenUp() const { return givenUp_; }
  // Why the last connect() failed when the reason is not in its result
  // ("no answer within 10 s"); "" otherwise and after a success.
  const std::string& lastError() const { return lastError_; }

  // Reads up to `len` bytes into `buffer`, waiting at most `timeout_ms` for
  // each chunk (socket receive time-out; 0 or less means 100 microseconds,
  // never "wait forever"), with at most 10 recv calls. Returns:
  //   len .. 1  the bytes read (fewer than `len` when the time-out struck
  //             after some bytes had come);
  //   0         nothing yet: the time-out struck (or a signal interrupted
  //             the wait) before any byte came. 0 never means "closed";
  //   -1        the connection is unusable: the peer closed it (end of
  //             stream, even after some bytes), a socket error, or no
  //             socket is open.
  int read(unsigned char* buffer, int len, int timeout_ms);

  // Sends `len` bytes from `buffer` with one send call, waiting at most
  // `timeout_ms` (socket send time-out; 0 or less means 100 microseconds).
  // A peer that has closed the connection never raises SIGPIPE. Returns:
  //   len .. 1  the bytes sent (fewer when the time-out struck midway);
  //   0         nothing could be sent within the time-out (or a signal
  //             interrupted the wait);
  //   -1        the connection is unusable (closed by the peer, a socket
  //             error, or no socket open).
  int write(unsigned char* buffer, int len, int timeout_ms);

  // Closes the socket. Returns 0 when a socket was closed, -1 when none was
  // open or close failed.
  int disconnect();

  // The connected socket, -1 when none: for a layer that speaks over it
  // (TLS). It stays owned by this object.
  int descriptor() const { return mysock; }

 private:
  int awaitConnection();

  int mysock;  // the socket of the current connection, -1 when none
  int connectTimeoutMs_ = kDefaultConnectTimeoutMs;
  GiveUp giveUp_;
  bool givenUp_ = false;
  std::string lastError_;
};

#endif  // NIMBUSD_MQTT_IP_STACK_H
