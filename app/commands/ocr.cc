// ocr_backfill and ocr_document: text recognition is a facility of other
// desktops; here both read their arguments and answer with the same refusal, so
// the page can tell the user.
#include <cstddef>

#include "app/commands/args.h"

namespace paperloom_lib::commands::ocr {
struct OcrBackfillArgs {
  std::string root_path;
};
struct OcrDocumentArgs {
  std::string root_path;
  std::string paper_id;
};
}  // namespace paperloom_lib::commands::ocr

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::ocr::OcrBackfillArgs> {
  using T = paperloom_lib::commands::ocr::OcrBackfillArgs;
  static constexpr std::string_view name = "OcrBackfillArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path));
};
template <>
struct Record<paperloom_lib::commands::ocr::OcrDocumentArgs> {
  using T = paperloom_lib::commands::ocr::OcrDocumentArgs;
  static constexpr std::string_view name = "OcrDocumentArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("paperId", &T::paper_id));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::ocr {
namespace {

constexpr std::string_view kUnavailable = "OCR is only available on macOS and iOS";

// The arguments are still read, so a malformed call fails the way it would where
// OCR exists. Nothing is ever answered, so the answer is typed as a bare null.
template <class Args>
Result<std::nullptr_t> refuse(CommandContext&, const InArgs<Args>&) {
  return std::unexpected(Error::msg(std::string(kUnavailable)));
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"ocr_backfill", Mode::Async, command<&refuse<OcrBackfillArgs>>},
      {"ocr_document", Mode::Async, command<&refuse<OcrDocumentArgs>>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::ocr
