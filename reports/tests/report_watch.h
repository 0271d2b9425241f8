// Catching the agent's reports at the sandboxed device's broker: a
// mosquitto_sub subscriber writes each report as one line, and mosquitto's
// own log tells how each one was published.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tesela_generated.h"

namespace reportwatch {

// Client id of the subscriber, as it shows in the broker's log.
inline constexpr char kWatcherId[] = "report-watch";

// Shell command (run inside the device) that subscribes every report topic
// with QoS 1 and appends "TOPIC HEXPAYLOAD" per message to `outFile`; it
// runs in the background until the device stops.
std::string subscriberCommand(const std::string& outFile);

// One report as received.
struct Report {
  std::string topic;
  std::vector<uint8_t> bytes;
  // The root, or null when the bytes do not verify as a cloud message.
  const lumora::cloud::msg::Payload* payload() const;
};

// The reports in the subscriber's output, in arrival order.
std::vector<Report> parseReports(const std::string& text);
// Those of `topic` only.
std::vector<Report> reportsOn(const std::vector<Report>& reports, const std::string& topic);

// "dN, qN, rN" of every PUBLISH that the broker received on `topic`, in
// order, from mosquitto's log text.
std::vector<std::string> publishFlags(const std::string& brokerLog, const std::string& topic);

// The four report topics of a device.
std::string heartbeatTopic(const std::string& deviceId);
std::string statusTopic(const std::string& deviceId);
std::string checkUpgradeTopic(const std::string& deviceId);
std::string groupStatusTopic(const std::string& deviceId);

}  // namespace reportwatch
