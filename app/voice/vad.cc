/*
 * Scores audio windows for speech in two ways: by loudness over a noise floor, or by running the
 * Silero model through ONNX Runtime. choose_detector picks one, and the caller then feeds it
 * consecutive windows through probability(). Both detectors carry state from window to window, so
 * windows must arrive in order, with reset() between unrelated stretches of audio. Loading
 * problems come back as text, while a failed model run is logged and scored as 0. The ONNX
 * environment shared by sessions is also created here.
 */
#include "app/voice/vad.h"

#include "app/voice/engines.h"
#include "app/voice/onnx.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/log.h"

namespace paperloom_lib::voice::vad {
namespace {

constexpr std::string_view kTarget = "paperloom_lib::voice::vad";

float clamp01(float v) { return std::clamp(v, 0.f, 1.f); }
// Eases a value from 0 to 1 with flat ends, so 0.25 gives 0.156 and 0.5 stays 0.5. The input must
// already be within 0 to 1.
float smoothstep(float t) { return t * t * (3.f - 2.f * t); }

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"' + names[i] + '"';
  }
  return out + "]";
}

// Order and extra names do not matter; only the wanted names have to be present.
bool has_all(const std::vector<std::string>& names, std::initializer_list<const char*> wanted) {
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const char* w) { return std::find(names.begin(), names.end(), w) != names.end(); });
}

}  // namespace

// Measures the window's level after pre-emphasis, moves the noise floor, then scores the level
// against both a fixed range and that floor. The floor moves first, so a window is judged against
// a floor that already includes it.
float EnergyVad::probability(std::span<const float> x) {
  double sum = 0;
  float last = prev_;
  for (float v : x) {
    // Subtracting most of the previous sample weakens low rumble: a constant signal shrinks to 5%
    // of its value.
    const float e = v - 0.95f * last;
    sum += static_cast<double>(e) * e;
    last = v;
  }
  // Keeps the raw last sample, not the filtered one, so the filter runs on across the window
  // border without a jump. An empty window leaves it alone.
  if (!x.empty()) prev_ = x.back();
  // The divisor is at least 1, so an empty window gives an RMS of 0 and a level of -120 dB instead
  // of NaN.
  const double rms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(x.size(), 1)));
  const float level = rms > 0.000001 ? static_cast<float>(20.0 * std::log10(rms)) : -120.f;
  // The first window sets the floor to its own level, so a sound that is already there at the
  // start counts as background.
  if (!has_floor_) {
    has_floor_ = true;
    floor_db_ = std::max(level, -70.f);
  } else if (floor_db_ > level) {
    // The floor falls to a quieter level at once, but never below -70 dB; digital silence would
    // otherwise drag it to -120 and make faint noise stand out.
    floor_db_ = std::max(level, -70.f);
  } else {
    // The floor rises by at most 0.05 dB per window, so a sentence hardly lifts it, while lasting
    // noise is absorbed over many windows.
    floor_db_ += std::min(level - floor_db_, 0.05f);
  }
  // Absolute loudness runs from 0 at -62 dB to 1 at -50 dB, and the margin over the floor from 0
  // at 5 dB to 1 at 13 dB. Both must be met, as the scores are multiplied. With a floor of -60 and
  // a level of -51 they are 0.98 and 0.5, giving about 0.49.
  const float a = clamp01((level + 62.f) / 12.f);
  const float b = clamp01((level - floor_db_ - 5.f) * 0.125f);
  return smoothstep(a) * smoothstep(b);
}

struct SileroVad::Runtime {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory{nullptr};
};

// 576 is the 64 context samples plus a 512-sample window, so windows of that size never make the
// buffer grow.
SileroVad::SileroVad(std::unique_ptr<Runtime> runtime) : runtime_(std::move(runtime)) { scratch_.reserve(576); }
// Defined here because Runtime is incomplete in the header, and unique_ptr needs the full type to
// delete it.
SileroVad::~SileroVad() = default;

std::expected<std::unique_ptr<SileroVad>, std::string> SileroVad::load(const std::filesystem::path& model) {
  if (auto runtime = engines::onnx_runtime(); !runtime) return std::unexpected(runtime.error());
  auto runtime = std::make_unique<Runtime>();
  // Updated before each stage so that the single catch below can say which one failed.
  const char* step = "ONNX init failed: ";
  try {
    Ort::SessionOptions options;
    step = "ONNX log level setup failed: ";
    options.SetLogSeverityLevel(2);
    step = "ONNX optimization setup failed: ";
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    // The window runs on the DSP thread itself: no worker threads to wake.
    step = "ONNX thread setup failed: ";
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    // Without spinning, an idle pool thread sleeps instead of using up CPU time between windows.
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    step = "Couldn't load the speech detection model: ";
    runtime->session = Ort::Session(onnx::env(), model.c_str(), options);
    runtime->memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  } catch (const Ort::Exception& e) {
    return std::unexpected(step + std::string(e.what()));
  }
  // The runtime hands out names in temporary allocations that are freed at the end of each
  // statement, so they are copied into strings.
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> inputs, outputs;
  for (std::size_t i = 0; i < runtime->session.GetInputCount(); ++i)
    inputs.emplace_back(runtime->session.GetInputNameAllocated(i, allocator).get());
  for (std::size_t i = 0; i < runtime->session.GetOutputCount(); ++i)
    outputs.emplace_back(runtime->session.GetOutputNameAllocated(i, allocator).get());
  // probability() binds tensors by these names, so a different model is turned away here and not
  // on every window.
  if (!has_all(inputs, {"input", "state", "sr"}))
    return std::unexpected("The speech detection model has an unexpected interface (inputs " + debug_list(inputs) + ").");
  if (!has_all(outputs, {"output", "stateN"}))
    return std::unexpected("The speech detection model has an unexpected interface (outputs " + debug_list(outputs) +
                           ").");
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<SileroVad>(new SileroVad(std::move(runtime)));
}

