// GoogleMock matchers for std::expected results, so a failed check prints the
// error's own text instead of "false":
//   ASSERT_THAT(write(path), IsOk());
//   EXPECT_THAT(parse(text), IsOkAndHolds(Field(&Meta::title, "A")));
//   EXPECT_THAT(parse(""), HasError(HasSubstr("empty")));
// HasError matches the error's display text when it has one (core Error,
// IoError), else the error value itself (a plain text error, say).
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace paperloom_testing {

namespace detail {

// Both error_view and print_error branch on this, so the text a matcher compares and the text it
// prints come from the same display().
template <class E>
concept Displayable = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
};

// Returns a fresh string for an error with display(), and otherwise a reference to e itself, which
// is valid only as long as the error is.
template <class E>
decltype(auto) error_view(const E& e) {
  if constexpr (Displayable<E>) {
    return std::string(e.display());
  } else {
    return (e);
  }
}

// The branch is picked at compile time, so an error type with neither display() nor operator<<
// still compiles and prints the fixed text.
template <class E>
void print_error(const E& e, std::ostream* os) {
  if constexpr (Displayable<E>) {
    *os << e.display();
  } else if constexpr (requires { *os << e; }) {
    *os << e;
  } else {
    *os << "(an error that cannot be printed)";
  }
}

// Keeps the inner matcher or plain value untyped until gmock asks for a Matcher<R>; only then is
// the value type of the result known.
template <class Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: gmock converts matchers implicitly
    using Value = typename std::remove_cvref_t<R>::value_type;
    // SafeMatcherCast accepts a matcher or a bare value, such as the 2 in IsOkAndHolds(2). The
    // Matcher takes ownership of the new Impl.
    return ::testing::Matcher<R>(new Impl<R>(::testing::SafeMatcherCast<const Value&>(inner_)));
  }

 private:
  template <class R>
  class Impl : public ::testing::MatcherInterface<R> {
   public:
    using Value = typename std::remove_cvref_t<R>::value_type;
    explicit Impl(::testing::Matcher<const Value&> inner) : inner_(std::move(inner)) {}

    bool MatchAndExplain(R r, ::testing::MatchResultListener* listener) const override {
      // This check must come first: dereferencing a result that holds an error is undefined.
      if (!r.has_value()) {
        // The stream is null when nobody wants an explanation, and print_error needs a real one.
        if (auto* os = listener->stream()) {
          *os << "which failed: ";
          print_error(r.error(), os);
        }
        return false;
      }
      // Handing the listener on lets the inner matcher add its own explanation.
      return inner_.MatchAndExplain(*r, listener);
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "succeeds with a value that ";
      inner_.DescribeTo(os);
    }
    // Names both cases because a failed result also satisfies Not(IsOkAndHolds(...)).
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "fails, or succeeds with a value that ";
      inner_.DescribeNegationTo(os);
    }

   private:
    ::testing::Matcher<const Value&> inner_;
  };

  Inner inner_;
};

template <class Inner>
class HasErrorMatcher {
 public:
  explicit HasErrorMatcher(Inner inner) : inner_(std::move(inner)) {}

  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: gmock converts matchers implicitly
    using Err = typename std::remove_cvref_t<R>::error_type;
    using View = std::remove_cvref_t<decltype(error_view(std::declval<const Err&>()))>;
    // View is the error_view type without its reference: std::string for an error with display(),
    // so HasError("odd: 3") compares text, else the error type itself.
    return ::testing::Matcher<R>(new Impl<R, View>(::testing::SafeMatcherCast<const View&>(inner_)));
  }

 private:
  template <class R, class View>
  class Impl : public ::testing::MatcherInterface<R> {
   public:
    explicit Impl(::testing::Matcher<const View&> inner) : inner_(std::move(inner)) {}

    bool MatchAndExplain(R r, ::testing::MatchResultListener* listener) const override {
      if (r.has_value()) {
        *listener << "which succeeded";
        return false;
      }
      // Read only after the success check, since error() on a success is undefined. The local
      // object serves both the printing and the match.
      const View view = error_view(r.error());
      *listener << "whose error is " << ::testing::PrintToString(view);
      // The inner matcher gets no listener here; the message already shows the error.
      return inner_.Matches(view);
    }
    void DescribeTo(std::ostream* os) const override {
      *os << "fails with an error that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "succeeds, or fails with an error that ";
      inner_.DescribeNegationTo(os);
    }

   private:
    ::testing::Matcher<const View&> inner_;
  };

  Inner inner_;
};

// Never touches the value, so it also fits an expected whose value type is void, which
// IsOkAndHolds cannot take.
class IsOkMatcher {
 public:
  template <class R>
  operator ::testing::Matcher<R>() const {  // NOLINT: gmock converts matchers implicitly
    return ::testing::Matcher<R>(new Impl<R>());
  }

 private:
  template <class R>
  class Impl : public ::testing::MatcherInterface<R> {
   public:
    bool MatchAndExplain(R r, ::testing::MatchResultListener* listener) const override {
      if (r.has_value()) return true;
      if (auto* os = listener->stream()) {
        *os << "which failed: ";
        print_error(r.error(), os);
      }
      return false;
    }
    void DescribeTo(std::ostream* os) const override { *os << "succeeds"; }
    void DescribeNegationTo(std::ostream* os) const override { *os << "fails"; }
  };
};

}  // namespace detail

inline detail::IsOkMatcher IsOk() { return {}; }

// The decay stores a string literal as a pointer rather than an array, and other arguments as an
// object of their own.
template <class Inner>
detail::IsOkAndHoldsMatcher<std::decay_t<Inner>> IsOkAndHolds(Inner&& inner) {
  return detail::IsOkAndHoldsMatcher<std::decay_t<Inner>>(std::forward<Inner>(inner));
}

template <class Inner>
detail::HasErrorMatcher<std::decay_t<Inner>> HasError(Inner&& inner) {
  return detail::HasErrorMatcher<std::decay_t<Inner>>(std::forward<Inner>(inner));
}

// The wildcard accepts whatever the error is, so this checks only that the result failed.
inline auto HasError() { return HasError(::testing::_); }

}  // namespace paperloom_testing
