// Namespace paperloom_lib::commands::stt, the path its callers name; it lives in app/voice/.
// The dictation engine.
#include "app/voice/stt.h"

#include <whisper.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "app/voice/local_models.h"
#include "app/voice/stt_models.h"
#include "app/voice/whisper.h"
#include "core/log.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::stt {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "stt";
// Zero or less means no limit. A positive value caps the tokens of a decode, turns off its
// temperature retries and holds it to two threads.
std::atomic<int> g_test_decode_limit{0};

// Called after each successful load, but only the first call starts the thread. It then wakes once
// a minute for the life of the process, so a model can stay up to about a minute past its idle
// time.
void start_idle_unloader() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        if (engine().unload_if_idle(std::chrono::steady_clock::now()))
          paperloom_core::log::info(kTarget, "voice model unloaded after idle time");
      }
    }).detach();
  });
}

}  // namespace

// The engine is allocated once and never destroyed, because detached threads may still be using it
// while the process exits and statics are torn down.
SttEngine& engine() {
  static auto* e = new SttEngine;
  return *e;
}

// Two locks split the work: `loaded_mu_` guards the slot and is held briefly, while `load_lock_`
// lets one slow load run at a time. The slot holds one model, so loading another name replaces it.
// `loaded_now` is true only for the call that read the file.
std::expected<LoadedCtx, std::string> SttEngine::load_ctx_in(const fs::path& dir, std::string_view spec) {
  auto reuse = [&]() -> std::optional<LoadedCtx> {
    std::lock_guard g(loaded_mu_);
    if (loaded_ && loaded_->spec == spec) {
      // A hit counts as use and restarts the idle time.
      loaded_->last_used = std::chrono::steady_clock::now();
      return LoadedCtx{loaded_->ctx, false};
    }
    return std::nullopt;
  };
  if (auto r = reuse()) return *r;
  // The name comes from the page: it must stay a file of the models folder.
  if (auto ok = local_models::safe_filename(spec); !ok) return std::unexpected(ok.error());
  std::lock_guard load(load_lock_);
  // Another caller may have loaded this model while we waited for `load_lock_`; without this
  // second look the same file would be read twice.
  if (auto r = reuse()) return *r;
  const fs::path file = dir / std::string(spec);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    return std::unexpected("Voice model '" + std::string(spec) + "' isn't downloaded. Get it in Settings → Voice & audio.");
  if (!paperloom_core::text::unicode::is_valid(file.native())) return std::unexpected(std::string("Voice model path is not valid UTF-8."));
  // One loader for every user of whisper: its diagnostics go to the log.
  auto ctx = voice::whisper::load(file);
  if (!ctx) return std::unexpected("Failed to load voice model '" + std::string(spec) + "': " + ctx.error());
  {
    // Taken only once the load is done, so `touch` and `loaded_spec` don't wait behind a slow file
    // read.
    std::lock_guard g(loaded_mu_);
    loaded_ = Loaded{std::string(spec), std::chrono::steady_clock::now(), *ctx};
  }
  start_idle_unloader();
  return LoadedCtx{std::move(*ctx), true};
}

void SttEngine::touch() {
  std::lock_guard g(loaded_mu_);
  if (loaded_) loaded_->last_used = std::chrono::steady_clock::now();
}

void SttEngine::unload_if_spec(std::string_view spec) {
  std::lock_guard g(loaded_mu_);
  if (loaded_ && loaded_->spec == spec) loaded_.reset();
}

// A running dictation or any hold keeps the model, however old its last use. An idle time of
// exactly `kIdleUnload` is enough to unload.
bool SttEngine::unload_if_idle(std::chrono::steady_clock::time_point now) {
  if (dictating() || holds_.load() != 0) return false;
  std::lock_guard g(loaded_mu_);
  if (!loaded_ || now - loaded_->last_used < kIdleUnload) return false;
  loaded_.reset();
  return true;
}

std::optional<std::string> SttEngine::loaded_spec() const {
  std::lock_guard g(loaded_mu_);
  return loaded_ ? std::optional<std::string>(loaded_->spec) : std::nullopt;
}

// A failure is only logged, and a model that was already loaded logs nothing. The time logged
// includes any wait for another load.
void prewarm_recognizer(const fs::path& dir, const std::string& spec) {
  const auto started = std::chrono::steady_clock::now();
  auto loaded = engine().load_ctx_in(dir, spec);
  if (!loaded) {
    paperloom_core::log::warn(kTarget, "couldn't warm the recognizer: " + loaded.error());
    return;
  }
  if (loaded->loaded_now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    paperloom_core::log::info(kTarget, "recognizer warmed in " + std::to_string(ms.count()) + " ms");
  }
}

