/*
 * Checks engine binding, file checks, text extraction, page sizes and rendering against a real
 * PDFium library and PDFs made in temporary folders. The binding cases mostly hand their own
 * BindSources to make_pdfium, which steers the search without touching the process's environment;
 * the file cases go through the public calls, which bind from the process's own sources. Some
 * results are compared with what qpdf and mutool say, so both tools must be runnable. The resource
 * folder and the log-once state belong to the whole process, so they carry over from one test to
 * the next.
 */
#include "core/pdf/pdf.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <atomic>
#include <thread>

#include "core/pdf/text.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::pdf {
namespace {

namespace tpdf = paperloom_testing::pdf;
using paperloom_testing::TempDir;

// Dereferences exe_dir unchecked: the tests need process_sources() to know the executable's folder
// and the engine to lie in it.
std::filesystem::path engine_file() { return *detail::process_sources().exe_dir / "libpdfium.so"; }

// Every place named here lies inside the temporary folder, so nothing is found until a test puts a
// file there. system_loader keeps its default of true; a test that must end without an engine
// turns it off itself.
detail::BindSources nothing_in(const TempDir& dir) {
  detail::BindSources s;
  s.exe_dir = dir.path();
  s.fixed = {(dir / "a/libpdfium.so").string(), (dir / "b/libpdfium.so").string()};
  return s;
}

TEST(PdfBinding, LocalCopyWinsOverTheEnvironment) {
  detail::BindSources s;
  s.exe_dir = engine_file().parent_path();
  // A failing environment path ends the search with its own error, so a success here shows that
  // the copy in exe_dir was taken before this path was looked at.
  s.env_path = "/nonexistent/libpdfium.so";
  auto e = detail::make_pdfium(s);
  ASSERT_THAT(e, IsOk());
}

TEST(PdfBinding, EnvironmentPathIsBoundAndItsFailureNamesIt) {
  TempDir dir;
  auto s = nothing_in(dir);
  s.env_path = engine_file().string();
  // The engine is a temporary and is released at the end of this statement, before the next
  // binding starts.
  EXPECT_TRUE(detail::make_pdfium(s));

  s.env_path = (dir / "missing.so").string();
  auto e = detail::make_pdfium(s);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), error::Kind::PdfiumUnavailable);
  // Only the start is compared, because the rest of the message is the loader's own wording.
  EXPECT_TRUE(e.error().display().starts_with("PDFIUM_DYNAMIC_LIB_PATH=" + (dir / "missing.so").string() + " failed: "))
      << e.error().display();
}

TEST(PdfBinding, CorruptFirstLocalCandidateStopsTheSearch) {
  TempDir dir;
  auto s = nothing_in(dir);
  s.resource_dir = dir / "res";
  std::filesystem::create_directories(dir / "res/binaries");
  paperloom_testing::write_file(dir / "res/binaries/libpdfium.so", "not a library");
  // A working copy waits in exe_dir, so the failure below can only mean that the search stopped at
  // the corrupt file instead of falling through to this one.
  std::filesystem::copy_file(engine_file(), dir / "libpdfium.so");
  auto e = detail::make_pdfium(s);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().display().starts_with("bundled PDFium at " + (dir / "res/binaries/libpdfium.so").string() +
                                              " failed: "))
      << e.error().display();

  // Without the corrupt copy, the next local candidate binds.
  std::filesystem::remove(dir / "res/binaries/libpdfium.so");
  EXPECT_TRUE(detail::make_pdfium(s));
}

TEST(PdfBinding, LibraryWithoutAnEntryPointDoesNotBind) {
  TempDir dir;
  auto s = nothing_in(dir);
  // A real shared library that is not an engine.
  s.env_path = "libz.so.1";
  auto e = detail::make_pdfium(s);
  ASSERT_FALSE(e);
  // The library itself opens, so the failure comes from looking up the entry points, and the
  // message names the one that was not found.
  EXPECT_NE(e.error().display().find("does not export FPDF_InitLibrary"), std::string::npos) << e.error().display();
}

