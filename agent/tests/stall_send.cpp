// Fault injection for the agent tests, preloaded into the agent
// (LD_PRELOAD): a link to the broker (peer port 1883) that stalls part-way
// through a packet, as a link whose far end stops reading does once its
// buffers are full.
//
// While the file /tmp/nimbusd-stall exists, the next connection that sends
// to port 1883 becomes the stalled one: it lets through as many more bytes
// as the file's number says, then each send waits out the socket's send
// time-out (at once with MSG_DONTWAIT) and fails with EAGAIN, having sent
// nothing. The first such refusal creates /tmp/nimbusd-stalled. Removing
// /tmp/nimbusd-stall lets the stalled connection flow again. Every other
// connection is untouched.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

namespace {

const char kStallFile[] = "/tmp/nimbusd-stall";
const char kStalledFile[] = "/tmp/nimbusd-stalled";

int stalledPort = -1;  // local port of the stalled connection
long budget = 0;       // bytes it still lets through

int port(int fd, bool peer) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  sockaddr* address = reinterpret_cast<sockaddr*>(&a);
  int rc = peer ? getpeername(fd, address, &len) : getsockname(fd, address, &len);
  if (rc != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

// How many of `len` bytes may go now; -1 when the send must stall.
long allowed(int fd, size_t len) {
  const long all = static_cast<long>(len);
  FILE* f = fopen(kStallFile, "r");
  if (f == nullptr) return all;
  long n = 0;
  if (fscanf(f, "%ld", &n) != 1) n = 0;
  fclose(f);
  if (port(fd, true) != 1883) return all;
  int local = port(fd, false);
  if (stalledPort < 0) {
    stalledPort = local;
    budget = n;
  }
  if (local != stalledPort) return all;
  if (budget == 0) return -1;
  long pass = all < budget ? all : budget;
  budget -= pass;
  return pass;
}

void waitSendTimeout(int fd) {
  struct timeval tv = {0, 0};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0) return;
  struct timespec ts = {tv.tv_sec, tv.tv_usec * 1000L};
  nanosleep(&ts, nullptr);
}

using SendFunction = ssize_t (*)(int, const void*, size_t, int);

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
  static SendFunction realSend = reinterpret_cast<SendFunction>(dlsym(RTLD_NEXT, "send"));
  long pass = allowed(fd, len);
  if (pass < 0) {
    FILE* marker = fopen(kStalledFile, "w");
    if (marker != nullptr) fclose(marker);
    if ((flags & MSG_DONTWAIT) == 0) waitSendTimeout(fd);
    errno = EAGAIN;
    return -1;
  }
  return realSend(fd, buf, static_cast<size_t>(pass), flags);
}
