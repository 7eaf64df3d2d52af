// Namespace paperloom_lib::commands::export_pandoc, the path its callers name; it lives in app/export/.
// The rewrite of Pandoc's JSON document tree between reading a note and writing
// the export: wiki links and note links to their text, library paper links to
// citations, equation references to numbers, images resolved (PDF figures
// rasterised where the target needs it), and the document's bibliography taken
// out of the metadata. The JSON work stays in rewrite.cc.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace paperloom_lib::commands::export_pandoc {

enum class ExportFormat { Docx, Pdf, Odt, Html, Latex, Markdown };

struct RewriteReport {
  std::vector<std::string> warnings;
  std::vector<std::filesystem::path> bibliography;
  std::uint32_t citations = 0;
};

struct Rewrite {
  std::filesystem::path base_dir;
  std::filesystem::path stage_dir;
  std::map<std::string, std::string> cite_keys;  // paper id → citation key
  ExportFormat format = ExportFormat::Docx;
  bool rasterize_pdf_figures = false;
  // Kept images are copied into the stage folder and named relative to it (PDF
  // output: Typst reads only inside the stage folder).
  bool copy_images_to_stage = false;
  // The folder beside the output that makes an export stand on its own: files
  // that links point at are copied into it (LaTeX and Markdown output: kept
  // images too), and the export names them by `media_name`, the folder's name
  // as seen from the output's folder. Unset: everything keeps its path.
  std::filesystem::path media_dir;
  std::string media_name;
  // Whether a picture's file may go into the export; one that may not is left
  // out, its caption kept, so Pandoc never reads it. Unset: every file may.
  std::function<bool(const std::filesystem::path&)> may_read;

  // Rewrites `tree` in place. Never fails.
  RewriteReport run(nlohmann::ordered_json& tree) const;
};

bool is_relative_note_link(std::string_view url);
std::filesystem::path fs_root(const std::filesystem::path& path);
// Writes the PDF's first page as a PNG at 200 dpi; "empty PDF" for a PDF without pages.
std::string render_first_page(const std::filesystem::path& pdf, const std::filesystem::path& png);

}  // namespace paperloom_lib::commands::export_pandoc
