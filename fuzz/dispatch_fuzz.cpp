// Fuzz target: the inbound dispatch and every command handler of the full
// program, on arbitrary payload bytes arriving on any command topic. The
// handlers' effects are real (INI files, task files, cron tables, the PWM
// file, device programs started through the shell, texts on the local
// queues), so the target runs only inside the device sandbox
// (sandbox/run-inside) and refuses to start anywhere else.
//
// Input: the first byte picks the topic (one of the screen and group command
// topics, or one too long for the download handlers), the rest is the
// payload. Every kBatch inputs the device's files and queues are emptied,
// so that each batch starts on a fresh device.
//
// Besides the sanitisers' findings, a fault is: a file that a seed's shell
// injection would create ("touch /tmp/pwned") exists, i.e. cloud data
// reached a shell command unquoted.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "agent/local_queues.h"
#include "mqtt/client.h"
#include "protocol/dispatch.h"
#include "sandbox/sandbox_guard.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBatch = 500;
const char* const kInjectionMarkers[] = {"/tmp/pwned", "/customer/pwned"};
const char* const kCommands[] = {"downloadpicture",
                                 "downloadvideo",
                                 "setplaymode",
                                 "setbrightness",
                                 "setcolortemp",
                                 "turnon",
                                 "setsleepschedule",
                                 "playsync",
                                 "delpicture",
                                 "delvideo",
                                 "upgrade",
                                 "broadcast",
                                 "setscreengroupidandno",
                                 "setvolume"};

// The screen topics of device "fuzz", the group topics of group 3, and a
// topic longer than the download handlers' 256-byte buffer.
std::vector<std::string> makeTopics() {
  std::vector<std::string> topics;
  for (const char* word : kCommands)
    topics.push_back(std::string("fuzz/screen/lumora/cloud/") + word + "[-flat]/kv30");
  for (const char* word : kCommands)
    topics.push_back(std::string("3/group/lumora/cloud/") + word + "[-flat]/kv30");
  topics.push_back(std::string(300, 't'));
  return topics;
}

void removeQueue(int projId) {
  int id = msgget(ftok("/tmp", projId), 0);
  if (id != -1) msgctl(id, IPC_RMID, nullptr);
}

// Empties what the handlers write: /customer (keeping its media and task
// directories), the media under /mnt, the cron tables, the programs log,
// the queues and the handlers' lists.
void freshDevice() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/customer", ignored))
    fs::remove_all(entry.path(), ignored);
  for (const char* dir :
       {"/customer/picture", "/customer/picture_cache", "/customer/video", "/customer/video_cache"})
    fs::create_directories(dir, ignored);
  for (const char* path :
       {"/mnt/picture", "/mnt/video", "/etc/crontabs/root", "/var/spool/cron/crontabs/root"})
    fs::remove_all(path, ignored);
  if (FILE* log = fopen(devicetest::kProgramsLog, "w")) fclose(log);
  for (int projId : {DEMO_QUEUE_PROJ, SCREEN_CONFIG_QUEUE_PROJ, SSPLAYER_QUEUE_PROJ})
    removeQueue(projId);
  lstMsg.clear();
  lstScreenConfigMsg.clear();
}

// Runs once: refuses to run outside the sandbox and silences the handlers'
// progress lines (the fuzzer's own output goes to standard error).
bool setUp() {
  if (!devicetest::inDeviceSandbox()) {
    fprintf(stderr,
            "dispatch_fuzz: runs only inside the device sandbox (sandbox/run-inside)\n");
    abort();
  }
  if (!freopen("/dev/null", "w", stdout)) abort();
  freshDevice();
  return true;
}

void dispatch(const std::string& topic, const uint8_t* payload, size_t size) {
  std::vector<uint8_t> bytes(payload, payload + size);  // exact size: overreads are caught
  MQTTString topicName = MQTTString_initializer;
  topicName.lenstring.data = const_cast<char*>(topic.data());
  topicName.lenstring.len = static_cast<int>(topic.size());
  MQTT::Message message{MQTT::QOS1,  false, false, 1, bytes.empty() ? nullptr : bytes.data(),
                        bytes.size()};
  MQTT::MessageData md(topicName, message);
  messageArrived(md);
}

// What the main loop does after the handlers: the texts leave on the queues.
void drainLists() {
  drainMsgList(openLocalQueue(DEMO_QUEUE_PROJ), openLocalQueue(SSPLAYER_QUEUE_PROJ));
  drainScreenConfigMsgList(openLocalQueue(SCREEN_CONFIG_QUEUE_PROJ));
}

void checkNoInjection() {
  for (const char* marker : kInjectionMarkers) {
    if (access(marker, F_OK) == 0) {
      fprintf(stderr, "dispatch_fuzz: %s exists: cloud data reached a shell command\n", marker);
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  static const std::vector<std::string> topics = makeTopics();
  static int inputs = 0;
  (void)ready;
  if (size == 0) return 0;
  dispatch(topics[data[0] % topics.size()], data + 1, size - 1);
  drainLists();
  checkNoInjection();
  if (++inputs % kBatch == 0) freshDevice();
  return 0;
}
