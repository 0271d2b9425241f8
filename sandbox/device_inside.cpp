// Support of the test programs that run inside the device sandbox (declared
// in device_inside.h).
#include "device_inside.h"

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/local_queues.h"

namespace fs = std::filesystem;

namespace devicetest {

namespace {

const char kPwmDutyCycle[] = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";

// Prefixes each helper error, so a sandbox problem reads differently from a failed assertion.
std::runtime_error failure(const std::string& what) { return std::runtime_error("device test: " + what); }

void run(const std::string& command) {
  // Any non-zero status throws, including a shell that could not be started.
  if (system(command.c_str()) != 0) throw failure("command failed: " + command);
}

Lines splitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only a whole line matches. Text that merely contains `line` does not count.
bool hasLine(const std::string& text, const std::string& line) {
  Lines lines = splitLines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// ---------------------------------------------------------------- commands

Command::Command(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

const Payload* Command::payload() const {
  flatbuffers::Verifier verifier(bytes_.data(), bytes_.size());  // as the dispatch does
  // A failed check is recorded, but the root is still returned, so the test goes on to its own
  // checks.
  EXPECT_TRUE(msg::VerifyPayloadBuffer(verifier)) << "test command does not verify";
  return msg::GetPayload(bytes_.data());
}

Command withoutTable(msg::Payloads type) {
  // A null offset gives a payload with its type set but no table.
  return buildCommand(type, [](flatbuffers::FlatBufferBuilder&) { return flatbuffers::Offset<void>(); });
}

namespace {

using Builder = flatbuffers::FlatBufferBuilder;

flatbuffers::Offset<flatbuffers::String> stringOf(Builder& fbb, const Field& field) {
  // An empty Field stays absent. Offset 0 makes the table builder skip the string, so tests can
  // send commands without screenid, url or name.
  if (!field) return 0;
  return fbb.CreateString(field->data(), field->size());
}

// A command whose table holds `screenid` and the scalar fields that
// `fill(tableBuilder)` adds.
template <typename TableBuilder, typename Fill>
Command withScreenId(msg::Payloads type, const Field& screenid, Fill fill) {
  // Strings are created first, then the table. `fill` adds only scalars, since no object may be
  // created while a table is being built.
  return buildCommand(type, [&](Builder& fbb) {
    auto id = stringOf(fbb, screenid);
    TableBuilder b(fbb);
    b.add_screenid(id);
    fill(b);
    return b.Finish().Union();
  });
}

// The tables that hold only screenid and value.
template <typename TableBuilder>
Command screenValue(msg::Payloads type, int64_t value, const Field& screenid) {
  return withScreenId<TableBuilder>(type, screenid, [&](TableBuilder& b) { b.add_value(value); });
}

template <typename TableBuilder>
Command download(msg::Payloads type, const Field& url, int32_t num, const Field& name, int64_t tmstamp,
                 const Field& screenid) {
  return buildCommand(type, [&](Builder& fbb) {
    // All three strings are created in the buffer before DownloadPicture/DownloadVideo's table
    // builder starts.
    auto id = stringOf(fbb, screenid);
    auto u = stringOf(fbb, url);
    auto n = stringOf(fbb, name);
    TableBuilder b(fbb);
    b.add_screenid(id);
    b.add_url(u);
    b.add_name(n);
    b.add_num(num);
    b.add_tmstamp(tmstamp);
    return b.Finish().Union();
  });
}

}  // namespace

Command setPlayMode(int64_t value, int32_t sn, int64_t interval, Field screenid) {
  return withScreenId<msg::SetPlayModeBuilder>(msg::Payloads_SetPlayMode, screenid, [&](auto& b) {
    b.add_value(value);
    b.add_sn(sn);
    b.add_interval(interval);
  });
}

Command playSync(int64_t value, Field screenid) {
  return screenValue<msg::PlaySyncBuilder>(msg::Payloads_PlaySync, value, screenid);
}

Command downloadPicture(Field url, int32_t num, Field name, int64_t tmstamp, Field screenid) {
  return download<msg::DownloadPictureBuilder>(msg::Payloads_DownloadPicture, url, num, name, tmstamp, screenid);
}

Command downloadVideo(Field url, int32_t num, Field name, int64_t tmstamp, Field screenid) {
  return download<msg::DownloadVideoBuilder>(msg::Payloads_DownloadVideo, url, num, name, tmstamp, screenid);
}

Command delPicture(int32_t num, Field screenid) {
  return withScreenId<msg::DelPictureBuilder>(msg::Payloads_DelPicture, screenid, [&](auto& b) { b.add_num(num); });
}

Command setBrightness(int64_t value, Field screenid) {
  return screenValue<msg::SetBrightnessBuilder>(msg::Payloads_SetBrightness, value, screenid);
}

Command setColorTemp(int64_t value, Field screenid) {
  return screenValue<msg::SetColorTempBuilder>(msg::Payloads_SetColorTemp, value, screenid);
}

Command turnOn(int64_t value, Field screenid) {
  return screenValue<msg::TurnOnBuilder>(msg::Payloads_TurnOn, value, screenid);
}

#ifndef NIMBUSD_BASIC
Command delVideo(int32_t num, Field screenid) {
  return withScreenId<msg::DelVideoBuilder>(msg::Payloads_DelVideo, screenid, [&](auto& b) { b.add_num(num); });
}

Command setVolume(int64_t value, Field screenid) {
  return screenValue<msg::SetVolumeBuilder>(msg::Payloads_SetVolume, value, screenid);
}
#endif

// ---------------------------------------------------------------- output

namespace {

// The root category's copy of everything logged, installed once.
std::ostringstream& logCopy() {
  // Set up on the first call only. The root category loses its other appenders and sends "PRIORITY
  // message" lines at INFO and above, such as "INFO publish topic ...", into this stream, which
  // lives for the whole process.
  static std::ostringstream* copy = [] {
    auto* stream = new std::ostringstream;
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAllAppenders();
    auto* appender = new log4cpp::OstreamAppender("device-test", stream);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%p %m%n");
    appender->setLayout(layout);
    root.addAppender(appender);  // the category owns it
    root.setPriority(log4cpp::Priority::INFO);
    return stream;
  }();
  return *copy;
}

// Points standard output at a temporary file until stop() gives back what
// was written there.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Flushes first, so text already buffered in stdio goes to the real stdout rather than into
    // the capture.
    fflush(stdout);
    char path[] = "/tmp/captured-stdout.XXXXXX";
    file_ = mkstemp(path);
    if (file_ < 0) throw failure("mkstemp failed");
    // Unlinked at once. The open descriptor keeps the file usable, and nothing is left in /tmp.
    unlink(path);
    // Keeps a copy of the real stdout for restore(). dup2 then makes descriptor 1 the temporary
    // file.
    saved_ = dup(1);
    dup2(file_, 1);
  }
  ~StdoutCapture() {
    // Restores stdout even when the captured call threw before stop() ran.
    restore();
    if (file_ >= 0) close(file_);
  }
  std::string stop() {
    restore();
    std::string text;
    char buffer[4096];
    ssize_t n;
    // restore() has flushed everything into the file, and writing left the offset at its end, so
    // reading starts over from the beginning.
    lseek(file_, 0, SEEK_SET);
    while ((n = read(file_, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(file_);
    file_ = -1;
    return text;
  }

 private:
  void restore() {
    // -1 means stdout is already restored, so stop() followed by the destructor restores only
    // once.
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace

bool Output::printedLine(const std::string& line) const { return hasLine(printed, line); }
bool Output::loggedLine(const std::string& line) const { return hasLine(logged, line); }
Lines Output::logLines() const { return splitLines(logged); }

std::string Output::lastLogLine() const {
  Lines lines = logLines();
  return lines.empty() ? "" : lines.back();
}

Output capture(const std::function<void()>& call) {
  std::ostringstream& log = logCopy();
  // Cleared so only the lines logged during `call` are returned.
  log.str("");
  StdoutCapture stdoutCapture;
  call();
  Output out;
  out.printed = stdoutCapture.stop();
  out.logged = log.str();
  return out;
}

// ---------------------------------------------------------------- files

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives nullopt, which callers mostly turn into "" with value_or.
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& content) {
  fs::path p(path);
  std::error_code ignored;
  // Parent directories are created first. A failure there is ignored and then shows as the write
  // error below.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Checked after close, so a failed flush also throws.
  if (!out) throw failure("cannot write " + path);
}

// A missing file is not an error.
void removeFile(const std::string& path) { unlink(path.c_str()); }

std::set<std::string> listTree(const std::string& root) {
  std::set<std::string> paths;
  std::error_code ec;
  // An error ends the walk quietly, so a missing root gives an empty set.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    paths.insert(it->path().string());
  return paths;
}

Lines listDir(const std::string& dir) {
  Lines names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  // Sorted, so the result does not depend on the directory's order.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- waiting

bool waitFor(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the deadline, so even a zero timeout checks it once.
    // Otherwise it polls every 20 ms.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// ---------------------------------------------------------------- programs and players

Lines programsLog() { return splitLines(readFile(kProgramsLog).value_or("")); }

Lines programsLog(size_t count) {
  // If the count is never reached, the log as it stands after the timeout is returned.
  waitFor([&] { return programsLog().size() >= count; });
  return programsLog();
}

void clearProgramsLog() { writeFile(kProgramsLog, ""); }

namespace {

// The players started through this library and not stopped since.
std::set<std::string>& startedPlayers() {
  static std::set<std::string> names;
  return names;
}

// Whether `comm` is the process name of a player started through this library.
bool isStartedPlayer(const std::string& comm) {
  for (const std::string& name : startedPlayers())
    if (name.substr(0, 15) == comm) return true;  // the kernel keeps 15 characters
  return false;
}

}  // namespace

void startPlayer(const std::string& name) {
  run(std::string(kPlayerTool) + " start " + name);
  // Recorded only after the start command succeeded, since run throws otherwise.
  startedPlayers().insert(name);
}

void stopPlayer(const std::string& name) {
  run(std::string(kPlayerTool) + " stop " + name);
  // Removed only after the stop command succeeded. A failed stop throws and leaves the name
  // recorded.
  startedPlayers().erase(name);
}

void startPlayers(const std::string& names) {
  std::istringstream in(names);
  // Names are separated by whitespace, so "demo ssplayer" starts two players in that order.
  for (std::string name; in >> name;) startPlayer(name);
}

// -x makes pgrep match the whole process name only.
bool processRuns(const std::string& name) { return system(("pgrep -x " + name + " >/dev/null").c_str()) == 0; }

namespace {

struct ProcessInfo {
  std::string comm;
  char state;
};

// The processes of /proc but this one.
std::vector<ProcessInfo> otherProcesses() {
  std::vector<ProcessInfo> result;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    // Only all-digit /proc entries are processes, and this test process itself is skipped.
    if (pid == self || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::string stat = readFile("/proc/" + pid + "/stat").value_or("");
    // The name lies between the first '(' and the last ')', since it may itself contain spaces or
    // parentheses. The state letter follows ") ". For "42 (my (p)) S 1", comm is "my (p)" and
    // state is 'S'.
    size_t open = stat.find('('), close = stat.rfind(')');
    // A process that exits during the scan leaves an empty stat and is skipped.
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    result.push_back({stat.substr(open + 1, close - open - 1), stat[close + 2]});
  }
  return result;
}

bool onlyResidentsAlive() {
  static const std::set<std::string> sandboxOwn = {"bwrap", "sleep", "mosquitto"};
  for (const ProcessInfo& p : otherProcesses()) {
    // Zombies, the sandbox's own programs and players started through this library are allowed.
    // Any other process means background work is still running.
    if (p.state == 'Z' || sandboxOwn.count(p.comm) || isStartedPlayer(p.comm)) continue;
    return false;
  }
  return true;
}

}  // namespace

void waitForBackgroundPrograms() {
  // Records a failure but lets the test continue.
  if (!waitFor(onlyResidentsAlive, milliseconds(20000))) ADD_FAILURE() << "background programs still run";
}

// ---------------------------------------------------------------- queues

std::vector<QueueRecord> readQueue(int projId) {
  std::vector<QueueRecord> records;
  // Flags of 0 only open an existing queue. A missing queue gives no records.
  int id = msgget(ftok("/tmp", projId), 0);
  if (id < 0) return records;
  for (;;) {
    mymesg message;
    // Bytes beyond what msgrcv writes keep this non-zero fill, so tailZero holds only when the
    // text buffer was fully received and is zero after the text.
    memset(&message, 0x55, sizeof message);
    // Type 0 takes the first message of any type. IPC_NOWAIT makes an empty queue end the loop
    // with an error instead of blocking.
    ssize_t n = msgrcv(id, &message, sizeof message.mtext, 0, IPC_NOWAIT);
    if (n < 0) break;
    QueueRecord record;
    record.mtype = message.mtype;
    record.size = static_cast<size_t>(n);
    // strnlen stops at the buffer's end, so a text without a terminator is taken whole.
    size_t length = strnlen(message.mtext, sizeof message.mtext);
    record.tailZero =
        std::all_of(message.mtext + length, message.mtext + sizeof message.mtext, [](char c) { return c == 0; });
    record.text.assign(message.mtext, length);
    records.push_back(record);
  }
  return records;
}

bool queueExists(int projId) { return msgget(ftok("/tmp", projId), 0) >= 0; }

void removeQueue(int projId) {
  int id = msgget(ftok("/tmp", projId), 0);
  // A queue that does not exist is not an error.
  if (id >= 0 && msgctl(id, IPC_RMID, nullptr) != 0) throw failure("cannot remove queue " + std::to_string(projId));
}

namespace {

// The texts of the queue's records, each checked to be as the agent sends it.
Lines receivedTexts(int projId) {
  Lines texts;
  for (const QueueRecord& record : readQueue(projId)) {
    // Each record must be type 1, fill all 512 bytes and be zero after its text. Other records are
    // reported but still collected.
    EXPECT_EQ(record.mtype, 1) << "record type on queue " << projId;
    EXPECT_EQ(record.size, 512u) << "record size on queue " << projId;
    EXPECT_TRUE(record.tailZero) << "text not zero-padded on queue " << projId;
    texts.push_back(record.text);
  }
  return texts;
}

}  // namespace

Effects collectEffects() {
#ifdef NIMBUSD_BASIC
  // The agent's drain functions run on the queues before these are read. The basic build opens no
  // ssplayer queue.
  drainMsgList(openLocalQueue(DEMO_QUEUE_PROJ));
#else
  drainMsgList(openLocalQueue(DEMO_QUEUE_PROJ), openLocalQueue(SSPLAYER_QUEUE_PROJ));
#endif
  drainScreenConfigMsgList(openLocalQueue(SCREEN_CONFIG_QUEUE_PROJ));
  // Flushes stdout so anything the drains printed is written out before the checks below.
  fflush(stdout);
  Effects effects;
  effects.demo = receivedTexts(DEMO_QUEUE_PROJ);
#ifndef NIMBUSD_BASIC
  effects.ssplayer = receivedTexts(SSPLAYER_QUEUE_PROJ);
#endif
  effects.screenConfig = receivedTexts(SCREEN_CONFIG_QUEUE_PROJ);
  // The programs log is read only after background programs have finished, and it is sorted
  // because they may finish in any order.
  waitForBackgroundPrograms();
  effects.programs = programsLog();
  std::sort(effects.programs.begin(), effects.programs.end());
  return effects;
}

// ---------------------------------------------------------------- the device

void resetDevice() {
  // Refuses to run outside the sandbox, because the steps below delete device directories.
  if (!inDeviceSandbox()) throw failure("refusing to touch device files outside the sandbox");
  // Copied because stopPlayer erases from the set during the loop.
  const std::set<std::string> players = startedPlayers();
  for (const std::string& name : players) stopPlayer(name);
  // demo and ssplayer are stopped as well, even when this library did not start them.
  stopPlayer("demo");
  stopPlayer("ssplayer");
  waitForBackgroundPrograms();
  // Everything under /customer is removed, then the four media folders are recreated empty.
  for (const auto& entry : fs::directory_iterator("/customer")) fs::remove_all(entry.path());
  for (const char* dir : {"/customer/picture", "/customer/picture_cache", "/customer/video", "/customer/video_cache"})
    fs::create_directories(dir);
  fs::remove_all("/mnt/picture");
  fs::remove_all("/mnt/video");
  fs::remove_all("/tmp/pwned");
  clearProgramsLog();
  // The duty cycle is reset to 0 only where the PWM sysfs file exists.
  if (fs::exists(kPwmDutyCycle)) writeFile(kPwmDutyCycle, "0");
  // removeQueue ignores missing queues, so all three are removed whether or not a test created
  // them.
  for (int projId : {DEMO_QUEUE_PROJ, SCREEN_CONFIG_QUEUE_PROJ, SSPLAYER_QUEUE_PROJ}) removeQueue(projId);
  // The in-process message lists are emptied too, so entries left by a previous test do not carry
  // over.
  lstMsg.clear();
  lstScreenConfigMsg.clear();
}

void DeviceTest::SetUp() { resetDevice(); }

}  // namespace devicetest
