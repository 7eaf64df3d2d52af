#pragma once

// Recognition for voice sessions: whisper decodes of utterance snapshots and
// finished utterances, and the queue the turn-taking loop hands them over in.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/voice/types.h"
#include "app/voice/whisper.h"

struct whisper_state;

namespace paperloom_lib::voice::asr {

enum class DecodeMode : std::uint8_t { Partial = 0, Final = 1, WakeFinal = 2 };

struct Recognition {
  std::string text;
  float no_speech = 1.f;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  virtual std::expected<Recognition, std::string> decode(std::span<const float> samples, DecodeMode mode,
                                                         const std::string& prompt, const std::atomic<bool>& abort) = 0;
};

inline constexpr std::size_t kMinSamples = 16800;  // 1.05 s: whisper needs a second at least

// The encoder context for a shortened decode of n samples.
int audio_ctx_for(std::size_t n);

// The language handed to whisper: empty means "en"; "auto" means detection on
// a multilingual model and "en" on an English-only one.
std::optional<std::string> settle_language(std::string_view setting, bool multilingual);

class WhisperRecognizer final : public Recognizer {
 public:
  // `hold` keeps the shared model from being unloaded while the recognizer lives.
  // `n_threads` 0: the machine's parallelism, at most 8.
  static std::expected<std::unique_ptr<WhisperRecognizer>, std::string> create(whisper::Context ctx,
                                                                               std::string_view language,
                                                                               std::shared_ptr<void> hold,
                                                                               int n_threads = 0);
  ~WhisperRecognizer() override;
  std::expected<Recognition, std::string> decode(std::span<const float> samples, DecodeMode mode,
                                                 const std::string& prompt, const std::atomic<bool>& abort) override;
  const std::optional<std::string>& language() const { return language_; }
  // How long a snapshot's decode may take before it is cut short: a late partial
  // shows nothing the final will not.
  void set_partial_time_limit(std::chrono::milliseconds limit) { partial_limit_ = limit; }

 private:
  WhisperRecognizer() = default;
  whisper::Context ctx_;
  whisper_state* state_ = nullptr;
  std::optional<std::string> language_;
  std::shared_ptr<void> hold_;
  int n_threads_ = 4;
  std::chrono::milliseconds partial_limit_{600};
};

// Tests decoding with a random-weight model cap the tokens of a decode, turn
// whisper's temperature fallbacks off and decode on one thread (a busy test
// machine makes ggml's spinning workers crawl); 0 (the program's value) keeps
// its own limits.
void set_test_decode_limit(int max_tokens);

struct AbortCheck {
  const std::atomic<bool>* flag = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
bool should_abort(const AbortCheck& check);

struct FinalUtterance {
  std::vector<float> samples;
  std::uint64_t seq = 0;
  std::uint32_t speech_ms = 0;
  float mean_prob = 0.f;
};
struct PartialUtterance {
  std::vector<float> samples;
  std::uint64_t seq = 0;
};

// A recognition job: a finished utterance, a snapshot, or the end.
struct Job {
  std::optional<FinalUtterance> final;
  std::optional<PartialUtterance> partial;
  bool closed = false;
};

class AsrQueue {
 public:
  void offer_partial(PartialUtterance p);
  void push_final(std::atomic<bool>& partial_abort, FinalUtterance f);
  bool is_stale(std::uint64_t seq);
  void close(std::atomic<bool>& partial_abort);
  // The next job, finals before snapshots; waits at most `wait` for one. A job
  // with neither utterance and `closed` false means nothing came in time.
  Job next(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FinalUtterance> finals_;
  std::optional<PartialUtterance> partial_;
  std::uint64_t high_seq_ = 0;
  bool closed_ = false;
};

// The one-shot job that makes a session's recognizer, run first thing on its
// recognition thread (loading a model takes a while).
using RecognizerFactory = std::function<std::expected<std::unique_ptr<Recognizer>, std::string>()>;

// A session's vocabulary: replaced by the front end at any time, read when a
// decode outside wake mode starts.
struct Vocabulary {
  std::mutex mu;
  std::string text;
  std::string get() {
    std::lock_guard g(mu);
    return text;
  }
  void set(std::string t) {
    std::lock_guard g(mu);
    text = std::move(t);
  }
};

// The recognition thread of a session ("voice-asr"): creates the recognizer,
// then decodes finished utterances (before snapshots) until the queue closes.
// `wake_phrases` is present exactly in wake mode.
void run(RecognizerFactory loader, std::shared_ptr<AsrQueue> queue, std::shared_ptr<std::atomic<bool>> partial_abort,
         std::optional<std::vector<std::string>> wake_phrases, std::shared_ptr<Vocabulary> vocabulary,
         types::VoiceEventSink sink, std::shared_ptr<std::atomic<bool>> recognition_failed);

// The initial prompt of a wake-mode session: "Hey Orvanta." for each phrase.
std::string wake_prompt(const std::vector<std::string>& phrases);
// The prompt from a session's vocabulary: its last 600 bytes, starting at a word.
std::string vocabulary_prompt(std::string_view vocabulary);

}  // namespace paperloom_lib::voice::asr
