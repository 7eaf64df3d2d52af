#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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

// `seconds` of 16 kHz noise at the given peak, from a fixed seed.
std::vector<float> noise_16k(double seconds, float peak, std::uint32_t seed = 7);

}  // namespace paperloom_testing
