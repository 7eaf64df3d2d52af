// The language-model service stand-ins as a program of their own, for runs of
// the whole application, the benchmark's second process and tests in other
// languages: `paperloom_fake_llm [KEY]` prints its base address on one line and
// serves until its standard input closes. POST /__fake/script sets the script.
#include <cstdio>
#include <iostream>
#include <string>

#include "testing/fake_llm.h"

int main(int argc, char** argv) {
  paperloom_testing::FakeLlm llm(argc > 1 ? argv[1] : "test-key");
  std::printf("%s\n", llm.base_url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
