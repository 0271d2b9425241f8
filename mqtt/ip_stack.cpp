#include "ip_stack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

const int kMaxRecvCalls = 10;
// Longest single wait of a connection attempt: the give-up test is asked
// at least this often.
const int kConnectSliceMs = 1000;

int64_t monotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A time-out in milliseconds as a socket time-out; 0 or less becomes 100 us
// because a zero socket time-out would mean "block forever".
struct timeval socketTimeout(int timeout_ms) {
  struct timeval tv;
  if (timeout_ms <= 0) {
    tv.tv_sec = 0;
    tv.tv_usec = 100;
  } else {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
  }
  return tv;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

IPStack::IPStack() : mysock(-1) {}

IPStack::~IPStack() { disconnect(); }

int IPStack::connect(const char* hostname, int port) {
  // Reconnecting must not leak the previous connection's descriptor.
  disconnect();
  givenUp_ = false;
  lastError_.clear();

  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* answer = nullptr;
  int rc = getaddrinfo(hostname, nullptr, &hints, &answer);
  if (rc != 0) return rc;

  struct sockaddr_in address;
  bool found = false;
  for (struct addrinfo* a = answer; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      std::memcpy(&address, a->ai_addr, sizeof address);
      found = true;
      break;
    }
  }
  freeaddrinfo(answer);
  if (!found) return -1;
  address.sin_port = htons(static_cast<uint16_t>(port));

  // Close-on-exec: the scripts that the agent starts must not inherit the
  // broker connection. Non-blocking while connecting, so that the wait can
  // be bounded and given up; blocking afterwards, where the socket
  // time-outs bound each read and write.
  mysock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (mysock < 0) {
    mysock = -1;
    return -1;
  }
  rc = ::connect(mysock, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EINPROGRESS) rc = awaitConnection();
  int flags = rc == 0 ? fcntl(mysock, F_GETFL) : -1;
  if (flags < 0 || fcntl(mysock, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    disconnect();
    return -1;
  }
  return 0;
}

// Waits for the pending connection of mysock in slices of at most a second,
// asking the give-up test before each. 0 when it is up, -1 otherwise.
int IPStack::awaitConnection() {
  const int64_t deadline = monotonicMs() + connectTimeoutMs_;
  for (;;) {
    if (giveUp_ && giveUp_()) {
      givenUp_ = true;
      return -1;
    }
    int64_t left = deadline - monotonicMs();
    if (left <= 0) {
      lastError_ = "no answer within " + std::to_string((connectTimeoutMs_ + 999) / 1000) + " s";
      return -1;
    }
    struct pollfd p = {mysock, POLLOUT, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kConnectSliceMs)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(mysock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
      return 0;
    }
    // A signal (EINTR) or the end of a slice: ask again.
  }
}

int IPStack::read(unsigned char* buffer, int len, int timeout_ms) {
  if (mysock < 0) return -1;
  struct timeval tv = socketTimeout(timeout_ms);
  if (setsockopt(mysock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return -1;
  }
  int bytes = 0;
  for (int calls = 0; bytes < len && calls < kMaxRecvCalls; ++calls) {
    ssize_t rc = recv(mysock, buffer + bytes, static_cast<size_t>(len - bytes), 0);
    if (rc < 0) {
      if (wouldBlock(errno)) break;  // time-out: what we have so far
      return -1;
    }
    if (rc == 0) return -1;  // the peer closed the connection
    bytes += static_cast<int>(rc);
  }
  return bytes;
}

int IPStack::write(unsigned char* buffer, int len, int timeout_ms) {
  if (mysock < 0) return -1;
  struct timeval tv = socketTimeout(timeout_ms);
  if (setsockopt(mysock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return -1;
  }
  // MSG_NOSIGNAL: a closed peer yields EPIPE instead of killing the process.
  ssize_t rc = send(mysock, buffer, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (rc < 0) return wouldBlock(errno) ? 0 : -1;
  return static_cast<int>(rc);
}

int IPStack::disconnect() {
  if (mysock < 0) return -1;
  int rc = close(mysock);
  mysock = -1;
  return rc == 0 ? 0 : -1;
}
