// `nimbusctl pki ...`: the command line of the fleet's certificate authority
// (pki.h). Needs no broker.
#pragma once

#include <string>
#include <vector>

namespace nimbusctl {

// Runs `pki` with the arguments after it; returns the exit status (0 done,
// 1 failed with a message, 2 a command line that cannot be carried out).
int runPki(const std::vector<std::string>& args);

}  // namespace nimbusctl
