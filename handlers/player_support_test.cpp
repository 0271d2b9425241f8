// Support of the handler tests that run inside the device sandbox (declared
// in player_test_support.h). Named *_test.cpp so that it stays out of the
// agent's library.
#include <dirent.h>
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/StringQueueAppender.hh>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/local_queues.h"
#include "handlers/player_test_support.h"

namespace fs = std::filesystem;

namespace playertest {

// ---------------------------------------------------------------- commands

Command::Command(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

// Verifies the bytes with a nesting depth of 64, at most 1000000 tables and alignment checks on. A
// failed check is only recorded as a test failure; the payload pointer is still returned. That
// pointer points into bytes_, so it is valid only while this Command lives.
const Payload* Command::payload() const {
  flatbuffers::Verifier verifier(bytes_.data(), bytes_.size(), 64, 1000000, true);
  EXPECT_TRUE(msg::VerifyPayloadBuffer(verifier)) << "test command does not verify";
  return msg::GetPayload(bytes_.data());
}

namespace {

// An absent field gives offset 0, which the generated add_ methods skip, so the field is missing
// from the table. A present one is copied with its size, so embedded NULs survive.
flatbuffers::Offset<flatbuffers::String> stringOf(flatbuffers::FlatBufferBuilder& fbb,
                                                  const Field& field) {
  if (!field) return 0;
  return fbb.CreateString(field->data(), field->size());
}

// Wraps the table in the Payload union under tag `type`. The finished bytes are then copied out,
// because the builder's buffer ends with fbb.
template <typename Table>
Command finish(flatbuffers::FlatBufferBuilder& fbb, msg::Payloads type,
               flatbuffers::Offset<Table> table) {
  fbb.Finish(msg::CreatePayload(fbb, type, table.Union()));
  const uint8_t* p = fbb.GetBufferPointer();
  return Command(std::vector<uint8_t>(p, p + fbb.GetSize()));
}

// The tables that hold only screenid and value.
template <typename Builder, typename Table>
Command screenValue(msg::Payloads type, int64_t value, const Field& screenid) {
  // The string must be created before the table builder starts, because a FlatBufferBuilder cannot
  // build a string while a table is open.
  flatbuffers::FlatBufferBuilder fbb;
  auto id = stringOf(fbb, screenid);
  Builder b(fbb);
  b.add_screenid(id);
  b.add_value(value);
  return finish<Table>(fbb, type, b.Finish());
}

// All three strings are built before the table is opened, for the same reason as in screenValue.
template <typename Builder, typename Table>
Command download(msg::Payloads type, const Field& url, int32_t num, const Field& name,
                 int64_t tmstamp, const Field& screenid) {
  flatbuffers::FlatBufferBuilder fbb;
  auto id = stringOf(fbb, screenid);
  auto u = stringOf(fbb, url);
  auto n = stringOf(fbb, name);
  Builder b(fbb);
  b.add_screenid(id);
  b.add_url(u);
  b.add_name(n);
  b.add_num(num);
  b.add_tmstamp(tmstamp);
  return finish<Table>(fbb, type, b.Finish());
}

template <typename Builder, typename Table>
Command deletion(msg::Payloads type, int32_t num, const Field& screenid) {
  flatbuffers::FlatBufferBuilder fbb;
  auto id = stringOf(fbb, screenid);
  Builder b(fbb);
  b.add_screenid(id);
  b.add_num(num);
  return finish<Table>(fbb, type, b.Finish());
}

}  // namespace

// Written out instead of using screenValue because the table also carries sn and interval.
Command setPlayMode(int64_t value, int32_t sn, int64_t interval, Field screenid) {
  flatbuffers::FlatBufferBuilder fbb;
  auto id = stringOf(fbb, screenid);
  msg::SetPlayModeBuilder b(fbb);
  b.add_screenid(id);
  b.add_value(value);
  b.add_sn(sn);
  b.add_interval(interval);
  return finish<msg::SetPlayMode>(fbb, msg::Payloads_SetPlayMode, b.Finish());
}

Command playSync(int64_t value, Field screenid) {
  return screenValue<msg::PlaySyncBuilder, msg::PlaySync>(msg::Payloads_PlaySync, value, screenid);
}

Command downloadPicture(Field url, int32_t num, Field name, int64_t tmstamp, Field screenid) {
  return download<msg::DownloadPictureBuilder, msg::DownloadPicture>(
      msg::Payloads_DownloadPicture, url, num, name, tmstamp, screenid);
}

Command downloadVideo(Field url, int32_t num, Field name, int64_t tmstamp, Field screenid) {
  return download<msg::DownloadVideoBuilder, msg::DownloadVideo>(
      msg::Payloads_DownloadVideo, url, num, name, tmstamp, screenid);
}

Command delPicture(int32_t num, Field screenid) {
  return deletion<msg::DelPictureBuilder, msg::DelPicture>(msg::Payloads_DelPicture, num,
                                                           screenid);
}

Command delVideo(int32_t num, Field screenid) {
  return deletion<msg::DelVideoBuilder, msg::DelVideo>(msg::Payloads_DelVideo, num, screenid);
}

Command setBrightness(int64_t value, Field screenid) {
  return screenValue<msg::SetBrightnessBuilder, msg::SetBrightness>(msg::Payloads_SetBrightness,
                                                                    value, screenid);
}

Command setColorTemp(int64_t value, Field screenid) {
  return screenValue<msg::SetColorTempBuilder, msg::SetColorTemp>(msg::Payloads_SetColorTemp,
                                                                  value, screenid);
}

Command turnOn(int64_t value, Field screenid) {
  return screenValue<msg::TurnOnBuilder, msg::TurnOn>(msg::Payloads_TurnOn, value, screenid);
}

Command setVolume(int64_t value, Field screenid) {
  flatbuffers::FlatBufferBuilder fbb;
  auto id = stringOf(fbb, screenid);
  msg::SetVolumeBuilder b(fbb);
  b.add_screenid(id);
  b.add_value(value);
  return finish<msg::SetVolume>(fbb, msg::Payloads_SetVolume, b.Finish());
}

// Sets only the union tag and no table, so type_as_<Table>() on the payload yields null and the
// handler takes its early return.
Command withoutTable(msg::Payloads type) {
  flatbuffers::FlatBufferBuilder fbb;
  msg::PayloadBuilder b(fbb);
  b.add_type_type(type);
  fbb.Finish(b.Finish());
  const uint8_t* p = fbb.GetBufferPointer();
  return Command(std::vector<uint8_t>(p, p + fbb.GetSize()));
}

// ---------------------------------------------------------------- the device

namespace {

const char kProgramsLog[] = "/var/log/sandbox/programs.log";
const char kPwmDutyCycle[] = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";
// The three local queues that resetDevice removes and collectEffects reads.
const int kQueueProjects[] = {DEMO_QUEUE_PROJ, SCREEN_CONFIG_QUEUE_PROJ, SSPLAYER_QUEUE_PROJ};

// system() returns the raw wait status, so 0 means the command exited with 0. ASSERT_EQ returns
// only from this function; the caller carries on after a recorded fatal failure.
void runOrFail(const std::string& command) {
  int status = system(command.c_str());
  ASSERT_EQ(status, 0) << command;
}

// One process of /proc: its command name, state and whether it is a player.
struct ProcessInfo {
  int pid;
  std::string comm;
  char state;
};

// Reads /proc/<pid>/stat for each process. The command name lies between the first '(' and the
// last ')', which copes with names holding ')'. The state is two characters past the ')'. For
// example, "123 (demo) S 1" gives pid 123, comm "demo" and state 'S'. A process that ends between
// listing and reading has no stat file and is skipped.
std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> result;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips non-numeric entries of /proc such as "self".
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::optional<std::string> stat = readFile("/proc/" + name + "/stat");
    if (!stat) continue;
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat->size())
      continue;
    result.push_back({std::stoi(name), stat->substr(open + 1, close - open - 1), (*stat)[close + 2]});
  }
  return result;
}

