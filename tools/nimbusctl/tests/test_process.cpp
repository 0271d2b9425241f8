/*
 * Starts test programs with posix_spawn, with stdin read from /dev/null and no PATH search.
 * runProcess collects stdout and stderr through two pipes until both reach end of file or the time
 * limit passes. It then waits for the exit within that same deadline and kills the child with
 * SIGKILL if it is still running. BackgroundProcess appends both streams to a log file and keeps
 * reaped_ so that running() and the destructor never wait for or signal a pid twice. TempDir makes
 * a private folder with mkdtemp, opens it to mode 0755 and removes it recursively.
 */
#include "test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

// Passed to posix_spawn so the child runs with the test's own environment.
extern char** environ;

namespace nimbusctl::test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into argv's strings, so argv must outlive the spawn. The trailing null is the
// end marker posix_spawn requires.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits for `pid` until `deadline`; true with *status set when it ended.
bool waitUntil(pid_t pid, Clock::time_point deadline, int* status) {
  while (true) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || r < 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessResult result;
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 onto 1 and 2 gives
  // descriptors without that flag, so only those survive exec.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  auto args = cArgs(argv);
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends; otherwise read would never see end of file and the loop would
  // always run to the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    // A failed spawn keeps exitCode at -1 and records the reason in err.
    result.err = "cannot start " + argv[0];
    return result;
  }

  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && Clock::now() < deadline) {
    // The 50 ms poll timeout keeps the deadline checked even while the child is silent; a timeout
    // or a poll error just loops.
    if (poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so that a closed pipe is read once more, returns 0 and
      // gets closed. poll itself skips entries whose fd is negative.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);

  int status = 0;
  // The wait shares the read deadline, so runProcess takes about `limit` at most. A timed-out
  // result keeps exitCode -1 and whatever output arrived.
  if (!waitUntil(pid, deadline, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.timedOut = true;
    return result;
  }
  result.exitCode = exitCodeOf(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND lets several processes, or later runs, write to one log without overwriting each
  // other.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order, so fd 1 is already the log when stderr is duplicated from it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto args = cArgs(argv);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

BackgroundProcess::~BackgroundProcess() {
  // Once running() has reaped the child its pid may belong to another process, so it is not
  // signalled.
  if (reaped_) return;
  int status = 0;
  kill(pid_, SIGTERM);
  // The child gets two seconds to exit after SIGTERM before SIGKILL, and the blocking waitpid then
  // reaps it.
  if (!waitUntil(pid_, Clock::now() + std::chrono::seconds(2), &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  int status = 0;
  // Reaping here clears the zombie and sets reaped_, so the destructor does nothing more.
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

TempDir::TempDir() {
  char pattern[] = "/tmp/nimbusctl-test-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // mkdtemp creates the folder with mode 0700; 0755 lets other users enter and read it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& content, unsigned mode) const {
  const std::string file = path_ + "/" + name;
  // Truncates an existing file. chmod runs afterwards because the open's mode applies only when a
  // file is created, and then under the umask.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  chmod(file.c_str(), mode);
  return file;
}

}  // namespace nimbusctl::test
