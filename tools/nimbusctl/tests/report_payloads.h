// Report messages as a screen publishes them, for the tests of the fleet view.
#pragma once

#include "tesela_generated.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbusctl::test {

namespace msg = lumora::cloud::msg;

// Wraps one payload table in the Payload root union, finishes the builder and copies the bytes
// out. A builder can be finished only once, so each helper makes its own.
template <class Table>
std::vector<uint8_t> finished(flatbuffers::FlatBufferBuilder& fbb, msg::Payloads type,
                              flatbuffers::Offset<Table> table) {
  fbb.Finish(msg::CreatePayload(fbb, type, table.Union()));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

inline std::vector<uint8_t> heartbeat(int64_t time) {
  flatbuffers::FlatBufferBuilder fbb;
  return finished(fbb, msg::Payloads_HeartBeat, msg::CreateHeartBeat(fbb, time));
}

// The defaults are what screen A shows in the fleet test's table: mode 1, brightness 5, volume 40,
// and the version and address.
struct StatusFields {
  int32_t playmode = 1;
  int32_t brightness = 5;
  int64_t volume = 40;
  std::string version = "1.0.3.7";
  std::string ip = "192.168.7.23";
};

inline std::vector<uint8_t> status(const StatusFields& f) {
  flatbuffers::FlatBufferBuilder fbb;
  return finished(fbb, msg::Payloads_Status,
                  msg::CreateStatusDirect(fbb, 1, 1700000000000, f.version.c_str(), f.ip.c_str(), 1920, 1080,
                                          f.playmode, f.brightness, 3, 0, 10, f.volume));
}

inline std::vector<uint8_t> groupStatus(const std::string& id, int64_t number, int32_t group) {
  flatbuffers::FlatBufferBuilder fbb;
  return finished(fbb, msg::Payloads_ScreenGroupStatus,
                  msg::CreateScreenGroupStatusDirect(fbb, id.c_str(), number, group));
}

// A command, not a report: what a report topic must never carry.
inline std::vector<uint8_t> setBrightness(int32_t value) {
  flatbuffers::FlatBufferBuilder fbb;
  // The first field is left null and only the value is set; the message still verifies as a
  // Payload.
  return finished(fbb, msg::Payloads_SetBrightness, msg::CreateSetBrightnessDirect(fbb, nullptr, value));
}

// The fleet view takes the word as the report kind and the last segment as the screen id. An id
// holding '/' therefore adds a segment, which the view ignores.
inline std::string reportTopic(const std::string& word, const std::string& id) {
  return "kv30/screen/cloud/" + word + "[-flat]/" + id;
}

}  // namespace nimbusctl::test
