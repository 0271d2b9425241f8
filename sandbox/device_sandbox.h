// DeviceSandbox: a private fake display device for one test.
//
// Each object owns a fresh temporary directory DIR that backs the device
// tree of a bubblewrap sandbox (see sandbox/device-sandbox --help):
// /customer, /software, /upgrade, /etc/crontabs, /var/spool/cron/crontabs,
// /mnt (only when DIR/mnt exists) and /sys/class/pwm/pwmchip0/pwm0/duty_cycle
// inside are DIR/customer, DIR/software, ... outside. The sandbox has its own
// /tmp, processes, System V queues and loopback-only network, a mosquitto
// broker on 127.0.0.1:1883 (the agent's built-in user and password) that
// logs to DIR/broker.log, stand-ins for the device programs that log their
// invocations to DIR/programs.log, and the agent's build directory read-only
// at /opt/nimbusd.
//
// Paths given to the file helpers are device paths relative to DIR:
// "customer/screenId.ini" and "/customer/screenId.ini" both name
// DIR/customer/screenId.ini.
//
// Failures to set the device up (the sandbox does not start, a helper
// command fails) throw std::runtime_error with the reason; observations
// (exit statuses, log contents, queue records) are returned.
//
// Lifetime: the sandbox runs from start() until stop() or destruction and
// never outlives the test process: it is killed with the thread that called
// start() (PR_SET_PDEATHSIG), so call start() from the test's own thread.
// The destructor stops everything and removes DIR; with the environment
// variable NIMBUSD_KEEP_SANDBOX=1, DIR is kept when the current test failed.
// An object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sandbox {

using std::chrono::milliseconds;

// Default bound of every wait of this module.
inline constexpr milliseconds kDefaultTimeout{10000};

// How the device is built. The defaults give the full device.
struct DeviceSandboxOptions {
  // Start mosquitto on 127.0.0.1:1883 inside.
  bool broker = true;
  // Provide /sys/class/pwm/pwmchip0/pwm0/duty_cycle; when false, nothing
  // exists under /sys/class/pwm.
  bool pwm = true;
  // Host directory shown read-only at /opt/nimbusd (the agent's build
  // directory by default, or the environment variable
  // NIMBUSD_SANDBOX_AGENT_DIR when set); empty for none.
  std::string agentDir;
  // Process name (comm) of a started agent once it runs, by which
  // sendSignal() finds it; empty: the program's file name. The environment
  // variable NIMBUSD_SANDBOX_AGENT_COMM sets it (e.g. "qemu-arm-static" for
  // programs that run under emulation).
  std::string agentProcessName;
  // Host directory of the operator console nimbusctl, shown read-only at
  // /opt/nimbusctl (the built console by default); empty for none.
  std::string consoleDir;
  // Names that the device's /etc/hosts maps to 127.0.0.1 (the agent's two
  // built-in broker host names by default).
  std::vector<std::string> brokerHosts;
  // Extra host paths shown inside: {host path, sandbox path}.
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<std::pair<std::string, std::string>> readOnlyBinds;
  // When non-zero, /customer is a file system of its own of at most this
  // many bytes (to run the device with a full disk): it starts as a copy of
  // DIR/customer, and while the sandbox runs the file helpers read and write
  // it in place of DIR/customer. Its content is lost when the sandbox stops.
  unsigned long customerSize = 0;
  // Network namespace to join (e.g. RabbitMqBroker::netns()) instead of a
  // loopback of its own; needs broker = false.
  std::string netns;
  // A make-test-pki directory: the broker also gets its TLS listeners
  // (device-sandbox --tls). Empty for plain TCP only.
  std::string tlsDir;
  // Bound of start(): how long the device and its broker may take to come
  // up. Generous, as a loaded machine can be slow; a ready device does not
  // wait for it.
  std::chrono::seconds readyTimeout{60};

  DeviceSandboxOptions();
};

