// nimbusctl: operator console of the screens' cloud agent.

#include "broker.h"
#include "cli.h"
#include "commands.h"
#include "fleet_view.h"
#include "pki_cli.h"
#include "report_json.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

namespace nimbusctl {
namespace {

// run() turns a UsageError into 2 and a BrokerError into 1, and runWatch returns 3 when a counted
// watch runs out of time.
constexpr int kExitOk = 0;
constexpr int kExitBroker = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWatchTimedOut = 3;

// The same limit bounds the connection and each wait for a broker's acknowledgement of a publish
// or subscribe.
constexpr std::chrono::seconds kBrokerAnswerTime{10};
constexpr size_t kMaxPayloadFile = 1 << 20;

std::vector<uint8_t> readPayloadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw UsageError("--payload: cannot read " + path, "send");
  std::vector<uint8_t> bytes;
  char c;
  while (bytes.size() <= kMaxPayloadFile && file.get(c)) bytes.push_back(static_cast<uint8_t>(c));
  if (bytes.size() > kMaxPayloadFile) throw UsageError("--payload: " + path + " is larger than 1 MiB", "send");
  return bytes;
}

// True when every address `host` names is a loopback address (127.0.0.0/8,
// ::1): what goes there never leaves this machine.
bool isLoopback(const std::string& host) {
  // Every address that the host resolves to must be loopback; a single other address makes the
  // whole answer false.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name that does not resolve counts as not loopback, so the clear-text warning is still
  // printed.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  // The result starts true only when resolution gave at least one address.
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // Loopback here means a top octet of 127, after conversion to host order.
      loopback = loopback && (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      loopback = loopback && IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
      // Any address family other than IPv4 or IPv6 counts as not loopback.
      loopback = false;
    }
  }
  freeaddrinfo(found);
  return loopback;
}

// The broker options of a request, with its password resolved; warns when
// they would cross a network in clear text.
template <typename Request>
BrokerOptions brokerOptions(const Request& request) {
  BrokerOptions broker = request.broker;
  broker.password = resolvePassword(request.password, std::getenv("NIMBUSCTL_PASSWORD"));
  // This is only a warning: the session still connects without TLS.
  if (broker.caFile.empty() && !isLoopback(broker.host))
    std::cerr << "nimbusctl: warning: the user name and password go to " << broker.host
              << " unencrypted; --cafile makes it TLS\n";
  return broker;
}

int runSend(const SendRequest& request) {
  std::vector<uint8_t> payload;
  if (request.payloadFile) {
    payload = readPayloadFile(*request.payloadFile);
    // A payload file that fails verification is still published; the user only gets a note.
    if (!verifiesAsPayload(payload.data(), payload.size()))
      std::cerr << "nimbusctl: note: " << *request.payloadFile << " does not verify as a message; sending it anyway\n";
  } else {
    payload = buildPayload(*request.command, request.fields);
  }
  // The topic comes from the command in both branches, so a request with a payload file must still
  // name a command.
  const std::string topic = commandTopic(*request.command, request.target);
  BrokerSession session(brokerOptions(request), kBrokerAnswerTime);
  // Each copy is published at QoS 1, and each waits up to kBrokerAnswerTime for its
  // acknowledgement.
  for (int i = 0; i < request.repeat; ++i) session.publishQos1(topic, payload, kBrokerAnswerTime);
  std::cerr << "nimbusctl: sent " << request.command->name << " (" << payload.size() << " bytes) on " << topic;
  if (request.repeat > 1) std::cerr << ", " << request.repeat << " times";
  std::cerr << "\n";
  return kExitOk;
}