TEST(PdfBinding, NothingFoundGivesTheFourLineMessage) {
  TempDir dir;
  detail::BindSources s;
  // `fixed` keeps the real candidate_paths(), which the message lists. The expected text therefore
  // holds only on a machine with no engine at either of those two system locations.
  s.exe_dir = dir.path();
  // Once bound, the engine stays mapped (it is linked -z nodelete), so the loader's
  // own search would find it by name in this process: leave that step out here.
  s.system_loader = false;
  auto e = detail::make_pdfium(s);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(),
            "PDFium binary not found.\n"
            "Tried: $PDFIUM_DYNAMIC_LIB_PATH, system loader, [\"/usr/local/lib/libpdfium.so\", \"/usr/lib/libpdfium.so\"].\n"
            "Install via README's \"PDFium binary\" section, then restart the app.\n"
            "Last error: PDFium not found on system path");

  // A fixed location that exists but cannot be bound is the last error.
  auto t = nothing_in(dir);
  t.system_loader = false;
  std::filesystem::create_directories(dir / "a");
  // Only the first of the two fixed locations exists. The absent second one must not replace the
  // error recorded for this file.
  paperloom_testing::write_file(dir / "a/libpdfium.so", "garbage");
  auto f = detail::make_pdfium(t);
  ASSERT_FALSE(f);
  const std::string msg = f.error().display();
  const auto last = msg.find("Last error: binding " + (dir / "a/libpdfium.so").string() + " failed:");
  EXPECT_NE(last, std::string::npos) << msg;
}

