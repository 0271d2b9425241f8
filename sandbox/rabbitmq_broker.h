// RabbitMqBroker: a RabbitMQ node with its MQTT plugin in a network namespace
// of its own, the second broker that the agent's tests run against.
//
// The node runs inside a sandbox of its own (device-sandbox without
// mosquitto), started and stopped by sandbox/rabbitmq-broker. Device
// sandboxes made with deviceOptions() join its network namespace, so the
// agent, nimbusctl and mosquitto's clients inside reach the node at
// 127.0.0.1:1883 and the agent's built-in broker names resolve to it. The
// node knows the agent's built-in user and password (built_in_broker.h) with
// every right on vhost "/"; anonymous access is off. Its database and logs
// live under the sandbox's directory and survive stop() and start().
//
// Lifetime: the node and its namespace run from start() until the object is
// destroyed and never outlive the thread that called start() (see
// DeviceSandbox). Devices that joined the namespace must be stopped first.
// Failures to start or stop throw std::runtime_error with the node's log.
#pragma once

#include <string>

#include "device_sandbox.h"

namespace sandbox {

class RabbitMqBroker {
 public:
  // Node name and MQTT port inside the namespace.
  static constexpr const char* kNode = "rabbit@localhost";
  static constexpr int kMqttPort = 1883;

  RabbitMqBroker();
  ~RabbitMqBroker() = default;  // the sandbox takes the node with it
  RabbitMqBroker(const RabbitMqBroker&) = delete;
  RabbitMqBroker& operator=(const RabbitMqBroker&) = delete;

  // Starts the namespace (once) and the node; returns when the node accepts
  // MQTT connections (about 16 s the first time, 11 s after a stop).
  void start();
  // Stops the node and waits until it has ended: connections drop and the
  // port refuses new ones. The namespace stays.
  void stop();
  bool running() const;

  // The namespace, for DeviceSandboxOptions::netns ("" before start()).
  std::string netns() const;
  // Options of a device whose agent talks to this node: no mosquitto of its
  // own, the namespace joined.
  DeviceSandboxOptions deviceOptions() const;
  // The node's own log.
  std::string log() const;

 private:
  ExecResult brokerCommand(const std::string& command) const;

  DeviceSandbox box_;
};

}  // namespace sandbox
