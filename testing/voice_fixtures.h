#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace paperloom_testing {

// A whisper model in ggml's file format with random weights: 32 wide, one
// layer each in encoder and decoder, the English vocabulary's 51,864 tokens
// (about 4 MB). whisper.cpp loads and runs it in well under a second; what it
// "recognises" is nonsense, which is all the engine, queue and unloading
// tests need.
void write_tiny_whisper_model(const std::filesystem::path& file, std::uint32_t seed = 1);

// The Silero speech detector's model shipped by the voice engines' npm folder.
std::filesystem::path silero_model_path();

// The sentence as espeak-ng (en-us) says it, converted by sox to mono float
// samples at `rate`. Empty when either program fails.
std::vector<float> spoken(const std::string& text, unsigned rate);

// The tiny stand-in for a Kokoro model (testing/voice/tiny_kokoro.py, built by
// Debian's python3-onnx in a fraction of a second) as `dir`/`model`, and for each
// (voice, rows) a voice file "<voice>.bin" whose row r is all r/1000. The model
// gives 240 samples per input id: sin(2 pi k / 48) * (0.05 + 0.001 id) * speed
// plus the style row's first value. False when the generator fails.
bool write_tiny_kokoro(const std::filesystem::path& dir, const std::string& model,
                       const std::vector<std::pair<std::string, int>>& voices);
inline constexpr std::size_t kTinyKokoroPerToken = 240;

// `seconds` of 16 kHz noise at the given peak, from a fixed seed.
std::vector<float> noise_16k(double seconds, float peak, std::uint32_t seed = 7);

}  // namespace paperloom_testing
