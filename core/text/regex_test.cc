/*
 * Exercises Regex against fixed strings: Unicode-aware classes, alternation order, optional
 * groups, replacement and splitting, broken UTF-8 subjects, pattern errors, and one compiled
 * object shared by several threads.
 */
#include "core/text/regex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace paperloom_core::text {
namespace {

TEST(Regex, UnicodeClassesAndBoundaries) {
  Regex digits(R"(\b\d+\b)");
  auto m = digits.find("année ٣٤٥ fin");  // Arabic-Indic digits are digits
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(0), "٣٤٥");
  Regex space(R"(a\sb)");
  EXPECT_TRUE(space.is_match("a\u00A0b"));  // no-break space is white space
  Regex word(R"(\bété\b)");
  EXPECT_TRUE(word.is_match("un été chaud"));
  // With é counted as a word character, no boundary separates it from the n before it or the c
  // after it.
  EXPECT_FALSE(word.is_match("unétéchaud"));
}

TEST(Regex, LeftmostFirstAlternation) {
  Regex alt("(ab|abc)");
  // The first alternative that fits wins, so "ab" is taken although "abc" would match more.
  EXPECT_EQ(alt.find("abcd")->group(1), "ab");
}

TEST(Regex, GroupsOptionalAndReplace) {
  Regex re(R"((\d{4})(v\d+)?)");
  // "2101" fills group 1, and the "." after it cannot start group 2.
  auto m = re.find("id 2101.01234");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has(2));
  EXPECT_EQ(m->group(2), "");
  EXPECT_EQ(Regex(R"((\w+)@(\w+))").replace_all("a@b c@d", "$2/${1}$$"), "b/a$ d/c$");
  // The empty piece between the two adjacent commas counts: "a", "b", "", "c".
  EXPECT_EQ(Regex(",").split("a,b,,c").size(), 4u);
}

TEST(Regex, InvalidUtf8SubjectDoesNotFail) {
  Regex re("abc");
  // The explicit length covers two bad bytes, a space and "abc".
  EXPECT_TRUE(re.is_match(std::string("\xff\xfe abc", 6)));
}

TEST(Regex, BadPatternFromInputIsAnError) {
  auto r = Regex::compile("(unclosed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
}

TEST(Regex, SharedAcrossThreads) {
  static const Regex re(R"((\d+)-(\d+))");
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto s = std::to_string(t) + "-" + std::to_string(i);
        auto m = re.find(s);
        if (m && m->str(2) == std::to_string(i)) ++hits;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(hits.load(), 8 * 500);
}

}  // namespace
}  // namespace paperloom_core::text
