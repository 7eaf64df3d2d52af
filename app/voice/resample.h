#pragma once

// Sample-rate conversion of a continuous mono stream in pieces of any size.

#include <cstdint>
#include <span>
#include <vector>

namespace paperloom_lib::voice::resample {

// A windowed-sinc converter whose output does not depend on how its input is cut
// into pieces. Downsampling lowers the cut-off below the new Nyquist band, so
// nothing folds back into speech.
class StreamResampler {
 public:
  StreamResampler(std::uint32_t in_rate, std::uint32_t out_rate);
  // Appends every output sample the input so far makes computable.
  void process(std::span<const float> input, std::vector<float>& output);

  double half_width() const { return half_width_; }
  double cutoff() const { return cutoff_; }
  std::size_t table_size() const { return table_.size(); }

 private:
  std::vector<float> history_;
  std::vector<float> table_;
  double step_ = 1;
  double position_ = 0;
  double half_width_ = 0;
  double cutoff_ = 1;
  bool passthrough_ = false;
};

}  // namespace paperloom_lib::voice::resample
