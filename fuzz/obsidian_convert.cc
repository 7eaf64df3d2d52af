// One Obsidian note into the library's Markdown, converted or kept. The first
// byte's bits pick the import's options; the rest is the note. The vault has a
// note and an attachment for links and embeds to find.
#include "app/note_import/obsidian_convert.h"
#include "fuzz/fuzz.h"

namespace {

struct Vault {
  paperloom_testing::TempDir tmp;
  paperloom_lib::commands::obsidian_import::VaultTables tables;
  Vault() {
    namespace fs = std::filesystem;
    paperloom_testing::write_file(tmp / "vault" / "Other Note.md", "# Other\n\n## Part two\n");
    paperloom_testing::write_file(tmp / "vault" / "files" / "figure.png", "png");
    tables.vault = tmp / "vault";
    tables.vault_canonical = fs::canonical(tables.vault);
    tables.import_folder = tmp / "out" / "Obsidian";
    tables.notes_by_stem["other note"] = {tables.vault / "Other Note.md"};
    tables.attachments_by_name["figure.png"] = {tables.vault / "files" / "figure.png"};
    tables.output_paths[(tables.vault / "Other Note.md").native()] = tables.import_folder / "Other Note.md";
    tables.title_map["a paper title"] = "2101.00001";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ob = paperloom_lib::commands::obsidian_import;
  static Vault vault;
  if (size == 0) return 0;
  const std::uint8_t bits = data[0];
  ob::ImportOptions opts;
  opts.convert_wikilinks = bits & 1;
  opts.copy_attachments = bits & 2;
  opts.convert_callouts_and_math = bits & 4;
  opts.strip_comments = bits & 8;
  opts.merge_into_papers = bits & 16;
  opts.keep_obsidian_syntax = bits & 32;
  const auto text = paperloom_fuzz::bytes(data + 1, size - 1);
  const auto note = ob::note_context(vault.tables.vault / "Note.md", vault.tables.import_folder / "Note.md");
  auto converted = opts.keep_obsidian_syntax ? ob::keep_body(text, opts, note, vault.tables)
                                             : ob::transform_body(text, opts, note, vault.tables);
  // Attachments are copied only from inside the vault.
  for (const auto& copy : converted.copies) {
    std::error_code ec;
    const auto rel = std::filesystem::weakly_canonical(copy.first, ec).lexically_relative(vault.tables.vault_canonical);
    if (rel.empty() || *rel.begin() == "..") paperloom_fuzz::broken("an attachment copied from outside the vault");
  }
  (void)ob::frontmatter_as_fence(text);
  (void)ob::front_matter(text);
  return 0;
}
