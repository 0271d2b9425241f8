/*
 * Runs a device sandbox from the host. The constructor makes a private temporary directory that
 * serves as the sandbox's root. start() runs the launcher, waits for its ready file, and records
 * the sandbox's pid 1 with its start time. exec() and the helpers built on it run commands inside
 * through the launcher's "exec" mode and collect their output. startAgent() runs one agent at a
 * time, with its output going to files; the agent's pid, name and exit status are kept for the
 * signal, CPU-time and wait helpers. stop() ends the agent, then the launcher, then pid 1, and the
 * destructor calls it before removing the directory.
 */
#include "device_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "built_in_broker.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#if !defined(DEVICE_SANDBOX_LAUNCHER) || !defined(DEVICE_SANDBOX_TOOLS_DIR) || !defined(DEVICE_SANDBOX_AGENT_DIR) || \
    !defined(DEVICE_SANDBOX_CONSOLE_DIR) || !defined(DEVICE_SANDBOX_BROKER_HOST) ||                                  \
    !defined(DEVICE_SANDBOX_BROKER_HOST_OVERSEA) || !defined(DEVICE_SANDBOX_ENV_FILE)
#error "the build must define the DEVICE_SANDBOX_* paths and broker host names"
#endif

namespace sandbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr milliseconds kPollInterval{20};
// Bounds each of the two waits in stop() on its own: first the launcher after SIGTERM, then the
// sandbox's pid 1.
constexpr std::chrono::seconds kStopTimeout{10};
constexpr const char* kLauncherLog = "launcher.log";
constexpr const char* kLauncherPidFile = "sandbox/run/launcher.pid";
constexpr const char* kInitPidFile = "sandbox/run/sandbox.pid";
// Programs under this prefix are run from the agent build directory, so startAgent() checks that
// the build exists there first.
constexpr const char* kNimbusdDir = "/opt/nimbusd/";
constexpr int kNoQueueStatus = 3;  // sandbox-queue's "no such queue"

// Returns the exception rather than throwing it, so callers write "throw failure(...)".
std::runtime_error failure(const std::string& what) { return std::runtime_error("device sandbox: " + what); }

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
std::string errnoText(const std::string& call) { return call + ": " + std::strerror(errno); }

// Gives a status the way a shell reports $?: the exit code, or 128 plus the signal number, so
// SIGKILL (9) gives 137. A stopped or otherwise unknown status gives -1.
int shellStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// A missing or unreadable file yields an empty string instead of an error, so callers cannot tell
// a missing file from an empty one.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// "State" and "start time" fields of /proc/PID/stat, read after the command
// name (which may hold blanks and parentheses).
bool procStat(pid_t pid, char& state, std::string& startTime) {
  std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  // rfind takes the last ") ", so a command name that holds ") " itself still parses correctly.
  std::size_t close = stat.rfind(") ");
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Counting starts at the state, which is field 3 of the line, so i == 20 is field 22, the start
  // time in clock ticks since boot.
  for (int i = 1; i <= 20 && fields >> field; ++i) {
    if (i == 1) state = field.empty() ? '?' : field[0];
    if (i == 20) startTime = field;
  }
  // A process that has ended leaves no stat file, so the read gives an empty string and the
  // function returns false.
  return !startTime.empty();
}

// True while `pid` is the process that started at `startTime` and has not
// ended (a zombie has ended).
bool sameLiveProcess(pid_t pid, const std::string& startTime) {
  char state = '?';
  std::string start;
  // Comparing start times guards against pid reuse: a new process with the same pid has a
  // different start time, so it does not count as the same process.
  return pid > 0 && procStat(pid, state, start) && start == startTime && state != 'Z';
}

// Stdout and stderr of a child; -1 means /dev/null.
struct ChildStreams {
  int out = -1;
  int err = -1;
};

