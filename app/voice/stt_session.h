// Namespace paperloom_lib::commands::stt, the path its callers name; it lives in app/voice/.
// Dictation sessions: audio from the microphone or pushed by the page, cut into
// utterances by level, transcribed with the dictation engine, and reported as
// "status", "speech", "partial", "final", "error" and "done" messages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/voice/stt.h"
#include "app/voice/audio_io.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::stt {

using paperloom_core::json::Json;

// Where a session's audio comes from: mono buffers at the source's rate.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Appends what arrived within `wait` (nothing on a time-out); false once the
  // source is gone and nothing is left.
  virtual bool next(std::vector<float>& out, std::chrono::milliseconds wait) = 0;
  // Appends what is waiting, without waiting.
  virtual void take_waiting(std::vector<float>& out) = 0;
  // Throws away what is waiting.
  virtual void discard_waiting() = 0;
};

// Audio the page pushes (stt_push_audio) for an external-input session.
class PushedAudio final : public AudioSource {
 public:
  void push(std::vector<float> samples);
  void close();
  bool next(std::vector<float>& out, std::chrono::milliseconds wait) override;
  void take_waiting(std::vector<float>& out) override;
  void discard_waiting() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<float>> queue_;
  bool closed_ = false;
};

// The microphone of a dictation. The capture callback only fills the stream's
// fixed ring; a pump thread of its own moves the ring into an unbounded queue
// every few milliseconds, so a decode that keeps the session thread busy for
// longer than the ring holds loses no audio.
class MicSource final : public AudioSource {
 public:
  explicit MicSource(voice::audio_io::InputStream stream);
  ~MicSource() override;
  MicSource(const MicSource&) = delete;
  MicSource& operator=(const MicSource&) = delete;
  std::uint32_t rate() const { return rate_; }
  bool next(std::vector<float>& out, std::chrono::milliseconds wait) override;
  void take_waiting(std::vector<float>& out) override;
  void discard_waiting() override;

 private:
  void pump();

  voice::audio_io::InputStream stream_;
  std::uint32_t rate_;
  PushedAudio queue_;
  std::atomic<bool> stopping_{false};
  std::thread pump_;
};

// Opens the dictation's microphone: a listed device that fails to open is
// logged and replaced by the system default; an unlisted or empty name opens
// the default at once. The error is the default's own.
std::expected<std::unique_ptr<MicSource>, std::string> open_mic(const std::string& device);

struct SegmentState {
  std::vector<float> samples;
  std::size_t loud_run = 0;
  std::size_t silence = 0;
  std::size_t since_partial = 0;
  std::size_t voiced = 0;
  float peak = 0.0f;
  bool in_speech = false;
  bool speech_sent = false;
};

using Send = std::function<void(const Json&)>;
using Transcribe = std::function<Transcription(std::span<const float>)>;

SegmentState capture_loop(const Send& send, AudioSource& source, std::uint32_t rate, const Transcribe& transcribe,
                          const std::atomic<bool>& stop, const std::atomic<bool>& muted);
void flush_segment(const Send& send, const Transcribe& transcribe, const SegmentState& segment);
// The recogniser's text, trimmed, unless cleaning leaves nothing or it is doubted.
std::optional<std::string> accepted(std::string_view text, float no_speech);
std::string normalize_lang(std::optional<std::string_view> language, bool multilingual);

// The start of a dictation (also the "args" of stt_transcribe_start).
struct SttStartArgs {
  std::string session_id;
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> device;
  bool external = false;  // the page pushes the audio (push_dictation_audio) instead of the microphone
  std::optional<std::uint32_t> input_sample_rate;
};

// Starts the one dictation on a thread of its own; its messages go to `send`,
// the last ("done") to `end`. Fails while another one runs.
std::expected<void, std::string> start_dictation(const AppPaths& paths, const SttStartArgs& args, Send send, Send end);
// Asks the dictation `session_id`, if it is the running one, to stop.
void stop_dictation(std::string_view session_id);
void set_dictation_muted(bool muted);
// Little-endian 32-bit float samples for an external-input dictation; dropped
// when none runs.
void push_dictation_audio(std::string_view bytes);

inline constexpr std::size_t kChunk = 320;          // 20 ms at 16 kHz
inline constexpr float kLoudRms = 0.012f;
inline constexpr std::size_t kPreRoll = 4800;       // 300 ms
inline constexpr std::size_t kMaxSegment = 192'000; // 12 s
inline constexpr std::size_t kEndSilence = 9600;    // 600 ms
inline constexpr std::size_t kPartialEvery = 11'200;  // 700 ms

}  // namespace paperloom_lib::commands::stt
