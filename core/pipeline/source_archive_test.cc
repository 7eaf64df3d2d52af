/*
 * Drives the two source unpackers and the two fetchers built on them, arXiv and OpenReview, with
 * archives made in memory and HTTP servers faked in the process. The first group of tests hands
 * bytes straight to the unpackers and checks three things: what lands on disk, what is refused and
 * how many warnings are logged. The fixture tests point the site bases at fake servers and follow
 * a whole fetch, from the paper id through requests and retries to the "source" folder of a paper.
 * The unpackers differ on purpose in these expectations: input without files is an error or a
 * main.tex for arXiv, but a successful "false" for OpenReview.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/fetch/openreview_api.h"
#include "core/net/endpoints.h"
#include "core/pipeline/archive.h"
#include "core/pipeline/arxiv_source.h"
#include "core/pipeline/openreview_source.h"
#include "testing/fake_http.h"
#include "testing/fake_openreview.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/zip_fixtures.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::pipeline {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::FakeHttpServer;
using paperloom_testing::LogCapture;
using paperloom_testing::TempDir;
using paperloom_testing::read_file;
using paperloom_testing::write_file;

using Item = paperloom_testing::ArchiveItem;
using paperloom_testing::make_archive;

// Packs the text as one gzip member with no tar inside, the form of a submission that is a single
// file.
std::string gzip_of(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of the zlib
  // ones.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // A single deflate call with Z_FINISH completes only if the output buffer is large enough, so it
  // is sized from deflateBound first and cut to total_out afterwards.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// About 13,400 bytes (200 lines of 67, plus the frame), so it spans many 512-byte tar blocks; half
// of its gzip form also serves as the truncated stream further down.
std::string big_tex() {
  std::string s = "\\documentclass{article}\n\\begin{document}\n";
  for (int i = 0; i < 200; ++i) s += "A line of the paper that makes the file longer than one tar block.\n";
  return s + "\\end{document}\n";
}

FakeHttpServer::Response bytes(std::string body) { return {200, std::move(body), "application/x-eprint-tar"}; }

// The flag says whether a backslash separates path parts. With false, "a\b" is one ordinary file
// name; with true, "a\..\x" climbs out and "C:\x" names a drive, so both are refused. A name with
// nothing left after its dots are dropped, such as "./", gives no path either.
TEST(SourceArchive, SafeRelativeNames) {
  EXPECT_EQ(archive::safe_relative("a/./b.tex", false), fs::path("a/b.tex"));
  EXPECT_EQ(archive::safe_relative("/etc/passwd", false), std::nullopt);
  EXPECT_EQ(archive::safe_relative("a/../../x", false), std::nullopt);
  EXPECT_EQ(archive::safe_relative("..", false), std::nullopt);
  EXPECT_EQ(archive::safe_relative("a\\..\\x", true), std::nullopt);
  EXPECT_EQ(archive::safe_relative("C:\\x", true), std::nullopt);
  EXPECT_EQ(archive::safe_relative("a\\b", false), fs::path("a\\b"));
  EXPECT_EQ(archive::safe_relative("./", false), std::nullopt);
}

TEST(SourceArchive, TarRefusesWhatLeavesTheFolder) {
  TempDir dir;
  // The target is a subfolder, so that "../evil.tex" would land inside the temporary folder, where
  // the test can look for it.
  fs::create_directories(dir / "out");
  LogCapture logs;
  auto tar = make_archive({{"../evil.tex", "evil"},
                           {"/tmp/abs.tex", "abs"},
                           {"link", "", Item::Symlink, "/etc/passwd"},
                           {"fifo", "", Item::Fifo},
                           {"figs", "", Item::Dir},
                           {"figs/plot.txt", "plot"},
                           {"paper.tex", "\\documentclass{article}"},
                           {[] {
                              // Builds a name of 6008 characters (3000 times "a/", then
                              // "deep.tex"), which has no ".." and is relative but far too deep to
                              // create.
                              std::string deep;
                              for (int i = 0; i < 3000; ++i) deep += "a/";
                              return deep + "deep.tex";
                            }(),
                            "deep"}},
                          false);
  ASSERT_TRUE(arxiv_source::unpack(tar, dir / "out"));
  // Not even the first folder of the over-long name may remain.
  EXPECT_FALSE(fs::exists(dir / "out/a"));
  EXPECT_EQ(read_file(dir / "out/paper.tex"), "\\documentclass{article}");
  EXPECT_EQ(read_file(dir / "out/figs/plot.txt"), "plot");
  EXPECT_FALSE(fs::exists(dir / "evil.tex"));
  // symlink_status looks at the link itself; a plain exists would follow it and report on the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out/fifo")));
  // The five are the climbing name, the absolute name, the symbolic link, the fifo and the
  // over-deep name. The folder and the two ordinary files add none.
  EXPECT_EQ(logs.count(log::Level::Warn, "skipping unsafe tar entry"), 5u);

  // The same archive on the OpenReview side: passed over silently.
  TempDir other;
  LogCapture quiet;
  auto r = openreview_source::unpack(tar, other.path());
  ASSERT_TRUE(r);
  // The result carries a bool beside the error state: true says that files were unpacked, which
  // the two good entries ensure here.
  EXPECT_TRUE(*r);
  EXPECT_EQ(quiet.count(log::Level::Warn, "skipping unsafe tar entry"), 0u);
}

// Covers a link to a file outside the target and a link to an entry unpacked just before it; each
// costs one warning and leaves no name behind, while the ordinary file is still written.
TEST(SourceArchive, TarHardLinksAreNeverWritten) {
  // A hard link can name any file of the same file system, and writing through
  // it would change that file; one to an entry of the archive itself is refused too.
  TempDir dir;
  fs::create_directories(dir / "out");
  write_file(dir / "outside.txt", "precious");
  LogCapture logs;
  auto tar = make_archive({{"paper.tex", "tex"},
                           {"to-outside", "", Item::Hardlink, (dir / "outside.txt").string()},
                           {"to-paper", "", Item::Hardlink, "paper.tex"}},
                          false);
  ASSERT_TRUE(arxiv_source::unpack(tar, dir / "out"));
  EXPECT_EQ(read_file(dir / "out/paper.tex"), "tex");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out/to-outside")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out/to-paper")));
  // A count of 1 proves that no second name was made for the outside file, even under a name the
  // test does not look for.
  EXPECT_EQ(fs::hard_link_count(dir / "outside.txt"), 1u);
  EXPECT_EQ(read_file(dir / "outside.txt"), "precious");
  EXPECT_EQ(logs.count(log::Level::Warn, "skipping unsafe tar entry"), 2u);
}

TEST(SourceArchive, LimitsStopBombs) {
  TempDir dir;
  archive::TarOptions options;
  // The entry holds 5000 bytes against a limit of 1000, and the error has to begin with the name
  // of the entry that broke it.
  options.limits.max_file_bytes = 1000;
  auto big = make_archive({{"big.tex", std::string(5000, 'x')}}, false);
  auto r = archive::unpack_tar_gz(big, dir.path(), options);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(::testing::StartsWith("unpack big.tex: ")));

  archive::TarOptions few;
  // Each of the three entries is a single byte, so only their number, 3 against 2, can cause the
  // refusal.
  few.limits.max_entries = 2;
  auto many = make_archive({{"a", "1"}, {"b", "2"}, {"c", "3"}}, false);
  EXPECT_FALSE(archive::unpack_tar_gz(many, dir.path(), few));

  // A run of 5000 equal letters packs into a few dozen bytes, so a refusal at 100 has to come from
  // counting the bytes that come out, not those that go in.
  EXPECT_FALSE(archive::gunzip(gzip_of(std::string(5000, 'y')), 100));
}

TEST(SourceArchive, SingleFileAndBrokenStreams) {
  TempDir dir;
  // A gzip stream whose content is no tar becomes main.tex. The three cases are content longer
  // than a tar block, content shorter than one (six characters) and no content at all, which still
  // gives an empty file.
  ASSERT_TRUE(arxiv_source::unpack(gzip_of(big_tex()), dir.path()));
  EXPECT_EQ(read_file(dir / "main.tex"), big_tex());
  TempDir small;
  ASSERT_TRUE(arxiv_source::unpack(gzip_of("\\relax"), small.path()));
  EXPECT_EQ(read_file(small / "main.tex"), "\\relax");
  TempDir empty;
  ASSERT_TRUE(arxiv_source::unpack(gzip_of(""), empty.path()));
  EXPECT_EQ(read_file(empty / "main.tex"), "");

  // Bytes that are neither gzip nor tar are an error here, unlike plain text inside gzip.
  auto pdf = arxiv_source::unpack("%PDF-1.7 not an archive", dir.path());
  ASSERT_FALSE(pdf);
  EXPECT_THAT(pdf, HasError(::testing::StartsWith("tar entry: ")));
  std::string whole = gzip_of(big_tex());
  // Half of the stream keeps a valid gzip header but loses the end, so the failure shows only
  // while unpacking; what was read so far must not pass for a whole file.
  std::string truncated = whole.substr(0, whole.size() / 2);
  EXPECT_FALSE(arxiv_source::unpack(truncated, dir.path()));

  TempDir o;
  // The same empty gzip that gives arXiv an empty main.tex counts here as "no archive": success
  // holding false, so that the caller can go on to another attachment.
  auto none = openreview_source::unpack(gzip_of(""), o.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto pdf2 = openreview_source::unpack("%PDF-1.7", o.path());
  ASSERT_TRUE(pdf2);
  EXPECT_FALSE(*pdf2);
}

TEST(SourceArchive, ZipEntriesAreChecked) {
  TempDir dir;
  LogCapture logs;
  // The final true asks for a zip instead of a tar. Two of its names leave the root, and the other
  // two are a folder and the file within it.
  auto zip = make_archive({{"../up.tex", "x"}, {"/abs.tex", "y"}, {"src/", "", Item::Dir}, {"src/main.tex", "zipped"}}, true);
  auto r = openreview_source::unpack(zip, dir.path());
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(dir / "src/main.tex"), "zipped");
  // Unlike unsafe tar entries, which this unpacker passes over silently, unsafe zip names are
  // logged, one warning each.
  EXPECT_EQ(logs.count(log::Level::Warn, "zip: entry name escapes archive root, skipping"), 2u);
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "up.tex"));

  TempDir folders;
  // An archive of folders alone holds no file to use, so the answer is false although nothing
  // failed.
  auto only_dirs = make_archive({{"a/", "", Item::Dir}, {"a/b/", "", Item::Dir}}, true);
  auto f = openreview_source::unpack(only_dirs, folders.path());
  ASSERT_TRUE(f);
  EXPECT_FALSE(*f);
}

// Sends arXiv requests to a local server and shortens the retry pauses.
class ArxivSourceFetch : public ::testing::Test {
 protected:
  FakeHttpServer site;
  // Must stay below the server: its initialiser reads the server's URL, and members are destroyed
  // in reverse order, so the override ends before the server does.
  net::ScopedBase base{net::endpoints::kArxivSite, site.base_url()};
  TempDir paper;
  // The unit is set through a free function and outlives the fixture object, so TearDown has to
  // put the one-second value back for the tests that follow.
  void SetUp() override { arxiv_source::set_retry_unit(std::chrono::milliseconds(5)); }
  void TearDown() override { arxiv_source::set_retry_unit(std::chrono::seconds(1)); }
};

// Blanks around the id go, and so does the prefix spelled "arXiv:". The all-capital spelling is
// kept as part of the id, and "arxiv" without a colon is no prefix.
TEST_F(ArxivSourceFetch, PrefixRules) {
  EXPECT_EQ(arxiv_source::strip_arxiv_prefix(" arXiv:2101.00001 "), "2101.00001");
  EXPECT_EQ(arxiv_source::strip_arxiv_prefix("ARXIV:2101.00001"), "ARXIV:2101.00001");
  EXPECT_EQ(arxiv_source::strip_arxiv_prefix("arXiv:"), "");
  EXPECT_EQ(arxiv_source::strip_arxiv_prefix("arxiv"), "arxiv");
  // An id that is empty once its prefix is gone yields success without a path, and no request may
  // reach the server.
  auto none = arxiv_source::fetch_and_unpack(paper.path(), "arXiv:", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(site.requests().empty());
}

// The new folder takes the place of the old one as a whole: old.tex has no counterpart in the
// archive and must be gone, not merged with the new files.
TEST_F(ArxivSourceFetch, UnpacksAndReplacesTheSourceFolder) {
  write_file(paper / "source/old.tex", "old");
  site.respond("GET", "/src/2101.00001", bytes(make_archive({{"paper.tex", "new"}}, false)));
  auto r = arxiv_source::fetch_and_unpack(paper.path(), "arXiv:2101.00001", std::string_view("me@example.org"));
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(*r);
  // The first star opens the result, the second the optional path inside it.
  EXPECT_EQ(**r, (paper / "source").string());
  EXPECT_EQ(read_file(paper / "source/paper.tex"), "new");
  EXPECT_FALSE(fs::exists(paper / "source/old.tex"));
  // No staging folders are left behind.
  std::size_t children = 0;
  // Adds one for each child that is not "source", so any leftover beside it makes the sum
  // non-zero.
  for (auto& e : fs::directory_iterator(paper.path())) children += e.path().filename() != "source";
  EXPECT_EQ(children, 0u);
}

// Three ways to get no source: a 404 is a quiet success without a path, while a PDF body and an
// archive with nothing but unsafe entries are errors. The old folder has to survive them all, so
// it may be replaced only after unpacking has succeeded.
TEST_F(ArxivSourceFetch, FailedOrMissingDownloadKeepsTheOldSource) {
  write_file(paper / "source/keep.tex", "keep");
  LogCapture logs;
  site.respond("GET", "/src/1111.11111", {404, "", "text/plain"});
  auto nf = arxiv_source::fetch_and_unpack(paper.path(), "1111.11111", std::nullopt);
  ASSERT_TRUE(nf);
  EXPECT_FALSE(*nf);
  EXPECT_TRUE(logs.records().empty());

  site.respond("GET", "/src/2222.22222", {200, "%PDF-1.5 a paper without source", "application/pdf"});
  auto pdf = arxiv_source::fetch_and_unpack(paper.path(), "2222.22222", std::nullopt);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(read_file(paper / "source/keep.tex"), "keep");

  site.respond("GET", "/src/3333.33333", bytes(make_archive({{"../only-evil.tex", "x"}}, false)));
  EXPECT_FALSE(arxiv_source::fetch_and_unpack(paper.path(), "3333.33333", std::nullopt));
  EXPECT_EQ(read_file(paper / "source/keep.tex"), "keep");
}

// A 403 ends the download after one request, 429 and 503 are tried up to three times in all, and a
// body cut short is retried like a failed status.
TEST_F(ArxivSourceFetch, RetriesAndStatusRules) {
  LogCapture logs;
  site.respond("GET", "/src/4030.00001", {403, "", "text/plain"});
  EXPECT_FALSE(arxiv_source::fetch_archive_bytes("4030.00001", std::nullopt));
  EXPECT_EQ(site.count("GET", "/src/4030.00001"), 1u);
  EXPECT_EQ(logs.count(log::Level::Warn, "arxiv-src client error; treating as no source"), 1u);

  FakeHttpServer::Response limited{429, "", "text/plain"};
  limited.headers = {{"Retry-After", "1"}};
  // Exactly three answers for three attempts; the log must show one warning for each, and the 403
  // above adds none to that count.
  site.respond_sequence("GET", "/src/4290.00001", {limited, {503, "", "text/plain"}, {503, "", "text/plain"}});
  EXPECT_FALSE(arxiv_source::fetch_archive_bytes("4290.00001", std::nullopt));
  EXPECT_EQ(site.count("GET", "/src/4290.00001"), 3u);
  EXPECT_EQ(logs.count(log::Level::Warn, "arxiv-src non-2xx; retrying if attempts remain"), 3u);
  // The message is searched for in the records because its "attempts" field has to be checked too,
  // and the flag catches the case where it was never logged.
  bool gave_up = false;
  for (const auto& rec : logs.records()) {
    if (rec.message == "arxiv-src gave up after retries; no source downloaded") {
      gave_up = true;
      EXPECT_EQ(*rec.field("attempts"), "3");
    }
  }
  EXPECT_TRUE(gave_up);

  FakeHttpServer::Response cut = bytes(std::string(20000, 'z'));
  // Only 10 of the 20000 bytes arrive. The second answer must be returned alone, with nothing of
  // the cut body in front of it.
  cut.truncate_at = 10;
  site.respond_sequence("GET", "/src/5000.00001", {cut, bytes("whole")});
  EXPECT_EQ(arxiv_source::fetch_archive_bytes("5000.00001", std::nullopt), "whole");
  EXPECT_EQ(logs.count(log::Level::Warn, "arxiv-src body read failed; retrying if attempts remain"), 1u);
}

// One server for each API generation, both declared ahead of the overrides that read their URLs.
class OpenReviewSourceFetch : public ::testing::Test {
 protected:
  FakeHttpServer api2, api1;
  net::ScopedBase b2{net::endpoints::kOpenReviewApi2, api2.base_url()};
  net::ScopedBase b1{net::endpoints::kOpenReviewApi1, api1.base_url()};
  TempDir paper;
  // Retry pauses return at once.
  paperloom_testing::OpenReviewTestClock clock;
  void SetUp() override { fetch::openreview_api::reset_for_tests(); }
};

// The note offers three candidate files. The first is refused with 403, the second is a PDF and
// the third a zip, so the fetch has to go on past both kinds of disappointment and stop at the
// first usable archive.
TEST_F(OpenReviewSourceFetch, SubmissionFullFirstThenOthers) {
  api2.respond("GET", "/notes",
               FakeHttpServer::json(R"({"notes":[{"id":"abc","content":{
                 "title":{"value":"A Paper"},
                 "pdf":{"value":"/pdf/abc.pdf"},
                 "appendix":{"value":"/attachment/supp.pdf"},
                 "code":{"value":"/attachment/code.zip"},
                 "submission_full":{"value":"/attachment/full.zip"},
                 "_bibtex":{"value":"/x"},
                 "venue":{"value":"ICLR 2025"}}}]})"));
  // Attachments are asked for by the name of the note's field, not by the path in its value. "pdf"
  // and "_bibtex" hold paths as well but must not be requested, which the list of tried names
  // below confirms.
  api2.on("GET", "/attachment", [](const FakeHttpServer::Request& r) {
    std::string name = r.param("name");
    if (name == "submission_full") return FakeHttpServer::Response{403, "{}", "application/json"};
    if (name == "appendix") return FakeHttpServer::Response{200, "%PDF-1.4", "application/pdf"};
    return FakeHttpServer::Response{200, make_archive({{"main.tex", "from code.zip"}}, true), "application/zip"};
  });
  LogCapture logs;
  auto r = openreview_source::fetch_and_unpack(paper.path(), "  abc ");
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(paper / "source/main.tex"), "from code.zip");
  std::vector<std::string> tried;
  for (const auto& req : api2.requests())
    if (req.path == "/attachment") tried.push_back(req.param("name"));
  // After "submission_full", the note's files in the byte order of their names.
  EXPECT_EQ(tried, (std::vector<std::string>{"submission_full", "appendix", "code"}));
  // Request 0 is the note lookup, so request 1 is the first attachment; its id must have lost the
  // blanks given by the caller.
  EXPECT_EQ(api2.requests().at(1).param("id"), "abc");
  EXPECT_EQ(logs.count(log::Level::Debug, "openreview-src: attachment not a usable archive"), 2u);
  EXPECT_EQ(logs.count(log::Level::Info, "openreview-src: unpacked"), 1u);
}

// An empty note list from the newer API leads to the older one, where content values are plain
// strings instead of objects with a "value" key.
TEST_F(OpenReviewSourceFetch, FallsBackToTheFirstGenerationAndReportsFailures) {
  api2.respond("GET", "/notes", FakeHttpServer::json(R"({"notes":[]})"));
  api1.respond("GET", "/notes",
               FakeHttpServer::json(R"({"notes":[{"id":"old1","content":{"title":"Old","supplementary_material":"/attachment/s.tgz"}}]})"));
  api1.respond("GET", "/attachment", {200, make_archive({{"paper.tex", "v1"}}, false), "application/gzip"});
  auto r = openreview_source::fetch_and_unpack(paper.path(), "old1");
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(paper / "source/paper.tex"), "v1");

  LogCapture logs;
  // A blank id and an id known to neither server both fail, yet only one warning is expected over
  // the two calls, and the source unpacked before stays as it was.
  EXPECT_FALSE(openreview_source::fetch_and_unpack(paper.path(), "   "));
  api1.respond("GET", "/notes", FakeHttpServer::json(R"({"notes":[]})"));
  EXPECT_FALSE(openreview_source::fetch_and_unpack(paper.path(), "missing"));
  EXPECT_EQ(logs.count(log::Level::Warn, "openreview-src meta fetch failed"), 1u);
  EXPECT_EQ(read_file(paper / "source/paper.tex"), "v1");
}

}  // namespace
}  // namespace paperloom_core::pipeline
