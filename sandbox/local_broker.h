// LocalBroker: a mosquitto of its own for a test that runs on the host.
//
// It listens on a free port of 127.0.0.1, lets in one user with its password
// and nobody anonymous, keeps nothing on disk, and logs everything to
// dir()/broker.log. The constructor returns once it accepts connections and
// throws std::runtime_error (with its log) when it does not within 5 s; the
// destructor ends it and removes dir(). The broker runs under mosquitto's own
// account (its files are world-readable in a 0755 folder) and dies with the
// test process even when that is killed.
//
// The device sandbox's broker (DeviceSandbox, device-sandbox) serves the tests
// that run the agent; this one serves the client library's and the operator
// console's tests, which run no device.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "built_in_broker.h"

namespace sandbox {

class LocalBroker {
 public:
  // The agent's built-in login, so that a console at its defaults gets in.
  static constexpr const char* kUser = NIMBUSD_USER;
  static constexpr const char* kPassword = NIMBUSD_PASSWORD;

  // Whether mosquitto and mosquitto_passwd were found when the tests were built.
  static bool available();
  // The path of a mosquitto tool found when the tests were built ("" if none):
  // "mosquitto", "mosquitto_passwd", "mosquitto_pub" or "mosquitto_sub".
  static std::string tool(const std::string& name);
  // A port of 127.0.0.1 that nothing listened on a moment ago.
  static int freeLoopbackPort();

  // `listenerConf` adds lines to the listener (TLS, for example);
  // `environment` ("NAME=value") is set for mosquitto alone.
  explicit LocalBroker(std::string listenerConf = "", std::vector<std::string> environment = {});
  ~LocalBroker();
  LocalBroker(const LocalBroker&) = delete;
  LocalBroker& operator=(const LocalBroker&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // The broker's log so far.
  std::string log() const;
  // `tool` (a path) with the options that point a mosquitto client at this
  // broker as kUser: {tool, "-h", "127.0.0.1", "-p", PORT, "-u", ..., "-P", ...}.
  std::vector<std::string> clientArgs(const std::string& tool) const;

 private:
  bool start();
  void stop();

  std::string listenerConf_;
  std::vector<std::string> environment_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace sandbox
