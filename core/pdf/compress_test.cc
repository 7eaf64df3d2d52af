/*
 * Checks the recompression from the inside out: first the row filters and the deflate step, then
 * the choice of image streams, then whole documents in memory, and last the paths that replace or
 * store files. Inputs are generated PDFs in a temporary directory, and variants come from editing
 * them with qpdf. Results are judged by other programs too (qpdf, pdftoppm, pdftotext, zlib), so
 * an error shared by the encoder and its own inverse would still show. Refusals are checked as
 * closely as successes: "nothing to adopt" is a success holding an empty optional, while
 * unreadable input is an error.
 */
#include "core/pdf/compress.h"

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <fstream>
#include <random>

#include "core/pdf/text.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::pdf::compress {
namespace {

namespace tpdf = paperloom_testing::pdf;
using paperloom_testing::read_file;
using paperloom_testing::run_tool;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

std::filesystem::path image_pdf(const TempDir& dir, const std::string& name, int w, int h, int count = 1) {
  tpdf::Layout layout;
  tpdf::Page page = tpdf::text_page({"Images below", "Second line of text"});
  for (int i = 0; i < count; ++i) {
    tpdf::Image img;
    img.width = w;
    img.height = h;
    // Shifting the picture by 37 pixels per image gives each one different samples, so two images
    // are two distinct streams. The index is captured by value because the function is called
    // after the loop has moved on, when write_pdf draws the page.
    img.pixel = [i](int x, int y) { return tpdf::photo_pixel(x + 37 * i, y); };
    img.x = 72;
    img.y = 150 + 10 * i;
    img.scale = 0.4;
    page.images.push_back(img);
  }
  layout.pages.push_back(page);
  layout.pages.push_back(tpdf::text_page({"Page two"}));
  return tpdf::write_pdf(dir / name, layout);
}

// Edits one image stream's dictionary with qpdf and writes the result.
std::string edit_image(const std::filesystem::path& in, const std::function<void(QPDFObjectHandle)>& edit) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(in.c_str());
  // Only the first image found is edited; the break leaves any further ones as they were.
  for (auto& o : q.getAllObjects()) {
    if (o.isStream() && o.getDict().getKey("/Subtype").isName() && o.getDict().getKey("/Subtype").getName() == "/Image") {
      edit(o);
      break;
    }
  }
  QPDFWriter w(q);
  // Stream data is copied as stored. Many edits make the dictionary disagree with the data (a
  // second filter, 16 bits), so a writer that decoded streams could fail or change what the test
  // set up. Writing to memory also leaves the source file, which qpdf reads from lazily,
  // untouched.
  w.setDecodeLevel(qpdf_dl_none);
  w.setOutputMemory();
  w.write();
  auto b = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

TEST(PngFilter, ChoosesTheCheapestRowFilterAndRoundTrips) {
  // First row: Up costs the same as None (the row above is zeros): None wins.
  std::string raw = {10, 20, 30, 40, 10, 20, 30, 40};
  // Taking a row's cost as the sum of its residuals, the first row costs 100 under None, 40 under
  // Sub (10 four times) and 70 under Average. Paeth predicts from the left when the row above is
  // zeros, so it ties with Sub and the lower number wins. In the second row Up and Paeth both
  // leave zeros, and again the lower number wins.
  std::string f = detail::png_filter(raw, 4, 2, 1);
  // Each row gains a leading byte naming its filter: 2 rows of 1 + 4 bytes make 10, so the second
  // row's filter byte sits at index 5.
  ASSERT_EQ(f.size(), 10u);
  EXPECT_EQ(f[0], 1);  // Sub: 10,10,10,10 is cheaper than None
  EXPECT_EQ(f[5], 2);  // Up: the same row again gives zeros
  std::string flat(4, 0);
  EXPECT_EQ(detail::png_filter(flat, 4, 1, 1)[0], 0);  // all filters cost 0: the lowest number wins
  std::mt19937 rng(7);
  std::string noise(3 * 50 * 40, 0);
  for (char& c : noise) c = static_cast<char>(rng());
  for (std::size_t bpp : {1u, 3u, 4u}) {
    // The row stays 6000 / 40 = 150 bytes for every pixel size. With 4 bytes a pixel that is not a
    // whole number of pixels, so the filters must treat the pixel size only as the distance to the
    // left neighbour.
    std::size_t row = noise.size() / 40;
    auto back = detail::png_unfilter(detail::png_filter(noise, row, 40, bpp), row, 40, bpp);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, noise);
  }
  // Two bytes is the right length for one row of one sample, so the refusal comes from filter type
  // 5, one past the highest PNG type, and not from the size.
  EXPECT_FALSE(detail::png_unfilter(std::string("\x05\x01", 2), 1, 1, 1));
}

