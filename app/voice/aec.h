#pragma once

// The acoustic echo canceller: removes the assistant's own voice, as the
// microphone hears it from the speakers, from the microphone signal. 10 ms mono
// frames at 16 kHz on separate render (speaker) and capture (microphone) paths.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace webrtc {
class AudioProcessing;
class Config;
}

namespace paperloom_lib::voice::aec {

inline constexpr std::size_t kFrame = 160;

class EchoCanceller {
 public:
  // The canceller's factory, AudioProcessing::Create(const Config&).
  using Factory = webrtc::AudioProcessing*(const webrtc::Config&);

  // Made through the echo canceller's library, opened on first use.
  EchoCanceller();
  // Made through `factory`, or, given the reason there is none, inactive.
  explicit EchoCanceller(std::expected<Factory*, std::string> factory);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Whether there is a canceller behind it. An inactive one (its library or the
  // canceller itself could not be made) refuses every frame, and cancels nothing.
  bool active() const { return apm_ != nullptr; }

  // The speaker's signal as it was played. A frame of the wrong size is not given
  // to the canceller; answers whether it was taken.
  bool render(std::span<const float> frame);
  // Cleans one microphone frame into `out`; false (and `out` untouched) when the
  // frame was refused, in which case the caller uses the raw frame.
  bool capture(std::span<const float> frame, std::span<float> out);

  // The stream-delay hint: the time between a sample leaving for the speaker and
  // its echo reaching the capture path. Clamped to 0..500 ms when used.
  void set_delay_ms(std::uint32_t ms) { delay_ms_ = ms; }
  std::uint32_t delay_ms() const { return delay_ms_; }
  int delay_hint_ms() const { return static_cast<int>(delay_ms_ > 500 ? 500 : delay_ms_); }

  // The canceller's echo-return-loss enhancement in dB, when it has one yet.
  std::optional<float> erle_db() const;

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::array<float, kFrame> render_out_{};
  std::uint32_t delay_ms_ = 0;
};

}  // namespace paperloom_lib::voice::aec
