// Reading a Zotero data folder's zotero.sqlite. The first byte picks the input's
// form: 0, the rest is the database file itself; else the rest is SQL run on a
// small library of Zotero's schema (odd values in the tables the reader walks).
#include "core/fetch/zotero/local_sqlite.h"
#include "core/fs/scope.h"
#include "fuzz/fuzz.h"
#include "testing/zotero_fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace local = paperloom_core::fetch::zotero::local_sqlite;
  if (size == 0) return 0;
  const auto rest = paperloom_fuzz::bytes(data + 1, size - 1);
  paperloom_testing::TempDir tmp;
  const auto folder = tmp / "Zotero";
  if (data[0] == 0) {
    std::filesystem::create_directories(folder);
    // The folder the researcher picked, as the fixture below picks its own.
    paperloom_core::files::note_picked(folder);
    paperloom_testing::write_file(folder / "zotero.sqlite", std::string(rest));
  } else {
    paperloom_testing::zotero::ZoteroDataDir z(folder);
    const auto item = z.add_item("journalArticle", "PAPER001", {{"title", "T"}, {"date", "2019-03-00 March 2019"}});
    z.add_creator(item, "Ada", "Lovelace");
    const auto pdf = z.add_attachment(item, "ATT00001", 0, "application/pdf", "storage:paper.pdf");
    z.add_annotation(pdf, "ANN00001", 1, "text", "c", "#FFD400", "1", "00000|000001|00000", "{\"pageIndex\":0}");
    (void)z.db().exec(std::string(rest));
  }
  (void)local::count_blocking(folder);
  (void)local::read_all_with(folder, tmp / "base");
  // One run's pick says nothing of the next, and the list stays short.
  paperloom_core::files::forget_noted_places();
  return 0;
}