// Outcome of a command run inside.
struct ExecResult {
  // Exit status as a shell reports it: the exit code, or 128 + the signal
  // number; -1 when the command was stopped at its time-out.
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// One record drained from a System V queue.
struct QueueRecord {
  long mtype = 0;
  std::size_t size = 0;   // bytes in the text field as received
  bool tailZero = false;  // every byte after the text's NUL is zero
  std::string text;       // up to the first NUL
};

class DeviceSandbox {
 public:
  // Where the agent appears inside, and its output files under DIR.
  static constexpr const char* kAgentPath = "/opt/nimbusd/nimbusd";
  static constexpr const char* kConsoleDir = "/opt/nimbusctl";
  static constexpr const char* kAgentStdout = "agent.stdout";
  static constexpr const char* kAgentStderr = "agent.stderr";
  static constexpr const char* kBrokerLog = "broker.log";
  static constexpr const char* kProgramsLog = "programs.log";

  // The launcher script, for running it by hand: "device-sandbox --help".
  static std::string launcherPath();
  // The build's nimbusd.env, which the launcher's --env takes.
  static std::string envFilePath();

  // Creates DIR (not yet the sandbox). Throws if DIR cannot be made.
  explicit DeviceSandbox(DeviceSandboxOptions options = DeviceSandboxOptions());
  ~DeviceSandbox();
  DeviceSandbox(const DeviceSandbox&) = delete;
  DeviceSandbox& operator=(const DeviceSandbox&) = delete;

  // ---- files of the device (usable before, during and after the run)
  const std::string& dir() const { return dir_; }
  std::string hostPath(const std::string& path) const;
  // Writes the whole file, creating its parent directories.
  void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) const;
  // The file's content, or "" when it does not exist.
  std::string readFile(const std::string& path) const;
  bool exists(const std::string& path) const;
  void removeFile(const std::string& path) const;
  // The file's lines without their line feeds; empty when it does not exist.
  std::vector<std::string> lines(const std::string& path) const;
  // "PATH ARGS" of each device program started, in order.
  std::vector<std::string> programsLog() const { return lines(kProgramsLog); }
  // mosquitto's log: connections with their CONNECT fields, e.g.
  // "New client connected from 127.0.0.1:N as ID (p1, c1, k10, u'USER').",
  // "Received SUBSCRIBE from ID", "\tTOPIC (QoS 1)", "Received UNSUBSCRIBE from ID".
  std::vector<std::string> brokerLog() const { return lines(kBrokerLog); }

  // ---- device settings (usable before and during the run)
  // The address that ifconfig shows for wlan0; "" shows no address.
  void setWlanAddress(const std::string& address) const;
  // While held, the device program with this file name (e.g. "sleep.sh")
  // waits after logging its invocation instead of returning.
  void holdProgram(const std::string& fileName, bool hold) const;

  // ---- the sandbox
  // Builds the device under DIR and starts it; returns once it is ready
  // (broker accepting connections). Files already in DIR are kept.
  void start();
  // Ends the agent, the sandbox and every process inside; DIR stays.
  // Safe to call when nothing runs; start() may be called again afterwards.
  void stop();
  bool running() const { return launcherPid_ > 0; }
  // Host pid of the sandbox's pid 1 (0 when not running).
  pid_t initPid() const { return initPid_; }

  // Runs argv inside (cwd "/", PATH with the device's tools) and waits for
  // it, at most `timeout`. Processes it leaves in the background keep running.
  ExecResult exec(const std::vector<std::string>& argv, milliseconds timeout = kDefaultTimeout) const;
  // Runs the operator console inside with `args` (e.g. {"send", "--screen",
  // "A1", "setbrightness", "--value", "7"}), against the device's broker.
  ExecResult nimbusctl(const std::vector<std::string>& args, milliseconds timeout = kDefaultTimeout) const;
  // Runs `script` with /bin/sh -c inside.
  ExecResult shell(const std::string& script, milliseconds timeout = kDefaultTimeout) const;

