// Helpers of the tests that run inside the device sandbox (see
// run_in_device.sh): they call the agent's functions directly and look at
// the device's real files, programs log and console output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tesela_generated.h"

namespace devicetest {

// What a call printed on standard output (its own lines and those of the
// commands it ran) and what it logged, one "PRIORITY text" line per entry.
struct Output {
  std::string printed;
  std::string logged;
  bool printedLine(const std::string& line) const;  // a whole line of `printed`
  bool loggedLine(const std::string& line) const;   // a whole line of `logged`
};

// Runs `call` with standard output and the root log category captured.
Output capture(const std::function<void()>& call);

std::string readFile(const std::string& path);  // "" when missing
bool fileExists(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
void removeFile(const std::string& path);

// Polls `condition` every 20 ms until it holds (true) or 5 s pass (false).
bool waitFor(const std::function<bool()>& condition);

// "PATH ARGS" of each device program started since the last clear.
std::vector<std::string> programsLog();
// The same, once it holds `count` lines (programs started in the background
// log a little later), or after 5 s.
std::vector<std::string> programsLog(size_t count);
void clearProgramsLog();

// Players and other named processes (a copy of a real binary under the name);
// startProcess returns once the process runs under its name.
void startProcess(const std::string& name);
void stopProcess(const std::string& name);
bool processRuns(const std::string& name);  // an exact process name

// A finished cloud message whose payload is built by `build`.
template <typename Build>
flatbuffers::DetachedBuffer buildPayload(lumora::cloud::msg::Payloads type, Build build) {
  flatbuffers::FlatBufferBuilder builder(1024);
  flatbuffers::Offset<void> table = build(builder);
  builder.Finish(lumora::cloud::msg::CreatePayload(builder, type, table));
  return builder.Release();
}

// The root of a finished message (its verification is the dispatcher's job).
inline const lumora::cloud::msg::Payload* root(const flatbuffers::DetachedBuffer& buffer) {
  return lumora::cloud::msg::GetPayload(buffer.data());
}

}  // namespace devicetest
