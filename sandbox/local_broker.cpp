/*
 * Runs a private mosquitto broker for tests on a loopback port that is free when it starts. The
 * constructor makes a directory under /tmp and creates a password file for kUser and kPassword
 * there. It then calls start() up to three times: each call picks a free port, writes a config and
 * launches mosquitto, and succeeds once a connect to that port works. Child processes are asked to
 * receive SIGKILL when their parent ends. stop() and the destructor end the broker, and the
 * destructor also removes the directory; log() and clientArgs() serve callers while it runs.
 */
#include "local_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace sandbox {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(5);

}  // namespace

// The kernel picks the port because the address is bound with port 0, and getsockname reads it
// back. The result is -1 if binding fails. The port is only known to be free at this moment.
int LocalBroker::freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

namespace {

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The 0644 mode lets the mosquitto account read the file when spawn() switches to it. A failed
// write or chmod throws.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.close();
  if (!f.good() || chmod(path.c_str(), 0644) != 0) throw std::runtime_error("cannot write " + path);
}

// Starts argv with stdout and stderr on outFd. As root, the child first takes
// `account`'s identity, then asks for SIGKILL when the test process ends (a
// change of identity would clear that request).
pid_t spawn(const std::vector<std::string>& argv, int outFd, const char* account) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const struct passwd* runAs = account != nullptr ? getpwnam(account) : nullptr;
  // Taken before fork, so the child can later tell whether its parent has already been replaced.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(outFd, 1);
  dup2(outFd, 2);
  if (runAs != nullptr && getuid() == 0) {
    // Exit code 126 marks a failed identity change, so the program is never run under the wrong
    // identity.
    if (setgroups(0, nullptr) != 0 || setgid(runAs->pw_gid) != 0 || setuid(runAs->pw_uid) != 0) _exit(126);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that ended before the death signal was requested would never send it, so the child
  // leaves with 125.
  if (getppid() != parent) _exit(125);
  execv(args[0], args.data());
  _exit(127);
}

// Exit status of pid, killed when it has not ended within `limit`.
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  // Polls every 5 ms. After the deadline it kills the child with SIGKILL and reaps it, returning
  // -1. A child ended by a signal also gives -1.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string LocalBroker::tool(const std::string& name) {
  // Paths are fixed by the LOCAL_BROKER_* build macros. An unknown name gives "".
  static const std::map<std::string, std::string> found = {
      {"mosquitto", LOCAL_BROKER_MOSQUITTO},
      {"mosquitto_passwd", LOCAL_BROKER_MOSQUITTO_PASSWD},
      {"mosquitto_pub", LOCAL_BROKER_MOSQUITTO_PUB},
      {"mosquitto_sub", LOCAL_BROKER_MOSQUITTO_SUB}};
  auto it = found.find(name);
  return it == found.end() ? "" : it->second;
}

bool LocalBroker::available() {
  // Only these two tools are required. The pub and sub clients are not checked.
  for (const char* name : {"mosquitto", "mosquitto_passwd"}) {
    const std::string path = tool(name);
    if (path.empty() || access(path.c_str(), X_OK) != 0) return false;
  }
  return true;
}

LocalBroker::LocalBroker(std::string listenerConf, std::vector<std::string> environment)
    : listenerConf_(std::move(listenerConf)), environment_(std::move(environment)) {
  char tmpl[] = "/tmp/nimbusd-broker.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a folder under /tmp");
  dir_ = tmpl;
  try {
    // mkdtemp creates the directory as 0700, which would lock out the mosquitto account.
    if (chmod(dir_.c_str(), 0755) != 0) throw std::runtime_error("cannot open up " + dir_);
    const std::string passwd = dir_ + "/passwd";
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // -c creates the file and -b takes the password from the command line. Output is discarded,
    // and the run is bounded at 20 s.
    const int made = waitExit(spawn({tool("mosquitto_passwd"), "-b", "-c", passwd, kUser, kPassword}, devNull,
                                    nullptr),
                              std::chrono::seconds(20));
    close(devNull);
    if (made != 0 || chmod(passwd.c_str(), 0644) != 0) throw std::runtime_error("mosquitto_passwd failed");
    // A port found free may be taken before mosquitto binds it: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (start()) return;
    }
    throw std::runtime_error("mosquitto did not start:\n" + log());
  } catch (...) {
    // A throwing constructor means the destructor never runs, so the directory is removed here
    // before rethrowing.
    std::filesystem::remove_all(dir_);
    throw;
  }
}

LocalBroker::~LocalBroker() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool LocalBroker::start() {
  port_ = freeLoopbackPort();
  const std::string conf = dir_ + "/mosquitto.conf";
  // listenerConf_ is inserted verbatim after the loopback listener line. Anonymous clients are
  // refused, and everything is logged to stderr, which ends up in broker.log.
  writeFile(conf, "listener " + std::to_string(port_) + " 127.0.0.1\n" + listenerConf_ +
                      "allow_anonymous false\npassword_file " + dir_ +
                      "/passwd\npersistence false\nlog_dest stderr\nlog_type all\n");
  // Opened for appending, so the log keeps every attempt and the constructor's error can show all
  // of them.
  const int logFd = open((dir_ + "/broker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) throw std::runtime_error("cannot open the broker's log");
  // env places the NAME=value entries of environment_ into mosquitto's environment.
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), environment_.begin(), environment_.end());
  argv.insert(argv.end(), {tool("mosquitto"), "-c", conf});
  pid_ = spawn(argv, logFd, "mosquitto");
  close(logFd);
  const auto deadline = Clock::now() + kStartLimit;
  while (Clock::now() < deadline) {
    // If the child exits early, it is reaped and start() returns false so the caller tries another
    // port.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // ended: the port was taken, or worse
      pid_ = -1;
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // If the broker is still not accepting after kStartLimit (5 s), it is stopped and start()
  // reports failure.
  stop();
  return false;
}

void LocalBroker::stop() {
  // Setting pid_ to -1 afterwards makes repeated calls, such as from the destructor, do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Any broker still running 3 s after SIGTERM gets SIGKILL from waitExit.
  waitExit(pid_, std::chrono::seconds(3));
  pid_ = -1;
}

std::string LocalBroker::log() const {
  std::ifstream in(dir_ + "/broker.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> LocalBroker::clientArgs(const std::string& tool) const {
  return {tool, "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", kUser, "-P", kPassword};
}

}  // namespace sandbox
