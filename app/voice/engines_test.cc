// Each voice engine loads and runs once: the ONNX Runtime library through its
// rpath with the Silero model, whisper.cpp with a generated model, the echo
// canceller and the resampler.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <soxr.h>
#include <whisper.h>

#include <array>
#include <memory>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "testing/fixtures.h"
#include "testing/voice_fixtures.h"

namespace {

TEST(VoiceEngines, OnnxRuntimeRunsSileroOnSilence) {
  // Env must exist before the session and outlive it, which the declaration order gives: locals
  // are destroyed in reverse.
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "voice-test");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, paperloom_testing::silero_model_path().c_str(), options);
  // The name arrays below hold three and two entries. A model with other counts stops here instead
  // of failing inside Run.
  ASSERT_EQ(session.GetInputCount(), 3u);
  ASSERT_EQ(session.GetOutputCount(), 2u);

  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, 576> window{};
  std::array<float, 256> state{};
  std::int64_t rate = 16000;
  const std::array<std::int64_t, 2> window_shape{1, 576};
  const std::array<std::int64_t, 3> state_shape{2, 1, 128};
  // The tensors borrow these buffers instead of copying them, so window, state and rate must stay
  // alive until Run returns. Each shape has to multiply out to its buffer's length: 1 * 576 = 576
  // and 2 * 1 * 128 = 256. The rate is a scalar, hence the null shape of rank 0.
  std::array<Ort::Value, 3> inputs{
      Ort::Value::CreateTensor<float>(memory, window.data(), window.size(), window_shape.data(), 2),
      Ort::Value::CreateTensor<float>(memory, state.data(), state.size(), state_shape.data(), 3),
      Ort::Value::CreateTensor<std::int64_t>(memory, &rate, 1, nullptr, 0)};
  const char* in_names[] = {"input", "state", "sr"};
  const char* out_names[] = {"output", "stateN"};
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_LT(out[0].GetTensorData<float>()[0], 0.1f);
}

TEST(VoiceEngines, WhisperLoadsAndRunsTheGeneratedModel) {
  paperloom_testing::TempDir dir;
  const auto model = dir / "ggml-tiny-random.bin";
  paperloom_testing::write_tiny_whisper_model(model);
  // Set before the model is loaded, so that the loader's own log lines are dropped too.
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  // The deleter frees the context even when a failed ASSERT leaves the test early.
  std::unique_ptr<whisper_context, decltype(&whisper_free)> ctx(
      whisper_init_from_file_with_params(model.c_str(), params), &whisper_free);
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(whisper_is_multilingual(ctx.get()));

  auto full = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  full.n_threads = 2;
  full.print_progress = false;
  full.print_realtime = false;
  full.print_special = false;
  full.print_timestamps = false;
  // Without timestamps, in one segment and with at most eight tokens, decoding with random weights
  // ends quickly.
  full.no_timestamps = true;
  full.single_segment = true;
  full.max_tokens = 8;
  full.temperature_inc = 0.f;  // no fallback rounds: nonsense stays nonsense
  const auto audio = paperloom_testing::noise_16k(1.0, 0.1f);
  ASSERT_EQ(whisper_full(ctx.get(), full, audio.data(), static_cast<int>(audio.size())), 0);
  // The text of a random model means nothing, so any segment count passes, zero included.
  EXPECT_GE(whisper_full_n_segments(ctx.get()), 0);
}

TEST(VoiceEngines, EchoCancellerAndResamplerStart) {
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  ASSERT_NE(apm, nullptr);
  EXPECT_EQ(apm->echo_cancellation()->Enable(true), webrtc::AudioProcessing::kNoError);

  soxr_error_t error = nullptr;
  // One channel at a ratio of 3 to 1: 480 input samples make at most 160 output samples. The
  // resampler may hold back some output because of its filter delay, so the test checks only that
  // all input was taken.
  soxr_t soxr = soxr_create(48000, 16000, 1, &error, nullptr, nullptr, nullptr);
  ASSERT_EQ(error, nullptr);
  std::array<float, 480> in{};
  std::array<float, 160> out{};
  std::size_t done_in = 0, done_out = 0;
  EXPECT_EQ(soxr_process(soxr, in.data(), in.size(), &done_in, out.data(), out.size(), &done_out), nullptr);
  EXPECT_EQ(done_in, in.size());
  soxr_delete(soxr);
}

}  // namespace