// Starts argv (argv[0] an absolute path) with stdin from /dev/null. The child
// is killed when the calling thread ends, so it cannot outlive the test.
pid_t spawn(const std::vector<std::string>& argv, ChildStreams streams) {
  // The pointers refer into the caller's strings, which stay alive until execv has copied them.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Taken before fork so that the child can check whether its parent had already died before the
  // death signal was armed.
  const pid_t parent = getpid();
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull == -1) throw failure(errnoText("open /dev/null"));
  pid_t pid = fork();
  if (pid == -1) {
    close(devNull);
    throw failure(errnoText("fork"));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl ran, the death signal would never arrive, so the child
    // leaves on its own.
    if (getppid() != parent) _exit(127);
    int out = streams.out >= 0 ? streams.out : devNull;
    int err = streams.err >= 0 ? streams.err : devNull;
    // The descriptors opened with O_CLOEXEC lose that flag on their dup2 copies at 0, 1 and 2.
    // Exit status 127 means the child could not be set up or exec failed.
    if (dup2(devNull, 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1) _exit(127);
    execv(args[0], args.data());
    _exit(127);
  }
  // Only the parent's /dev/null is closed here; the descriptors in `streams` still belong to the
  // caller.
  close(devNull);
  return pid;
}

// Collects `pid` within `timeout`; its wait status, or nullopt if it still runs.
std::optional<int> waitWithin(pid_t pid, milliseconds timeout) {
  // With a zero timeout the loop checks exactly once, so waitWithin(pid, 0ms) is a non-blocking
  // poll.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // ECHILD means there is nothing left to collect, for example a pid that was already reaped,
    // and this is reported as a clean exit with status 0.
    if (done == -1 && errno == ECHILD) return 0;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Reads what is available on the non-blocking `fd`; false at end of file.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    // Reads until the pipe is empty. EAGAIN or EINTR keeps the stream open for the next round; any
    // other error closes it, just as end of file does.
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return false;
    } else {
      return errno == EAGAIN || errno == EINTR;
    }
  }
}

int openOutputFile(const std::string& path) {
  // O_TRUNC makes every launch or agent start write to an empty file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) throw failure(errnoText("open " + path));
  return fd;
}

std::string baseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Parses one line of "sandbox-queue read".
std::optional<QueueRecord> parseRecord(const std::string& line) {
  QueueRecord record;
  char tail[8] = {};
  int textStart = 0;
  // The %n conversion is not counted in the return value, so three conversions are expected.
  // textStart stays 0 when "text=" was never reached, and tail can take at most 7 characters in
  // its 8-byte buffer.
  if (std::sscanf(line.c_str(), "mtype=%ld size=%zu tail=%7s text=%n", &record.mtype, &record.size, tail, &textStart) !=
          3 ||
      textStart == 0) {
    return std::nullopt;
  }
  record.tailZero = std::strcmp(tail, "zero") == 0;
  // The text is the rest of the line, blanks included. For example, "mtype=1 size=512 tail=zero
  // text=play a" gives mtype 1, size 512, tailZero true and text "play a".
  record.text = line.substr(static_cast<std::size_t>(textStart));
  return record;
}

std::string describe(const ExecResult& result) {
  if (result.timedOut) return "timed out";
  // Standard error comes before standard output in the message.
  return "status " + std::to_string(result.status) + ": " + result.err + result.out;
}

}  // namespace

// The defaults come from build-time macros; the two environment variables below can override the
// agent directory and the process name.
DeviceSandboxOptions::DeviceSandboxOptions()
    : agentDir(DEVICE_SANDBOX_AGENT_DIR),
      consoleDir(DEVICE_SANDBOX_CONSOLE_DIR),
      brokerHosts{DEVICE_SANDBOX_BROKER_HOST, DEVICE_SANDBOX_BROKER_HOST_OVERSEA} {
  // Other builds of the programs, e.g. the device's under emulation.
  const char* other = std::getenv("NIMBUSD_SANDBOX_AGENT_DIR");
  if (other != nullptr && *other != '\0') agentDir = other;
  const char* comm = std::getenv("NIMBUSD_SANDBOX_AGENT_COMM");
  // An empty value is stored as it is, and startAgent() then takes the base name of the program
  // instead.
  if (comm != nullptr) agentProcessName = comm;
}

