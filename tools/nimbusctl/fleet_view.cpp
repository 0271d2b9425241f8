/*
 * Builds an operator's table of screens from the report messages they publish. add() classifies
 * each message by its topic and then by its verified payload type. It creates or updates one Row
 * per device id in an ordered map, and counts everything else. render() sorts those rows by group,
 * number and id, and formats a fixed-width text table under a summary line built from the same
 * counters. Text that came from the network passes through cell() before it is stored, so each
 * stored value fits its column and holds only printable ASCII.
 */
#include "fleet_view.h"

#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

namespace nimbusctl {

namespace {

// These widths serve twice: cell() cuts ids, versions and IPs to them when they are stored, and
// render() pads the columns to them.
constexpr size_t kIdWidth = 24;
constexpr size_t kVersionWidth = 12;
constexpr size_t kIpWidth = 15;

// The device id of a report topic "kv30/screen/cloud/WORD[-flat]/ID", or
// nothing for any other topic.
std::optional<std::string_view> reportDeviceId(std::string_view topic) {
  constexpr std::string_view prefix = "kv30/screen/cloud/";
  if (topic.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view rest = topic.substr(prefix.size());
  // The first '/' after the prefix splits the report word from the id: "kv30/screen/cloud/X/abc"
  // gives word "X" and id "abc".
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view word = rest.substr(0, slash), id = rest.substr(slash + 1);
  // Only the four words listed here are accepted; any other word yields no id, and add() counts
  // the message as ignored.
  if (word != "heartbeat[-flat]" && word != "status[-flat]" && word != "screengroupstatus[-flat]" &&
      word != "checkupgrade[-flat]")
    return std::nullopt;
  // An empty id or one holding a further '/' is refused, so a topic ending ".../a/b" never makes a
  // row named "a/b".
  if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
  return id;
}

// `text` fit for a terminal cell of `width`: unprintable bytes become '?',
// a longer text is cut and ends with '~'.
std::string cell(std::string_view text, size_t width) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += (byte < 0x20 || byte >= 0x7f) ? '?' : c;
  }
  // Example: a 15-byte text in a width of 12 keeps its first 11 bytes and ends with '~', which
  // makes 12 again.
  if (out.size() > width) {
    out.resize(width - 1);
    out += '~';
  }
  return out;
}

// "-" marks a field that no report has set yet.
std::string number(const std::optional<int64_t>& value) { return value ? std::to_string(*value) : "-"; }

std::string text(const std::string& value) { return value.empty() ? "-" : value; }

// This never cuts: a longer string passes through whole and pushes the later columns right. With
// right set, numbers are right-aligned.
std::string padded(const std::string& s, size_t width, bool right) {
  if (s.size() >= width) return s;
  const std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

}  // namespace

// find() takes a string_view directly because the map's comparator is std::less<>. A new row
// starts with every field absent.
FleetView::Row& FleetView::rowOf(std::string_view deviceId) {
  auto it = rows_.find(deviceId);
  if (it == rows_.end()) it = rows_.emplace(std::string(deviceId), Row{}).first;
  return it->second;
}

void FleetView::add(std::string_view topic, const uint8_t* data, size_t size, Clock::time_point arrived) {
  const auto deviceId = reportDeviceId(topic);
  if (!deviceId) {
    ++notReports_;
    return;
  }
  // Nothing is read from the buffer until it verifies. Only the latest failing sender is kept for
  // the summary line, and it is cut and cleaned like any other cell.
  if (!verifiesAsPayload(data, size)) {
    ++unverified_;
    lastUnverifiedFrom_ = cell(*deviceId, kIdWidth);
    return;
  }
  const msg::Payload* payload = msg::GetPayload(data);
  // The heartbeat's contents are not used. The arrival time given by the caller is what decides
  // online or offline.
  if (const auto* beat = payload->type_as_HeartBeat()) {
    (void)beat;
    rowOf(*deviceId).lastHeartbeat = arrived;
  } else if (const auto* status = payload->type_as_Status()) {
    Row& row = rowOf(*deviceId);
    row.playmode = status->playmode();
    row.brightness = status->brightness();
    row.volume = status->volume();
    // An absent string is stored as "", which text() later shows as "-".
    row.version = status->version() ? cell(status->version()->string_view(), kVersionWidth) : "";
    row.ip = status->ip() ? cell(status->ip()->string_view(), kIpWidth) : "";
  } else if (const auto* group = payload->type_as_ScreenGroupStatus()) {
    Row& row = rowOf(*deviceId);
    row.group = group->groupId();
    row.number = group->NO();
  } else if (payload->type_as_CheckUpgrade()) {
    // An upgrade check only makes sure the screen has a row; it changes no field.
    rowOf(*deviceId);
  } else {
    // A verified payload of another type is counted with the messages from other topics, and does
    // not count as a report.
    ++notReports_;
    return;
  }
  ++reports_;
}

std::string FleetView::render(Clock::time_point now, std::optional<size_t> maxRows) const {
  // Line points into rows_. The pointers stay valid because render() is const and the map does not
  // change while it runs.
  struct Line {
    std::tuple<bool, int64_t, int64_t, std::string_view> key;
    const std::string* id;
    const Row* row;
  };
  std::vector<Line> lines;
  lines.reserve(rows_.size());
  size_t online = 0;
  for (const auto& [id, row] : rows_) {
    // A negative or absent group counts as no group. Because false sorts before true, grouped
    // screens come first. Example: (false,2,1,"b") < (false,2,3,"a") < (true,-1,-1,"c").
    const bool inGroup = row.group && *row.group >= 0;
    lines.push_back({{!inGroup, row.group.value_or(-1), row.number.value_or(-1), id}, &id, &row});
    // The limit is inclusive: a heartbeat exactly 90 s old is still online, one 91 s old is not.
    if (row.lastHeartbeat && now - *row.lastHeartbeat <= kOfflineAfter) ++online;
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.key < b.key; });