// Runs the model on the saved context plus the window, then saves the recurrent state and the new
// context for the next call. A failed run returns 0 and keeps the old state, but the context still
// moves on because the audio has passed.
float SileroVad::probability(std::span<const float> w) {
  scratch_.assign(context_.begin(), context_.end());
  scratch_.insert(scratch_.end(), w.begin(), w.end());
  float result = 0.f;
  try {
    // The tensors wrap buffers the detector owns, so a window allocates nothing
    // of its own for them.
    std::array<float, 256> state = state_;
    std::int64_t rate = 16000;
    const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(scratch_.size())};
    // 2 x 1 x 128 makes the 256 floats of state_; the two sizes must agree.
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    // These tensors only point at the buffers, so scratch_, state and rate must stay alive and
    // unmoved until Run returns. The rate has no dimensions, which makes it a scalar.
    std::array<Ort::Value, 3> tensors{
        Ort::Value::CreateTensor<float>(runtime_->memory, scratch_.data(), scratch_.size(), input_shape.data(), 2),
        Ort::Value::CreateTensor<float>(runtime_->memory, state.data(), state.size(), state_shape.data(), 3),
        Ort::Value::CreateTensor<std::int64_t>(runtime_->memory, &rate, 1, nullptr, 0)};
    static const char* const in_names[] = {"input", "state", "sr"};
    static const char* const out_names[] = {"output", "stateN"};
    auto out = runtime_->session.Run(Ort::RunOptions{nullptr}, in_names, tensors.data(), 3, out_names, 2);
    const auto prob_info = out[0].GetTensorTypeAndShapeInfo();
    // GetTensorData does not convert, so other element types would be misread as floats. The
    // exception is caught below and scores the window 0.
    if (prob_info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        out[1].GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      throw Ort::Exception("an output is not a 32-bit float tensor", ORT_INVALID_ARGUMENT);
    float p = prob_info.GetElementCount() > 0 ? out[0].GetTensorData<float>()[0] : 0.f;
    // Non-finite output counts as no speech, so an infinity becomes 0 and not 1.
    p = std::isfinite(p) ? clamp01(p) : 0.f;
    // A state of another size is not copied, which keeps the read within the output tensor; the
    // previous state then stays in use.
    if (out[1].GetTensorTypeAndShapeInfo().GetElementCount() == state_.size())
      std::copy_n(out[1].GetTensorData<float>(), state_.size(), state_.begin());
    result = p;
  } catch (const Ort::Exception& e) {
    paperloom_core::log::warn(kTarget, std::string("speech detection failed: ") + e.what());
    result = 0.f;
  }
  // The model sees each window with the 64 samples before it; without them the
  // current model finds no speech at all.
  if (w.size() >= context_.size()) {
    std::copy(w.end() - static_cast<std::ptrdiff_t>(context_.size()), w.end(), context_.begin());
  } else {
    // A short window replaces only part of the context: 20 new samples push out the oldest 20 and
    // keep the other 44.
    std::shift_left(context_.begin(), context_.end(), static_cast<std::ptrdiff_t>(w.size()));
    std::copy(w.begin(), w.end(), context_.end() - static_cast<std::ptrdiff_t>(w.size()));
  }
  return result;
}

// Returns to the all-zero state of a new detector, so earlier audio no longer affects the next
// score.
void SileroVad::reset() {
  state_.fill(0.f);
  context_.fill(0.f);
}

// Always returns a detector. An empty path or a missing file selects the energy detector without a
// log line; only a file that fails to load is warned about.
std::unique_ptr<SpeechDetector> choose_detector(const std::filesystem::path& silero_model) {
  if (silero_model.empty()) return std::make_unique<EnergyVad>();
  // The error_code overload makes an unreadable path count as no file instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(silero_model, ec)) return std::make_unique<EnergyVad>();
  auto loaded = SileroVad::load(silero_model);
  if (!loaded) {
    paperloom_core::log::warn(kTarget, "Silero VAD unavailable (" + loaded.error() + "); using the energy detector");
    return std::make_unique<EnergyVad>();
  }
  return std::move(*loaded);
}

}  // namespace paperloom_lib::voice::vad

namespace paperloom_lib::voice::onnx {

// Built on the first call, which C++ makes thread-safe, and then shared for the rest of the
// process.
Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_WARNING, "paperloom-voice");
  return e;
}

}  // namespace paperloom_lib::voice::onnx
