// The PDF commands of the front end: the whole text of a PDF, and whether the PDF
// engine can be bound.
#include "app/commands/args.h"
#include "core/fs/scope.h"
#include "core/pdf/pdf.h"
#include "core/pdf/text.h"
#include "core/runtime.h"

namespace paperloom_lib::commands::pdf {

namespace {

struct PdfExtractTextArgs {
  std::string path;
};

// The PDF is opened once inside the allowed places and read through that
// descriptor, so a link swapped in meanwhile is not followed.
Result<std::string> pdf_extract_text(CommandContext&, const PdfExtractTextArgs& args) {
  PL_ASSIGN_OR_RETURN(auto file, paperloom_core::files::open_front_file(args.path));
  return paperloom_core::pdf::text::extract_text_from_path("/proc/self/fd/" + std::to_string(file.fd()));
}

Result<std::nullptr_t> pdf_engine_status(CommandContext&, const NoArgs&) {
  auto status = paperloom_core::runtime::run_blocking([] { return paperloom_core::pdf::engine_status(); });
  if (!status) return std::unexpected(std::move(status.error()));
  if (!*status) return std::unexpected(std::move(status->error()));
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::pdf

PL_ARGS_RECORD(paperloom_lib::commands::pdf::PdfExtractTextArgs, field("path", &T::path));

namespace paperloom_lib::commands::pdf {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"pdf_extract_text", Mode::Async, command<&pdf_extract_text>},
      {"pdf_engine_status", Mode::Async, command<&pdf_engine_status>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::pdf
