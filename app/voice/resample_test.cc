#include "app/voice/resample.h"

#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <numeric>

#include "testing/voice_fixtures.h"

namespace paperloom_lib::voice::resample {
namespace {

std::vector<float> sine(std::size_t n, double hz, double rate) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * hz * i / rate));
  return out;
}

TEST(StreamResampler, EqualRatesPassEverySampleThrough) {
  StreamResampler r(16000, 16000);
  std::vector<float> out;
  r.process({}, out);
  EXPECT_TRUE(out.empty());
  const std::vector<float> in{0.1f, -0.2f, 0.3f};
  r.process(in, out);
  EXPECT_EQ(out, in);
}

TEST(StreamResampler, FilterGeometryFollowsTheRates) {
  StreamResampler down(48000, 16000);
  EXPECT_NEAR(down.cutoff(), 0.31667, 1e-4);
  EXPECT_NEAR(down.half_width(), 25.26, 0.01);
  EXPECT_EQ(down.table_size(), 3236u);
  StreamResampler up(8000, 16000);
  EXPECT_DOUBLE_EQ(up.cutoff(), 0.95);
  EXPECT_NEAR(up.half_width(), 8.42, 0.01);
  // A rate of 0 counts as 1 Hz.
  StreamResampler zero(0, 1);
  std::vector<float> out;
  zero.process(std::vector<float>{0.5f}, out);
  EXPECT_EQ(out, std::vector<float>{0.5f});
}

TEST(StreamResampler, OutputDoesNotDependOnHowTheInputIsCut) {
  const auto in = paperloom_testing::noise_16k(0.5, 0.5f);  // used as 48 kHz input
  StreamResampler whole(48000, 16000);
  std::vector<float> expected;
  whole.process(in, expected);
  for (std::size_t piece : {1u, 7u, 480u}) {
    StreamResampler cut(48000, 16000);
    std::vector<float> got;
    for (std::size_t at = 0; at < in.size(); at += piece)
      cut.process(std::span(in).subspan(at, std::min(piece, in.size() - at)), got);
    EXPECT_EQ(got, expected) << "pieces of " << piece;
  }
  // One output sample per three input samples, less the lag of the filter.
  EXPECT_NEAR(static_cast<double>(expected.size()), in.size() / 3.0, 10);
}

TEST(StreamResampler, AgreesWithSoxrAndRejectsFoldingTones) {
  // A 1 kHz tone comes through at its level, matching an independent converter
  // once the filters' different delays are lined up.
  const auto in = sine(48000, 1000, 48000);
  StreamResampler r(48000, 16000);
  std::vector<float> ours;
  r.process(in, ours);
  std::vector<float> ref(16000);
  std::size_t used = 0, made = 0;
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  ASSERT_EQ(soxr_oneshot(48000, 16000, 1, in.data(), in.size(), &used, ref.data(), ref.size(), &made, &io, &q, nullptr),
            nullptr);
  auto rms = [](std::span<const float> s) {
    return std::sqrt(std::inner_product(s.begin(), s.end(), s.begin(), 0.0) / static_cast<double>(s.size()));
  };
  EXPECT_NEAR(rms(std::span(ours).subspan(1000, 10000)), rms(std::span(ref).subspan(1000, 10000)), 0.01);
  // 10 kHz lies above the new Nyquist frequency: it must not fold back into the band.
  StreamResampler r2(48000, 16000);
  std::vector<float> folded;
  r2.process(sine(48000, 10000, 48000), folded);
  EXPECT_LT(rms(std::span(folded).subspan(1000, 10000)), 0.01);
}

}  // namespace
}  // namespace paperloom_lib::voice::resample
