// One MQTT connection to the broker through libmosquitto, driven on the
// calling thread: every call returns when the broker has answered or its
// time limit has passed. Failures of the connection or of the broker throw
// BrokerError with a message fit for the user.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "built_in_broker.h"

struct mosquitto;
struct mosquitto_message;

namespace nimbusctl {

// The broker account of a default screen, used when no other is given.
inline constexpr char kDefaultUser[] = NIMBUSD_USER;
inline constexpr char kDefaultPassword[] = NIMBUSD_PASSWORD;

struct BrokerOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string user = kDefaultUser;
  std::string password = kDefaultPassword;
  // TLS when caFile is set: the broker must be verified against it; certFile
  // and keyFile (both or neither) are the console's own certificate. TLS 1.2
  // is the oldest version accepted.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};

class BrokerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BrokerSession {
 public:
  using Clock = std::chrono::steady_clock;
  // Called for every message received; returns false to stop receiving.
  using MessageHandler = std::function<bool(const std::string& topic, const uint8_t* data, size_t size)>;

  // Connects and waits up to `timeout` for the broker to accept the session
  // (clean session, MQTT 3.1.1).
  BrokerSession(const BrokerOptions& options, std::chrono::milliseconds timeout);
  // Disconnects.
  ~BrokerSession();
  BrokerSession(const BrokerSession&) = delete;
  BrokerSession& operator=(const BrokerSession&) = delete;

  // Publishes `payload` on `topic` with QoS 1 (retained when `retain`) and
  // returns once the broker has acknowledged it.
  void publishQos1(const std::string& topic, const std::vector<uint8_t>& payload, std::chrono::milliseconds timeout,
                   bool retain = false);

  // Subscribes every filter with QoS 1 in one request and returns once the
  // broker has granted them all.
  void subscribeQos1(const std::vector<std::string>& filters, std::chrono::milliseconds timeout) {
    subscribe(filters, 1, timeout);
  }
  // The same with QoS `qos`. QoS 0 suits a many-to-one stream such as every
  // screen's reports: the broker hands a QoS 1 subscriber only a bounded
  // number of unacknowledged and queued messages (20 and 1000 by default
  // for mosquitto) and drops the rest of a burst.
  void subscribe(const std::vector<std::string>& filters, int qos, std::chrono::milliseconds timeout);

  // Hands each message received since the session began, in arrival order,
  // to `handler` until it returns false (result true) or `deadline` passes
  // (result false).
  bool receive(const MessageHandler& handler, Clock::time_point deadline);

 private:
  void useTls(const BrokerOptions& options);
  void runUntil(const std::function<bool()>& done, Clock::time_point deadline, const char* waitingFor);
  static void onConnect(mosquitto*, void* self, int rc);
  static void onPublish(mosquitto*, void* self, int mid);
  static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* message);

  std::string where_;  // host:port, for messages
  mosquitto* client_ = nullptr;
  bool connackSeen_ = false;
  int connackCode_ = 0;
  int lastPublishAcked_ = -1;
  int lastSubscribeAcked_ = -1;
  std::vector<int> granted_;
  struct Received {
    std::string topic;
    std::vector<uint8_t> payload;
  };
  std::deque<Received> inbox_;  // arrived, not yet handed to receive()'s handler
};

}  // namespace nimbusctl
