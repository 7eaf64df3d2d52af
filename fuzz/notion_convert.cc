// One page of a Notion Markdown export into a library note. The first byte's
// bits pick the import's options; the rest is the page. The export has another
// page and an attachment for links to find.
#include "app/note_import/notion_convert.h"
#include "fuzz/fuzz.h"

namespace {

struct Export {
  paperloom_testing::TempDir tmp;
  paperloom_lib::commands::notion_import::ExportTables tables;
  Export() {
    namespace fs = std::filesystem;
    const auto e = tmp / "export";
    paperloom_testing::write_file(e / "Other 0123456789abcdef0123456789abcdef.md", "# Other\n");
    paperloom_testing::write_file(e / "Page 00000000000000000000000000000001" / "figure.png", "png");
    tables.export_folder = e;
    tables.export_canonical = fs::canonical(e);
    tables.ids["0123456789abcdef0123456789abcdef"] = e / "Other 0123456789abcdef0123456789abcdef.md";
    tables.pages[(e / "Other 0123456789abcdef0123456789abcdef.md").native()] = tmp / "notes" / "Other.md";
    tables.title_map["a paper title"] = "2101.00001";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace no = paperloom_lib::commands::notion_import;
  static Export ex;
  if (size == 0) return 0;
  no::NotionImportOptions opts;
  opts.strip_title_h1 = data[0] & 1;
  opts.parse_properties = data[0] & 2;
  opts.copy_attachments = data[0] & 4;
  opts.merge_into_papers = data[0] & 8;
  const auto page = ex.tables.export_folder / "Page 00000000000000000000000000000001.md";
  auto result = no::transform_body(paperloom_fuzz::bytes(data + 1, size - 1), opts, page, ex.tmp / "notes" / "Page.md",
                                   ex.tables);
  // Attachments are copied only from inside the export.
  for (const auto& copy : result.copies) {
    std::error_code ec;
    const auto rel = std::filesystem::weakly_canonical(copy.first, ec).lexically_relative(ex.tables.export_canonical);
    if (rel.empty() || *rel.begin() == "..") paperloom_fuzz::broken("an attachment copied from outside the export");
  }
  return 0;
}