  // ---- the agent (one at a time)
  // Starts `program` (a path inside) in the background with its standard
  // output and error going to DIR/agent.stdout and DIR/agent.stderr, both
  // line-buffered (stdbuf) and truncated first, with `environment`
  // ("NAME=value" entries) added to the fixed one. Throws if the sandbox
  // does not run, an agent still runs, or a program under /opt/nimbusd is
  // not built.
  void startAgent(const std::string& program = kAgentPath, const std::vector<std::string>& args = {},
                  const std::vector<std::string>& environment = {});
  // The connected agent: starts it as startAgent() does, then waits (at most
  // `timeout`) until it is connected and subscribed, that is until the broker
  // has its group status, which the agent publishes once the broker has
  // confirmed every subscription of its screen and group. The device id is
  // the one of customer/screenId.ini. False when that does not happen (the
  // agent keeps running).
  bool startConnectedAgent(const std::string& program = kAgentPath, const std::vector<std::string>& args = {},
                           const std::vector<std::string>& environment = {},
                           milliseconds timeout = kDefaultTimeout);
  // The wait of startConnectedAgent(), for an agent started otherwise.
  bool waitUntilConnected(milliseconds timeout = kDefaultTimeout) const;
  // True from startAgent() until its exit has been collected.
  bool agentRunning();
  // Sends `signal` to the agent process itself once it has started; false
  // when no agent runs or it could not be reached within kDefaultTimeout.
  bool sendSignal(int signal);
  // Waits for the agent to end: its status as ExecResult::status describes
  // it (exit(-1) gives 255), or nullopt if it still runs after `timeout`.
  std::optional<int> waitForExit(milliseconds timeout = kDefaultTimeout);
  // Processor time (user and system) that the running agent has used so
  // far; nullopt when no agent runs.
  std::optional<milliseconds> agentCpuTime();
  std::string agentStdout() const { return readFile(kAgentStdout); }
  std::string agentStderr() const { return readFile(kAgentStderr); }

  // ---- polling
  // Polls `condition` every 20 ms until it holds (true) or `timeout` passes (false).
  static bool waitFor(const std::function<bool()>& condition, milliseconds timeout = kDefaultTimeout);
  // Waits until the file at `path` contains `text`.
  bool waitForText(const std::string& path, const std::string& text, milliseconds timeout = kDefaultTimeout) const;

  // ---- System V queues inside, keyed ftok("/tmp", projId)
  // Drains the queue without waiting; nullopt when the queue does not exist.
  std::optional<std::vector<QueueRecord>> readQueue(int projId) const;
  void createQueue(int projId) const;
  void removeQueue(int projId) const;

  // ---- players and broker inside
  // A player is a copy of a real binary named `name` ("demo", "ssplayer",
  // "JpegPlayer"): pgrep, pidof and "ps -ef | grep" all see it. startPlayer
  // returns once the process runs under its name (pgrep -x sees it), and
  // throws when it does not within 5 s. Starting a running player or
  // stopping a stopped one does nothing.
  void startPlayer(const std::string& name) const;
  void stopPlayer(const std::string& name) const;
  // Stops mosquitto (connections drop) / starts it and waits until it accepts.
  void stopBroker() const;
  void startBroker() const;
  // Runs a second mosquitto inside on 127.0.0.1:`port` that knows the
  // agent's user with `password` (the device's own broker may have to be
  // stopped first), and returns once it listens. It ends with the device.
  void startExtraBroker(int port, const std::string& password) const;
  // Freezes mosquitto (SIGSTOP: connections stay open, nothing is answered)
  // and thaws it (SIGCONT).
  void pauseBroker() const;
  void resumeBroker() const;
  // Takes the device's loopback, its only network, down or brings it up.
  void setNetwork(bool up) const;

 private:
  std::vector<std::string> launcherCommand(const std::string& command) const;
  // Runs the launcher `command` and waits until the device is ready
  // (nullopt) or the launcher has ended (its wait status); throws when
  // neither happens in time.
  std::optional<int> launch(const std::vector<std::string>& command);
  void runOrThrow(const std::vector<std::string>& argv, const std::string& what) const;
  pid_t agentHostPid(milliseconds timeout) const;
  void reapAgent(int waitStatus);
  void killAgent();

  DeviceSandboxOptions options_;
  std::string dir_;
  pid_t launcherPid_ = 0;      // "device-sandbox run", our child
  pid_t initPid_ = 0;          // the sandbox's pid 1, on the host
  std::string initStartTime_;  // tells it apart from a later process with its pid
  bool agentDirShown_ = false;
  pid_t agentPid_ = 0;  // nsenter on the host, our child; its child is the agent
  std::string agentName_;
  std::optional<int> agentExit_;
};

}  // namespace sandbox
