// Runs a fuzz target without a fuzzing engine: over every file given on the
// command line (a seed corpus, or files a fuzzer found) and over a fixed
// number of variants of each, mutated from a fixed seed, so the same run is a
// reproducible regression test under any compiler.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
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
  const int kVariants = 300;
  std::mt19937 rng(20261212);
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    const std::string text = contents.str();
    std::vector<uint8_t> seed(text.begin(), text.end());
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    std::vector<uint8_t> bytes = seed;
    for (int v = 0; v < kVariants; v++) {
      if (v % 8 == 0) bytes = seed;
      mutate(bytes, rng);
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
  }
  printf("%d seeds, %d variants each: no fault\n", argc - 1, kVariants);
  return 0;
}
