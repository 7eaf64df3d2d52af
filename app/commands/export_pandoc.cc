// export_document, export_stage_dir, export_stage_remove: document export
// through Pandoc and Typst (app/export/pandoc.h).
#include "app/export/pandoc.h"

#include "app/commands/args.h"
#include "core/json/shape.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::export_pandoc {

struct StageRemoveArgs {
  std::string dir;
};

// The export's record, read by hand (app/export/pandoc.cc) and described here
// for the bridge and for the table of the commands that take a path: every
// text that names a file or a folder is marked as one.
struct ExportRecordShape {
  static Json shape() {
    namespace json = paperloom_core::json;
    // Takes the shape by value, so marking it nullable changes this copy alone. Paired with
    // "optional" in a field, it says that the key may be left out or may be present as null.
    auto optional = [](Json type) {
      json::detail::set_nullable(type);
      return type;
    };
    auto text = [] { return json::detail::type_shape("string"); };
    auto path = [] { return json::path_text_shape(); };
    // These lists describe the record and do not read it. A format or paper size added here must
    // also be known to the reader in app/export/pandoc.cc, or the bridge would offer a value that
    // the export does not take.
    static constexpr std::string_view kFormats[] = {"docx", "pdf", "odt", "html", "latex", "markdown"};
    static constexpr std::string_view kSizes[] = {"a4", "letter"};
    std::vector<Json> sources;
    // The sources form a union told apart by "kind", each variant with fields of its own:
    // {"kind":"latex","mainFile":"..."} needs mainFile, while "file" needs path and "markdown"
    // needs its text inline.
    sources.push_back(json::tagged_variant(
        "kind", "file", json::record_shape("ExportFileSource", {json::field_shape("path", "required", path())})));
    sources.push_back(json::tagged_variant(
        "kind", "latex", json::record_shape("ExportLatexSource", {json::field_shape("mainFile", "required", path())})));
    sources.push_back(json::tagged_variant(
        "kind", "markdown",
        json::record_shape("ExportMarkdownSource",
                           {json::field_shape("markdown", "required", text()),
                            json::field_shape("baseDir", "optional", optional(path())),
                            json::field_shape("stageDir", "optional", optional(path())),
                            json::field_shape("imageCaptions", "optional", optional(json::detail::type_shape("boolean")))})));
    return json::record_shape(
        "ExportRecord",
        {json::field_shape("source", "required", json::union_shape("ExportSource", "kind", std::move(sources))),
         json::field_shape("format", "required", json::detail::enum_shape("ExportFormat", kFormats, std::size(kFormats))),
         json::field_shape("output", "required", path()),
         // A citation style's name, or a CSL file.
         json::field_shape("style", "optional", optional(path())),
         // The BibTeX entries themselves, not a file.
         json::field_shape("bibtex", "optional", optional(text())),
         json::field_shape("citeKeys", "optional", optional(json::detail::items_shape("map", "values", text()))),
         json::field_shape("referenceDoc", "optional", optional(path())),
         json::field_shape("paperSize", "optional", optional(json::detail::enum_shape("PaperSize", kSizes, std::size(kSizes)))),
         json::field_shape("toc", "optional", optional(json::detail::type_shape("boolean"))),
         json::field_shape("numberSections", "optional", optional(json::detail::type_shape("boolean"))),
         json::field_shape("title", "optional", optional(text()))});
  }
};

// The record sits under an "args" key of its own, so a call looks like
// {"args":{"source":...,"format":"pdf","output":"..."}}. ReadByHand passes the JSON on as `value`
// for export_from_record, and ExportRecordShape supplies only the description.
struct ExportDocumentArgs {
  paperloom_core::json::ReadByHand<ExportRecordShape> args;
};

}  // namespace paperloom_lib::commands::export_pandoc

PL_ANSWER_RECORD(paperloom_lib::commands::export_pandoc::ExportOutcome, field("output", &T::output),
                 field("warnings", &T::warnings), field("mediaDir", &T::media_dir));
PL_ARGS_RECORD(paperloom_lib::commands::export_pandoc::StageRemoveArgs, field("dir", &T::dir));
PL_ARGS_RECORD(paperloom_lib::commands::export_pandoc::ExportDocumentArgs, field("args", &T::args));

namespace paperloom_lib::commands::export_pandoc {
namespace {

// Failures are of two sorts. Those marked bad_args are reported as a bad "args" argument of this
// command, and the rest become a plain error with the export's own text. The bad_args test has to
// come first, since the second test catches every failure.
Result<ExportOutcome> export_document(CommandContext& ctx, const ExportDocumentArgs& call) {
  auto outcome = export_from_record(ctx.paths, call.args.value);
  if (!outcome && outcome.error().bad_args) return std::unexpected(bad_arg(ctx.command, "args", outcome.error().text));
  if (!outcome) return std::unexpected(Error::msg(outcome.error().text));
  return std::move(*outcome);
}

Result<std::string> export_stage_dir(CommandContext&, const NoArgs&) {
  auto dir = new_stage_dir();
  if (!dir) return std::unexpected(Error::msg(dir.error()));
  // File names on Linux are raw bytes and need not be valid UTF-8, which JSON text has to be, so
  // the path is passed through sanitize before it is answered.
  return paperloom_core::text::unicode::sanitize(dir->string());
}

// Nothing from remove_stage_dir reaches the answer, so null means that the request was handled,
// not that a folder was there to remove.
Result<std::nullptr_t> export_stage_remove(CommandContext&, const StageRemoveArgs& args) {
  remove_stage_dir(args.dir);
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  // The handlers do their file work and run the export right in their bodies, so they are
  // registered through blocking_command. The table is static because the returned span points into
  // it and has to stay valid after the call.
  static const CommandSpec t[] = {
      {"export_document", Mode::Async, blocking_command<&export_document>},
      {"export_stage_dir", Mode::Async, blocking_command<&export_stage_dir>},
      {"export_stage_remove", Mode::Async, blocking_command<&export_stage_remove>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::export_pandoc
