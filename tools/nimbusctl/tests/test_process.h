// Helpers for tests that run programs: a bounded run with captured output,
// a background process owned by the test, and a private temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace nimbusctl::test {

struct ProcessResult {
  int exitCode = -1;      // -1 when killed or not started
  bool timedOut = false;  // killed after the time limit
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, not searched) with stdin from /dev/null and waits at
// most `limit`; a process still running then is killed.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A process started in the background with stdout and stderr appended to
// `logPath`. The destructor ends it (SIGTERM, then SIGKILL after two
// seconds) and reaps it.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // False once the process has ended.
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// A folder under /tmp, mode 0755, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to path()/name with the given mode; returns the path.
  std::string write(const std::string& name, const std::string& content, unsigned mode = 0644) const;

 private:
  std::string path_;
};

}  // namespace nimbusctl::test