// This test process and zombies are ignored, and bwrap, sleep, demo and ssplayer are tolerated.
// Any other live process counts as a background program still running.
bool onlyResidentsAlive() {
  const int self = getpid();
  for (const ProcessInfo& p : processes()) {
    if (p.pid == self || p.state == 'Z') continue;
    if (p.comm == "bwrap" || p.comm == "sleep" || p.comm == "demo" || p.comm == "ssplayer")
      continue;
    return false;
  }
  return true;
}

// Without IPC_CREAT, an absent queue yields -1 and so an empty list. Messages are taken in order
// without waiting, and reading stops at the first failed receive.
std::vector<std::string> readQueue(int projId) {
  std::vector<std::string> texts;
  int id = msgget(ftok("/tmp", projId), 0);
  if (id < 0) return texts;
  for (;;) {
    mymesg record;
    // Fills the record with 0x55 so that bytes the sender did not send stay non-zero and fail the
    // zero-padding check below.
    memset(&record, 0x55, sizeof record);
    ssize_t n = msgrcv(id, &record, sizeof record.mtext, 0, IPC_NOWAIT);
    if (n < 0) break;
    EXPECT_EQ(record.mtype, 1) << "record type on queue " << projId;
    EXPECT_EQ(n, 512) << "record size on queue " << projId;
    // The text is taken up to its first NUL; everything after it must be zero.
    size_t len = strnlen(record.mtext, sizeof record.mtext);
    EXPECT_TRUE(std::all_of(record.mtext + len, record.mtext + sizeof record.mtext,
                            [](char c) { return c == 0; }))
        << "text not zero-padded on queue " << projId;
    texts.emplace_back(record.mtext, len);
  }
  return texts;
}

// Uses the same key as readQueue but creates the queue when absent, so the drain and the read-back
// meet on one queue.
int openQueue(int projId) { return msgget(ftok("/tmp", projId), IPC_CREAT | 0666); }

}  // namespace