TEST(PngFilter, OneFilterForEveryRowRoundTrips) {
  std::mt19937 rng(11);
  std::string raw(4 * 30 * 12, 0);
  for (char& c : raw) c = static_cast<char>(rng() % 7);
  struct Case {
    int type;
    std::size_t bpp;
  };
  // Together the cases force each of the five filters at least once, and Paeth at two pixel sizes.
  // The last case lets rows choose for themselves, so the check on the filter bytes below skips
  // it.
  const std::vector<Case> cases = {{0, 1}, {1, 1}, {2, 3}, {3, 3}, {4, 4}, {4, 1}, {detail::kPerRowFilter, 3}};
  for (const auto& k : cases) {
    const std::size_t row = raw.size() / 12;
    const std::string f = detail::png_filter(raw, row, 12, k.bpp, k.type);
    ASSERT_EQ(f.size(), 12 * (row + 1)) << k.type;
    if (k.type != detail::kPerRowFilter) {
      for (std::size_t y = 0; y < 12; ++y) EXPECT_EQ(f[y * (row + 1)], k.type) << "row " << y;
    }
    auto back = detail::png_unfilter(f, row, 12, k.bpp);
    ASSERT_TRUE(back) << k.type;
    EXPECT_EQ(*back, raw) << k.type << " at " << k.bpp << " bytes a pixel";
  }
}

// A photograph's rows deflate smaller under one filter for every row than under
// the cheapest filter row by row: the rewrite keeps the smaller.
TEST(PngFilter, TheFilteringThatDeflatesSmallerIsKept) {
  const std::size_t w = 600, h = 400, row = w * 3;
  std::string raw;
  raw.reserve(row * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint32_t rgb = tpdf::photo_pixel(static_cast<int>(x), static_cast<int>(y));
      // The pixel is packed as 0xRRGGBB; each cast keeps the low eight bits, so the samples land
      // in R, G, B order, three bytes a pixel.
      raw.push_back(static_cast<char>(rgb >> 16));
      raw.push_back(static_cast<char>(rgb >> 8));
      raw.push_back(static_cast<char>(rgb));
    }
  }
  const std::string chosen = detail::filter_for_deflate(raw, row, h, 3);
  auto back = detail::png_unfilter(chosen, row, h, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, raw);
  auto packed = detail::deflate_image(chosen);
  // The default type argument gives row-by-row filtering, the baseline to beat. The comparison is
  // strict, so the test also fails if filter_for_deflate simply returns that same filtering.
  auto per_row = detail::deflate_image(detail::png_filter(raw, row, h, 3));
  ASSERT_TRUE(packed && per_row);
  EXPECT_LT(packed->size(), per_row->size());
  // The stored stream is plain zlib: it inflates to the filtered rows.
  std::string inflated(chosen.size(), '\0');
  // For uncompress this is the buffer's capacity on entry and the inflated length on return. The
  // buffer is exactly as long as the filtered rows, so a stream holding more gives an error
  // instead of Z_OK.
  uLongf got = static_cast<uLongf>(inflated.size());
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &got,
                       reinterpret_cast<const Bytef*>(packed->data()), static_cast<uLong>(packed->size())),
            Z_OK);
  EXPECT_EQ(inflated, chosen);
}

