// Cleaning recognizer output and deciding whether to trust it: pure functions
// shared by the voice sessions' recognition and by dictation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace paperloom_lib::voice::transcript {

// Lower-case letters and digits in words joined by single spaces; apostrophes vanish.
std::string normalize(std::string_view text);
// Without [..], (..), *..* spans and music notes; white space collapsed.
std::string clean(std::string_view text);
// Without sentences of three or more words that repeat an earlier one; trimmed.
std::string collapse_repeats(std::string_view text);
// A decode that loops on a few words.
bool is_runaway(std::string_view text);
// A short text the recognizer itself thinks was no speech.
bool doubted(std::string_view text, float no_speech_prob);
bool accept(std::string_view text, std::uint32_t voiced_ms, float no_speech_prob, float mean_speech_prob);

// What recognition shows of a decode. An interim text: cleaned, or nothing when
// it is empty or a runaway loop.
std::optional<std::string> interim_text(std::string_view decoded);
// A finished utterance outside wake mode: cleaned, repeats collapsed, and
// nothing unless `accept` trusts it.
std::optional<std::string> final_text(std::string_view decoded, std::uint32_t voiced_ms, float no_speech_prob,
                                      float mean_speech_prob);

}  // namespace paperloom_lib::voice::transcript