  // The offline count is the total minus online, so it includes screens that never sent a
  // heartbeat.
  std::string out = std::to_string(rows_.size()) + " screens: " + std::to_string(online) + " online, " +
                    std::to_string(rows_.size() - online) + " offline; " + std::to_string(reports_) + " reports";
  if (unverified_)
    out += "; " + std::to_string(unverified_) + " did not verify (last from " + lastUnverifiedFrom_ + ")";
  if (notReports_) out += "; " + std::to_string(notReports_) + " other messages ignored";
  out += "\n";

  // 9 is the width of "DEVICE ID". The column grows to the longest id, but no further than
  // kIdWidth, because cell() cuts ids to that.
  size_t idWidth = 9;
  for (const Line& line : lines) idWidth = std::max(idWidth, std::min(line.id->size(), kIdWidth));
  const auto columns = [&](const std::string& id, const std::string& group, const std::string& no,
                           const std::string& mode, const std::string& bright, const std::string& vol,
                           const std::string& version, const std::string& ip, const std::string& age,
                           const std::string& state) {
    return padded(id, idWidth, false) + "  " + padded(group, 5, true) + "  " + padded(no, 4, true) + "  " +
           padded(mode, 4, true) + "  " + padded(bright, 6, true) + "  " + padded(vol, 6, true) + "  " +
           padded(version, kVersionWidth, false) + "  " + padded(ip, kIpWidth, false) + "  " + padded(age, 9, true) +
           "  " + state + "\n";
  };
  out += columns("DEVICE ID", "GROUP", "NO", "MODE", "BRIGHT", "VOLUME", "VERSION", "IP", "HEARTBEAT", "STATE");

  // A maxRows of 0 prints only the heading; the closing line then counts every screen.
  const size_t shown = maxRows ? std::min(*maxRows, lines.size()) : lines.size();
  for (size_t i = 0; i < shown; ++i) {
    const Row& row = *lines[i].row;
    std::string age = "-";
    bool isOnline = false;
    if (row.lastHeartbeat) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *row.lastHeartbeat);
      // A now earlier than the arrival is clamped to "0 s". Seconds are truncated, so 89.9 s shows
      // as "89 s".
      age = std::to_string(std::max<int64_t>(0, seconds.count())) + " s";
      isOnline = now - *row.lastHeartbeat <= kOfflineAfter;
    }
    out += columns(cell(*lines[i].id, kIdWidth), number(row.group), number(row.number), number(row.playmode),
                   number(row.brightness), number(row.volume), text(row.version), text(row.ip), age,
                   isOnline ? "online" : "offline");
  }
  if (shown < lines.size())
    out += "... " + std::to_string(lines.size() - shown) + " more screens (nimbusctl fleet --once lists them all)\n";
  return out;
}

}  // namespace nimbusctl