void set_test_decode_limit(int max_tokens) { g_test_decode_limit.store(max_tokens); }

int decode_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  // Zero means the core count is unknown, so 4 is assumed; otherwise 2 cores give 2 threads and 16
  // give 8.
  return n == 0 ? 4 : static_cast<int>(std::min(n, 8u));
}

// Each decoder gets its own whisper state, apart from the context it was made from. A null context
// or a failed state allocation gives `nullopt`.
std::optional<Decoder> Decoder::make(Context ctx) {
  if (!ctx) return std::nullopt;
  whisper_state* state = whisper_init_state(ctx.get());
  if (state == nullptr) return std::nullopt;
  return Decoder(std::move(ctx), state);
}

Decoder::~Decoder() {
  if (state_) whisper_free_state(state_);
}

// Joins the text of all segments and averages their no-speech probabilities. If whisper reports an
// error, the result comes back as it was constructed.
Transcription transcribe(Decoder& decoder, std::span<const float> samples, std::optional<std::string_view> language,
                         int threads) {
  Transcription out;
  auto p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = std::max(1, threads);
  // Tests share the machine: their decodes use two threads, which ggml's spinning pool needs free.
  if (g_test_decode_limit.load() > 0) p.n_threads = std::min(p.n_threads, 2);
  p.translate = false;
  // Earlier text in the same state isn't used as a prompt, so one decode doesn't colour the next.
  p.no_context = true;
  p.no_timestamps = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  if (const int limit = g_test_decode_limit.load(); limit > 0) {
    p.max_tokens = limit;
    // With no temperature step, whisper doesn't retry a poor decode at higher temperatures, which
    // keeps test decodes short.
    p.temperature_inc = 0.0f;
  }
  // A code with a NUL cannot reach the library; it decodes as "detect".
  std::string lang = language ? std::string(*language) : std::string();
  if (lang.find('\0') != std::string::npos) lang.clear();
  // `p.language` points into `lang`, which must therefore outlive the decode. Null makes whisper
  // detect the language.
  p.language = lang.empty() || lang == "auto" ? nullptr : lang.c_str();
  if (whisper_full_with_state(decoder.ctx(), decoder.state(), p, samples.data(), static_cast<int>(samples.size())) != 0)
    return out;
  const int n = whisper_full_n_segments_from_state(decoder.state());
  double weighted = 0, weights = 0;
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(decoder.state(), i);
    if (text == nullptr) continue;
    const std::string piece = paperloom_core::text::unicode::sanitize(text);
    out.text += piece;
    // Longer segments weigh more: 30 characters at 0.1 and 10 at 0.5 give 0.2, not the plain mean
    // of 0.3. The minimum of 1 lets an empty segment still count.
    const double w = static_cast<double>(std::max<std::size_t>(1, paperloom_core::text::unicode::char_count(piece)));
    weighted += w * whisper_full_get_segment_no_speech_prob_from_state(decoder.state(), i);
    weights += w;
  }
  // No segments at all reads as certain silence.
  out.no_speech = weights > 0 ? static_cast<float>(weighted / weights) : 1.0f;
  return out;
}

// Loads the model and runs one decode of silence on a detached thread, so the caller never waits;
// the thread owns copies of its arguments. Any failure ends it quietly, as does a dictation in
// progress or a model that was already loaded.
void warm_model(const AppPaths& paths, std::string model) {
  std::thread([paths, model = std::move(model)] {
    SttEngine& e = engine();
    if (e.dictating()) return;
    auto dir = stt_models::whisper_models_dir(paths);
    if (!dir) return;
    auto loaded = e.load_ctx_in(*dir, model);
    if (!loaded || !loaded->loaded_now) return;
    auto decoder = Decoder::make(loaded->ctx);
    if (!decoder) return;
    const std::vector<float> silence(kWarmupSamples, 0.0f);
    (void)transcribe(*decoder, silence, "en", decode_threads());
  }).detach();
}

}  // namespace paperloom_lib::commands::stt

namespace paperloom_lib::commands::stt_models {

std::expected<std::filesystem::path, std::string> whisper_models_dir(const AppPaths& paths) {
  return local_models::model_folder(paths, "whisper-models", "Couldn't create whisper models dir: ");
}

}  // namespace paperloom_lib::commands::stt_models
