#pragma once

// Speech detectors: a window of 16 kHz mono audio in, a speech probability out.
// Used from a session's DSP thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace paperloom_lib::voice::vad {

enum class DetectorKind : std::uint8_t { Silero = 0, Energy = 1 };

class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  virtual DetectorKind kind() const = 0;
  virtual float probability(std::span<const float> window) = 0;
  virtual void reset() = 0;
};

// Loudness above a tracked noise floor, for when no model is installed.
class EnergyVad final : public SpeechDetector {
 public:
  DetectorKind kind() const override { return DetectorKind::Energy; }
  float probability(std::span<const float> window) override;
  void reset() override { prev_ = 0.f; }
  float floor_db() const { return floor_db_; }

 private:
  float floor_db_ = -55.f;
  float prev_ = 0.f;
  bool has_floor_ = false;
};

// The Silero model run through ONNX Runtime on the calling thread.
class SileroVad final : public SpeechDetector {
 public:
  static std::expected<std::unique_ptr<SileroVad>, std::string> load(const std::filesystem::path& model);
  ~SileroVad() override;
  DetectorKind kind() const override { return DetectorKind::Silero; }
  float probability(std::span<const float> window) override;
  void reset() override;

  struct Runtime;

 private:
  explicit SileroVad(std::unique_ptr<Runtime> runtime);
  std::unique_ptr<Runtime> runtime_;
  std::array<float, 256> state_{};
  std::vector<float> scratch_;
  std::array<float, 64> context_{};
};

// The detector a session runs: Silero when its model file is given and loads,
// otherwise the energy detector (a failed load is logged, never fatal).
std::unique_ptr<SpeechDetector> choose_detector(const std::filesystem::path& silero_model);

}  // namespace paperloom_lib::voice::vad
