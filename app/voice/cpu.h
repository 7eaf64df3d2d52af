#pragma once

// Whether this processor can run the speech recogniser. whisper.cpp's ggml is
// built once for every x86-64 machine of the last decade, with AVX2 (and the FMA,
// F16C and BMI2 that come with it): on an older processor its first instruction
// of those would end the program, so voice and dictation refuse to start there.

#include <expected>
#include <string>
#include <string_view>

namespace paperloom_lib::voice::cpu {

inline constexpr std::string_view kNeedsAvx2 =
    "Voice needs a processor with AVX2, and this computer's has none: speech can't be recognised here.";

// Answers whether the processor has what the recogniser was built for.
using Check = bool (*)();

// The processor's own answer.
bool has_recogniser_features();

// Replaces the check (nullptr puts the processor's own back); answers the one
// it replaced. For tests that play an older processor.
Check set_check(Check check);

// Nothing, or kNeedsAvx2 as the error.
std::expected<void, std::string> require_recogniser();

}  // namespace paperloom_lib::voice::cpu