std::string DeviceSandbox::launcherPath() { return DEVICE_SANDBOX_LAUNCHER; }

std::string DeviceSandbox::envFilePath() { return DEVICE_SANDBOX_ENV_FILE; }

DeviceSandbox::DeviceSandbox(DeviceSandboxOptions options) : options_(std::move(options)) {
  const char* base = std::getenv("TMPDIR");
  // The X's are replaced by mkdtemp, which creates the directory with mode 0700.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/nimbusd-sandbox.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw failure(errnoText("mkdtemp " + pattern));
  dir_ = buffer.data();
  // Widens the directory to 0755 so that users other than its owner can read and search it.
  chmod(dir_.c_str(), 0755);
}

DeviceSandbox::~DeviceSandbox() {
  // An exception must not leave a destructor, because that would terminate the test program, so a
  // stop() failure is only printed.
  try {
    stop();
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
  }
  const char* keep = std::getenv("NIMBUSD_KEEP_SANDBOX");
  // The directory is kept only when NIMBUSD_KEEP_SANDBOX is exactly "1" and the current test has
  // failed.
  if (keep != nullptr && std::string(keep) == "1" && ::testing::Test::HasFailure()) {
    std::cerr << "device sandbox kept for inspection: " << dir_ << '\n';
    return;
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// ---------------------------------------------------------------- files

std::string DeviceSandbox::hostPath(const std::string& path) const {
  // Leading slashes are stripped, so "/etc/x" and "etc/x" name the same file. An empty path or "/"
  // gives the root directory itself.
  std::size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return dir_;
  const std::string relative = path.substr(start);
  // A /customer of its own is seen through the sandbox's root while it runs.
  if (options_.customerSize > 0 && initPid_ > 0 && (relative == "customer" || startsWith(relative, "customer/"))) {
    return "/proc/" + std::to_string(initPid_) + "/root/" + relative;
  }
  return dir_ + "/" + relative;
}

void DeviceSandbox::writeFile(const std::string& path, const std::string& content, mode_t mode) const {
  const std::string file = hostPath(path);
  std::error_code error;
  // Errors from creating the directories are ignored here; they show up below when the stream
  // cannot be opened.
  fs::create_directories(fs::path(file).parent_path(), error);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // The chmod sets the requested mode whatever the umask was when the file was created.
  if (!out || chmod(file.c_str(), mode) != 0) throw failure("cannot write " + file);
}

std::string DeviceSandbox::readFile(const std::string& path) const { return readWholeFile(hostPath(path)); }

bool DeviceSandbox::exists(const std::string& path) const {
  std::error_code error;
  // symlink_status makes a dangling symlink count as existing.
  return fs::exists(fs::symlink_status(hostPath(path), error));
}

void DeviceSandbox::removeFile(const std::string& path) const {
  std::error_code error;
  // Removing a file that does not exist sets no error, so only real failures throw.
  fs::remove(hostPath(path), error);
  if (error) throw failure("cannot remove " + hostPath(path) + ": " + error.message());
}

std::vector<std::string> DeviceSandbox::lines(const std::string& path) const {
  std::vector<std::string> result;
  std::istringstream content(readFile(path));
  // Splits on '\n'. A final newline does not add an empty line, and a missing file gives no lines.
  for (std::string line; std::getline(content, line);) result.push_back(line);
  return result;
}

void DeviceSandbox::setWlanAddress(const std::string& address) const {
  writeFile("sandbox/wlan0-address", address + "\n");
}

void DeviceSandbox::holdProgram(const std::string& fileName, bool hold) const {
  // The name becomes a single path component under sandbox/hold, so an empty name or a slash would
  // point somewhere else.
  if (fileName.empty() || fileName.find('/') != std::string::npos) {
    throw failure("holdProgram needs a plain file name, not '" + fileName + "'");
  }
  const std::string marker = "sandbox/hold/" + fileName;
  if (hold) {
    // The marker works by its presence alone, so it is an empty file.
    writeFile(marker, "");
  } else if (exists(marker)) {
    removeFile(marker);
  }
}

// ---------------------------------------------------------------- lifecycle

std::vector<std::string> DeviceSandbox::launcherCommand(const std::string& command) const {
  // The launcher's arguments are the mode ("run" or "exec") followed by the sandbox directory.
  return {DEVICE_SANDBOX_LAUNCHER, command, dir_};
}

std::optional<int> DeviceSandbox::launch(const std::vector<std::string>& command) {
  std::error_code ignored;
  // Removes pid files left from an earlier run, so the wait below cannot mistake them for this
  // launch being ready.
  fs::remove(hostPath(kLauncherPidFile), ignored);
  fs::remove(hostPath(kInitPidFile), ignored);
  int log = openOutputFile(hostPath(kLauncherLog));
  launcherPid_ = spawn(command, {log, log});
  close(log);

  // The launcher writes its own pid file once the device (and its broker) is ready.
  const auto deadline = Clock::now() + options_.readyTimeout + 5s;
  // Returns the launcher's wait status if it ends before it is ready, and nullopt once it is
  // ready.
  while (!exists(kLauncherPidFile)) {
    if (const std::optional<int> status = waitWithin(launcherPid_, 0ms)) {
      launcherPid_ = 0;
      return status;
    }
    if (Clock::now() >= deadline) {
      // Stops the half-started sandbox before throwing, so it is not left running.
      stop();
      throw failure("the sandbox was not ready in time:\n" + readFile(kLauncherLog));
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void DeviceSandbox::start() {
  if (running()) throw failure("start: the sandbox already runs");
  std::vector<std::string> command = launcherCommand("run");
  command.insert(command.end(), {"--env", envFilePath()});
  if (!options_.broker) command.push_back("--no-broker");
  if (!options_.pwm) command.push_back("--no-pwm");
  if (!options_.netns.empty()) command.insert(command.end(), {"--netns", options_.netns});
  for (const std::string& host : options_.brokerHosts) {
    command.insert(command.end(), {"--broker-host", host});
  }
  // Recorded at start so that startAgent() knows later whether the build directory was actually
  // passed to the sandbox.
  agentDirShown_ = !options_.agentDir.empty() && fs::is_directory(options_.agentDir);
  if (agentDirShown_) command.insert(command.end(), {"--agent-dir", options_.agentDir});
  if (!options_.consoleDir.empty() && fs::is_directory(options_.consoleDir)) {
    command.insert(command.end(), {"--ro-bind", options_.consoleDir + ":" + kConsoleDir});
  }
  if (fs::is_directory(DEVICE_SANDBOX_TOOLS_DIR)) {
    command.insert(command.end(), {"--tools-dir", DEVICE_SANDBOX_TOOLS_DIR});
  }
  for (const auto& [host, inside] : options_.binds) {
    command.insert(command.end(), {"--bind", host + ":" + inside});
  }
  for (const auto& [host, inside] : options_.readOnlyBinds) {
    command.insert(command.end(), {"--ro-bind", host + ":" + inside});
  }
  if (options_.customerSize > 0) {
    command.insert(command.end(), {"--customer-size", std::to_string(options_.customerSize)});
  }
  if (!options_.tlsDir.empty()) command.insert(command.end(), {"--tls", options_.tlsDir});
  command.insert(command.end(), {"--timeout", std::to_string(options_.readyTimeout.count())});

  // A launcher that ends at once with nothing logged has been seen, rarely,
  // on a heavily loaded machine (run-inside meets it too); its cause is not
  // known. The device is started once more in that case only.
  for (int attempt = 0;; ++attempt) {
    // A launcher that ended with an empty log on the first attempt gets one more try. A second
    // failure, or any failure with a log, throws with the launcher's wait status and log.
    const std::optional<int> ended = launch(command);
    if (!ended) break;
    const std::string log = readFile(kLauncherLog);
    if (log.empty() && attempt == 0) continue;
    throw failure("the sandbox did not start (launcher wait status " + std::to_string(*ended) + "):\n" + log);
  }
  std::istringstream pidFile(readFile(kInitPidFile));
  // The start time stored next to the pid lets stop() tell this pid 1 apart from a later process
  // that reuses the pid.
  pidFile >> initPid_ >> initStartTime_;
}

void DeviceSandbox::stop() {
  // The agent is ended first because it runs through its own launcher "exec" process.
  killAgent();
  if (launcherPid_ > 0) {
    // The launcher ends the sandbox's pid 1 on SIGTERM, which ends the whole
    // PID namespace; on SIGKILL bubblewrap's parent-death signal does it.
    kill(launcherPid_, SIGTERM);
    if (!waitWithin(launcherPid_, kStopTimeout)) {
      kill(launcherPid_, SIGKILL);
      waitpid(launcherPid_, nullptr, 0);
    }
    launcherPid_ = 0;
  }
  // The signal is sent only while the pid still belongs to the same process, so an unrelated
  // process that reused the pid is never killed.
  if (sameLiveProcess(initPid_, initStartTime_)) kill(initPid_, SIGKILL);
  const pid_t init = initPid_;
  const std::string initStart = initStartTime_;
  // The pid and start time are copied so the error message can still name the pid after the
  // members are cleared. If no sandbox was started, pid 0 makes the wait succeed at once.
  const bool ended = waitFor([&] { return !sameLiveProcess(init, initStart); }, kStopTimeout);
  initPid_ = 0;
  initStartTime_.clear();
  if (!ended) throw failure("sandbox pid " + std::to_string(init) + " did not end");
}

// ---------------------------------------------------------------- commands

ExecResult DeviceSandbox::nimbusctl(const std::vector<std::string>& args, milliseconds timeout) const {
  std::vector<std::string> argv = {std::string(kConsoleDir) + "/nimbusctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return exec(argv, timeout);
}

ExecResult DeviceSandbox::exec(const std::vector<std::string>& argv, milliseconds timeout) const {
  // The "--" separates the launcher's own options from the command to run inside.
  if (!running()) throw failure("exec: the sandbox does not run");
  std::vector<std::string> command = launcherCommand("exec");
  command.push_back("--");
  command.insert(command.end(), argv.begin(), argv.end());

  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps other children from inheriting these pipes; spawn's dup2 gives the target
  // child its own copies on descriptors 1 and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw failure(errnoText("pipe"));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw failure(errnoText("pipe"));
  }
  pid_t pid = -1;
  try {
    pid = spawn(command, {outPipe[1], errPipe[1]});
  } catch (...) {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    throw;
  }
  // The parent closes its write ends so that the pipe reaches end of file once every writer inside
  // has closed its end.
  close(outPipe[1]);
  close(errPipe[1]);
  // Non-blocking reads let drain() return as soon as the pipe is empty.
  fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

  // Output is collected until the command itself ends; background processes
  // it started may keep the pipes open, so end of file is not awaited.
  ExecResult result;
  const auto deadline = Clock::now() + timeout;
  bool outOpen = true;
  bool errOpen = true;
  for (;;) {
    // The exit status is checked before draining, so output written just before the exit is still
    // read in the same round.
    std::optional<int> status = waitWithin(pid, 0ms);
    if (outOpen) outOpen = drain(outPipe[0], result.out);
    if (errOpen) errOpen = drain(errPipe[0], result.err);
    if (status) {
      result.status = shellStatus(*status);
      break;
    }
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);  // the command inside gets SIGKILL with it
      waitpid(pid, nullptr, 0);
      result.timedOut = true;
      break;
    }
    // poll ignores a descriptor of -1. This waits up to 10 ms for output, then the loop checks the
    // exit status again.
    pollfd fds[] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    poll(fds, 2, 10);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return result;
}

ExecResult DeviceSandbox::shell(const std::string& script, milliseconds timeout) const {
  return exec({"/bin/sh", "-c", script}, timeout);
}

void DeviceSandbox::runOrThrow(const std::vector<std::string>& argv, const std::string& what) const {
  // Uses exec()'s default timeout; a timeout or any nonzero status becomes an exception that
  // carries the output.
  ExecResult result = exec(argv);
  if (result.timedOut || result.status != 0) throw failure(what + " failed: " + describe(result));
}

// ---------------------------------------------------------------- the agent

void DeviceSandbox::startAgent(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& environment) {
  if (!running()) throw failure("startAgent: the sandbox does not run");
  if (agentRunning()) throw failure("startAgent: an agent already runs");
  if (startsWith(program, kNimbusdDir)) {
    if (!agentDirShown_) {
      throw failure("startAgent: the agent's build directory '" + options_.agentDir +
                    "' did not exist when the sandbox started");
    }
    // For example, "/opt/nimbusd/x" is looked up as agentDir + "/x", which is the build that the
    // sandbox shows at that path.
    const std::string built = options_.agentDir + "/" + program.substr(std::strlen(kNimbusdDir));
    if (!fs::exists(built)) throw failure("startAgent: not built: " + built);
  }
  std::vector<std::string> command = launcherCommand("exec");
  // Each entry of `environment` is handed to env (usually as NAME=VALUE) in front of the program.
  // stdbuf -oL -eL line-buffers its output, so the files grow line by line.
  command.insert(command.end(), {"--", "/usr/bin/env"});
  command.insert(command.end(), environment.begin(), environment.end());
  command.insert(command.end(), {"stdbuf", "-oL", "-eL", program});
  command.insert(command.end(), args.begin(), args.end());

  // Both files are truncated, so they hold only this agent's output.
  int out = openOutputFile(hostPath(kAgentStdout));
  int err = openOutputFile(hostPath(kAgentStderr));
  try {
    agentPid_ = spawn(command, {out, err});
  } catch (...) {
    close(out);
    close(err);
    throw;
  }
  close(out);
  close(err);
  // The name must match /proc/PID/comm for agentHostPid(), and the kernel shortens comm to 15
  // characters.
  agentName_ = (options_.agentProcessName.empty() ? baseName(program) : options_.agentProcessName)
                   .substr(0, 15);  // the kernel keeps 15 characters
  // Clears the previous agent's status, so waitForExit() cannot report it for this agent.
  agentExit_.reset();
}

void DeviceSandbox::reapAgent(int waitStatus) {
  agentExit_ = shellStatus(waitStatus);
  agentPid_ = 0;
}

bool DeviceSandbox::agentRunning() {
  if (agentPid_ <= 0) return false;
  // A non-blocking check that also reaps the agent and records its status once it has ended.
  if (std::optional<int> status = waitWithin(agentPid_, 0ms)) {
    reapAgent(*status);
    return false;
  }
  return true;
}

void DeviceSandbox::killAgent() {
  if (agentPid_ <= 0) return;
  kill(agentPid_, SIGKILL);  // nsenter; the agent inside gets SIGKILL with it
  int status = 0;
  // Blocks until the launcher's exec process has gone, then records its status.
  waitpid(agentPid_, &status, 0);
  reapAgent(status);
}

pid_t DeviceSandbox::agentHostPid(milliseconds timeout) const {
  // agentPid_ is the launcher's exec process on the host. Its children file lists the host pid of
  // what it started, and only the first child listed is considered.
  const std::string children =
      "/proc/" + std::to_string(agentPid_) + "/task/" + std::to_string(agentPid_) + "/children";
  pid_t found = 0;
  waitFor(
      [&] {
        std::istringstream list(readWholeFile(children));
        pid_t child = 0;
        if (!(list >> child)) return false;
        std::string comm = readWholeFile("/proc/" + std::to_string(child) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm != agentName_) return false;  // not yet exec'd into the agent
        found = child;
        return true;
      },
      timeout);
  // Stays 0 when no child running under the agent's name appeared within the timeout.
  return found;
}

bool DeviceSandbox::sendSignal(int signal) {
  if (!agentRunning()) return false;
  pid_t agent = agentHostPid(kDefaultTimeout);
  // Fails when the agent has ended, when its host pid was not found in time, or when kill fails.
  return agent > 0 && kill(agent, signal) == 0;
}

std::optional<milliseconds> DeviceSandbox::agentCpuTime() {
  if (!agentRunning()) return std::nullopt;
  pid_t agent = agentHostPid(kDefaultTimeout);
  if (agent <= 0) return std::nullopt;
  // Fields 14 and 15 of /proc/PID/stat (utime, stime), in clock ticks; the
  // command name (field 2) may hold blanks, so count after its ") ".
  std::string stat = readWholeFile("/proc/" + std::to_string(agent) + "/stat");
  std::size_t close = stat.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  // The first field after ") " is field 3, so i starts at 3 and adds up fields 14 and 15. For
  // example, 250 ticks at 100 ticks per second give 2500 ms.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoll(field);
  return milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

std::optional<int> DeviceSandbox::waitForExit(milliseconds timeout) {
  // Throws only when no agent was ever started: there is no pid and no recorded exit.
  if (agentPid_ <= 0 && !agentExit_) throw failure("waitForExit: no agent was started");
  waitFor([&] { return !agentRunning(); }, timeout);
  // The agent still runs after the timeout, so there is no status to give.
  if (agentPid_ > 0) return std::nullopt;
  return agentExit_;
}

// ---------------------------------------------------------------- polling

bool DeviceSandbox::waitFor(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so even a zero timeout evaluates it once.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool DeviceSandbox::waitForText(const std::string& path, const std::string& text, milliseconds timeout) const {
  // Rereads the whole file on each poll, so text appended at any point is found.
  return waitFor([&] { return readFile(path).find(text) != std::string::npos; }, timeout);
}

bool DeviceSandbox::startConnectedAgent(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::string>& environment, milliseconds timeout) {
  startAgent(program, args, environment);
  return waitUntilConnected(timeout);
}

bool DeviceSandbox::waitUntilConnected(milliseconds timeout) const {
  // Reads the device id from inside the sandbox; without one the wait cannot know which topic to
  // look for.
  const std::string ini = readFile("customer/screenId.ini");
  const size_t at = ini.find("deviceId=");
  if (at == std::string::npos) throw failure("waitUntilConnected: no deviceId in customer/screenId.ini");
  const size_t from = at + std::strlen("deviceId=");
  // The id runs to the first CR or LF, or to the end of the file: "deviceId=abc\r\n" gives "abc".
  const std::string id = ini.substr(from, ini.find_first_of("\r\n", from) - from);
  // mosquitto logs "Received PUBLISH from CLIENT (d0, q1, r0, m1, 'TOPIC', ... (N bytes))".
  const std::string topic = "'kv30/screen/cloud/screengroupstatus[-flat]/" + id + "'";
  return waitFor(
      [&] {
        // Scans the whole broker log on each poll, so a publish that happened before this call
        // also counts.
        for (const std::string& line : brokerLog())
          if (line.find("PUBLISH from ") != std::string::npos && line.find(topic) != std::string::npos) return true;
        return false;
      },
      timeout);
}

// ---------------------------------------------------------------- queues

std::optional<std::vector<QueueRecord>> DeviceSandbox::readQueue(int projId) const {
  ExecResult result = exec({"sandbox-queue", "read", std::to_string(projId)});
  // Status 3 from sandbox-queue means the queue does not exist, which is not an error here. Any
  // other failure throws.
  if (!result.timedOut && result.status == kNoQueueStatus) return std::nullopt;
  if (result.timedOut || result.status != 0) throw failure("reading queue failed: " + describe(result));
  std::vector<QueueRecord> records;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::optional<QueueRecord> record = parseRecord(line);
    // Any line that does not parse throws, so the result holds either every record or nothing.
    if (!record) throw failure("unreadable queue record: " + line);
    records.push_back(*record);
  }
  return records;
}

void DeviceSandbox::createQueue(int projId) const {
  // Runs the sandbox-queue helper inside the sandbox; any failure throws with its output.
  runOrThrow({"sandbox-queue", "create", std::to_string(projId)}, "creating queue");
}

void DeviceSandbox::removeQueue(int projId) const {
  runOrThrow({"sandbox-queue", "remove", std::to_string(projId)}, "removing queue");
}

// ---------------------------------------------------------------- players, broker

void DeviceSandbox::startPlayer(const std::string& name) const {
  // Runs the sandbox's player script inside; a failure throws with its output.
  runOrThrow({"/opt/sandbox/bin/player", "start", name}, "starting player " + name);
}

void DeviceSandbox::stopPlayer(const std::string& name) const {
  runOrThrow({"/opt/sandbox/bin/player", "stop", name}, "stopping player " + name);
}

void DeviceSandbox::stopBroker() const { runOrThrow({"/opt/sandbox/bin/broker", "stop"}, "stopping the broker"); }

void DeviceSandbox::startBroker() const { runOrThrow({"/opt/sandbox/bin/broker", "start"}, "starting the broker"); }

void DeviceSandbox::startExtraBroker(int port, const std::string& password) const {
  const std::string p = std::to_string(port);
  char hexPort[8];
  // /proc/net/tcp shows ports as four upper-case hex digits, so port 1884 becomes "075C".
  std::snprintf(hexPort, sizeof hexPort, "%04X", static_cast<unsigned>(port));
  // Writes a configuration and password file under /tmp/brokerPORT and starts mosquitto as a
  // daemon. It then polls /proc/net/tcp for a listening socket (state 0A) on the port, 100 times
  // at 50 ms, about 5 s in all.
  ExecResult r = shell("set -e; d=/tmp/broker" + p +
                       "; mkdir -p $d; chmod 755 $d;"
                       "printf 'listener " +
                       p +
                       " 127.0.0.1\\nallow_anonymous false\\npassword_file '$d'/pw\\n"
                       "persistence false\\n' > $d/conf;"
                       "mosquitto_passwd -b -c $d/pw " NIMBUSD_USER " '" +
                       password +
                       "' 2>/dev/null; chmod 644 $d/pw $d/conf;"
                       "mosquitto -c $d/conf -d;"
                       "for i in $(seq 100); do grep -q ':" +
                       hexPort + " 00000000:0000 0A' /proc/net/tcp && exit 0; sleep 0.05; done; exit 1");
  // The script ends with status 1 when the port never showed up as listening.
  if (r.status != 0) throw failure("starting a broker on port " + p + " failed: " + describe(r));
}

void DeviceSandbox::pauseBroker() const { runOrThrow({"/opt/sandbox/bin/broker", "pause"}, "pausing the broker"); }

void DeviceSandbox::resumeBroker() const { runOrThrow({"/opt/sandbox/bin/broker", "resume"}, "resuming the broker"); }

void DeviceSandbox::setNetwork(bool up) const {
  runOrThrow({"ip", "link", "set", "lo", up ? "up" : "down"}, "setting the loopback");
}

}  // namespace sandbox
