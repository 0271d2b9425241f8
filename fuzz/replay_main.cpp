// Runs a fuzz target without a fuzzing engine: over every file given on the
// command line (a seed corpus, or files a fuzzer found) and over a fixed
// number of variants of each (300, or N for the files after "--variants=N"),
// mutated from a fixed seed, so the same run is a reproducible regression
// test under any compiler.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// One pseudo-random edit of `bytes`: a byte changed, a cut, or a run repeated.
void mutate(std::vector<uint8_t>& bytes, std::mt19937& rng) {
  if (bytes.empty()) {
    bytes.push_back(static_cast<uint8_t>(rng()));
    return;
  }
  size_t at = rng() % bytes.size();
  switch (rng() % 3) {
    case 0:
      bytes[at] = static_cast<uint8_t>(rng());
      break;
    case 1:
      bytes.resize(at);
      break;
    default: {
      size_t len = std::min<size_t>(1 + rng() % 16, bytes.size() - at);
      std::vector<uint8_t> run(bytes.begin() + at, bytes.begin() + at + len);
      bytes.insert(bytes.begin() + at, run.begin(), run.end());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int variants = 300;  // per file; "--variants=N" changes it for the files after it
  int files = 0;
  std::mt19937 rng(20261212);
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--variants=", 11) == 0) {
      variants = std::atoi(argv[i] + 11);
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    const std::string text = contents.str();
    std::vector<uint8_t> seed(text.begin(), text.end());
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++files;
    std::vector<uint8_t> bytes = seed;
    for (int v = 0; v < variants; v++) {
      if (v % 8 == 0) bytes = seed;
      mutate(bytes, rng);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
  }
  fprintf(stderr, "%d files replayed with their variants: no fault\n",
          files);  // stdout may be taken
  return 0;
}