// All three must hold: the host name, a writable programs log and an executable player script.
bool inDeviceSandbox() {
  char host[64] = {0};
  // Passing one byte less than the buffer keeps a terminating NUL even when the name is cut.
  gethostname(host, sizeof host - 1);
  return strcmp(host, "nimbus-device") == 0 && access(kProgramsLog, W_OK) == 0 &&
         access("/opt/sandbox/bin/player", X_OK) == 0;
}

// Players are stopped and background programs waited for before files are removed. This way
// nothing started by an earlier test is still running when its files go.
void resetDevice() {
  ASSERT_TRUE(inDeviceSandbox()) << "refusing to touch device files outside the sandbox";
  stopPlayer("demo");
  stopPlayer("ssplayer");
  waitForBackgroundPrograms();
  for (const auto& entry : fs::directory_iterator("/customer")) fs::remove_all(entry.path());
  for (const char* dir : {"/customer/picture", "/customer/picture_cache", "/customer/video",
                          "/customer/video_cache"})
    fs::create_directories(dir);
  fs::remove_all("/mnt/picture");
  fs::remove_all("/mnt/video");
  fs::remove_all("/tmp/pwned");
  writeFile(kProgramsLog, "");
  if (fs::exists(kPwmDutyCycle)) writeFile(kPwmDutyCycle, "0");
  // Removing the queues means the next readQueue sees only records sent during this test.
  for (int projId : kQueueProjects) {
    int id = msgget(ftok("/tmp", projId), 0);
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
  }
  lstMsg.clear();
  lstScreenConfigMsg.clear();
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A failed write ends only this function with a fatal failure.
void writeFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The error_code overloads make a missing root give an empty set instead of throwing. The set
// keeps the paths sorted.
std::set<std::string> listTree(const std::string& root) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec))
    paths.insert(it->path().string());
  return paths;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void startPlayer(const std::string& name) { runOrFail("/opt/sandbox/bin/player start " + name); }

void stopPlayer(const std::string& name) { runOrFail("/opt/sandbox/bin/player stop " + name); }

// Splits on whitespace; an empty or blank list starts nothing.
void startPlayers(const std::string& names) {
  std::istringstream in(names);
  std::string name;
  while (in >> name) startPlayer(name);
}

// Polls every 10 ms. Once 20 s have passed, the ASSERT records a fatal failure and ends the wait.
void waitForBackgroundPrograms() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!onlyResidentsAlive()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "background programs still run";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Order matters here. The in-memory lists are drained onto the queues first, then read back.
// Background programs are waited for before the log is read, so their lines are in it. The
// programs are sorted because background programs can finish in any order.
Effects collectEffects() {
  drainMsgList(openQueue(DEMO_QUEUE_PROJ), openQueue(SSPLAYER_QUEUE_PROJ));
  drainScreenConfigMsgList(openQueue(SCREEN_CONFIG_QUEUE_PROJ));
  fflush(stdout);
  Effects effects;
  effects.demo = readQueue(DEMO_QUEUE_PROJ);
  effects.ssplayer = readQueue(SSPLAYER_QUEUE_PROJ);
  effects.screenConfig = readQueue(SCREEN_CONFIG_QUEUE_PROJ);
  waitForBackgroundPrograms();
  std::istringstream log(readFile(kProgramsLog).value_or(""));
  for (std::string line; std::getline(log, line);) effects.programs.push_back(line);
  std::sort(effects.programs.begin(), effects.programs.end());
  return effects;
}

// ---------------------------------------------------------------- diagnostics

std::string stdoutOf(const std::function<void()>& action) {
  // Flushing before the capture keeps earlier buffered output out of it. Flushing after the action
  // pulls the action's own buffered output in.
  fflush(stdout);
  ::testing::internal::CaptureStdout();
  action();
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

namespace {

// The function-local static is initialized once, on the first call. That first call replaces every
// appender of the root category with a string queue. The pattern "%p %m" yields lines like "INFO
// text", and priority INFO drops anything below it.
log4cpp::StringQueueAppender* logCapture() {
  static log4cpp::StringQueueAppender* appender = [] {
    auto* a = new log4cpp::StringQueueAppender("player-tests");
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%p %m");
    a->setLayout(layout);
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAllAppenders();
    root.addAppender(a);  // the category owns it
    root.setPriority(log4cpp::Priority::INFO);
    return a;
  }();
  return appender;
}

}  // namespace

// Pops each line as it is read, so every line is returned only once.
std::vector<std::string> logLines() {
  std::vector<std::string> lines;
  auto& queue = logCapture()->getQueue();
  while (!queue.empty()) {
    lines.push_back(queue.front());
    queue.pop();
  }
  return lines;
}

// Discards the captured lines by draining them; the first call also installs the capture.
void clearLog() { logLines(); }

// A failed ASSERT in SetUp stops the test before its body runs, so nothing is touched outside the
// sandbox.
void DeviceTest::SetUp() {
  ASSERT_TRUE(inDeviceSandbox())
      << "these tests change /customer and the device programs: run them inside a device "
         "sandbox (handlers/player_sandbox_run PROGRAM)";
  resetDevice();
  clearLog();
}

}  // namespace playertest
