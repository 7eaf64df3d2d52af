// Outside JSON is parsed with the typed reader's nesting bound, for both value types.
#include "core/json/bounded.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace paperloom_core::json {
namespace {

// Depth counts levels, not bytes: nested(2) gives [[]], and nested(100000) is a text of 200000
// bytes.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// Run for both value types. Each row goes through both entry points, so a refused text has to give
// an error from one and a discarded value from the other.
template <class J>
void check_cases() {
  // 127 and 128 levels stand on either side of the default bound; the brackets inside the string
  // "[[[[" must not count as levels.
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {nested(127), ""},
      {nested(128), "JSON nested more than 127 levels deep"},
      {nested(100000), "JSON nested more than 127 levels deep"},
      {"{\"a\":" + nested(100000) + "}", "JSON nested more than 127 levels deep"},
      {"{\"k\":[1,{\"x\":null}],\"s\":\"[[[[\"}", ""},
      {"[1,2", "syntax error while parsing array - unexpected end of input; expected ']'"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{} x", "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input"},
  };
  for (const auto& c : cases) {
    const auto got = parse_outside<J>(c.text);
    // Cut to 40 characters so that a failing deep row does not print its whole text.
    const auto label = c.text.substr(0, 40);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
      EXPECT_EQ(*got, J::parse(c.text)) << label;
      EXPECT_FALSE(parse_outside_or_discarded<J>(c.text).is_discarded()) << label;
    } else {
      ASSERT_FALSE(got.has_value()) << label;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << label << ": " << got.error();
      EXPECT_EQ(got.error().find("json.exception"), std::string::npos) << got.error();
      EXPECT_TRUE(parse_outside_or_discarded<J>(c.text).is_discarded()) << label;
    }
  }
  // A bound of the caller's own.
  EXPECT_TRUE(parse_outside<J>(nested(3), 3).has_value());
  // The bound is inclusive: 3 levels pass a bound of 3, 4 do not.
  EXPECT_FALSE(parse_outside<J>(nested(4), 3).has_value());
}

TEST(ParseOutside, BoundsNestingAndKeepsMessages) {
  check_cases<nlohmann::json>();
  check_cases<nlohmann::ordered_json>();
}

}  // namespace
}  // namespace paperloom_core::json
