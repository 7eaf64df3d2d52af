// The one error type of the core library. Every fallible operation returns
// Result<T>; commands hand the front end only the display text, so the text of
// each kind is part of the IPC contract.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace paperloom_core::error {

// An operating-system I/O failure: the platform's error code plus, for the few
// failures the program words itself ("atomic write: path has no parent: /"), a
// text of its own. Kept separate from Error so the atomic writer and friends can
// return plain I/O results, as callers that only want the OS error expect.
struct IoError {
  std::error_code code;
  std::string text;  // empty: the code's own message

  IoError() = default;
  explicit IoError(std::error_code c, std::string t = {}) : code(c), text(std::move(t)) {}
  static IoError from_errno(int err, std::string t = {}) {
    return IoError(std::error_code(err, std::generic_category()), std::move(t));
  }
  static IoError invalid_input(std::string t) {
    return IoError(std::make_error_code(std::errc::invalid_argument), std::move(t));
  }
  static IoError other(std::string t) {
    return IoError(std::make_error_code(std::errc::io_error), std::move(t));
  }

  std::string display() const;
  bool is_not_found() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

enum class Kind : std::uint8_t {
  Io,
  Sqlite,
  SqliteAsync,
  Http,
  Json,
  Yaml,
  Zip,
  Xml,
  TaskJoin,
  NotFound,
  Invalid,
  PdfiumUnavailable,
  Context,
  Message,
};

std::string_view kind_name(Kind kind);

class Error {
 public:
  // Wrapped component failures: their text is the component's own message.
  static Error io(IoError err);
  static Error io(std::error_code code, std::string text = {});
  static Error sqlite(int code, std::string text);
  // A single-row query that found no row; the one SQLite failure that means "not found".
  static Error sqlite_no_rows();
  static Error sqlite_async(std::string text);
  static Error http(std::string text);
  // A JSON fault; a line of 0 means the fault has no position.
  static Error json(std::string description, std::size_t line = 0, std::size_t column = 0);
  static Error yaml(std::string text);
  static Error zip(std::string text);
  static Error xml(std::string text);
  static Error task_join(std::string text);

  // The program's own texts.
  static Error not_found(std::string text);
  static Error invalid(std::string text);
  static Error pdfium_unavailable(std::string text);
  static Error msg(std::string text);

  // Wraps `source` under a context text. `source_is_error` is false when the
  // failure came from a component (an IoError, say) rather than from an Error:
  // not-found questions then stop at the context, as they would for any foreign
  // error type.
  static Error context(std::string context, Error source, bool source_is_error = true);

  Error(IoError err) : Error(io(std::move(err))) {}  // NOLINT: converts like the component errors do

  Kind kind() const { return kind_; }
  // The text the user reads; see display() in error.cc for the rules per kind.
  std::string display() const;
  // The carried text: the message for text kinds, the context text for Context,
  // the component's message for wrapped kinds.
  const std::string& text() const { return text_; }
  // The underlying cause: the boxed source for Context, nothing otherwise (the
  // wrapped component errors carry no inner cause of their own).
  const Error* source() const { return kind_ == Kind::Context ? source_.get() : nullptr; }
  bool is_not_found() const;
  std::string debug() const;

  // For wrapped I/O errors: the OS error code (empty otherwise).
  std::error_code io_code() const { return io_code_; }
  int sqlite_code() const { return sqlite_code_; }
  std::size_t json_line() const { return line_; }
  std::size_t json_column() const { return column_; }

  Error with_context(std::string ctx) && { return context(std::move(ctx), std::move(*this)); }
  Error with_context(std::string ctx) const& { return context(std::move(ctx), *this); }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Message;
  std::string text_;
  std::shared_ptr<const Error> source_;  // Context only; immutable, so sharing is safe across threads
  bool source_is_error_ = true;
  bool no_rows_ = false;
  std::error_code io_code_;
  int sqlite_code_ = 0;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Consumes the error and gives its display text: how every command turns a core
// failure into its IPC error.
std::string error_to_string(Error err);

namespace detail {
inline Error wrap_source(std::string ctx, Error src) { return Error::context(std::move(ctx), std::move(src), true); }
inline Error wrap_source(std::string ctx, IoError src) {
  return Error::context(std::move(ctx), Error::io(std::move(src)), false);
}
}  // namespace detail

// `context`: a success passes through; a failure becomes Context(text, failure).
template <class T, class E>
Result<T> context(std::expected<T, E> r, std::string_view text) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  return std::unexpected(detail::wrap_source(std::string(text), std::move(r.error())));
}

// `with_context`: like `context`, but the text is only built on failure.
template <class T, class E, class F>
Result<T> with_context(std::expected<T, E> r, F&& make_text) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  return std::unexpected(detail::wrap_source(std::string(make_text()), std::move(r.error())));
}

}  // namespace paperloom_core::error

// One-line propagation for any std::expected whose error converts to the
// caller's error type (an IoError into an Error, say).
//   PL_TRY(write_atomic(path, bytes));
//   PL_ASSIGN_OR_RETURN(auto rows, db.query(sql));
// The macros evaluate `expr` once and return its error unchanged.
#define PL_DETAIL_CONCAT_INNER(a, b) a##b
#define PL_DETAIL_CONCAT(a, b) PL_DETAIL_CONCAT_INNER(a, b)

#define PL_TRY(expr)                                                                \
  do {                                                                              \
    if (auto pl_try_result_ = (expr); !pl_try_result_) [[unlikely]]                 \
      return std::unexpected(std::move(pl_try_result_).error());                    \
  } while (false)

#define PL_ASSIGN_OR_RETURN(lhs, expr) \
  PL_DETAIL_ASSIGN_OR_RETURN(PL_DETAIL_CONCAT(pl_assign_result_, __LINE__), lhs, expr)

#define PL_DETAIL_ASSIGN_OR_RETURN(tmp, lhs, expr)     \
  auto tmp = (expr);                                   \
  if (!tmp) [[unlikely]]                               \
    return std::unexpected(std::move(tmp).error());    \
  lhs = std::move(tmp).value()

namespace paperloom_core {
using error::Error;
using error::IoError;
using error::IoResult;
using error::Result;
using error::Status;
}  // namespace paperloom_core
