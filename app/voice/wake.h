// Finding a wake phrase at the start of a transcript, tolerant of the
// recognizer's misspellings of the product's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_lib::voice::wake {

// The rest of the transcript after the wake phrase, or nothing without one.
std::optional<std::string> match_wake(std::string_view transcript, const std::vector<std::string>& phrases);
// A finished utterance in wake mode: cleaned, repeats collapsed, then what
// follows the wake phrase (nothing when the utterance does not start with one).
std::optional<std::string> wake_text(std::string_view decoded, const std::vector<std::string>& phrases);
// 1 - Levenshtein distance / longer length, over code points.
float similarity(std::string_view a, std::string_view b);

}  // namespace paperloom_lib::voice::wake
