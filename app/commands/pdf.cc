// The PDF commands of the front end: the whole text of a PDF, and whether the PDF
// engine can be bound.
#include "app/commands/args.h"
#include "core/pdf/pdf.h"
#include "core/pdf/text.h"
#include "core/runtime.h"

namespace paperloom_lib::commands::pdf {

namespace {

Result<Json> pdf_extract_text(CommandContext&, const Json& args) {
  auto path = arg<std::string>(args, "pdf_extract_text", "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = paperloom_core::pdf::text::extract_text_from_path(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  return Json(std::move(*text));
}

Result<Json> pdf_engine_status(CommandContext&, const Json&) {
  auto status = paperloom_core::runtime::run_blocking([] { return paperloom_core::pdf::engine_status(); });
  if (!status) return std::unexpected(std::move(status.error()));
  if (!*status) return std::unexpected(Error::msg(status->error()));
  return Json(nullptr);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"pdf_extract_text", Mode::Async, command<&pdf_extract_text>},
      {"pdf_engine_status", Mode::Async, command<&pdf_engine_status>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::pdf
