// TCP/IPv4 transport of the MQTT client: one socket, blocking calls bounded
// by per-call socket time-outs.
#ifndef NIMBUSD_MQTT_IP_STACK_H
#define NIMBUSD_MQTT_IP_STACK_H

class IPStack {
 public:
  IPStack();
  // Closes the socket if one is open.
  ~IPStack();
  IPStack(const IPStack&) = delete;
  IPStack& operator=(const IPStack&) = delete;

  // Resolves `hostname` (getaddrinfo, stream/TCP, any family), takes the
  // first IPv4 address of the answer and connects a new socket to it on
  // `port`. A socket left from an earlier connection is closed first.
  // Returns 0 when connected; otherwise non-zero and no socket is open:
  // the resolver's (non-zero) code when the look-up failed, -1 when the
  // answer has no IPv4 address, the socket cannot be created or the TCP
  // connection fails.
  int connect(const char* hostname, int port);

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
  int mysock;  // the socket of the current connection, -1 when none
};

#endif  // NIMBUSD_MQTT_IP_STACK_H
