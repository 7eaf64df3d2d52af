#pragma once

// The speaking side of a voice session: the thread "voice-tts" takes the
// session's segments in order, synthesises each, trims its silence, brings it to
// the speaker's rate, adds a pause that suits its last punctuation and hands it
// to the mixer through the speech slot. It stays at most two chunks ahead of
// playback, and speech of an older generation (cut off by barge-in or a stop)
// is dropped wherever it is next looked at.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/voice/mixer.h"
#include "app/voice/phrase_cache.h"
#include "app/voice/types.h"

namespace Ort {
struct RunOptions;
}

namespace paperloom_lib::voice::synth {

enum class SynthKind : std::uint8_t { Kokoro = 0 };

struct Audio {
  std::vector<float> samples;
  std::uint32_t rate = 24000;
};

// Shared by the session, the turn-taking loop and the synthesis thread. A cancel
// that comes before a synthesis registers its run options is seen by the
// synthesis's own test of `cancelled`; one that comes after terminates the run.
class CancelToken {
 public:
  // Sets `cancelled`, then terminates the registered run, if any.
  void cancel();
  // Clears `cancelled` and releases the registered run options.
  void reset();
  // Registers the run options of the synthesis about to run (replacing any
  // earlier ones); answers whether the token was cancelled meanwhile.
  bool begin_run(std::shared_ptr<Ort::RunOptions> run);
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::shared_ptr<Ort::RunOptions> run_;
};

class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  virtual SynthKind kind() const = 0;
  // One text's audio, or the engine's error text ("cancelled" when the token
  // was cancelled before the run began).
  virtual std::expected<Audio, std::string> synth(std::string_view text, CancelToken& token) = 0;
  // A job that warms the engine up, run once on a thread of its own; empty for none.
  virtual std::function<void()> warmer() = 0;
};

// The Kokoro engine behind the phrase cache. Holds the process's synthesis
// engine against idle unloading for as long as it lives.
class KokoroSynth final : public Synthesizer {
 public:
  // `speed` is clamped to 0.5..2.0.
  KokoroSynth(std::filesystem::path kokoro_dir, std::string voice, std::string model, float speed);
  ~KokoroSynth() override;
  KokoroSynth(const KokoroSynth&) = delete;
  KokoroSynth& operator=(const KokoroSynth&) = delete;

  SynthKind kind() const override { return SynthKind::Kokoro; }
  std::expected<Audio, std::string> synth(std::string_view text, CancelToken& token) override;
  std::function<void()> warmer() override;

  const std::string& model_tag() const { return model_tag_; }
  float speed() const { return speed_; }

 private:
  std::filesystem::path dir_;
  std::string voice_;
  std::string model_;
  phrase_cache::PhraseCache cache_;
  std::string model_tag_;  // "<model>:<size in bytes>", so another file of that name gives other keys
  float speed_;
};

// The messages from the session to its synthesis thread.
struct Segment {
  std::string text;
  std::uint32_t id = 0;
  std::uint32_t generation = 0;
};
struct End {
  std::uint32_t generation = 0;
};
using SynthRequest = std::variant<Segment, End>;

namespace detail {
struct RequestChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SynthRequest> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end of the unbounded request channel. Copies share the channel;
// it closes when the last sender is dropped (or `close` is called on each).
class RequestSender {
 public:
  RequestSender() = default;
  explicit RequestSender(std::shared_ptr<detail::RequestChannel> ch);
  RequestSender(const RequestSender& other);
  RequestSender& operator=(const RequestSender& other);
  RequestSender(RequestSender&& other) noexcept;
  RequestSender& operator=(RequestSender&& other) noexcept;
  ~RequestSender();

  // False when the receiver is gone (or this sender is empty).
  bool send(SynthRequest request);
  void close();
  explicit operator bool() const { return ch_ != nullptr; }

 private:
  std::shared_ptr<detail::RequestChannel> ch_;
};

class RequestReceiver {
 public:
  RequestReceiver() = default;
  explicit RequestReceiver(std::shared_ptr<detail::RequestChannel> ch) : ch_(std::move(ch)) {}
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&&) noexcept = default;
  ~RequestReceiver();

  enum class Status : std::uint8_t { Got, Timeout, Closed };
  // Waits at most `wait` for a request; Closed once every sender is gone and
  // nothing is left.
  Status recv(SynthRequest& out, std::chrono::milliseconds wait);

 private:
  std::shared_ptr<detail::RequestChannel> ch_;
};

std::pair<RequestSender, RequestReceiver> make_request_channel();

// What the synthesis thread shares with its session.
struct SynthContext {
  std::shared_ptr<mixer::MixerShared> mixer;
  std::shared_ptr<mixer::SpeechSlot> slot;
  std::shared_ptr<CancelToken> cancel;
  std::shared_ptr<std::atomic<bool>> stop;  // the session's `synth_stop`
  std::function<void(const types::VoiceEvent&)> events;

  // Hands the item to the chunk ring, waiting in steps of 10 ms while it is
  // full; drops it when the session stops, the generation moves on or no output
  // is attached. True when it was handed over.
  bool push(mixer::MixerItem item, std::uint32_t generation) const;
};

// The pause after a segment, by the last character of its text without
// trailing white space: 70 ms after , ; : or an em dash, 160 ms after . ! ? or
// an ellipsis, else 50 ms.
std::uint32_t pause_ms(std::string_view text);

// The samples worth keeping: from 30 ms before the first loud sample to 60 ms
// after the last (loud: above 2 % of the peak, at least 0.001). Empty when the
// audio is silent.
std::vector<float> trim_silence(const std::vector<float>& samples, std::uint32_t rate);

// The thread body. The session's loop starts it on the thread "voice-tts"
// (see `spawn`); it ends when the request channel closes or `stop` is set.
void run(std::unique_ptr<Synthesizer> synth, RequestReceiver requests, SynthContext ctx);

// Starts `run` on a new thread named "voice-tts".
std::thread spawn(std::unique_ptr<Synthesizer> synth, RequestReceiver requests, SynthContext ctx);

}  // namespace paperloom_lib::voice::synth
