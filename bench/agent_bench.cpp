// The agent's own work, measured in process with Google Benchmark:
//   IniGetl/LINE       ini_getl of the key on LINE of a 50-line file
//   OpenReadClose      open + read + close of the same file, the floor that
//                      any INI read pays
//   Verify/COMMAND     verification of COMMAND's payload alone
//   Dispatch/COMMAND   messageArrived: verification, dispatch and the
//                      handler's whole effect on the device
// The handlers act on the device's fixed paths, so this program runs only
// inside a device sandbox (bench/run starts it there). Output: Google
// Benchmark's; the agent's own progress lines go to standard output too, so
// bench/run asks for --benchmark_out=FILE.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"
#include "device/player_outbox.h"
#include "protocol/dispatch.h"

namespace {

const char kConfigFile[] = "/tmp/bench_config.ini";
constexpr int kConfigLines = 50;

// A section header and 49 keys "keyNN=NN": key NN sits on line NN.
void writeConfigFile() {
  FILE* f = std::fopen(kConfigFile, "w");
  if (f == nullptr) return;
  std::fputs("[screen]\n", f);
  for (int line = 2; line <= kConfigLines; ++line)
    std::fprintf(f, "key%02d=%d\n", line, line * 1000);
  std::fclose(f);
}

void IniGetl(benchmark::State& state) {
  char key[16];
  std::snprintf(key, sizeof key, "key%02d", static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ini_getl("screen", key, -1, kConfigFile));
}
BENCHMARK(IniGetl)->ArgName("line")->Arg(2)->Arg(25)->Arg(50);

void OpenReadClose(benchmark::State& state) {
  char buffer[4096];
  for (auto _ : state) {
    const int fd = open(kConfigFile, O_RDONLY);
    benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
    close(fd);
  }
}
BENCHMARK(OpenReadClose);

// A plausible value for every field of a command.
nimbusctl::FieldValues sampleFields(const nimbusctl::CommandDef& command) {
  nimbusctl::FieldValues values;
  for (const auto& field : command.fields) {
    const std::string option(field.option);
    switch (field.type) {
      case nimbusctl::FieldType::Text:
        values.setText(option, option == "url"    ? "http://media.example.com/poster.jpg"
                               : option == "name" ? "poster.jpg"
                                                  : "bench-screen");
        break;
      case nimbusctl::FieldType::ClockTime:
        values.setNumber(option, (7 << 8) | 30);
        break;
      case nimbusctl::FieldType::Result:
        values.setNumber(option, 0);
        break;
      default:
        values.setNumber(option, 3);
        break;
    }
  }
  return values;
}

struct Sample {
  std::string topic;
  std::vector<uint8_t> payload;
};

Sample sampleOf(const nimbusctl::CommandDef& command) {
  nimbusctl::Target target;
  target.screenId = "bench-screen";
  return {nimbusctl::commandTopic(command, target),
          nimbusctl::buildPayload(command, sampleFields(command))};
}

void Verify(benchmark::State& state, const nimbusctl::CommandDef* command) {
  const Sample sample = sampleOf(*command);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        nimbusctl::verifiesAsPayload(sample.payload.data(), sample.payload.size()));
}

void Dispatch(benchmark::State& state, const nimbusctl::CommandDef* command) {
  Sample sample = sampleOf(*command);
  MQTTString topic = MQTTString_initializer;
  topic.lenstring.data = sample.topic.data();
  topic.lenstring.len = static_cast<int>(sample.topic.size());
  MQTT::Message message{MQTT::QOS1, false, false, 1, sample.payload.data(), sample.payload.size()};
  for (auto _ : state) {
    MQTT::MessageData md(topic, message);
    messageArrived(md);
    // The main loop would send these to the players; here they are dropped.
    lstMsg.clear();
    lstScreenConfigMsg.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  setupLogging();
  writeConfigFile();
  for (const auto& command : nimbusctl::commandTable()) {
    benchmark::RegisterBenchmark(("Verify/" + std::string(command.name)).c_str(), Verify, &command);
    // Wall time decides the iterations: the handler's commands run in
    // child processes, whose CPU time this process never sees.
    benchmark::RegisterBenchmark(("Dispatch/" + std::string(command.name)).c_str(), Dispatch,
                                 &command)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
