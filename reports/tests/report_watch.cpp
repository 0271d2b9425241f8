/*
 * Helpers that turn what a sandboxed broker saw into data a test can check. subscriberCommand
 * starts a background mosquitto_sub that appends one "topic hex" line per message. parseReports
 * splits that text back into topic and bytes, reportsOn filters by topic, and Report::payload
 * verifies the bytes before reading them as a cloud message. publishFlags reads the broker's own
 * log for the dup, QoS and retain flags of each publication, which the subscriber's output does
 * not carry. The topic builders spell each report topic out as a literal, so a change in the
 * agent's format shows up as missing reports.
 */
#include "built_in_broker.h"
#include "report_watch.h"

#include <sstream>

namespace reportwatch {

std::string subscriberCommand(const std::string& outFile) {
  return std::string("mosquitto_sub -h 127.0.0.1 -p 1883 -u " NIMBUSD_USER " -P " NIMBUSD_PASSWORD " -i ") + kWatcherId +
         " -q 1 -t 'kv30/screen/cloud/#' -F '%t %x' >>" + outFile + " 2>&1 &";
}

const lumora::cloud::msg::Payload* Report::payload() const {
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  // An unverified buffer gives null rather than a root that would read past the bytes.
  if (!lumora::cloud::msg::VerifyPayloadBuffer(verifier)) return nullptr;
  return lumora::cloud::msg::GetPayload(bytes.data());
}

std::vector<Report> parseReports(const std::string& text) {
  std::vector<Report> reports;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The split is at the last space, because the hex payload never contains one. Lines with no
    // space are skipped.
    size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    Report report;
    report.topic = line.substr(0, blank);
    std::string hex = line.substr(blank + 1);
    // Two hex digits make one byte. An odd trailing digit is dropped, so "0a1" gives the single
    // byte 0x0a.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      report.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    reports.push_back(report);
  }
  return reports;
}

std::vector<Report> reportsOn(const std::vector<Report>& reports, const std::string& topic) {
  std::vector<Report> on;
  for (const Report& r : reports)
    if (r.topic == topic) on.push_back(r);
  return on;
}

std::vector<std::string> publishFlags(const std::string& brokerLog, const std::string& topic) {
  // "Received PUBLISH from ID (d0, q1, r0, m3, 'TOPIC', ... (N bytes))"
  std::vector<std::string> flags;
  std::istringstream in(brokerLog);
  const std::string quotedTopic = "'" + topic + "'";
  for (std::string line; std::getline(in, line);) {
    if (line.find("Received PUBLISH from ") == std::string::npos) continue;
    if (line.find(quotedTopic) == std::string::npos) continue;
    size_t open = line.find(" (d");
    if (open == std::string::npos) continue;
    // The ten characters after " (" are the three flags, for example "d0, q1, r0".
    flags.push_back(line.substr(open + 2, 10));  // "d0, q1, r0"
  }
  return flags;
}

std::string heartbeatTopic(const std::string& id) { return "kv30/screen/cloud/heartbeat[-flat]/" + id; }
std::string statusTopic(const std::string& id) { return "kv30/screen/cloud/status[-flat]/" + id; }
std::string checkUpgradeTopic(const std::string& id) { return "kv30/screen/cloud/checkupgrade[-flat]/" + id; }
std::string groupStatusTopic(const std::string& id) { return "kv30/screen/cloud/screengroupstatus[-flat]/" + id; }

}  // namespace reportwatch
