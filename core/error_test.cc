/*
 * Pins down the texts and the not-found rule that callers of Error depend on. The cases build
 * errors through the named constructors or through context() and with_context(), then compare
 * display(), source(), is_not_found() and debug(). Wrapping an Error and wrapping an IoError are
 * checked separately, because only the first lets not-found show through.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace paperloom_core::error {
namespace {

// Carries no text of its own, so its display falls back to the code's message.
IoError not_found_io() { return IoError(std::make_error_code(std::errc::no_such_file_or_directory)); }

TEST(ErrorDisplay, TextKindsShowTheirTextAlone) {
  for (const Error& e : {Error::msg("plain words"), Error::not_found("plain words"), Error::invalid("plain words"),
                         Error::pdfium_unavailable("plain words")}) {
    EXPECT_EQ(e.display(), "plain words") << kind_name(e.kind());
    EXPECT_EQ(error_to_string(e), e.display());
  }
}

TEST(ErrorDisplay, WrappedKindsShowTheComponentTextUnchanged) {
  // The expected text is asked of the platform, since the wording for ENOENT belongs to the C
  // library and may differ between systems.
  EXPECT_EQ(Error::io(not_found_io()).display(), std::generic_category().message(ENOENT));
  EXPECT_EQ(Error::sqlite(1, "no such table: papers").display(), "no such table: papers");
  EXPECT_EQ(Error::sqlite_async("connection closed").display(), "connection closed");
  EXPECT_EQ(Error::http("timed out").display(), "timed out");
  EXPECT_EQ(Error::yaml("bad indentation").display(), "bad indentation");
  EXPECT_EQ(Error::task_join("task panicked").display(), "task panicked");
}

TEST(ErrorDisplay, JsonPositionOnlyWhenThereIsOne) {
  // The omitted line defaults to 0, which suppresses the position suffix.
  EXPECT_EQ(Error::json("missing field `x`").display(), "missing field `x`");
  EXPECT_EQ(Error::json("expected value", 3, 14).display(), "expected value at line 3 column 14");
}

TEST(ErrorContext, ChainsOutermostFirstAndKeepsNotFound) {
  Result<int> failed = std::unexpected(Error::not_found("paper 42 not found"));
  // context() takes its argument by value and `failed` is an lvalue, so a copy is wrapped and the
  // original keeps its error.
  auto once = context(failed, "load paper");
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().display(), "load paper: paper 42 not found");
  EXPECT_TRUE(once.error().is_not_found());
  ASSERT_NE(once.error().source(), nullptr);
  EXPECT_EQ(once.error().source()->kind(), Kind::NotFound);

  // The second wrap makes a chain of three: is_not_found() passes through two contexts before it
  // reaches the NotFound at the bottom.
  auto twice = context(once, "open library");
  EXPECT_EQ(twice.error().display(), "open library: load paper: paper 42 not found");
  EXPECT_TRUE(twice.error().is_not_found());
}

TEST(ErrorContext, AroundAComponentErrorIsNeverNotFound) {
  IoResult<void> io = std::unexpected(not_found_io());
  // An IoResult picks the wrap_source overload that sets source_is_error to false. That flag alone
  // makes the answer below false; the same IoError converted directly to an Error counts as not
  // found.
  auto wrapped = with_context(io, [] { return std::string("zip create /tmp/a.zip"); });
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().display(), "zip create /tmp/a.zip: " + std::generic_category().message(ENOENT));
  EXPECT_FALSE(wrapped.error().is_not_found());
  ASSERT_NE(wrapped.error().source(), nullptr);
  EXPECT_EQ(wrapped.error().source()->kind(), Kind::Io);
}

TEST(ErrorContext, SuccessPassesAndTheTextIsNeverBuilt) {
  Result<int> ok = 7;
  bool called = false;
  auto r = with_context(ok, [&] {
    called = true;
    return std::string("never");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(called);
  // Status has no value to move out, so this covers the void branch of context().
  EXPECT_TRUE(context(Status{}, "unused"));
}

TEST(ErrorNotFound, OnlyTheNamedKinds) {
  struct Case {
    Error error;
    bool not_found;
  };
  // The two "Query returned no rows" errors differ only in how they were built: sqlite_no_rows()
  // sets the flag, sqlite_async() does not. The HTTP "404" likewise shows that the words of a text
  // are not consulted.
  const Case cases[] = {
      {Error::io(not_found_io()), true},
      {Error::io(IoError(std::make_error_code(std::errc::permission_denied))), false},
      {Error::sqlite_no_rows(), true},
      {Error::sqlite(19, "UNIQUE constraint failed"), false},
      {Error::sqlite_async("Query returned no rows"), false},
      {Error::not_found("x"), true},
      {Error::invalid("x"), false},
      {Error::msg("x"), false},
      {Error::http("404"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.is_not_found(), c.not_found) << c.error.debug();
}

TEST(ErrorSource, OnlyContextHasOne) {
  EXPECT_EQ(Error::io(not_found_io()).source(), nullptr);
  EXPECT_EQ(Error::msg("x").source(), nullptr);
  // The source lives inside the temporary, so the pointer may be compared within this expression
  // but not kept.
  EXPECT_NE(Error::msg("x").with_context("ctx").source(), nullptr);
}

TEST(ErrorDebug, NamesTheKindAndContextFields) {
  EXPECT_EQ(Error::msg("hi").debug(), "Message(\"hi\")");
  auto d = Error::not_found("gone").with_context("outer").debug();
  EXPECT_NE(d.find("Context { context: \"outer\", source: NotFound(\"gone\") }"), std::string::npos) << d;
}

}  // namespace
}  // namespace paperloom_core::error
