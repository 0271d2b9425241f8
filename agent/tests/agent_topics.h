// Topics and messages shared by the tests that run the real agent: the
// command words each program subscribes, the topics made from them, and
// commands that verify but carry no table.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tesela_generated.h"

namespace agenttest {

// The command words of the screen topics, in subscription order; the
// reduced program has no video deletion and no volume.
inline std::vector<std::string> screenCommands(bool basic) {
  std::vector<std::string> words = {
      "downloadpicture",       "downloadvideo", "setplaymode", "setbrightness", "setcolortemp", "turnon",
      "setsleepschedule",      "playsync",      "delpicture",  "delvideo",      "upgrade",      "broadcast",
      "setscreengroupidandno", "setvolume"};
  if (basic) {
    words.erase(std::remove(words.begin(), words.end(), "delvideo"), words.end());
    words.erase(std::remove(words.begin(), words.end(), "setvolume"), words.end());
  }
  return words;
}

// The same for the group topics: a group cannot be assigned to a group.
inline std::vector<std::string> groupCommands(bool basic) {
  std::vector<std::string> words = screenCommands(basic);
  words.erase(std::remove(words.begin(), words.end(), "setscreengroupidandno"), words.end());
  return words;
}

// "ADDRESSEE/KIND/lumora/cloud/WORD[-flat]/kv30" for each word.
inline std::vector<std::string> topics(const std::string& addressee, const std::string& kind,
                                       const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) out.push_back(addressee + "/" + kind + "/lumora/cloud/" + w + "[-flat]/kv30");
  return out;
}

// A message whose union tag names no table: it verifies, and every handler
// answers it with its null-payload line and no other effect.
inline std::vector<uint8_t> tagOnly(int tag) {
  flatbuffers::FlatBufferBuilder fbb;
  lumora::cloud::msg::PayloadBuilder payload(fbb);
  payload.add_type_type(static_cast<lumora::cloud::msg::Payloads>(tag));
  fbb.Finish(payload.Finish());
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

}  // namespace agenttest
