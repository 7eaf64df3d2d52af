/*
 * Converts the sample rate by windowed-sinc interpolation. The constructor tabulates one half of a
 * symmetric filter; process slides it over the kept input, moving in/out input samples for each
 * output sample. The history and the position carry over between calls, so a filter can span the
 * cut between two pieces.
 */
#include "app/voice/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace paperloom_lib::voice::resample {

StreamResampler::StreamResampler(std::uint32_t in_rate, std::uint32_t out_rate) {
  const double in = std::max<std::uint32_t>(in_rate, 1);
  const double out = std::max<std::uint32_t>(out_rate, 1);
  // A fraction of the input's Nyquist frequency: 48000 to 16000 gives 0.95 / 3 = 0.3167, and a
  // half width of 8 / 0.3167 = 25.26 input samples.
  cutoff_ = std::min(out / in, 1.0) * 0.5 * 0.95 * 2;
  half_width_ = 8 / cutoff_;
  // The table has 128 entries per input sample; the spare ones stay zero and give the
  // interpolation a right-hand neighbour at the edge.
  const auto entries = static_cast<std::size_t>(std::ceil(128 * half_width_)) + 2;
  table_.resize(entries);
  const double pi = std::numbers::pi;
  for (std::size_t i = 0; i < entries; ++i) {
    const double r = static_cast<double>(i) * 0.0078125;
    if (r < half_width_) {
      const double x = cutoff_ * r;
      const double sinc = x == 0 ? 1.0 : std::sin(pi * x) / (pi * x);
      const double window = 0.42 + 0.5 * std::cos(pi * r / half_width_) + 0.08 * std::cos(2 * pi * r / half_width_);
      table_[i] = static_cast<float>(sinc * cutoff_ * window);
    }
  }
  const auto lead = static_cast<std::size_t>(std::ceil(half_width_));
  // Silence in front lets the first output be centred on the first input sample.
  history_.assign(lead, 0.f);
  history_.reserve(4096);
  position_ = static_cast<double>(lead);
  step_ = in / out;
  passthrough_ = in == out;
}

void StreamResampler::process(std::span<const float> input, std::vector<float>& output) {
  if (passthrough_) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  history_.insert(history_.end(), input.begin(), input.end());
  const auto n = static_cast<double>(history_.size());
  const std::size_t table_len = table_.size();
  while (std::floor(position_ + half_width_) < n) {
    const auto first = static_cast<std::size_t>(std::max(std::ceil(position_ - half_width_), 0.0));
    const auto last = static_cast<std::size_t>(std::floor(position_ + half_width_));
    float sum = 0.f;
    for (std::size_t k = first; k <= last; ++k) {
      const double t = std::abs(position_ - static_cast<double>(k)) * 128;
      const auto j = static_cast<std::size_t>(t);
      float w = 0.f;
      if (j + 1 < table_len) w = table_[j] + (table_[j + 1] - table_[j]) * static_cast<float>(t - static_cast<double>(j));
      sum += history_[k] * w;
    }
    output.push_back(sum);
    position_ += step_;
  }
  const double drop_at = std::max(std::ceil(position_ - half_width_), 0.0);
  const auto drop = std::min(history_.size(), static_cast<std::size_t>(drop_at));
  if (drop > 0) {
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    // The position is an index into the history, so it moves back by as many samples as were
    // erased.
    position_ -= static_cast<double>(drop);
  }
}

}  // namespace paperloom_lib::voice::resample