int runWatch(const WatchRequest& request) {
  BrokerSession session(brokerOptions(request), kBrokerAnswerTime);
  // "+" stands in the topics for any single screen id.
  const auto topics = reportTopics(request.screenId.value_or("+"));
  session.subscribeQos1(topics, kBrokerAnswerTime);
  std::cerr << "nimbusctl: watching " << topics.size() << " report topics of "
            << (request.screenId ? "screen " + *request.screenId : std::string("every screen")) << "\n";

  // Without a timeout the deadline is the clock's maximum, so the watch ends only by count or by
  // the broker.
  const auto deadline = request.timeoutSeconds
                            ? BrokerSession::Clock::now() + std::chrono::seconds(*request.timeoutSeconds)
                            : BrokerSession::Clock::time_point::max();
  int seen = 0;
  const bool stopped = session.receive(
      [&](const std::string& topic, const uint8_t* data, size_t size) {
        std::cout << describeReport(topic, data, size) << std::endl;
        ++seen;
        // Returning false stops receive() once the count is reached; without a count every message
        // returns true.
        return !request.count || seen < *request.count;
      },
      deadline);
  // Reaching the deadline is an error only when a count was asked for. A watch without a count
  // that times out exits 0.
  if (!stopped && request.count) {
    std::cerr << "nimbusctl: timed out after " << seen << " of " << *request.count << " messages\n";
    return kExitWatchTimedOut;
  }
  return kExitOk;
}

// Screen rows that fit the terminal under the table's three other lines, or
// every row when standard output is not a terminal.
std::optional<size_t> rowsThatFit() {
  winsize size{};
  // The ioctl fails when stdout is not a terminal, and then every row is shown.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return std::nullopt;
  // Example: a 24-row terminal gives 20 screen rows. Any terminal of 4 rows or fewer still gets 1.
  return size.ws_row > 4 ? size.ws_row - 4 : 1;
}

int runFleet(const FleetRequest& request) {
  BrokerSession session(brokerOptions(request), kBrokerAnswerTime);
  // QoS 0: with thousands of screens a QoS 1 subscription would be cut
  // short by the broker's per-client queue limits.
  session.subscribe(reportTopics("+"), 0, kBrokerAnswerTime);
  std::cerr << "nimbusctl: following the reports of every screen\n";

  FleetView view;
  // The callback always returns true, so receive() runs until the deadline. Each message is
  // stamped with the clock that render() later reads.
  const auto collectUntil = [&](BrokerSession::Clock::time_point deadline) {
    session.receive(
        [&](const std::string& topic, const uint8_t* data, size_t size) {
          view.add(topic, data, size, BrokerSession::Clock::now());
          return true;
        },
        deadline);
  };
  if (request.once) {
    // The once mode listens for listenSeconds, then prints one table with no row limit.
    collectUntil(BrokerSession::Clock::now() + std::chrono::seconds(request.listenSeconds));
    std::cout << view.render(BrokerSession::Clock::now()) << std::flush;
    return kExitOk;
  }
  for (;;) {  // until Ctrl-C
    // The view is never reset, so every round adds to what earlier rounds gathered.
    collectUntil(BrokerSession::Clock::now() + std::chrono::seconds(request.refreshSeconds));
    // Home and clear, then the table: it is redrawn in place.
    std::cout << "\x1b[H\x1b[2J" << view.render(BrokerSession::Clock::now(), rowsThatFit()) << std::flush;
  }
}

int run(const std::vector<std::string>& args) {
  // "pki" is sent to its own handler before parseCommandLine, so pki arguments never reach that
  // parser.
  if (!args.empty() && args[0] == "pki") return runPki({args.begin() + 1, args.end()});
  try {
    const Request request = parseCommandLine(args);
    if (const auto* help = std::get_if<HelpRequest>(&request)) {
      std::cout << help->text;
      return kExitOk;
    }
    if (const auto* send = std::get_if<SendRequest>(&request)) return runSend(*send);
    if (const auto* fleet = std::get_if<FleetRequest>(&request)) return runFleet(*fleet);
    // Any request that is not help, send or fleet is treated as a watch.
    return runWatch(std::get<WatchRequest>(request));
  } catch (const UsageError& e) {
    std::cerr << "nimbusctl: " << e.what() << "\n"
              << "Try 'nimbusctl " << (e.helpTopic().empty() ? "" : e.helpTopic() + " ") << "--help'.\n";
    return kExitUsage;
  } catch (const BrokerError& e) {
    std::cerr << "nimbusctl: " << e.what() << "\n";
    return kExitBroker;
  }
}

}  // namespace
}  // namespace nimbusctl

// argv[0] is dropped, so args[0] is the first word that the user typed.
int main(int argc, char** argv) { return nimbusctl::run(std::vector<std::string>(argv + 1, argv + argc)); }
