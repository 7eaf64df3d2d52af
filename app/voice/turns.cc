/*
 * Turns each window of audio and its speech probability into actions appended to the caller's
 * list. step() compares the window's level with the learned echo, updates the open utterance,
 * settles a running duck, then either extends the turn or looks for the start of one. Echo is
 * learned even while not listening, and a duck that proves false feeds its measurements back into
 * that history. Timers advance by 32 ms per call, so step() has to see the windows one by one and
 * in order.
 */
#include "app/voice/turns.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace paperloom_lib::voice::session {
namespace {

constexpr std::size_t kFarFrames = 30;
// About 3 s of 32 ms windows. Until this many measurements exist, no window with a measured echo
// level counts as loud.
constexpr std::size_t kEchoHistory = 94;

float db(float rms) { return rms > 0.000001f ? 20.f * std::log10(rms) : -120.f; }

// Floats in a total order: negative NaN first, positive NaN last.
bool total_less(float a, float b) {
  auto key = [](float f) {
    std::int32_t i = 0;
    std::memcpy(&i, &f, 4);
    // Flipping the magnitude bits of a negative makes the integers sort like the floats: -0.0
    // becomes -1, just below the 0 of +0.0.
    return i < 0 ? static_cast<std::int32_t>(i ^ 0x7fffffff) : i;
  };
  return key(a) < key(b);
}

}  // namespace

void TurnTaking::push_far_rms(float rms) {
  far_rms_.push_back(rms);
  if (far_rms_.size() > kFarFrames) far_rms_.pop_front();
}

void TurnTaking::forget_echo() {
  far_rms_.clear();
  erl_history_.clear();
  erl_pending_.clear();
  erl_baseline_ = 0.f;
}

void TurnTaking::clear_turn() {
  speaking_ = false;
  speak_ms_ = quiet_ = 0;
  start_windows_ = 0;
  utterance_.reset();
}

// Leaves the echo history and next_seq_ alone, so what was learned survives and utterance numbers
// are not reused.
void TurnTaking::reset(std::vector<DspAction>& out) {
  if (ducking_) {
    ducking_ = false;
    out.emplace_back(action::Duck{false});
  }
  duck_ms_ = loud_ms_ = duck_quiet_ms_ = 0;
  clear_turn();
}

void TurnTaking::push_history(float erl) {
  erl_history_.push_back(erl);
  if (erl_history_.size() > kEchoHistory) erl_history_.pop_front();
}

void TurnTaking::recompute_baseline() {
  std::vector<float> sorted(erl_history_.begin(), erl_history_.end());
  // A plain < is no valid sort order once a NaN is present, hence total_less. The baseline is the
  // upper quartile: index 70 of 94 values.
  std::stable_sort(sorted.begin(), sorted.end(), total_less);
  const std::size_t n = sorted.size();
  erl_baseline_ = n == 0 ? 0.f : sorted[std::min(3 * n / 4, n - 1)];
}