TEST(Compress, CandidateRules) {
  TempDir dir;
  // The two files pin the size limit from both sides: 499 x 500 is 249,500 pixels and is passed
  // over, 500 x 500 is 250,000 and qualifies.
  auto small = image_pdf(dir, "small.pdf", 499, 500);
  auto big = image_pdf(dir, "big.pdf", 500, 500);
  // Uses EXPECT because gtest's fatal ASSERT macros need a function returning void. An error
  // therefore records a failure and counts as 0.
  auto count = [](const std::string& bytes) {
    auto c = detail::list_candidates(bytes);
    EXPECT_THAT(c, IsOk());
    return c ? c->size() : 0;
  };
  EXPECT_EQ(count(read_file(small)), 0u);
  const std::string base = read_file(big);
  ASSERT_EQ(count(base), 1u);
  auto c = detail::list_candidates(base);
  EXPECT_EQ((*c)[0].components, 3);
  EXPECT_EQ((*c)[0].width, 500);

  // The inner function copies the key and value, since it is kept in the case table and runs after
  // this call has returned. The values are direct objects owned by no document, so they can be put
  // into whichever one edit_image opens.
  auto set = [](const char* key, QPDFObjectHandle v) { return [=](QPDFObjectHandle o) { o.getDict().replaceKey(key, v); }; };
  struct Case {
    const char* what;
    std::function<void(QPDFObjectHandle)> edit;
    std::size_t want;
  };
  auto names = [](std::vector<const char*> n) {
    auto a = QPDFObjectHandle::newArray();
    for (auto* s : n) a.appendItem(QPDFObjectHandle::newName(s));
    return a;
  };
  auto parms = QPDFObjectHandle::parse("<< /Predictor 1 >>");
  // Only the dictionary changes; the samples stay 8-bit RGB. The gray case still expects 1
  // although its stream holds three bytes a pixel, so listing goes by what the dictionary says.
  // Predictor 1 means no prediction at all, yet it disqualifies the image.
  const std::vector<Case> cases = {
      {"two filters", set("/Filter", names({"/FlateDecode", "/ASCIIHexDecode"})), 0},
      {"one-element filter array", set("/Filter", names({"/FlateDecode"})), 1},
      {"predictor 1", set("/DecodeParms", parms), 0},
      {"16 bits", set("/BitsPerComponent", QPDFObjectHandle::newInteger(16)), 0},
      {"indexed", set("/ColorSpace", QPDFObjectHandle::parse("[/Indexed /DeviceRGB 1 <000000FFFFFF>]")), 0},
      {"image mask", set("/ImageMask", QPDFObjectHandle::newBool(true)), 0},
      {"external file", set("/F", QPDFObjectHandle::newString("x.bin")), 0},
      {"gray", set("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray")), 1},
      {"cal rgb", set("/ColorSpace", QPDFObjectHandle::parse("[/CalRGB << /WhitePoint [1 1 1] >>]")), 1},
  };
  for (const auto& k : cases) {
    // The edits go through a temporary copy so each starts from the original.
    EXPECT_EQ(count(edit_image(big, k.edit)), k.want) << k.what;
  }
}

class CompressFiles : public ::testing::Test {
 protected:
  // The directory must be declared before the PDF: members are initialized in order and the PDF's
  // initializer writes into it. gtest builds a new fixture for each test, so a test may overwrite
  // the file freely.
  TempDir dir;
  std::filesystem::path pdf = image_pdf(dir, "photos.pdf", 900, 700, 2);
};

