// Test support: a listening socket on 127.0.0.1 and a scripted fake broker
// that expects given bytes from the client and answers given bytes.
#ifndef NIMBUSD_MQTT_FAKE_BROKER_H
#define NIMBUSD_MQTT_FAKE_BROKER_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mqtt_test {

using Bytes = std::vector<unsigned char>;

std::string hex(const Bytes& b);

// A TCP listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  // The next connection, or -1 when none came within timeout_ms.
  int accept(int timeout_ms);
  void close();

 private:
  int fd_;
  int port_;
};

// Serves one client connection at a time on its own thread and plays a
// script. Afterwards it keeps the connection until the client closes it or
// finish() is called, and counts any byte that the client still sends as an
// error.
class FakeBroker {
 public:
  struct Step {
    enum Kind { kExpect, kSend, kClose, kAccept, kGate } kind;
    Bytes bytes;
  };
  // Read exactly these bytes (within 5 s) and compare.
  static Step expect(Bytes b) { return {Step::kExpect, std::move(b)}; }
  static Step send(Bytes b) { return {Step::kSend, std::move(b)}; }
  // Close the connection.
  static Step close() { return {Step::kClose, {}}; }
  // Close the connection (if any) and accept the next one. The first
  // connection is accepted before the script starts.
  static Step accept() { return {Step::kAccept, {}}; }
  // Wait until the test calls openGate().
  static Step gate() { return {Step::kGate, {}}; }

  explicit FakeBroker(std::vector<Step> script);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return listener_.port(); }
  void openGate();
  // Bytes that the client has sent and the broker has not read yet.
  int pendingBytes() const;
  // Waits (at most timeout_ms) for the script to end, stops the broker and
  // returns what went wrong: empty when everything came as scripted and the
  // client sent nothing more.
  std::string finish(int timeout_ms = 10000);

 private:
  void run();
  bool expectBytes(const Bytes& want, size_t step);
  bool waitReadable(int fd, int timeout_ms);  // false on stop or time-out
  void fail(const std::string& what);

  Listener listener_;
  std::vector<Step> script_;
  std::atomic<int> conn_{-1};
  int stopPipe_[2];
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool done_ = false;
  int gates_ = 0;
  size_t step_ = 0;
  std::string errors_;
  bool finished_ = false;
};

}  // namespace mqtt_test

#endif  // NIMBUSD_MQTT_FAKE_BROKER_H
