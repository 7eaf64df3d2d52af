// Namespace paperloom_lib::commands::tts_playback, the path its callers name; it lives in app/voice/.
// Streamed read-aloud: one playback session at a time plays synthesised pieces
// back to back on an output device of its own, while later pieces are still
// being synthesised. The commands tts_play_* drive it; `resample` also serves
// the voice sessions' synthesis thread.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/voice/audio_io.h"
#include "app/voice/ring.h"
#include "app/voice/tts.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::tts_playback {

using paperloom_core::json::Json;

// Windowed-sinc conversion of one whole block (what lies beyond its ends counts
// as silence). Equal rates, a zero rate or no samples give a copy.
std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

// The flags the session slot, the playback thread and the audio callback share.
struct PlaybackControl {
  std::atomic<std::uint32_t> gain_bits{std::bit_cast<std::uint32_t>(1.0f)};
  std::atomic<bool> stopped{false};
  std::atomic<bool> ended{false};

  float gain() const { return std::bit_cast<float>(gain_bits.load()); }
  void set_gain(float g) { gain_bits.store(std::bit_cast<std::uint32_t>(g)); }
};

// Not finite: 1.0; else clamped to [0, 1].
float sanitize_gain(double gain);

struct PlaybackChunk {
  std::vector<float> samples;  // mono, at the session's rate
  std::uint32_t seq = 0;
};

// The chunk channel: many senders (one per piece being synthesised), one
// receiver on the audio thread, which neither locks nor allocates. Senders
// queue under a mutex of their own into a fixed ring and wait while it is full.
class ChunkChannel {
 public:
  static constexpr std::size_t kCapacity = 256;
  ChunkChannel();
  // False once the receiving stream is gone (or the session stopped while the
  // ring was full).
  bool send(PlaybackChunk chunk, const PlaybackControl& control);
  // The audio thread's end.
  bool try_recv(PlaybackChunk& out) { return rx_.pop_one(out); }
  void close() { closed_.store(true); }
  bool closed() const { return closed_.load(); }

 private:
  std::mutex send_mu_;
  voice::ring::Producer<PlaybackChunk> tx_;
  voice::ring::Consumer<PlaybackChunk> rx_;
  std::atomic<bool> closed_{false};
};

// What the audio callbacks tell the playback thread.
struct FeederMsg {
  enum class Kind : std::uint8_t { Started, Finished, Drained, Error } kind = Kind::Started;
  std::uint32_t seq = 0;
  std::vector<float> samples;  // Finished: the spent chunk, freed by the playback thread
};

// The data callback's state; touched only on the audio thread.
class Feeder {
 public:
  Feeder(std::shared_ptr<ChunkChannel> chunks, voice::ring::Producer<FeederMsg> msgs,
         std::shared_ptr<PlaybackControl> control, std::uint32_t rate, std::uint32_t channels);
  // Fills `frames` interleaved frames of the stream's format.
  void fill(voice::audio_io::SampleFormat format, void* data, std::size_t frames);
  float next_sample();
  float gain_step() const { return gain_step_; }
  float gain_now() const { return gain_now_; }

 private:
  void send(FeederMsg msg) { msgs_.push_one(std::move(msg)); }
  bool queue_push(PlaybackChunk&& c);

  std::shared_ptr<ChunkChannel> chunks_;
  voice::ring::Producer<FeederMsg> msgs_;
  std::shared_ptr<PlaybackControl> control_;
  std::vector<PlaybackChunk> queue_;  // a fixed ring of chunks, the front one playing
  std::size_t head_ = 0, count_ = 0;
  std::size_t pos_ = 0;
  float gain_now_ = 1.f;
  float gain_step_;
  bool front_started_ = false;
  bool drained_sent_ = false;
  std::uint32_t channels_;
};

// One interleaved sample of `format` at `index` from a float in [-1, 1], and
// the format's silence.
void write_sample(voice::audio_io::SampleFormat format, float v, void* data, std::size_t index);
void write_silence(voice::audio_io::SampleFormat format, void* data, std::size_t count);

struct Session {
  std::string id;
  std::shared_ptr<PlaybackControl> control;
  std::shared_ptr<ChunkChannel> chunks;  // absent while the device opens
  std::uint32_t rate = 0;
};

// The one current playback session.
class TtsPlayer {
 public:
  void stop_current();
  void stop_id(std::string_view id);
  struct Read {
    std::uint32_t rate = 0;
    std::shared_ptr<ChunkChannel> chunks;  // none while the device opens
    std::shared_ptr<PlaybackControl> control;
  };
  std::optional<Read> read(std::string_view id);
  bool end(std::string_view id);
  bool set_gain(std::string_view id, float gain);
  // Empties the slot only when it still holds the very session `control` belongs
  // to: a thread of a replaced session, even one under the same id, never
  // releases its successor.
  void release(std::string_view id, const std::shared_ptr<PlaybackControl>& control);
  // Puts a new session into the slot, stopping one still there.
  void install(Session s);
  // Stores the open stream's channel and rate when the slot still holds the session.
  bool opened(std::string_view id, const std::shared_ptr<PlaybackControl>& control,
              std::shared_ptr<ChunkChannel> chunks, std::uint32_t rate);
  std::optional<std::string> current_id() const;

 private:
  mutable std::mutex mu_;
  std::optional<Session> slot_;
};

TtsPlayer& player();

struct PlaybackReady {
  std::shared_ptr<ChunkChannel> chunks;
  std::optional<std::string> warning;
  std::uint32_t rate = 0;
};

// The playback thread's body: opens the stream (the named device, else the
// default), reports once through `ready`, relays the callbacks' messages to
// `emit` as TtsPlaybackEvent JSON (the last, "closed", through `emit_last`) and
// closes the stream when the queue drains, the device fails or `stopped` is set.
void run_session(std::optional<std::string> device, std::shared_ptr<PlaybackControl> control,
                 const std::function<void(std::expected<PlaybackReady, std::string>)>& ready,
                 const std::function<void(const Json&)>& emit, const std::function<void(const Json&)>& emit_last);

struct TtsPlayOpened {
  std::uint32_t sample_rate = 0;
  std::optional<std::string> warning;
};

// Makes `id` the one playback session (stopping the one before) and starts its
// thread; answers once the device is open. `send` gets the session's events,
// `end` the last one.
std::expected<TtsPlayOpened, std::string> open_session(const std::string& id, std::optional<std::string> device,
                                                std::function<void(const Json&)> send,
                                                std::function<void(const Json&)> end);

// Synthesises one piece at the session's rate and queues it: the seconds it
// plays (0 for a piece without sound).
std::expected<double, std::string> play_piece(const AppPaths& paths, const std::string& session_id, std::uint32_t seq,
                                              const tts::TtsSynthArgs& request);

}  // namespace paperloom_lib::commands::tts_playback
