/*
 * Plays a scripted TCP peer on a loopback port chosen by the kernel, so that client code can be
 * tested against exact bytes. The constructor starts a thread that accepts the first connection
 * and then runs the steps in order: expect reads and compares bytes, send writes them, close and
 * accept replace the connection, and gate blocks until the test calls openGate. The test thread
 * and the broker thread share errors_, step_, done_, gates_ and stop_ under mutex_ and cv_, and
 * conn_ is atomic so that pendingBytes can read it. finish ends the thread by setting stop_,
 * writing to the stop pipe so that any poll wakes, and joining. After the script the thread keeps
 * the connection open and logs any further bytes as errors.
 */
#include "fake_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace mqtt_test {

namespace {
// One limit for both waits: a client connecting, and all the bytes of one expect step arriving.
const int kExpectTimeoutMs = 5000;
}

// Prints each byte as two upper-case hex digits followed by a space, so {0x10, 0x0F} gives "10 0F
// ". From the 49th byte on, it stops and appends the total count, which keeps long payloads
// readable in failure messages.
std::string hex(const Bytes& b) {
  std::string out;
  // Room for two digits, a space and the terminating NUL.
  char tmp[4];
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 48) return out + " ...(" + std::to_string(b.size()) + " bytes)";
    std::snprintf(tmp, sizeof tmp, "%02X ", b[i]);
    out += tmp;
  }
  return out;
}

Listener::Listener() : fd_(-1), port_(0) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free port, and getsockname reads back the one it chose. One
  // check covers all four calls and stops at the first that fails.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { close(); }

// fd_ is reset to -1, so a later close() or the destructor does nothing.
void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// poll returns 0 on time-out and -1 on error; neither equals 1, so both give -1 instead of
// blocking in accept.
int Listener::accept(int timeout_ms) {
  struct pollfd p = {fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;  // scripted answers go out at once
  // TCP_NODELAY is set only after a successful accept; a failed accept4 passes its -1 straight to
  // the caller.
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

FakeBroker::FakeBroker(std::vector<Step> script) : script_(std::move(script)) {
  // The pipe must exist before the thread starts, because waitReadable polls its read end.
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

FakeBroker::~FakeBroker() {
  // With a zero time-out, a script that has not ended is recorded as stuck and then stopped. A
  // call made after an earlier finish() returns at once. The pipe is closed only after the join,
  // so the thread never polls a closed descriptor.
  finish(0);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void FakeBroker::openGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Gates are counted, so openGate may come before the script reaches its gate step, and each call
  // lets exactly one gate step pass.
  ++gates_;
  cv_.notify_all();
}

int FakeBroker::pendingBytes() const {
  int n = 0;
  // Loaded atomically because run() swaps conn_ on close and accept steps; the result is -1 when
  // there is no connection or the ioctl fails.
  int fd = conn_.load();
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

std::string FakeBroker::finish(int timeout_ms) {
  // A second call returns the stored errors and does not join the thread again.
  if (finished_) return errors_;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done_; })) {
      errors_ += "script not finished, stuck at step " + std::to_string(step_) + "; ";
    }
    // stop_ and the notify release a gate step; the pipe byte ends an expect or linger wait that
    // is inside poll.
    stop_ = true;
    cv_.notify_all();
  }
  char c = 1;
  // The byte is never read back, so the pipe stays readable and every later waitReadable also
  // returns false.
  if (::write(stopPipe_[1], &c, 1) != 1) errors_ += "cannot stop; ";
  thread_.join();
  finished_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

// Each entry ends in "; ", so several failures read as one string.
void FakeBroker::fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_ += what + "; ";
}

bool FakeBroker::waitReadable(int fd, int timeout_ms) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  int rc = poll(p, 2, timeout_ms);
  // The stop pipe wins: if both are ready, the result is false. rc > 0 can also come from a
  // hang-up or an error on fd, and the recv that follows reports it. A timeout of -1 waits without
  // limit.
  return rc > 0 && (p[1].revents & POLLIN) == 0;
}

bool FakeBroker::expectBytes(const Bytes& want, size_t step) {
  Bytes got;
  // A single deadline covers the whole step, not each read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExpectTimeoutMs);
  while (got.size() < want.size()) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    unsigned char buf[2048];
    ssize_t n = -1;
    if (left > 0 && waitReadable(conn_, left)) {
      // Reads no more than is still missing, so bytes of the next packet stay in the socket for
      // the next expect step.
      size_t room = std::min(sizeof buf, want.size() - got.size());
      n = recv(conn_, buf, room, 0);
    }
    // n == 0 is the end of the stream. n == -1 means a time-out, a stop, a recv error, or a
    // deadline already passed (left <= 0, so no poll happens).
    if (n <= 0) {
      fail("step " + std::to_string(step) + ": expected " + hex(want) + " but got " + hex(got) +
           (n == 0 ? "and end of stream" : "and nothing more"));
      return false;
    }
    got.insert(got.end(), buf, buf + n);
  }
  // Compared only when all the bytes are in, so a mismatch shows the full received sequence.
  if (got != want) {
    fail("step " + std::to_string(step) + ": expected " + hex(want) + " but got " + hex(got));
    return false;
  }
  return true;
}

void FakeBroker::run() {
  conn_ = listener_.accept(kExpectTimeoutMs);
  // With no first client, the loop never runs and only this error is recorded.
  bool ok = conn_ >= 0;
  if (!ok) fail("no client connected");
  for (size_t i = 0; ok && i < script_.size(); ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Written under the lock because finish() reads it from the test thread when the script gets
      // stuck.
      step_ = i;
    }
    const Step& s = script_[i];
    switch (s.kind) {
      case Step::kExpect:
        ok = expectBytes(s.bytes, i);
        break;
      case Step::kSend:
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE. A
        // partial send also counts as a failure.
        ok = ::send(conn_, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(s.bytes.size());
        if (!ok) fail("step " + std::to_string(i) + ": cannot send");
        break;
      case Step::kClose:
        ::close(conn_.exchange(-1));
        break;
      case Step::kAccept: {
        int old = conn_.exchange(-1);
        if (old >= 0) ::close(old);
        conn_ = listener_.accept(kExpectTimeoutMs);
        ok = conn_ >= 0;
        if (!ok) fail("step " + std::to_string(i) + ": no new connection");
        break;
      }
      case Step::kGate: {
        std::unique_lock<std::mutex> lock(mutex_);
        // There is no time limit here. Only openGate or finish's stop_ wakes it, and waking on
        // stop_ without a gate makes ok false, which ends the script.
        cv_.wait(lock, [this] { return gates_ > 0 || stop_; });
        ok = gates_ > 0;
        if (ok) --gates_;
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // On success step_ points past the last step; on failure it keeps the index of the failed one.
    if (ok) step_ = script_.size();
    // Set even after a failure, so finish() does not wait out its whole time-out.
    done_ = true;
    cv_.notify_all();
  }
  // Linger: whatever the client sends now was not in the script.
  while (ok && conn_ >= 0 && waitReadable(conn_, -1)) {
    unsigned char buf[2048];
    ssize_t n = recv(conn_, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed (or reset) by the client
    fail("unexpected bytes after the script: " + hex(Bytes(buf, buf + n)));
  }
  int fd = conn_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace mqtt_test
