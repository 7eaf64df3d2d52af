// Namespace paperloom_lib::commands::tts, the path its callers name; it lives in app/voice/.
// The Kokoro synthesis engine and its models' folder, "kokoro-tts" in the
// application data folder: models (".onnx"), voice style files ("<voice>.bin")
// and the phrase cache.
//
// The engine is the process's one owner of the text-to-phoneme converter
// (espeak-ng, American English), the loaded model (an ONNX Runtime session) and
// the current voice's style table. It keeps the model between calls, swaps the
// voice without reloading the model, and drops the model after five idle
// minutes unless a voice session holds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/paths.h"

namespace Ort {
struct RunOptions;
struct Session;
}

namespace paperloom_lib::commands::tts {

namespace vocab {
// The token id of one phoneme character; none for characters outside the table.
std::optional<std::int64_t> id(char32_t c);
inline constexpr std::size_t kSize = 112;
}  // namespace vocab

// The request of every synthesis (also the "args" of tts_synth).
struct TtsSynthArgs {
  std::string text;
  std::string voice;
  std::optional<float> speed;
  std::string model;
};

inline constexpr std::uint32_t kSampleRate = 24000;
inline constexpr std::size_t kMaxTokens = 510;
inline constexpr std::size_t kStyleWidth = 256;
inline constexpr auto kTtsIdleUnload = std::chrono::seconds(300);

// Words of five or more letters, all capitals, are lowered: the converter would
// spell them out letter by letter.
std::string normalize(std::string_view text);

// espeak-ng's IPA in the symbols of the model's table (diphthongs and
// affricates as one symbol, the flap as "T", length marks dropped).
std::string kokoro_phonemes(std::string_view espeak_ipa);

// The model's token ids for a phoneme string; characters outside the table are skipped.
std::vector<std::int64_t> tokens(std::string_view phonemes);

float clamp_speed(std::optional<float> speed);

class G2p;

struct LoadedModel {
  std::string spec;
  std::unique_ptr<Ort::Session> session;
  std::string voice;
  std::vector<float> styles;
  std::chrono::steady_clock::time_point last_used;
};

class TtsEngine {
 public:
  TtsEngine();
  ~TtsEngine();

  // The phoneme string of a (normalised) text, in the model's symbols; creates
  // the converter on first use.
  std::expected<std::string, std::string> phonemize(std::string_view text);
  void unload_if_spec(std::string_view spec);
  // A voice session's synthesizer holds the engine while it lives.
  void hold() { holds_.fetch_add(1); }
  void release();
  unsigned holds() const { return holds_.load(); }
  // The idle unloader's check: drops a model unused for five minutes while no
  // voice session holds the engine. True when it dropped one.
  bool unload_if_idle(std::chrono::steady_clock::time_point now);
  std::optional<std::string> loaded_spec() const;
  bool has_g2p() const;
  // How often a model file and a voice file were read, for the tests.
  unsigned model_loads() const { return model_loads_.load(); }
  unsigned voice_loads() const { return voice_loads_.load(); }

 private:
  friend std::expected<std::vector<float>, std::string> synth_with(TtsEngine&, const std::filesystem::path&,
                                                                   const TtsSynthArgs&, Ort::RunOptions*);
  mutable std::mutex g2p_mu_;
  std::unique_ptr<G2p> g2p_;
  mutable std::mutex loaded_mu_;
  std::optional<LoadedModel> loaded_;
  std::atomic<unsigned> holds_{0};
  std::atomic<unsigned> model_loads_{0};
  std::atomic<unsigned> voice_loads_{0};
};

// The process's engine (made on first use).
TtsEngine& engine();

// One synthesis: mono samples at 24 kHz, or the error text. `run` lets a voice
// session terminate the inference; other callers pass none.
std::expected<std::vector<float>, std::string> synth_with(TtsEngine& engine, const std::filesystem::path& dir,
                                                          const TtsSynthArgs& request, Ort::RunOptions* run);
// A voice's style table: rows of 256 floats from "<voice>.bin".
std::expected<std::vector<float>, std::string> load_voice(const std::filesystem::path& dir, std::string_view voice);
// synth_with on the process's engine in the Kokoro folder; blocks.
std::expected<std::vector<float>, std::string> synth_blocking(const AppPaths& paths, const TtsSynthArgs& request);

// Loads the model and voice and runs one inference of "Hi." ahead of use; logs
// how long it took, or why it failed. The body of the thread "voice-prewarm-tts".
void prewarm_synthesizer(const std::filesystem::path& dir, const std::string& voice, const std::string& model);

// Starts the idle unloader once: every 60 s it drops a model idle for five minutes.
void spawn_idle_unloader();

std::expected<std::filesystem::path, std::string> kokoro_dir(const AppPaths& paths);

// A voice file's voice name: its name without the trailing ".bin", repeatedly.
std::string voice_name(std::string_view file);

struct TtsAssets {
  std::vector<std::string> models;
  std::vector<std::string> voices;
};

}  // namespace paperloom_lib::commands::tts
