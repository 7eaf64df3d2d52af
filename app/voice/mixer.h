#pragma once

// Everything a voice session plays: the assistant's speech as a queue of chunks,
// faded out when interrupted and ducked while the user talks, with short tonal
// cues on top and a copy of every played sample handed back as the echo
// canceller's far end. Runs inside the speaker's playback callback: it shares
// only fixed rings and atomics with the session, and neither locks nor allocates.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "app/voice/audio_io.h"
#include "app/voice/ring.h"

namespace paperloom_lib::voice::cues {

enum class VoiceCue : std::uint8_t { Listening = 0, Thinking = 1, Done = 2, Error = 3, Wake = 4 };
inline constexpr std::size_t kCueCount = 5;

std::vector<float> render(VoiceCue cue, std::uint32_t rate);

}  // namespace paperloom_lib::voice::cues

namespace paperloom_lib::voice::mixer {

struct MixerShared {
  const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> queued{0};
  std::atomic<std::uint64_t> last_audible_ns{0};
  std::atomic<std::uint32_t> generation{0};
  std::atomic<bool> ducked{false};
  std::atomic<bool> playing{false};
};

struct MixerItem {
  bool drain = false;            // a drain marker: no samples
  std::vector<float> samples;    // mono, at the output rate
  std::uint32_t id = 0;
  std::uint32_t generation = 0;
};

enum class MixerEventKind : std::uint8_t { Started = 0, Finished = 1, Drained = 2 };
struct MixerEvent {
  std::uint64_t at_ns = 0;
  std::uint32_t id = 0;
  MixerEventKind kind = MixerEventKind::Started;
};

// The session's ends of the mixer's rings.
struct SessionRings {
  ring::Producer<MixerItem> chunks;
  ring::Producer<std::uint8_t> cues;
  ring::Consumer<MixerItem> returned;
  ring::Consumer<MixerEvent> events;
  ring::Consumer<float> far_end;
};

// Where the synthesis side writes speech: the producer end of the chunk ring of
// the speaker attached now (none while no speaker is open) and its rate. The
// mixer never takes the mutex; `attach_output` swaps the producer when the
// session reopens its speaker.
struct SpeechSlot {
  std::mutex mu;
  std::optional<ring::Producer<MixerItem>> chunks;
  std::uint32_t rate = 0;
};

class Mixer final : public audio_io::Renderer {
 public:
  // Makes the rings (the far-end ring holds a second at `rate`, at least 8000
  // samples) and renders the cue bank; the session's ends go to `rings`.
  Mixer(std::shared_ptr<MixerShared> shared, std::uint32_t rate, SessionRings& rings);
  void render(std::span<float> out, std::uint64_t t_ns, std::uint64_t latency_ns) override;
  // The session's own start: its event times and `last_audible_ns` stay on the
  // session loop's clock whenever the speaker was opened or reopened.
  std::optional<std::int64_t> time_origin_ns() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(shared_->created.time_since_epoch()).count();
  }

  float gain() const { return gain_; }
  std::uint32_t fade_len() const { return fade_len_; }

 private:
  void give_back(MixerItem&& item);

  std::shared_ptr<MixerShared> shared_;
  std::array<std::vector<float>, cues::kCueCount> cue_bank_;
  bool cue_active_ = false;
  std::size_t cue_index_ = 0, cue_pos_ = 0;
  MixerItem current_;
  std::size_t position_ = 0;
  bool playing_ = false;
  ring::Consumer<MixerItem> chunks_;
  ring::Consumer<std::uint8_t> cues_;
  ring::Producer<MixerItem> returned_;
  ring::Producer<MixerEvent> events_;
  ring::Producer<float> far_end_;
  float rate_;
  std::uint32_t generation_;
  std::uint32_t fade_left_ = 0;
  std::uint32_t fade_len_;
  float gain_ = 1.f;
  float gain_coef_;
};

}  // namespace paperloom_lib::voice::mixer
