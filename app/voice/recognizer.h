// What recognition needs of a recogniser: one decode of 16 kHz mono samples.
// whisper.cpp is the application's; tests also put others behind it.
#pragma once

#include <atomic>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace paperloom_lib::voice::asr {

enum class DecodeMode { Partial = 0, Final = 1, WakeFinal = 2 };

struct Recognition {
  std::string text;
  float no_speech = 0.0f;  // the recogniser's probability that there was no speech
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // `abort` is consulted in Partial and WakeFinal modes only.
  virtual std::expected<Recognition, std::string> decode(std::span<const float> samples, DecodeMode mode,
                                                         std::string_view prompt, const std::atomic<bool>& abort) = 0;
};

}  // namespace paperloom_lib::voice::asr
