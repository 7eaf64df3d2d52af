// Namespace paperloom_lib::commands::stt, the path its callers name; it lives in app/voice/.
// The dictation engine: the process's one whisper.cpp context, loaded from the
// whisper models folder on first use, shared by dictation and voice sessions
// (each decodes with a state of its own), held by voice sessions, and unloaded
// after five minutes without use.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/process/paths.h"

struct whisper_context;
struct whisper_state;

namespace paperloom_lib::commands::stt {

using Context = std::shared_ptr<whisper_context>;

struct Loaded {
  std::string spec;
  std::chrono::steady_clock::time_point last_used;
  Context ctx;
};

struct LoadedCtx {
  Context ctx;
  bool loaded_now = false;
};

class SttEngine {
 public:
  // The model `spec` (a file name in `dir`) as a shared context; read from disk
  // only when no caller has it loaded already.
  std::expected<LoadedCtx, std::string> load_ctx_in(const std::filesystem::path& dir, std::string_view spec);
  void touch();
  void unload_if_spec(std::string_view spec);
  // The idle unloader's check: drops a model unused for five minutes while no
  // dictation runs and no voice session holds the engine. True when it dropped one.
  bool unload_if_idle(std::chrono::steady_clock::time_point now);
  std::optional<std::string> loaded_spec() const;

  // Voice sessions hold the engine for as long as their recogniser uses the context.
  void hold() { holds_.fetch_add(1); }
  void release() {
    holds_.fetch_sub(1);
    touch();
  }
  // A running dictation session keeps the model too.
  void set_dictating(bool on) { dictating_.store(on); }
  bool dictating() const { return dictating_.load(); }

 private:
  mutable std::mutex loaded_mu_;
  std::optional<Loaded> loaded_;
  std::mutex load_lock_;
  std::atomic<unsigned> holds_{0};
  std::atomic<bool> dictating_{false};
};

inline constexpr auto kIdleUnload = std::chrono::seconds(300);
inline constexpr std::size_t kWarmupSamples = 17'600;

struct Transcription {
  std::string text;
  float no_speech = 1.0f;
};

// A decoding state of its own on a shared context; the context lives as long as it.
class Decoder {
 public:
  static std::optional<Decoder> make(Context ctx);
  Decoder(Decoder&& other) noexcept : ctx_(std::move(other.ctx_)), state_(std::exchange(other.state_, nullptr)) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  Decoder& operator=(Decoder&&) = delete;
  ~Decoder();
  whisper_context* ctx() const { return ctx_.get(); }
  whisper_state* state() const { return state_; }

 private:
  Decoder(Context ctx, whisper_state* state) : ctx_(std::move(ctx)), state_(state) {}
  Context ctx_;
  whisper_state* state_ = nullptr;
};

// One decode of 16 kHz mono samples; a failed decode is an empty text that is
// certainly no speech. No language (or "auto") lets whisper detect it.
Transcription transcribe(Decoder& decoder, std::span<const float> samples, std::optional<std::string_view> language,
                         int threads);
// Tests decoding with a random-weight model cap the tokens of a decode and turn
// whisper's temperature fallbacks off; 0 (the program's value) keeps its own limits.
void set_test_decode_limit(int max_tokens);

// The machine's parallelism, at most 8 (4 when unknown).
int decode_threads();

// The process's engine (made on first use).
SttEngine& engine();

// Loads `spec` from `dir` ahead of use (no decode); logs how long it took, or
// why it failed. The body of the thread "voice-prewarm-asr".
void prewarm_recognizer(const std::filesystem::path& dir, const std::string& spec);

// Loads `model` from the whisper models folder and decodes a little silence
// once, on a thread of its own, so that the first real decode does not pay
// whisper's first-use costs. Nothing while a dictation runs.
void warm_model(const AppPaths& paths, std::string model);

}  // namespace paperloom_lib::commands::stt
