/*
 * Wraps one libmosquitto client in a blocking session: the constructor connects, and publishQos1,
 * subscribe and receive each send their request, then pump the network through runUntil until a
 * condition holds or a deadline passes. The static callbacks run inside mosquitto_loop and get the
 * session back through the userdata pointer. They only record state that those conditions read:
 * the CONNACK code, the last acknowledged publish and subscribe ids, the granted QoS list and the
 * queued messages.
 */
#include "broker.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace nimbusctl {

namespace {

constexpr int kKeepAliveSeconds = 30;
// Each mosquitto_loop call waits at most this long for network activity, so runUntil rechecks its
// condition and deadline about every 100 ms, and a timeout can overshoot by roughly that much.
constexpr int kLoopSliceMs = 100;

std::string connectFailure(int rc) {
  // MOSQ_ERR_ERRNO means the cause is in errno, so the system's own text, such as a refused TCP
  // connection, says more than the library's generic one.
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

BrokerSession::BrokerSession(const BrokerOptions& options, std::chrono::milliseconds timeout)
    : where_(options.host + ":" + std::to_string(options.port)) {
  mosquitto_lib_init();
  // No client id and a clean session; `this` becomes the userdata every callback receives, which
  // is why a session must stay at one address and cannot be copied.
  client_ = mosquitto_new(nullptr, true, this);
  if (!client_) {
    mosquitto_lib_cleanup();
    throw BrokerError("cannot create an MQTT client");
  }
  mosquitto_connect_callback_set(client_, &BrokerSession::onConnect);
  mosquitto_publish_callback_set(client_, &BrokerSession::onPublish);
  mosquitto_subscribe_callback_set(client_, &BrokerSession::onSubscribe);
  mosquitto_message_callback_set(client_, &BrokerSession::onMessage);
  // A throwing constructor never runs the destructor, so this catch frees the client and the
  // library itself before rethrowing.
  try {
    mosquitto_username_pw_set(client_, options.user.c_str(), options.password.c_str());
    if (!options.caFile.empty()) useTls(options);
    const int rc = mosquitto_connect(client_, options.host.c_str(), options.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) throw BrokerError("cannot connect to " + where_ + ": " + connectFailure(rc));
    // runUntil throws if no CONNACK arrives in time; if the broker refuses, runUntil returns early
    // and the refusal code is reported just below.
    runUntil([this] { return connackSeen_; }, Clock::now() + timeout, "the connection to be accepted");
    if (connackCode_ != 0)
      throw BrokerError("broker at " + where_ + " refused the connection: " + mosquitto_connack_string(connackCode_));
  } catch (...) {
    mosquitto_destroy(client_);
    mosquitto_lib_cleanup();
    throw;
  }
}

void BrokerSession::useTls(const BrokerOptions& options) {
  // An empty certificate or key path becomes null, so no client certificate is offered.
  auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  const int rc = mosquitto_tls_set(client_, options.caFile.c_str(), nullptr, orNull(options.certFile),
                                   orNull(options.keyFile), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) throw BrokerError("cannot use the TLS files: " + connectFailure(rc));
  // Verify the broker (SSL_VERIFY_PEER), TLS 1.2 or later, the library's
  // default ciphers: the pin holds whatever the library's own default is.
  constexpr int kVerifyPeer = 1;
  const int pinned = mosquitto_tls_opts_set(client_, kVerifyPeer, "tlsv1.2", nullptr);
  if (pinned != MOSQ_ERR_SUCCESS) throw BrokerError(std::string("cannot require TLS 1.2: ") + mosquitto_strerror(pinned));
}

BrokerSession::~BrokerSession() {
  mosquitto_disconnect(client_);
  mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

void BrokerSession::publishQos1(const std::string& topic, const std::vector<uint8_t>& payload,
                                std::chrono::milliseconds timeout, bool retain) {
  int mid = 0;
  // The library fills `mid` with the id it gives this message; the broker's PUBACK carries the
  // same id, which onPublish records for the wait below.
  const int rc =
      mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (rc != MOSQ_ERR_SUCCESS) throw BrokerError("cannot publish on " + topic + ": " + mosquitto_strerror(rc));
  runUntil([this, mid] { return lastPublishAcked_ == mid; }, Clock::now() + timeout,
           "the broker to acknowledge the message");
}

void BrokerSession::subscribe(const std::vector<std::string>& filters, int qos, std::chrono::milliseconds timeout) {
  std::vector<char*> raw;
  for (const auto& filter : filters) raw.push_back(const_cast<char*>(filter.c_str()));
  int mid = 0;
  const int rc = mosquitto_subscribe_multiple(client_, &mid, static_cast<int>(raw.size()), raw.data(), qos, 0, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) throw BrokerError(std::string("cannot subscribe: ") + mosquitto_strerror(rc));
  runUntil([this, mid] { return lastSubscribeAcked_ == mid; }, Clock::now() + timeout,
           "the broker to acknowledge the subscription");
  // The SUBACK holds one code per filter in request order: 0 to 2 is the QoS granted, which may be
  // lower than asked and is accepted, while MQTT's failure code 128 marks a refused filter.
  for (size_t i = 0; i < filters.size(); ++i)
    if (i >= granted_.size() || granted_[i] > 2)
      throw BrokerError("broker at " + where_ + " refused the subscription to " + filters[i]);
}

bool BrokerSession::receive(const MessageHandler& handler, Clock::time_point deadline) {
  bool stopped = false;
  // Used as runUntil's condition, so messages already queued, even before this call, are handed
  // out before any waiting; it stops as soon as the handler returns false.
  const auto deliverQueued = [&] {
    while (!stopped && !inbox_.empty()) {
      const Received message = std::move(inbox_.front());
      inbox_.pop_front();
      stopped = !handler(message.topic, message.payload.data(), message.payload.size());
    }
    return stopped;
  };
  runUntil(deliverQueued, deadline, nullptr);
  return stopped;
}

// Drives the client until `done` holds. Past `deadline` it throws, naming
// what it was waiting for, or returns quietly when `waitingFor` is null.
void BrokerSession::runUntil(const std::function<bool()>& done, Clock::time_point deadline, const char* waitingFor) {
  while (!done()) {
    if (Clock::now() >= deadline) {
      if (!waitingFor) return;
      throw BrokerError("no answer from " + where_ + " while waiting for " + waitingFor);
    }
    const int rc = mosquitto_loop(client_, kLoopSliceMs, 1);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    // A broker that refuses the session may close the socket, making mosquitto_loop fail;
    // returning here lets the constructor report the refusal code instead of a lost connection.
    if (connackSeen_ && connackCode_ != 0) return;  // refusal, reported by the caller
    throw BrokerError("connection to " + where_ + " lost: " + connectFailure(rc));
  }
}

void BrokerSession::onConnect(mosquitto*, void* self, int rc) {
  auto* session = static_cast<BrokerSession*>(self);
  session->connackSeen_ = true;
  session->connackCode_ = rc;
}

void BrokerSession::onPublish(mosquitto*, void* self, int mid) {
  static_cast<BrokerSession*>(self)->lastPublishAcked_ = mid;
}

void BrokerSession::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* session = static_cast<BrokerSession*>(self);
  session->granted_.assign(granted, granted + count);
  session->lastSubscribeAcked_ = mid;
}

// Messages are queued, not handled here: one read may bring a subscription
// acknowledgement and the first messages together, before receive() runs.
void BrokerSession::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
  const auto* data = static_cast<const uint8_t*>(message->payload);
  static_cast<BrokerSession*>(self)->inbox_.push_back(
      {message->topic ? message->topic : "", std::vector<uint8_t>(data, data + message->payloadlen)});
}

}  // namespace nimbusctl
