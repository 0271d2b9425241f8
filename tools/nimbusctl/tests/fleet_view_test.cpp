// The fleet table built from reports, with the time handed in by the test.

#include "fleet_view.h"
#include "report_payloads.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nimbusctl::test {
namespace {

using namespace std::chrono_literals;
using Clock = FleetView::Clock;

const Clock::time_point t0{};

void add(FleetView& view, const std::string& topic, const std::vector<uint8_t>& bytes, Clock::time_point at = t0) {
  view.add(topic, bytes.data(), bytes.size(), at);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Columns of a table line, split at runs of blanks.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Seven reports make four screens, because a screen gets a row from any one report kind. The
// summary counts A and C online: their heartbeats at t0 are 12 s old at render time. B and D never
// sent a heartbeat, so they are offline. The table has six lines: summary, header and four rows. B
// (group 1) comes before A (group 2).
TEST(FleetView, OneRowPerScreenFromItsReportsOrderedByGroupAndNumber) {
  FleetView view;
  add(view, reportTopic("screengroupstatus", "A"), groupStatus("A", 1, 2));
  add(view, reportTopic("status", "A"), status({}));
  add(view, reportTopic("heartbeat", "A"), heartbeat(1));
  add(view, reportTopic("screengroupstatus", "B"), groupStatus("B", 3, 1));
  add(view, reportTopic("status", "B"), status({2, 9, 70, "2.0.0.1", "10.0.0.9"}));
  add(view, reportTopic("heartbeat", "C"), heartbeat(1));                      // nothing but a heartbeat
  add(view, reportTopic("screengroupstatus", "D"), groupStatus("D", -1, -1));  // in no group

  const auto table = lines(view.render(t0 + 12s));
  ASSERT_EQ(table.size(), 6u);
  EXPECT_EQ(table[0], "4 screens: 2 online, 2 offline; 7 reports");
  // words() splits the header "DEVICE ID" into two entries, so ten columns give eleven words here.
  // In the same way, A's heartbeat age "12 s" gives eleven words in its row.
  EXPECT_EQ(words(table[1]), (std::vector<std::string>{"DEVICE", "ID", "GROUP", "NO", "MODE", "BRIGHT", "VOLUME",
                                                       "VERSION", "IP", "HEARTBEAT", "STATE"}));
  EXPECT_EQ(words(table[2]),
            (std::vector<std::string>{"B", "1", "3", "2", "9", "70", "2.0.0.1", "10.0.0.9", "-", "offline"}));
  EXPECT_EQ(words(table[3]),
            (std::vector<std::string>{"A", "2", "1", "1", "5", "40", "1.0.3.7", "192.168.7.23", "12", "s", "online"}));
  // Screens in no group come last, by device id.
  EXPECT_EQ(words(table[4])[0], "C");
  // A screen reporting group -1 and number -1 shows those values. Every field that comes from a
  // status or heartbeat report shows "-".
  EXPECT_EQ(words(table[5]), (std::vector<std::string>{"D", "-1", "-1", "-", "-", "-", "-", "-", "-", "offline"}));
}

// Age 90 s still counts as online and 91 s does not, so the limit is inclusive.
TEST(FleetView, OfflineWithoutAHeartbeatFor90Seconds) {
  const struct {
    std::chrono::seconds age;
    const char* state;
  } cases[] = {{0s, "online"}, {90s, "online"}, {91s, "offline"}, {3600s, "offline"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    FleetView view;
    add(view, reportTopic("heartbeat", "A"), heartbeat(1), t0);
    EXPECT_EQ(words(lines(view.render(t0 + c.age))[2]).back(), c.state);
  }
  // A later heartbeat brings the screen back.
  FleetView view;
  add(view, reportTopic("heartbeat", "A"), heartbeat(1), t0);
  add(view, reportTopic("heartbeat", "A"), heartbeat(2), t0 + 200s);
  // The age is measured from the newest heartbeat, 1 s here, not from the first one.
  EXPECT_EQ(words(lines(view.render(t0 + 201s))[2]).back(), "online");
}

// Payloads that fail to verify (the bytes, the empty message and the half status) are counted, and
// the summary names the last of them. Well-formed messages that are commands, or that come on
// topics with a wrong word, an extra segment or an empty id, land in the separate "ignored" count.
TEST(FleetView, MessagesThatAreNotReportsMakeNoRows) {
  FleetView view;
  const std::vector<uint8_t> garbage = {0x01, 0x02, 0x03, 0x04, 0xff, 0xff, 0xff, 0x7f};
  add(view, reportTopic("status", "bad1"), garbage);
  add(view, reportTopic("heartbeat", "bad2"), {});
  auto truncated = status({});
  truncated.resize(truncated.size() / 2);
  add(view, reportTopic("status", "bad3"), truncated);
  add(view, reportTopic("status", "cmd"), setBrightness(3));    // verifies, but is a command
  add(view, "kv30/screen/cloud/other[-flat]/X", heartbeat(1));  // not a report topic
  add(view, "kv30/screen/cloud/heartbeat[-flat]/X/Y", heartbeat(1));
  add(view, "kv30/screen/cloud/heartbeat[-flat]/", heartbeat(1));

  EXPECT_EQ(view.screens(), 0u);
  EXPECT_EQ(view.unverified(), 3u);
  EXPECT_EQ(lines(view.render(t0))[0],
            "0 screens: 0 online, 0 offline; 0 reports; 3 did not verify (last from bad3); "
            "4 other messages ignored");
}

TEST(FleetView, TextsFromTheNetworkCannotDriveTheTerminal) {
  FleetView view;
  const std::string id = "evil\x1b[2J\x1b]0;title\x07";
  add(view, reportTopic("heartbeat", id), heartbeat(1));
  add(view, reportTopic("status", id), status({1, 1, 1, "1.0\n\r\x1b[31m", "\xc3\xa9\x9b"}));
  const std::string out = view.render(t0);
  // Every byte must be a newline or printable ASCII. A signed char makes bytes of 0x80 and above
  // negative, so they fail this check too.
  for (const char c : out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
  // Three lines means the newline and carriage return inside the version did not split the row.
  EXPECT_EQ(lines(out).size(), 3u);
  // Each escape or bell byte in the id appears as '?', and the printable rest is kept.
  EXPECT_EQ(words(lines(out)[2])[0], "evil?[2J?]0;title?");
}

TEST(FleetView, LongTextsAreCutAndRowsBeyondTheLimitCounted) {
  FleetView view;
  const std::string longId(200, 'x');
  add(view, reportTopic("heartbeat", longId), heartbeat(1));
  for (int i = 0; i < 5; ++i) add(view, reportTopic("heartbeat", "S" + std::to_string(i)), heartbeat(1));
  // With a limit of 2 rows there are five lines: summary, header, two rows, and a trailer counting
  // the other four screens.
  const auto table = lines(view.render(t0, 2));
  ASSERT_EQ(table.size(), 5u);
  // None of the screens has a group, so they sort by id, and 'S' sorts before 'x'.
  EXPECT_EQ(words(table[2])[0], "S0");
  EXPECT_EQ(table[4], "... 4 more screens (nimbusctl fleet --once lists them all)");
  const auto all = lines(view.render(t0));
  // In the full table the 200-character id comes last, cut to 23 characters and marked with '~'.
  EXPECT_EQ(words(all.back())[0], std::string(23, 'x') + "~");
}

}  // namespace
}  // namespace nimbusctl::test