void TurnTaking::step(std::span<const float> w, float p, bool playback, bool aec_active, bool listening,
                      std::span<const float> history, std::vector<DspAction>& out) {
  const bool ep = aec_active && playback;
  // 1. Loudness against the learned echo level.
  double sq = 0;
  for (float v : w) sq += static_cast<double>(v) * v;
  const float rms = static_cast<float>(std::sqrt(sq / static_cast<double>(std::max<std::size_t>(w.size(), 1))));
  bool measured = false, loud = true;
  float erl = 0.f;
  if (ep) {
    // Stays at -1 if there is no usable frame, and then nothing is measured. Taking the loudest
    // recent frame lets an echo that lags still be compared with the sound behind it.
    float far = -1.f;
    for (float f : far_rms_)
      if (!std::isnan(f)) far = std::max(far, f);
    if (far >= 0.0001f) {
      erl = std::clamp(db(rms) - db(far), -60.f, 30.f);
      measured = true;
    }
    loud = rms > 0.000001f && 20.f * std::log10(rms) > -55.f;
    if (measured) loud = loud && erl_history_.size() >= kEchoHistory && erl > erl_baseline_ + 8.f;
  }

  // Has to run on each way out of step(). Only windows that are not loud teach the baseline, so
  // the user's voice does not raise it; loud ones during a duck wait until the duck is judged.
  auto bookkeeping = [&] {
    if (measured) {
      if (!loud) {
        push_history(erl);
        recompute_baseline();
      } else if (ducking_) {
        erl_pending_.push_back(erl);
      }
    } else {
      erl_pending_.clear();
    }
  };
  if (!listening) return bookkeeping();

  const bool conversation = settings_.mode == SessionMode::Conversation;
  // Without barge-in, playback can't start a turn, but a turn already under way keeps its real
  // probability.
  const float pe = !speaking_ && playback && !settings_.barge_in ? 0.f : p;
  if (utterance_) {
    auto& u = *utterance_;
    u.windows += 1;
    u.prob_sum += pe;
    if (pe >= 0.5f) u.voiced += 1;
    if (pe < 0.35f) {
      u.quiet_run += 1;
      // Summed apart so that finalize() can take the trailing silence out of the mean.
      u.quiet_prob_sum += pe;
    } else {
      u.quiet_run = 0;
      u.quiet_prob_sum = 0.f;
    }
  }
  // 5. The duck: a barge-in, or the end of a false alarm.
  if (ducking_) {
    duck_ms_ += 32;
    if (loud && pe >= 0.5f) {
      loud_ms_ += 32;
      duck_quiet_ms_ = 0;
    } else {
      duck_quiet_ms_ += 32;
    }
    if (duck_ms_ >= 400 && loud_ms_ >= 288) {
      ducking_ = false;
      erl_pending_.clear();
      out.emplace_back(action::BargeIn{});
    } else if (duck_quiet_ms_ >= 480 || duck_ms_ >= 1500) {
      ducking_ = false;
      out.emplace_back(action::Duck{false});
      // With playback over there is no echo to blame, so only the duck ends and the turn goes on.
      if (!playback) {
        erl_pending_.clear();
      } else {
        // It was the assistant's own echo: learn its level and forget the turn.
        clear_turn();
        for (float v : erl_pending_) push_history(v);
        erl_pending_.clear();
        recompute_baseline();
        return bookkeeping();
      }
    }
  }
  const float threshold = ep ? 0.6f : 0.5f;
  const std::uint32_t min_speech_ms = ep ? 192 : 160;

  auto partial_check = [&] {
    if (conversation && !ducking_ && utterance_) {
      utterance_->since_partial += kWindow;
      // Counted in samples: 22 windows are 11264, the first multiple of 512 to reach 11200.
      if (utterance_->since_partial * 1000 >= 700ull * 16000) {
        utterance_->since_partial = 0;
        out.emplace_back(action::Partial{asr::PartialUtterance{utterance_->samples, utterance_->seq}});
      }
    }
  };
  auto finalize = [&](std::size_t trim, bool capped) {
    erl_pending_.clear();
    Utterance u = std::move(*utterance_);
    u.samples.resize(u.samples.size() - std::min(trim, u.samples.size()));
    asr::FinalUtterance f;
    f.seq = u.seq;
    f.speech_ms = u.voiced * 32;
    // Seven windows at 0.9 and 22 quiet ones at 0.1 give 6.3 / 7 = 0.9. The lower bound of 1
    // avoids dividing by zero.
    f.mean_prob = std::max(u.prob_sum - u.quiet_prob_sum, 0.f) /
                  static_cast<float>(std::max<std::int64_t>(static_cast<std::int64_t>(u.windows) - u.quiet_run, 1));
    f.samples = std::move(u.samples);
    out.emplace_back(action::Final{std::move(f), capped});
    clear_turn();
  };

  if (speaking_) {
    if (utterance_) utterance_->samples.insert(utterance_->samples.end(), w.begin(), w.end());
    speak_ms_ += 32;
    quiet_ = pe < 0.35f ? quiet_ + 32 : 0;
    if (quiet_ >= settings_.end_silence_ms) {
      // Leaves 200 ms of the silence: at 704 ms, 22 * 512 - 3200 = 8064 samples go. A shorter
      // silence makes this negative, which is clamped below.
      const std::int64_t trim = static_cast<std::int64_t>(quiet_ / 32) * 512 - 3200;
      finalize(static_cast<std::size_t>(std::max<std::int64_t>(trim, 0)), false);
    } else if (speak_ms_ >= settings_.cap_ms()) {
      finalize(0, true);
    } else {
      partial_check();
    }
    return bookkeeping();
  }

  if (loud && pe >= threshold) {
    start_windows_ += 1;
    speak_ms_ += 32;
    quiet_ = 0;
  } else if (start_windows_ == 0) {
    // nothing under way
  } else {
    // Before the start, quiet_ counts windows, not milliseconds. One low window joins the start
    // without adding speech time; a second in a row drops it.
    quiet_ += 1;
    if (quiet_ < 2) {
      start_windows_ += 1;
    } else {
      clear_turn();
      partial_check();
      return bookkeeping();
    }
  }
  if (start_windows_ > 0 && speak_ms_ >= min_speech_ms) {
    speaking_ = true;
    speak_ms_ = static_cast<std::uint32_t>(start_windows_ * 32);
    quiet_ = 0;
    Utterance u;
    // Five windows take 5 * 512 + 4800 = 7360 samples, or the whole history if it is shorter.
    const std::size_t take = std::min<std::size_t>(history.size(), start_windows_ * kWindow + kPreRoll);
    u.samples.assign(history.end() - static_cast<std::ptrdiff_t>(take), history.end());
    u.seq = next_seq_++;
    u.windows = u.voiced = static_cast<std::uint32_t>(start_windows_);
    u.prob_sum = pe * static_cast<float>(start_windows_);
    utterance_ = std::move(u);
    if (conversation) {
      out.emplace_back(action::SpeechStart{playback});
      if (playback) {
        out.emplace_back(action::Duck{true});
        ducking_ = true;
        // The start's windows count toward the barge-in, so a 160 ms start needs eight more
        // windows to pass 400 ms.
        duck_ms_ = loud_ms_ = static_cast<std::uint32_t>(start_windows_ * 32);
        duck_quiet_ms_ = 0;
        // reset() can end a duck without emptying this list, so old values are dropped here.
        erl_pending_.clear();
      }
    }
    return bookkeeping();
  }
  partial_check();
  bookkeeping();
}

}  // namespace paperloom_lib::voice::session
