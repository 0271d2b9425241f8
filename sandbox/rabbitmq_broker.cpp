/*
 * Runs a RabbitMQ node inside a DeviceSandbox that has no broker, PWM, agent or console
 * directories of its own, with the launcher's directory bound read-only at /opt/brokers. Every
 * operation goes through brokerCommand, which runs the rabbitmq-broker script there with a
 * subcommand (start, stop or status) and a fixed node directory, node name, MQTT port, time-out
 * and the agent's built-in login. start() brings up the sandbox only when it is not already
 * running, so stop() followed by start() keeps the same namespace.
 */
#include "rabbitmq_broker.h"

#include <chrono>
#include <stdexcept>

#include "built_in_broker.h"

namespace sandbox {
namespace {

constexpr const char* kScriptsDir = "/opt/brokers";        // sandbox/ inside
constexpr const char* kNodeDir = "/opt/sandbox/rabbitmq";  // DIR/sandbox/rabbitmq outside
// The script gets this with --timeout; exec's own limit is 10 s longer, so 100 s for 90.
constexpr std::chrono::seconds kNodeTimeout{90};

// Everything before the last '/', so "/a/b/launcher" gives "/a/b"; with no '/' rfind gives npos
// and the whole string comes back.
std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

DeviceSandboxOptions namespaceOptions() {
  DeviceSandboxOptions options;
  options.broker = false;
  options.pwm = false;
  options.agentDir.clear();
  options.consoleDir.clear();
  options.readOnlyBinds.push_back({directoryOf(DeviceSandbox::launcherPath()), kScriptsDir});
  return options;
}

}  // namespace

RabbitMqBroker::RabbitMqBroker() : box_(namespaceOptions()) {}

ExecResult RabbitMqBroker::brokerCommand(const std::string& command) const {
  return box_.exec({std::string(kScriptsDir) + "/rabbitmq-broker", command, "--dir", kNodeDir, "--node", kNode,
                    "--mqtt-port", std::to_string(kMqttPort), "--timeout", std::to_string(kNodeTimeout.count()),
                    "--user", NIMBUSD_USER, "--password", NIMBUSD_PASSWORD},
                   kNodeTimeout + std::chrono::seconds(10));
}

void RabbitMqBroker::start() {
  if (!box_.running()) box_.start();
  ExecResult result = brokerCommand("start");
  if (result.status != 0) throw std::runtime_error("rabbitmq did not start: " + result.err + result.out + "\n" + log());
}

void RabbitMqBroker::stop() {
  if (!box_.running()) return;
  ExecResult result = brokerCommand("stop");
  if (result.status != 0) throw std::runtime_error("rabbitmq did not stop: " + result.err + result.out);
}

// With the sandbox down, no status command is run.
bool RabbitMqBroker::running() const { return box_.running() && brokerCommand("status").status == 0; }

std::string RabbitMqBroker::netns() const {
  if (!box_.running()) return "";
  // The network namespace of the sandbox's init, e.g. /proc/1234/ns/net for init pid 1234.
  return "/proc/" + std::to_string(box_.initPid()) + "/ns/net";
}

DeviceSandboxOptions RabbitMqBroker::deviceOptions() const {
  DeviceSandboxOptions options;
  options.broker = false;
  options.netns = netns();
  return options;
}

std::string RabbitMqBroker::log() const { return box_.readFile(std::string("sandbox/rabbitmq/log/") + kNode + ".log"); }

}  // namespace sandbox