TEST_F(CompressFiles, RewriteIsSmallerValidAndLooksTheSame) {
  const std::string input = read_file(pdf);
  auto r = optimize_pdf_bytes(input);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(*r) << "no rewrite for a " << input.size() << "-byte file";
  const auto& rw = **r;
  EXPECT_EQ(rw.stats.images, 2u);
  EXPECT_EQ(rw.stats.original, input.size());
  EXPECT_EQ(rw.stats.new_bytes, rw.bytes.size());
  // The 64 KiB minimum is added to the output instead of subtracting the sizes, because these are
  // unsigned: a rewrite larger than its input would wrap to a huge "saving" and pass.
  EXPECT_LE(rw.bytes.size() + 65536, input.size());

  write_file(dir / "out.pdf", rw.bytes);
  auto check = run_tool({"qpdf", "--check", (dir / "out.pdf").string()});
  EXPECT_EQ(check.status, 0) << check.out;
  // The re-encoded images carry the predictor.
  auto shown = run_tool({"mutool", "show", (dir / "out.pdf").string(), "grep"});
  EXPECT_NE(shown.out.find("/Predictor 15"), std::string::npos) << shown.out;

  // Page renders before and after are identical, pixel for pixel.
  for (auto* name : {"photos.pdf", "out.pdf"}) {
    auto rc = run_tool({"pdftoppm", "-r", "40", (dir / name).string(), (dir / (std::string(name) + ".ppm")).string()});
    ASSERT_EQ(rc.status, 0);
  }
  // pdftoppm appends the page number to the output root, hence the "-1.ppm" ending. Page one is
  // compared because it is the page that carries the images.
  EXPECT_EQ(read_file(dir / "photos.pdf.ppm-1.ppm"), read_file(dir / "out.pdf.ppm-1.ppm"));
  auto t1 = run_tool({"pdftotext", (dir / "photos.pdf").string(), "-"});
  auto t2 = run_tool({"pdftotext", (dir / "out.pdf").string(), "-"});
  EXPECT_EQ(t1.out, t2.out);

  // A second pass finds nothing left to do.
  auto again = optimize_pdf_bytes(rw.bytes);
  // The images now carry decode parameters, which the candidate rules refuse. Without that, files
  // would be encoded again on every pass.
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(CompressFiles, EncryptedOrSignedDocumentsAreNeverRewritten) {
  auto enc = run_tool({"qpdf", "--encrypt", "", "owner", "256", "--", pdf.string(), (dir / "enc.pdf").string()});
  ASSERT_EQ(enc.status, 0);
  auto r = optimize_pdf_bytes(read_file(dir / "enc.pdf"));
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(*r);

  auto signed_with = [&](const char* what) {
    QPDF q;
    q.processFile(pdf.c_str());
    auto root = q.getRoot();
    // Wrapped in std::string so that the text is compared; comparing two char pointers would
    // compare addresses.
    if (std::string(what) == "sig") {
      // The object is hung from the document root because QPDFWriter drops objects that nothing
      // refers to, and the mark would be lost on writing. Each variant carries one mark only, so
      // each must be enough by itself to stop the rewrite.
      root.replaceKey("/PLSig", q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Sig /Filter /Adobe.PPKLite >>")));
    } else if (std::string(what) == "byterange") {
      root.replaceKey("/PLSig", q.makeIndirectObject(QPDFObjectHandle::parse("<< /ByteRange [0 10 20 30] >>")));
    } else {
      root.replaceKey("/AcroForm", QPDFObjectHandle::parse("<< /Fields [] /SigFlags 3 >>"));
    }
    QPDFWriter w(q);
    w.setOutputMemory();
    w.write();
    auto b = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
  };
  for (auto* what : {"sig", "byterange", "sigflags"}) {
    auto bytes = signed_with(what);
    auto s = optimize_pdf_bytes(bytes);
    ASSERT_THAT(s, IsOk()) << what;
    EXPECT_FALSE(*s) << what;
    auto [kept, stats] = optimize_or_keep(bytes);
    EXPECT_EQ(kept, bytes);
    EXPECT_FALSE(stats);
  }
}

TEST_F(CompressFiles, GarbageIsAParseErrorAndIsKept) {
  auto r = optimize_pdf_bytes("definitely not a pdf");
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(::testing::StartsWith("pdf compress: parse failed: ")));
  // Capturing starts after the direct call above, so the single message counted below belongs to
  // optimize_or_keep, which turns the same parse error into a log line and hands the input back.
  paperloom_testing::LogCapture logs;
  auto [kept, stats] = optimize_or_keep("definitely not a pdf");
  EXPECT_EQ(kept, "definitely not a pdf");
  EXPECT_FALSE(stats);
  EXPECT_EQ(logs.count(log::Level::Debug, "pdf compress: skipped"), 1u);
}

// The in-place rewrite is the suite's longest case; its own suite runs beside the rest.
class CompressInPlace : public CompressFiles {};

TEST_F(CompressInPlace, InPlaceReplacesOnlyAnUnchangedFile) {
  paperloom_testing::LogCapture logs;
  const std::string before = read_file(pdf);
  // The hook plays another program writing while the rewrite is being prepared. The added line
  // makes the file 11 bytes longer, so its size differs too, not just its modification time.
  // Losing this race is a success without stats, and the newer content must survive.
  auto changed = detail::optimize_file(pdf, [&] { write_file(pdf, before + "\n% touched\n"); });
  ASSERT_THAT(changed, IsOk());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(read_file(pdf), before + "\n% touched\n");
  EXPECT_EQ(logs.count(log::Level::Info, "pdf compress: file changed underneath us; keeping the newer copy"), 1u);

  // Puts the first content back, so the second half starts from a known size to compare with the
  // reported original.
  write_file(pdf, before);
  auto done = optimize_pdf_file(pdf);
  ASSERT_THAT(done, IsOk());
  ASSERT_TRUE(*done);
  EXPECT_EQ((*done)->original, before.size());
  EXPECT_EQ(std::filesystem::file_size(pdf), (*done)->new_bytes);
  EXPECT_EQ(run_tool({"qpdf", "--check", pdf.string()}).status, 0);
  auto text = pdf::text::extract_text_blocking(pdf.string());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Images below"), std::string::npos);
}

TEST_F(CompressFiles, TooLargeFilesAreNotRead) {
  paperloom_testing::LogCapture logs;
  auto big = dir / "huge.pdf";
  { std::ofstream(big).put('%'); }
  // The size is 512 MiB (536,870,912) plus one byte. resize_file needs an existing file, so one
  // byte is written first, and the temporary stream closes at the end of its statement, before the
  // resize.
  std::filesystem::resize_file(big, 536'870'913);  // sparse
  auto r = optimize_pdf_file_blocking(big);
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(*r);
  EXPECT_EQ(logs.count(log::Level::Debug, "pdf compress: file too large; skipping"), 1u);
  // A file over the limit is a quiet success without stats, but one that cannot be found is an
  // error from the stat step.
  auto missing = optimize_pdf_file_blocking(dir / "nope.pdf");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, HasError(::testing::StartsWith("pdf compress: stat ")));
}