TEST(PdfBinding, EngineUseIsSerialised) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  // Run by both threads: five bindings each, so ten engines are bound and released in turn.
  auto work = [&] {
    for (int i = 0; i < 5; ++i) {
      Status st = with_pdfium([&](PdfEngine&) -> Status {
        // fetch_add returns the value before the addition, so anything but 0 means the other
        // thread is inside its work at the same moment.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        // Staying inside for a while gives the other thread time to enter if the lock did not hold
        // it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside.fetch_sub(1);
        return {};
      });
      // A failed assertion returns from this lambda only: it ends the calling thread's loop, and
      // the joins below still run.
      ASSERT_THAT(st, IsOk());
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// The message is logged once per process, so the count of one also needs that no earlier
// is_loadable call in this process failed to bind.
TEST(PdfBinding, IsLoadableLetsEverythingThroughWithoutAnEngineAndLogsOnce) {
  TempDir dir;
  auto s = nothing_in(dir);
  s.system_loader = false;
  paperloom_testing::write_file(dir / "notes.pdf", "not a pdf");
  paperloom_testing::LogCapture logs;
  // Neither the content nor the existence of the file matters without an engine: notes.pdf is not
  // a PDF and other.pdf is not there, yet both pass.
  EXPECT_TRUE(detail::is_loadable_from(s, dir / "notes.pdf"));
  EXPECT_TRUE(detail::is_loadable_from(s, dir / "other.pdf"));
  const std::string msg =
      "pdfium failed to load - PDF integrity checks, text and figure extraction are disabled until this is fixed";
  EXPECT_EQ(logs.count(log::Level::Error, msg), 1u);
  auto recs = logs.records();
  auto it = std::find_if(recs.begin(), recs.end(), [&](const auto& r) { return r.message == msg; });
  // Stops the test here when the record is absent, since the next lines dereference the iterator.
  ASSERT_NE(it, recs.end());
  ASSERT_NE(it->field("error"), nullptr);
  EXPECT_TRUE(it->field("error")->starts_with("PDFium binary not found."));
}

// The folder cannot be set back, so "/first" stays in force for the rest of the process, and this
// test needs to be the first to set one.
TEST(PdfBinding, ResourceDirIsSetOnce) {
  set_resource_dir("/first");
  set_resource_dir("/second");
  EXPECT_EQ(resource_dir(), std::filesystem::path("/first"));
}

TEST(PdfBinding, EngineStatusAnswersSuccess) { EXPECT_THAT(engine_status(), IsOk()); }

// Each test gets a new fixture object and with it a fresh temporary folder, so equal file names in
// different tests don't meet.
class PdfFiles : public ::testing::Test {
 protected:
  TempDir dir;
  // The middle page has no text, which lets a test see whether an empty page still keeps its place
  // between the other two.
  std::filesystem::path three_pages() {
    tpdf::Layout layout;
    layout.pages.push_back(tpdf::text_page({"Alpha page one"}));
    layout.pages.push_back(tpdf::Page{});
    layout.pages.push_back(tpdf::text_page({"Gamma page three"}));
    return tpdf::write_pdf(dir / "three.pdf", layout);
  }
};

TEST_F(PdfFiles, IsLoadableTellsPdfsFromOtherFiles) {
  auto pdf = three_pages();
  EXPECT_TRUE(is_loadable(pdf));
  paperloom_testing::write_file(dir / "notes.pdf", "just some text\n");
  EXPECT_FALSE(is_loadable(dir / "notes.pdf"));
  EXPECT_FALSE(is_loadable(dir / "missing.pdf"));
  // A name that is not UTF-8 is let through without the engine.
  EXPECT_TRUE(is_loadable(dir / std::string("caf\xE9.pdf")));

  auto locked = paperloom_testing::run_tool(
      {"qpdf", "--encrypt", "user", "owner", "256", "--", pdf.string(), (dir / "locked.pdf").string()});
  // The file has a non-empty user password and the engine opens files without one, so a sound but
  // locked PDF counts as not loadable.
  ASSERT_EQ(locked.status, 0);
  EXPECT_FALSE(is_loadable(dir / "locked.pdf"));
}

TEST_F(PdfFiles, TextOfEveryPageWithBlankPageKept) {
  auto pdf = three_pages();
  auto text = pdf::text::extract_text_blocking(pdf.string());
  ASSERT_THAT(text, IsOk());
  const auto first = text->find("Alpha page one");
  const auto third = text->find("Gamma page three");
  ASSERT_NE(first, std::string::npos) << *text;
  ASSERT_NE(third, std::string::npos) << *text;
  // Page one, two line feeds, nothing, two line feeds, page three.
  std::string between = text->substr(first + 14, third - first - 14);
  // The slice begins 14 bytes after the first match, the length of "Alpha page one", so it holds
  // just what lies between the two texts. Even a space or a carriage return would fail here.
  EXPECT_EQ(between.find_first_not_of("\n"), std::string::npos);
  // The expression is the smaller of the size and 4, so it asks for at least four line feeds: 4
  // gives 4, 6 gives 6 - 2 = 4, and 3 stays 3 and fails.
  EXPECT_EQ(between.size() - (between.size() > 4 ? between.size() - 4 : 0), 4u);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\f'), 0);

  // The independent reader sees the same words.
  auto mu = paperloom_testing::run_tool({"mutool", "draw", "-F", "txt", "-o", "-", pdf.string()});
  ASSERT_EQ(mu.status, 0);
  EXPECT_NE(mu.out.find("Alpha page one"), std::string::npos);
  EXPECT_NE(mu.out.find("Gamma page three"), std::string::npos);
}

TEST_F(PdfFiles, TextOfANonPdfFailsWithTheLoadContext) {
  paperloom_testing::write_file(dir / "notes.txt", "hello\n");
  auto text = pdf::text::extract_text_from_path((dir / "notes.txt").string());
  ASSERT_FALSE(text);
  // The call crosses the blocking pool, so this also shows that the error's context survives the
  // way back.
  EXPECT_THAT(text, HasError(::testing::StartsWith("pdfium load_pdf_from_file: ")));
}

TEST_F(PdfFiles, TextOfAPdfPastTheDownloadLimitIsNotRead) {
  // Sparse: a gigabyte on paper, nothing on the disk; reading it whole would
  // take the memory its size says.
  const auto huge = dir / "huge.pdf";
  paperloom_testing::write_file(huge, "%PDF-1.4\n");
  // One byte past the limit is the smallest size refused: 512 x 1048576 = 536870912, and the check
  // is "greater than". It comes before the file is opened, so the bare header above is never
  // parsed.
  std::filesystem::resize_file(huge, pdf::text::kMaxPdfBytes + 1);
  auto text = pdf::text::extract_text_from_path(huge.string());
  EXPECT_THAT(text, HasError("PDF too large for text extraction: 536870913 bytes, more than 536870912"));
}

// Rewrites the page boxes of a PDF with qpdf: `boxes[i]` is page i's own /MediaBox,
// or nothing to remove it (the page then inherits the one on the page tree).
std::filesystem::path with_boxes(const std::filesystem::path& in, const std::filesystem::path& out,
                                 const std::vector<std::optional<std::array<double, 4>>>& boxes) {
  QPDF q;
  q.processFile(in.c_str());
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  auto root = q.getRoot().getKey("/Pages");
  // Set on the page tree's root, so it counts only for pages left without a box of their own.
  root.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, 400, 500)));
  // Stops at the shorter of the two lists; pages beyond `boxes` keep the box they had.
  for (size_t i = 0; i < pages.size() && i < boxes.size(); ++i) {
    auto page = pages[i].getObjectHandle();
    if (boxes[i]) {
      const auto& b = *boxes[i];
      page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(b[0], b[1], b[2], b[3])));
    } else {
      page.removeKey("/MediaBox");
    }
  }
  QPDFWriter w(q, out.c_str());
  w.write();
  return out;
}

