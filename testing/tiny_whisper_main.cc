// The random-weight whisper model of the voice tests as a program, for runs of
// the whole application: `paperloom_tiny_whisper FILE` writes it to FILE.
#include <cstdio>
#include <exception>

#include "testing/voice_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    paperloom_testing::write_tiny_whisper_model(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
