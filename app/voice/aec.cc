#include "app/voice/aec.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "app/voice/engines.h"
#include "core/log.h"

namespace paperloom_lib::voice::aec {

namespace {

constexpr std::string_view kTarget = "paperloom_lib::voice::aec";

// The library's one entry point the canceller needs, AudioProcessing::Create(const
// Config&), under its C++ name: everything else is reached through the object's
// virtual functions.
constexpr const char* kCreate = "_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE";

}  // namespace

EchoCanceller::EchoCanceller() : EchoCanceller(engines::function<Factory>(engines::Engine::EchoCanceller, kCreate)) {}

EchoCanceller::EchoCanceller(std::expected<Factory*, std::string> create) {
  if (!create || *create == nullptr) {
    // Without it the microphone's frames pass through as they are (render and
    // capture refuse them), as they do whenever the canceller refuses a frame.
    paperloom_core::log::warn(kTarget, "no echo cancellation: " + (create ? std::string("no factory") : create.error()));
    return;
  }
  // The desktop canceller (not the mobile one) with its residual-echo suppressor,
  // and the high-pass filter. Noise suppression and gain control stay off: the
  // speech detector and the recogniser want the level as it was spoken.
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  apm_.reset((*create)(config));
  if (!apm_) {
    paperloom_core::log::warn(kTarget, "no echo cancellation: the canceller could not be made");
    return;
  }
  apm_->echo_cancellation()->enable_drift_compensation(false);
  apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
  apm_->echo_cancellation()->Enable(true);
  apm_->echo_cancellation()->enable_metrics(true);
  apm_->echo_control_mobile()->Enable(false);
  apm_->high_pass_filter()->Enable(true);
  apm_->noise_suppression()->Enable(false);
  apm_->gain_control()->Enable(false);
  apm_->level_estimator()->Enable(false);
  apm_->voice_detection()->Enable(false);
}

EchoCanceller::~EchoCanceller() = default;

bool EchoCanceller::render(std::span<const float> frame) {
  if (!apm_ || frame.size() != kFrame) return false;
  const webrtc::StreamConfig config(16000, 1);
  const float* src[] = {frame.data()};
  float* dst[] = {render_out_.data()};
  return apm_->ProcessReverseStream(src, config, config, dst) == webrtc::AudioProcessing::kNoError;
}

bool EchoCanceller::capture(std::span<const float> frame, std::span<float> out) {
  if (!apm_ || frame.size() != kFrame || out.size() != kFrame) return false;
  apm_->set_stream_delay_ms(delay_hint_ms());
  const webrtc::StreamConfig config(16000, 1);
  const float* src[] = {frame.data()};
  float* dst[] = {out.data()};
  return apm_->ProcessStream(src, config, config, dst) == webrtc::AudioProcessing::kNoError;
}

std::optional<float> EchoCanceller::erle_db() const {
  if (!apm_) return std::nullopt;
  webrtc::EchoCancellation::Metrics metrics{};
  if (apm_->echo_cancellation()->GetMetrics(&metrics) != webrtc::AudioProcessing::kNoError) return std::nullopt;
  // The canceller reports -100 until it has measured anything.
  if (metrics.echo_return_loss_enhancement.average <= -100) return std::nullopt;
  return static_cast<float>(metrics.echo_return_loss_enhancement.average);
}

}  // namespace paperloom_lib::voice::aec
