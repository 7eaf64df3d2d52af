/*
 * Builds the library's Error values and answers questions about them. The named constructors fix a
 * kind and a text and, where the kind has more to carry, a code, a position or a source;
 * display(), is_not_found() and debug() then switch on the kind to decide which of those fields
 * count. Context errors hold another Error, so all three recurse down the chain.
 */
#include "core/error.h"

#include <fmt/format.h>

namespace paperloom_core::error {

std::string IoError::display() const {
  if (!text.empty()) return text;
  return code.message();
}

// Comparing with std::errc tests the portable condition, not the raw number and category, so on
// POSIX an ENOENT in either the generic or the system category matches.
bool IoError::is_not_found() const {
  return code == std::errc::no_such_file_or_directory;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Io: return "Io";
    case Kind::Sqlite: return "Sqlite";
    case Kind::SqliteAsync: return "SqliteAsync";
    case Kind::Http: return "Http";
    case Kind::Json: return "Json";
    case Kind::Yaml: return "Yaml";
    case Kind::Zip: return "Zip";
    case Kind::Xml: return "Xml";
    case Kind::TaskJoin: return "TaskJoin";
    case Kind::NotFound: return "NotFound";
    case Kind::Invalid: return "Invalid";
    case Kind::PdfiumUnavailable: return "PdfiumUnavailable";
    case Kind::Context: return "Context";
    case Kind::Message: return "Message";
  }
  // Reached only by a value outside the enum. The switch has no default, which lets compilers that
  // check switches report a newly added kind.
  return "Message";
}

// The text is settled here, so an IoError without words of its own is stored with its code's
// message. The code is kept too, since is_not_found() decides by it and not by the text.
Error Error::io(IoError err) {
  Error e(Kind::Io, err.display());
  e.io_code_ = err.code;
  return e;
}

Error Error::io(std::error_code code, std::string text) { return io(IoError(code, std::move(text))); }

// Leaves no_rows_ false, so no numeric code passed here makes the error count as not found; the
// code shows up only in debug().
Error Error::sqlite(int code, std::string text) {
  Error e(Kind::Sqlite, std::move(text));
  e.sqlite_code_ = code;
  return e;
}

Error Error::sqlite_no_rows() {
  Error e(Kind::Sqlite, "Query returned no rows");
  e.no_rows_ = true;
  return e;
}

Error Error::sqlite_async(std::string text) { return Error(Kind::SqliteAsync, std::move(text)); }
Error Error::http(std::string text) { return Error(Kind::Http, std::move(text)); }

Error Error::json(std::string description, std::size_t line, std::size_t column) {
  Error e(Kind::Json, std::move(description));
  e.line_ = line;
  e.column_ = column;
  return e;
}

Error Error::yaml(std::string text) { return Error(Kind::Yaml, std::move(text)); }
Error Error::zip(std::string text) { return Error(Kind::Zip, std::move(text)); }
Error Error::xml(std::string text) { return Error(Kind::Xml, std::move(text)); }
Error Error::task_join(std::string text) { return Error(Kind::TaskJoin, std::move(text)); }
Error Error::not_found(std::string text) { return Error(Kind::NotFound, std::move(text)); }
Error Error::invalid(std::string text) { return Error(Kind::Invalid, std::move(text)); }
Error Error::pdfium_unavailable(std::string text) { return Error(Kind::PdfiumUnavailable, std::move(text)); }
Error Error::msg(std::string text) { return Error(Kind::Message, std::move(text)); }

// The source moves into a shared, const heap object, because an Error cannot contain itself by
// value. Copies of the outer error share that one source.
Error Error::context(std::string context, Error source, bool source_is_error) {
  Error e(Kind::Context, std::move(context));
  e.source_ = std::make_shared<const Error>(std::move(source));
  e.source_is_error_ = source_is_error;
  return e;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Json:
      if (line_ != 0) return fmt::format("{} at line {} column {}", text_, line_, column_);
      return text_;
    case Kind::Context:
      // Nested contexts print as a chain, outermost first.
      return fmt::format("{}: {}", text_, source_ ? source_->display() : std::string());
    default:
      return text_;
  }
}

bool Error::is_not_found() const {
  switch (kind_) {
    case Kind::Io: return io_code_ == std::errc::no_such_file_or_directory;
    case Kind::Sqlite: return no_rows_;
    case Kind::NotFound: return true;
    // The flag is tested first: a context around a component's ENOENT answers false, although its
    // source alone would answer true. The null test matters for a moved-from Context, which keeps
    // its kind but loses its pointer.
    case Kind::Context: return source_is_error_ && source_ && source_->is_not_found();
    default: return false;
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Context:
      // Doubled braces print as single ones, and {:?} quotes and escapes the text, so a message
      // containing quotes stays unambiguous.
      return fmt::format("Context {{ context: {:?}, source: {} }}", text_,
                         source_ ? (source_is_error_ ? source_->debug() : source_->debug()) : "None");
    case Kind::Json:
      return fmt::format("Json({:?}, line: {}, column: {})", text_, line_, column_);
    case Kind::Sqlite:
      return fmt::format("Sqlite({}, {:?})", sqlite_code_, text_);
    case Kind::Io:
      return fmt::format("Io({}, {:?})", io_code_.value(), text_);
    default:
      return fmt::format("{}({:?})", kind_name(kind_), text_);
  }
}

std::string error_to_string(Error err) { return err.display(); }

}  // namespace paperloom_core::error
