/*
 * Test helpers that call the agent in-process and then inspect the device's files. capture points
 * standard output at a temporary file and routes the root log4cpp category into an in-memory
 * stream, then returns both texts; nested commands write into the same file. waitFor polls a
 * condition. The programs-log helpers read the sandbox's record of started programs, and the
 * process helpers drive the sandbox's player tool and pgrep. The log stream is installed on the
 * first capture and emptied at the start of every capture, so text logged between captures is
 * discarded.
 */
#include "device_test_support.h"

#include "agent/agent.h"

#include <fcntl.h>
#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace devicetest {

namespace {

const char kProgramsLog[] = "/var/log/sandbox/programs.log";
const char kPlayerTool[] = "/opt/sandbox/bin/player";

// Compares whole lines, so a line that merely contains `line` does not count. A last line without
// a newline still counts.
bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// The root category's copy of everything logged, installed once.
std::ostringstream& logCopy() {
  // Runs once. It removes the root's existing appenders, so from then on INFO and higher output
  // goes only to this stream. The stream, appender and layout are never freed.
  static std::ostringstream* copy = [] {
    auto* stream = new std::ostringstream;
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAllAppenders();
    auto* appender = new log4cpp::OstreamAppender("test", stream);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern("%p %m%n");
    appender->setLayout(layout);
    root.addAppender(appender);
    root.setPriority(log4cpp::Priority::INFO);
    return stream;
  }();
  return *copy;
}

void run(const std::string& command) {
  if (system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace

bool waitFor(const std::function<bool()>& condition) {
  // 250 tries 20 ms apart give about 5 s. The check after the loop still counts a condition that
  // turned true during the last sleep.
  for (int i = 0; i < 250; i++) {
    if (condition()) return true;
    usleep(20000);
  }
  return condition();
}

bool Output::printedLine(const std::string& line) const { return hasLine(printed, line); }
bool Output::loggedLine(const std::string& line) const { return hasLine(logged, line); }

Output capture(const std::function<void()>& call) {
  std::ostringstream& log = logCopy();
  log.str("");
  // Flushing before the redirect keeps earlier buffered output out of the capture file.
  fflush(stdout);
  char path[] = "/tmp/captured-stdout.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // The saved copy restores the real stdout afterwards. Commands the call runs inherit descriptor
  // 1, so their output lands in the file too.
  int saved = dup(1);
  dup2(fd, 1);
  try {
    call();
  } catch (...) {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    throw;
  }
  // This flush must come before dup2 restores descriptor 1, or buffered text would reach the real
  // stdout instead of the file.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  Output out;
  out.printed = readFile(path);
  out.logged = log.str();
  unlink(path);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file reads as "", the same as an empty file.
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // The stream state after the write covers both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void removeFile(const std::string& path) { unlink(path.c_str()); }

std::vector<std::string> programsLog() {
  std::vector<std::string> lines;
  std::istringstream in(readFile(kProgramsLog));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> programsLog(size_t count) {
  // The wait's result is ignored. After the 5 s timeout the shorter list is returned, and the
  // caller's comparison fails on it.
  waitFor([&] { return programsLog().size() >= count; });
  return programsLog();
}

void clearProgramsLog() { writeFile(kProgramsLog, ""); }

void startProcess(const std::string& name) {
  run(std::string(kPlayerTool) + " start " + name);
  // The tool returns before the copy has been executed under its name.
  if (!waitFor([&] { return processRuns(name); }))
    throw std::runtime_error("process " + name + " did not start");
}
void stopProcess(const std::string& name) { run(std::string(kPlayerTool) + " stop " + name); }

bool processRuns(const std::string& name) {
  // pgrep -x needs the whole process name to match. The name is put into the shell line unquoted.
  return system(("pgrep -x " + name + " >/dev/null").c_str()) == 0;
}

}  // namespace devicetest
