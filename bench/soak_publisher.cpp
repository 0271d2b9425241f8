// soak-publisher FILE: publishes the commands listed in FILE, one per line,
// over one MQTT session with QoS 1, each acknowledged before the next. A
// line holds the arguments of "nimbusctl send" separated by blanks (for
// example "--screen S1 setbrightness --value 7"). Runs inside the device
// sandbox against its broker; prints the number sent.
//
// soak-publisher -: the same for lines read from standard input as they
// come, printing for each the wall-clock time (seconds since the epoch, to
// the microsecond) just before its PUBLISH was written, so that a benchmark
// can time an effect from the publish itself.
//
// Exit status: 0 all sent, 1 a broker failure, 2 a bad line or file.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "broker.h"
#include "cli.h"
#include "commands.h"

namespace {

constexpr std::chrono::seconds kAnswerTime{10};

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out = {"send"};
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: soak-publisher FILE\n";
    return 2;
  }
  const bool stamped = std::string(argv[1]) == "-";
  std::ifstream named;
  if (!stamped) named.open(argv[1]);
  std::istream& file = stamped ? std::cin : named;
  if (!file) {
    std::cerr << "soak-publisher: cannot read " << argv[1] << "\n";
    return 2;
  }
  try {
    std::optional<nimbusctl::BrokerSession> session;
    int sent = 0;
    for (std::string line; std::getline(file, line);) {
      if (line.empty()) continue;
      auto request = std::get<nimbusctl::SendRequest>(nimbusctl::parseCommandLine(words(line)));
      if (!session) session.emplace(request.broker, kAnswerTime);
      const auto publishedAt = std::chrono::system_clock::now().time_since_epoch();
      if (stamped) {
        std::printf("%.6f\n", std::chrono::duration<double>(publishedAt).count());
        std::fflush(stdout);
      }
      session->publishQos1(nimbusctl::commandTopic(*request.command, request.target),
                           nimbusctl::buildPayload(*request.command, request.fields), kAnswerTime);
      ++sent;
    }
    std::cout << sent << "\n";
    return 0;
  } catch (const nimbusctl::BrokerError& e) {
    std::cerr << "soak-publisher: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "soak-publisher: bad line: " << e.what() << "\n";
    return 2;
  }
}
