/*
 * Checks the result macros and the matchers together, using small functions that fail on odd
 * numbers with the number in the error text. The macro tests look at which error reaches the
 * caller, and the matcher tests at what a failed check would print, which explain() captures as a
 * string.
 */
#include "testing/matchers.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "core/error.h"

namespace {

using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using paperloom_testing::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::Not;

Result<int> half(int n) {
  if (n % 2) return std::unexpected(Error::invalid("odd: " + std::to_string(n)));
  return n / 2;
}

// Can fail at either step: 6 halves to 3 and the second call reports "odd: 3", while 5 fails in
// the first.
Result<int> quarter(int n) {
  PL_ASSIGN_OR_RETURN(int h, half(n));
  PL_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

paperloom_core::Status check_even(int n) {
  PL_TRY(half(n));
  return {};
}

// The failure message must carry the error text: that is the point of the matchers.
template <class M, class R>
std::string explain(const M& m, const R& r) {
  ::testing::Matcher<const R&> matcher = m;
  ::testing::StringMatchResultListener listener;
  // The verdict is dropped on purpose; only the text left in the listener matters.
  matcher.MatchAndExplain(r, &listener);
  return listener.str();
}

TEST(ResultMacros, PropagateTheFirstFailureUnchanged) {
  EXPECT_THAT(quarter(8), IsOkAndHolds(2));
  EXPECT_THAT(quarter(6), HasError("odd: 3"));
  EXPECT_THAT(quarter(5), HasError("odd: 5"));
  EXPECT_THAT(check_even(4), IsOk());
  EXPECT_THAT(check_even(3), HasError(HasSubstr("odd")));
}

// The lambda returns Result<int> but the failing call gives an IoError, so the macro has to
// convert the error and keep its text.
TEST(ResultMacros, ConvertTheErrorToTheCallersType) {
  auto io = []() -> paperloom_core::IoResult<int> {
    return std::unexpected(paperloom_core::IoError::other("disk on fire"));
  };
  auto wrapped = [&]() -> Result<int> {
    PL_ASSIGN_OR_RETURN(int v, io());
    return v;
  };
  EXPECT_THAT(wrapped(), HasError(HasSubstr("disk on fire")));
}

TEST(ResultMatchers, ExplainWithTheErrorText) {
  const Result<int> bad = half(7);
  EXPECT_THAT(explain(IsOk(), bad), HasSubstr("odd: 7"));
  EXPECT_THAT(explain(IsOkAndHolds(1), bad), HasSubstr("odd: 7"));
  EXPECT_THAT(bad, Not(IsOk()));
  EXPECT_THAT(half(2), Not(HasError()));
  // half(2) succeeds with 1, so this mismatch comes from the value, not from an error.
  EXPECT_THAT(half(2), Not(IsOkAndHolds(2)));
}

// std::string has no display(), so this takes the branches that use the error value directly.
TEST(ResultMatchers, PlainErrorTypesMatchTheValue) {
  const std::expected<int, std::string> bad = std::unexpected(std::string("no"));
  EXPECT_THAT(bad, HasError("no"));
  EXPECT_THAT(explain(IsOk(), bad), HasSubstr("no"));
}

}  // namespace
