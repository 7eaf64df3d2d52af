#pragma once

// The turn-taking decisions of a voice session's DSP thread: per 32 ms window of
// cleaned 16 kHz audio and its speech probability, when the user starts and stops
// talking, how an utterance is cut, when to offer snapshots, when to duck the
// assistant and when the user's speech interrupts it. Learns the residual echo's
// level during echo-cancelled playback so that echo never counts as the user.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "app/voice/asr.h"

namespace paperloom_lib::voice::session {

enum class SessionMode : std::uint8_t { Conversation, Wake, Meter };

struct TurnSettings {
  SessionMode mode = SessionMode::Conversation;
  std::uint32_t end_silence_ms = 700;  // quick 450, balanced 700, patient 1100; 500 in wake mode
  bool barge_in = true;
  std::uint32_t cap_ms() const { return mode == SessionMode::Wake ? 5000 : 30000; }
};

namespace action {
struct SpeechStart {
  bool during_playback = false;
};
struct Duck {
  bool on = false;
};
struct BargeIn {};
struct Partial {
  asr::PartialUtterance utterance;
};
struct Final {
  asr::FinalUtterance utterance;
  bool capped = false;
};
struct Level {
  float mic = 0.f, out = 0.f;
};
}  // namespace action

using DspAction = std::variant<action::SpeechStart, action::Duck, action::BargeIn, action::Partial, action::Final,
                               action::Level>;

inline constexpr std::size_t kWindow = 512;
inline constexpr std::size_t kPreRoll = 4800;

class TurnTaking {
 public:
  explicit TurnTaking(TurnSettings settings) : settings_(settings) {}

  // One window. `history` is the session's recent microphone audio ending with
  // this window (at least the pre-roll and the start's windows). `aec_active`:
  // the echo canceller runs; `playback`: the assistant was audible meanwhile.
  void step(std::span<const float> window, float p, bool playback, bool aec_active, bool listening,
            std::span<const float> history, std::vector<DspAction>& out);
  // Listening off, or the devices reopened: back to idle, the utterance dropped.
  void reset(std::vector<DspAction>& out);
  // The speaker's RMS per 10 ms frame at 16 kHz, the last 30 of them.
  void push_far_rms(float rms);
  // New devices: a new echo path to learn.
  void forget_echo();

  bool speaking() const { return speaking_; }
  bool ducking() const { return ducking_; }
  float erl_baseline() const { return erl_baseline_; }
  std::size_t erl_measurements() const { return erl_history_.size(); }

 private:
  struct Utterance {
    std::vector<float> samples;
    std::uint64_t seq = 0;
    std::uint64_t since_partial = 0;
    std::uint32_t windows = 0, voiced = 0, quiet_run = 0;
    float prob_sum = 0.f, quiet_prob_sum = 0.f;
  };
  void clear_turn();
  void recompute_baseline();
  void push_history(float erl);

  TurnSettings settings_;
  bool speaking_ = false;
  std::uint32_t speak_ms_ = 0;
  std::uint32_t quiet_ = 0;
  std::uint64_t start_windows_ = 0;
  std::optional<Utterance> utterance_;
  std::uint64_t next_seq_ = 1;
  bool ducking_ = false;
  std::uint32_t duck_ms_ = 0, loud_ms_ = 0, duck_quiet_ms_ = 0;
  std::deque<float> far_rms_;
  std::deque<float> erl_history_;
  std::vector<float> erl_pending_;
  float erl_baseline_ = 0.f;
};

}  // namespace paperloom_lib::voice::session