TEST_F(CompressFiles, WritePdfAtomicStoresTheShrunkCopy) {
  paperloom_testing::LogCapture logs;
  const std::string input = read_file(pdf);
  auto target = dir / "stored.pdf";
  ASSERT_TRUE(write_pdf_atomic(target, input));
  EXPECT_LT(std::filesystem::file_size(target), input.size());
  EXPECT_EQ(logs.count(log::Level::Info, "pdf compress: shrank on import"), 1u);
  // A file too small to gain is stored exactly.
  auto plain = image_pdf(dir, "plain.pdf", 100, 100);
  // At 100 x 100 the image has 10,000 pixels, far below the 250,000 that qualify, so there is
  // nothing to re-encode and the bytes must pass through unchanged.
  ASSERT_TRUE(write_pdf_atomic(dir / "plain-stored.pdf", read_file(plain)));
  EXPECT_EQ(read_file(dir / "plain-stored.pdf"), read_file(plain));
}

// libqpdf walks the page tree by recursion: a crafted tree tens of thousands
// of levels deep overflowed the stack and killed the program. It is refused
// before libqpdf walks it; a deep but reasonable tree is still read.
TEST(Compress, APageTreeTooDeepIsRefusedBeforeItIsWalked) {
  EXPECT_THAT(optimize_pdf_bytes(tpdf::deep_page_tree_pdf(50'000)),
              HasError(::testing::HasSubstr("its page tree is nested deeper than 1000 levels")));
  // 1001 is the first depth past the limit named in the message, while 900 below must still be
  // read. Refusal is an error, whereas the accepted tree gives a success with no rewrite.
  EXPECT_THAT(optimize_pdf_bytes(tpdf::deep_page_tree_pdf(1001)), HasError(::testing::HasSubstr("page tree")));
  auto fine = optimize_pdf_bytes(tpdf::deep_page_tree_pdf(900));
  ASSERT_THAT(fine, IsOk());
  EXPECT_FALSE(fine->has_value());  // nothing to re-encode
}

}  // namespace
}  // namespace paperloom_core::pdf::compress
