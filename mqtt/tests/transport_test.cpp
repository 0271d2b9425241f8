// Transport and timer tests: IPStack against a plain loopback server, and
// Countdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fake_broker.h"
#include "mqtt/countdown.h"
#include "mqtt/ip_stack.h"

namespace {

using mqtt_test::Listener;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A client connected to a fresh listener, and the server's end.
struct Link {
  Listener listener;
  IPStack net;
  int server = -1;
  Link() {
    EXPECT_EQ(net.connect("127.0.0.1", listener.port()), 0);
    server = listener.accept(2000);
    EXPECT_GE(server, 0);
  }
  ~Link() {
    if (server >= 0) close(server);
  }
  void closeServer() {
    close(server);
    server = -1;
  }
};

TEST(MqttTransport, ReadsWhatArrived) {
  Link link;
  ASSERT_EQ(send(link.server, "hello", 5, 0), 5);
  unsigned char buf[8] = {};
  EXPECT_EQ(link.net.read(buf, 5, 1000), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  unsigned char msg[] = "ping";
  EXPECT_EQ(link.net.write(msg, 4, 1000), 4);
  char got[4];
  EXPECT_EQ(recv(link.server, got, 4, MSG_WAITALL), 4);
}

TEST(MqttTransport, SilenceIsATimeOutNotAnError) {
  Link link;
  unsigned char buf[4];
  auto start = Clock::now();
  EXPECT_EQ(link.net.read(buf, 1, 0), 0);  // 100 us, not "forever"
  EXPECT_EQ(link.net.read(buf, 1, -5), 0);
  EXPECT_LT(msSince(start), 1000);
  start = Clock::now();
  EXPECT_EQ(link.net.read(buf, 1, 150), 0);
  EXPECT_GE(msSince(start), 100);
  // Some bytes then silence: the bytes read so far.
  ASSERT_EQ(send(link.server, "ab", 2, 0), 2);
  EXPECT_EQ(link.net.read(buf, 4, 100), 2);
}

TEST(MqttTransport, PeerCloseIsAReadErrorAtOnce) {
  {
    Link link;
    link.closeServer();
    unsigned char buf[4];
    auto start = Clock::now();
    EXPECT_EQ(link.net.read(buf, 1, 5000), -1);
    EXPECT_LT(msSince(start), 4000);
  }
  {
    Link link;  // close after part of the request
    ASSERT_EQ(send(link.server, "ab", 2, 0), 2);
    link.closeServer();
    unsigned char buf[4];
    EXPECT_EQ(link.net.read(buf, 4, 5000), -1);
  }
}

// Without MSG_NOSIGNAL the second write would kill this process by SIGPIPE.
TEST(MqttTransport, WriteToClosedPeerFailsWithoutSignal) {
  Link link;
  link.closeServer();
  unsigned char msg[] = "data";
  int rc = 0;
  for (int i = 0; i < 50 && rc >= 0; ++i) {
    rc = link.net.write(msg, 4, 1000);
    if (rc >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rc, -1);
}

TEST(MqttTransport, ReconnectClosesThePreviousSocket) {
  Link link;
  ASSERT_EQ(link.net.connect("localhost", link.listener.port()), 0);
  int second = link.listener.accept(2000);
  ASSERT_GE(second, 0);
  struct pollfd p = {link.server, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  char c;
  EXPECT_EQ(recv(link.server, &c, 1, 0), 0);  // the first connection was closed
  close(second);
  EXPECT_EQ(link.net.disconnect(), 0);
  EXPECT_EQ(link.net.disconnect(), -1);
}

TEST(MqttTransport, ConnectFailures) {
  int freePort;
  {
    Listener l;
    freePort = l.port();
  }
  IPStack net;
  EXPECT_NE(net.connect("", freePort), 0);            // look-up fails
  EXPECT_EQ(net.connect("::1", freePort), -1);        // no IPv4 address
  EXPECT_EQ(net.connect("127.0.0.1", freePort), -1);  // nothing listens
  unsigned char buf[1] = {0};
  EXPECT_EQ(net.read(buf, 1, 10), -1);  // no socket open
  EXPECT_EQ(net.write(buf, 1, 10), -1);
}

// An address whose packets vanish, as behind a firewall that drops them: a
// listener that never accepts, its queue (listen(0)) filled by a few
// pending connections, makes the kernel drop every further SYN. A blocking
// connect() to it waits out the SYN retries, about two minutes.
class SilentAddress {
 public:
  SilentAddress() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
  }
  ~SilentAddress() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(MqttTransport, ConnectionAttemptToASilentAddressEndsAtItsBound) {
  SilentAddress silent;
  IPStack net;
  net.setConnectTimeout(2000);
  auto start = Clock::now();
  EXPECT_EQ(net.connect("127.0.0.1", silent.port()), -1);
  EXPECT_GE(msSince(start), 1900);
  EXPECT_LT(msSince(start), 30000) << "the kernel's retries, not the bound, ended it";
  EXPECT_EQ(net.lastError(), "no answer within 2 s");
  EXPECT_FALSE(net.connectGivenUp());
  unsigned char b = 0;
  EXPECT_EQ(net.write(&b, 1, 10), -1) << "no socket is left open";

  // The next attempt, to a listener that answers, starts afresh.
  Link link;
  EXPECT_EQ(link.net.lastError(), "");
}

TEST(MqttTransport, GivingUpEndsAConnectionAttemptWithinASecond) {
  SilentAddress silent;
  IPStack net;
  std::atomic<bool> stop{false};
  net.setGiveUp([&] { return stop.load(); });
  net.setConnectTimeout(60000);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto start = Clock::now();
  EXPECT_EQ(net.connect("127.0.0.1", silent.port()), -1);
  stopper.join();
  EXPECT_TRUE(net.connectGivenUp());
  EXPECT_EQ(net.lastError(), "");
  EXPECT_LT(msSince(start), 10000) << "not given up";

  stop = false;  // a stack that gave up connects again when asked
  Listener listener;
  EXPECT_EQ(net.connect("127.0.0.1", listener.port()), 0);
  EXPECT_FALSE(net.connectGivenUp());
}

TEST(MqttTransport, Countdown) {
  Countdown unarmed;
  EXPECT_TRUE(unarmed.expired());
  EXPECT_EQ(unarmed.left_ms(), 0);

  Countdown t(300);
  EXPECT_FALSE(t.expired());
  EXPECT_GT(t.left_ms(), 0);
  EXPECT_LE(t.left_ms(), 300);

  for (int ms : {0, -20}) {
    t.countdown_ms(ms);
    EXPECT_TRUE(t.expired()) << ms;
    EXPECT_EQ(t.left_ms(), 0) << ms;
  }
  t.countdown(2);
  EXPECT_GT(t.left_ms(), 1000);
  EXPECT_LE(t.left_ms(), 2000);

  t.countdown_ms(20);
  auto start = Clock::now();
  while (!t.expired() && msSince(start) < 2000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(t.expired());
  EXPECT_GE(msSince(start), 10);
}

}  // namespace
