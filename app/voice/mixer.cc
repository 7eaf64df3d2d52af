/*
 * Synthesises short cue tones and mixes them over queued speech, one output sample at a time. The
 * constructor makes the rings, keeps one end of each and passes the other ends out through
 * `rings`; it also renders the cues, so the callback only reads them. A render call first takes in
 * the shared generation and the cue requests, then for each sample finds a chunk if none is
 * playing, applies fade and gain, adds the cue and clamps. A chunk starts only if its generation
 * equals the mixer's, so changing the shared counter cancels speech queued under the old value.
 */
#include "app/voice/mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace paperloom_lib::voice::cues {
namespace {

struct Tone {
  float start, frequency, duration, amplitude;
};

std::span<const Tone> tones(VoiceCue cue) {
  static constexpr Tone listening[] = {{0.f, 880.f, 0.1f, 0.09f}, {0.085f, 1318.51f, 0.13f, 0.085f}};
  static constexpr Tone thinking[] = {{0.f, 587.33f, 0.16f, 0.045f}};
  static constexpr Tone done[] = {{0.f, 1318.51f, 0.1f, 0.07f}, {0.085f, 880.f, 0.14f, 0.07f}};
  static constexpr Tone error[] = {{0.f, 392.f, 0.14f, 0.09f}, {0.13f, 293.66f, 0.2f, 0.09f}};
  static constexpr Tone wake[] = {{0.f, 659.25f, 0.12f, 0.07f}, {0.07f, 880.f, 0.12f, 0.07f}, {0.14f, 1108.73f, 0.2f, 0.075f}};
  switch (cue) {
    case VoiceCue::Listening: return listening;
    case VoiceCue::Thinking: return thinking;
    case VoiceCue::Done: return done;
    case VoiceCue::Error: return error;
    case VoiceCue::Wake: return wake;
  }
  return {};
}

}  // namespace

// A rate of 0 counts as 1. The buffer reaches 0.02 s past the latest tone end: Thinking at 48000
// needs 0.18 s, which is 8640 samples. A value with no tones gives an empty vector.
std::vector<float> render(VoiceCue cue, std::uint32_t rate) {
  const float r = static_cast<float>(std::max<std::uint32_t>(rate, 1));
  float longest = 0.f;
  for (const auto& t : tones(cue)) longest = std::max(longest, t.start + t.duration + 0.02f);
  std::vector<float> out(static_cast<std::size_t>(std::ceil(r * longest)), 0.f);
  const float attack = 0.012f * r;
  for (const auto& t : tones(cue)) {
    const auto s0 = static_cast<std::size_t>(t.start * r);
    const auto count = static_cast<std::size_t>(t.duration * r);
    if (count == 0) continue;
    // Over `count` samples the exponent falls by about 9.21, so a tone has sunk well below a
    // thousandth of its peak when it stops.
    const float decay = -9.2103405f / static_cast<float>(count);
    for (std::size_t j = 0; j < count && s0 + j < out.size(); ++j) {
      const float jf = static_cast<float>(j);
      const float envelope = jf < attack ? jf / attack : std::exp((jf - attack) * decay);
      // Added, not assigned, because tones overlap: Wake's second starts at 0.07 s while its first
      // lasts until 0.12 s.
      out[s0 + j] += std::sin(6.2831855f * t.frequency * jf / r) * envelope * t.amplitude;
    }
  }
  return out;
}

}  // namespace paperloom_lib::voice::cues