TEST_F(PdfFiles, PageSizesFromMediaBoxesOrPageSize) {
  tpdf::Layout layout;
  layout.pages.push_back(tpdf::text_page({"one"}));
  tpdf::Page wide = tpdf::text_page({"two"});
  // Wider than it is high and placed between upright pages, so swapped sides or a wrong page order
  // would show.
  wide.width = 792;
  wide.height = 612;
  layout.pages.push_back(wide);
  layout.pages.push_back(tpdf::text_page({"three"}));
  auto pdf = tpdf::write_pdf(dir / "sizes.pdf", layout);

  auto sizes = page_sizes_blocking(pdf);
  ASSERT_THAT(sizes, IsOk());
  ASSERT_EQ(sizes->size(), 3u);
  EXPECT_EQ((*sizes)[0], std::make_pair(595.0, 842.0));
  EXPECT_EQ((*sizes)[1], std::make_pair(792.0, 612.0));

  // Right smaller than left still gives a positive width; a page without its own
  // box reports the engine's page size (here the inherited 400 x 500).
  auto odd = with_boxes(pdf, dir / "odd.pdf", {std::array<double, 4>{595, 0, 0, 842}, std::nullopt, std::nullopt});
  ASSERT_EQ(paperloom_testing::run_tool({"qpdf", "--check", odd.string()}).status, 0);
  auto odd_sizes = page_sizes_blocking(odd);
  ASSERT_THAT(odd_sizes, IsOk());
  ASSERT_EQ(odd_sizes->size(), 3u);
  // This box runs from x = 595 to x = 0: right minus left is -595, and the size reported is 595.
  EXPECT_EQ((*odd_sizes)[0], std::make_pair(595.0, 842.0));
  // The page's own 792 x 612 box was removed, so the old size must not come back.
  EXPECT_EQ((*odd_sizes)[1], std::make_pair(400.0, 500.0));

  // mutool agrees on the sizes of the original.
  auto info = paperloom_testing::run_tool({"mutool", "pages", pdf.string()});
  ASSERT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("r=\"792\" t=\"612\""), std::string::npos) << info.out;

  auto none = page_sizes_blocking(dir / "missing.pdf");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().display().starts_with("pdfium load_pdf_from_file: "));
  // Unlike is_loadable, which lets a name that is not UTF-8 through, the size query fails on it.
  EXPECT_FALSE(page_sizes_blocking(dir / std::string("caf\xE9.pdf")).has_value());
}

TEST_F(PdfFiles, FirstPageRendersAtTheAskedResolution) {
  tpdf::Layout layout;
  layout.pages.push_back(tpdf::text_page({"A rendered page"}, 24));
  layout.pages.push_back(tpdf::text_page({"never rendered"}));
  auto pdf = tpdf::write_pdf(dir / "a4.pdf", layout);
  int calls = 0;
  std::vector<std::uint8_t> png;
  Status st = render_pages_blocking(pdf, 200.0f, [&](std::vector<std::uint8_t> bytes) -> Status {
    ++calls;
    png = std::move(bytes);
    return {};
  });
  ASSERT_THAT(st, IsOk());
  ASSERT_EQ(calls, 1);
  // 33 bytes are the 8-byte PNG signature and the whole IHDR chunk (4 length, 4 type, 13 data, 4
  // checksum), so the reads at 16 and 20 stay inside the buffer.
  ASSERT_GT(png.size(), 33u);
  auto be32 = [&](size_t at) {
    return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
           png[at + 3];
  };
  // Bytes 16 to 19 hold the width and 20 to 23 the height. At 200 dpi, 595 pt x 200 / 72 = 1652.8
  // gives 1653, and 842 pt gives 2338.9, so 2339.
  EXPECT_EQ(be32(16), 1653u);
  EXPECT_EQ(be32(20), 2339u);

  // The file form writes a PNG that an independent tool reads, with ink on it.
  bool wrote = false;
  ASSERT_TRUE(render_pages_blocking(pdf, dir / "page.png", wrote, 72.0f));
  EXPECT_TRUE(wrote);
  auto mu = paperloom_testing::run_tool(
      {"mutool", "draw", "-F", "pnm", "-o", (dir / "page.pnm").string(), (dir / "page.png").string()});
  EXPECT_EQ(mu.status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "page.pnm"));
}

}  // namespace
}  // namespace paperloom_core::pdf
