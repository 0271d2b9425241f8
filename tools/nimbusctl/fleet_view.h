// The operator's view of a fleet: one row per screen, built from the reports
// the screens publish (heartbeat, status, group status, upgrade check).
//
// A FleetView reads no clock and touches no network: the caller hands it
// each message with the time it arrived and asks for the table at a given
// time. Every payload is verified before anything is read from it; messages
// that do not verify, that are not reports or that arrive on other topics
// are counted and never make a row. Texts that come from the network are
// shown with control and non-ASCII bytes replaced by '?', so a report cannot
// drive the operator's terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbusctl {

class FleetView {
 public:
  using Clock = std::chrono::steady_clock;

  // A screen is offline when its last heartbeat is older than this (or it
  // has sent none yet).
  static constexpr std::chrono::seconds kOfflineAfter{90};

  // Takes one message from a report topic "kv30/screen/cloud/REPORT[-flat]/ID".
  void add(std::string_view topic, const uint8_t* data, size_t size, Clock::time_point arrived);

  // The table as of `now`: a summary line, a heading, then the screens
  // ordered by group, number in the group, then device id (screens in no
  // group last). At most `maxRows` screen rows (all when absent); the rest
  // is counted in a closing line.
  std::string render(Clock::time_point now, std::optional<size_t> maxRows = std::nullopt) const;

  size_t screens() const { return rows_.size(); }
  size_t unverified() const { return unverified_; }

 private:
  struct Row {
    std::optional<int64_t> group, number, playmode, brightness, volume;
    std::string version, ip;
    std::optional<Clock::time_point> lastHeartbeat;
  };
  Row& rowOf(std::string_view deviceId);

  std::map<std::string, Row, std::less<>> rows_;
  size_t reports_ = 0;
  size_t unverified_ = 0;  // payloads that do not verify
  size_t notReports_ = 0;  // verified messages of another type, or other topics
  std::string lastUnverifiedFrom_;
};

}  // namespace nimbusctl