namespace paperloom_lib::voice::mixer {

// `shared_` and `rate_` must stay declared ahead of the members computed from them. At 48000 the
// fade is 384 samples and the gain coefficient about 0.0026.
Mixer::Mixer(std::shared_ptr<MixerShared> shared, std::uint32_t rate, SessionRings& rings)
    : shared_(std::move(shared)),
      rate_(static_cast<float>(std::max<std::uint32_t>(rate, 1))),
      generation_(shared_->generation.load()),
      fade_len_(static_cast<std::uint32_t>(std::max(0.008 * rate_, 1.0))),
      gain_coef_(1.f - std::exp(-1.f / (0.008f * rate_))) {
  auto [chunk_p, chunk_c] = ring::make_ring<MixerItem>(16);
  auto [cue_p, cue_c] = ring::make_ring<std::uint8_t>(8);
  auto [ret_p, ret_c] = ring::make_ring<MixerItem>(64);
  auto [ev_p, ev_c] = ring::make_ring<MixerEvent>(256);
  auto [far_p, far_c] = ring::make_ring<float>(rate > 8000 ? rate : 8000);
  chunks_ = std::move(chunk_c);
  cues_ = std::move(cue_c);
  returned_ = std::move(ret_p);
  events_ = std::move(ev_p);
  far_end_ = std::move(far_p);
  rings = SessionRings{std::move(chunk_p), std::move(cue_p), std::move(ret_c), std::move(ev_c), std::move(far_c)};
  for (std::size_t c = 0; c < cues::kCueCount; ++c) cue_bank_[c] = cues::render(static_cast<cues::VoiceCue>(c), rate);
}

void Mixer::give_back(MixerItem&& item) {
  // A full ring: the samples are freed here, the one deallocation the callback
  // may make.
  if (!returned_.push_one(std::move(item))) item = MixerItem{};
}

void Mixer::render(std::span<float> out, std::uint64_t t, std::uint64_t latency) {
  const std::uint32_t g = shared_->generation.load();
  if (g != generation_) {
    generation_ = g;
    // With nothing playing there is no fade to wait for, so the duck ends at once; otherwise it
    // ends with the interrupted chunk. A fade already running is not restarted.
    if (!playing_) shared_->ducked.store(false);
    else if (current_.generation != g && fade_left_ == 0) fade_left_ = fade_len_;
  }
  std::uint8_t cue = 0;
  // Empties the ring, so the last valid request wins and replaces a cue still sounding.
  while (cues_.pop_one(cue)) {
    if (cue < cues::kCueCount) {
      cue_active_ = true;
      cue_index_ = cue;
      cue_pos_ = 0;
    }
  }
  if (out.empty()) {
    shared_->playing.store(playing_);
    return;
  }
  const float target = shared_->ducked.load() ? 0.18f : 1.f;
  std::optional<std::size_t> last_audible;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint64_t at = t + latency + static_cast<std::uint64_t>(static_cast<double>(i) * 1e9 / rate_);
    float x = 0.f;
    MixerItem item;
    // Runs until a playable chunk turns up or the ring is empty, so stale chunks and markers cost
    // no output samples. Nothing is popped during playback, which is why a drain marker is
    // reported only after the speech queued ahead of it.
    while (!playing_ && chunks_.pop_one(item)) {
      if (item.drain) {
        if (item.generation == generation_) events_.push_one(MixerEvent{at, 0, MixerEventKind::Drained});
        give_back(std::move(item));
      } else if (!item.samples.empty() && item.generation == generation_) {
        current_ = std::move(item);
        position_ = 0;
        playing_ = true;
        events_.push_one(MixerEvent{at, current_.id, MixerEventKind::Started});
      } else {
        // Speech that never plays still leaves the count here; drain markers do not touch it.
        shared_->queued.fetch_sub(1);
        give_back(std::move(item));
      }
    }
    if (playing_) {
      x = position_ < current_.samples.size() ? current_.samples[position_] : 0.f;
      ++position_;
      if (fade_left_ > 0) {
        // The factor runs from 384/384 down to 1/384, and the chunk finishes on that last faded
        // sample.
        x *= static_cast<float>(fade_left_) / static_cast<float>(fade_len_);
        --fade_left_;
      }
      if (x != 0.f) last_audible = i;
      if (position_ >= current_.samples.size() || (fade_left_ == 0 && current_.generation != generation_)) {
        playing_ = false;
        // Only an interrupted chunk lifts the duck; one that ends naturally leaves it set.
        if (current_.generation != generation_) shared_->ducked.store(false);
        fade_left_ = 0;
        events_.push_one(MixerEvent{at, current_.id, MixerEventKind::Finished});
        shared_->queued.fetch_sub(1);
        give_back(std::move(current_));
        current_ = MixerItem{};
      }
    }
    // Smooths the step between 1 and 0.18 with a time constant of 8 ms. The cue is added after the
    // gain, so ducking does not quieten it.
    gain_ += (target - gain_) * gain_coef_;
    float y = gain_ * x;
    if (cue_active_) {
      const auto& c = cue_bank_[cue_index_];
      if (cue_pos_ < c.size()) y += c[cue_pos_++];
      else cue_active_ = false;
    }
    y = std::clamp(y, -1.f, 1.f);
    out[i] = y;
    far_end_.push_one(y);
  }
  // Only speech counts here, not cues; a buffer without any keeps the earlier time.
  if (last_audible)
    shared_->last_audible_ns.store(t + latency + static_cast<std::uint64_t>(static_cast<double>(*last_audible) * 1e9 / rate_));
  shared_->playing.store(playing_);
}

}  // namespace paperloom_lib::voice::mixer
