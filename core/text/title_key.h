// The key two titles share when they name the same work: lower case, ASCII
// letters and digits only, one blank between runs. Bibliography matching and the
// citation connections of the index both key on it, so it lives below both.
#pragma once

#include <string>
#include <string_view>

namespace paperloom_core::text {

std::string title_match_key(std::string_view title);

// The key catalogue matching compares titles by: like title_match_key, but
// curly quotes vanish instead of splitting a word ("Don’t" gives "dont").
std::string title_compare_key(std::string_view title);

// The lower-case family name of a person's name: the part before a comma
// ("Doe, Jane"), else the last word ("Jane Doe"); empty for a blank name.
std::string surname_key(std::string_view name);

}  // namespace paperloom_core::text
