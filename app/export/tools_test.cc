/*
 * Tests the search for Pandoc and Typst and the download of managed copies, using shell scripts
 * that print a version line in place of the real programs. The first tests call the helper
 * functions directly; the fixture tests go through the named commands, with a temporary data
 * folder and a fake host that records channel messages. The download tests also build real
 * archives with tar, serve them from a local HTTP server and pin them through the environment
 * setting. The location cache and the environment are shared by the whole process, so the fixtures
 * clear the one and restore the other.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/export/tools.h"
#include "app/shell/fake_host.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands::export_tools {
namespace {

namespace fs = std::filesystem;
using paperloom_testing::FakeHttpServer;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// Binary mode, because archives are read with this as well and their bytes must arrive unchanged.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An executable that prints `line` for "--version".
void write_tool(const fs::path& p, std::string_view line) {
  // The script ignores its arguments and prints the line whatever it is asked. The line sits
  // inside single quotes in the shell, so it must not contain one itself.
  write_file(p, "#!/bin/sh\nprintf '%s\\n' '" + std::string(line) + "'\n");
  // Without the execute bit the script could not be started, and probe would treat it as no tool.
  // The mode is 0750, which ExtractMember relies on to tell a copied mode from a set one.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Sets a variable for the length of a scope and then puts back the earlier state. The environment
// belongs to the whole process, so code on other threads sees the change too. The name is kept as
// a bare pointer and must outlive the object, as a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv runs, since that call may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left behind as an empty one.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The cache in tools.cc outlives a single test, so it is cleared on both sides: before, so that an
// earlier test's find isn't answered, and after, so that a path into this test's deleted folder
// isn't kept.
class ExportTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.events = paperloom_core::events::null_sink();
    ctx.host = &host;
    ctx.paths.app_data_dir = tmp / "data";
    forget(ExportTool::Pandoc);
    forget(ExportTool::Typst);
  }
  void TearDown() override {
    forget(ExportTool::Pandoc);
    forget(ExportTool::Typst);
  }
  Result<Json> call(std::string_view name, const Json& args = Json::object()) { return testing::call(ctx, name, args); }
  // Refreshes unless told otherwise, so that each call looks at the files as they are now; passing
  // false is how a test reads the cache. The command answers with one entry per tool. A tool that
  // isn't among them gives a null value, on which the callers' comparisons then fail.
  Json status_of(const std::string& tool, bool refresh = true) {
    auto r = call("export_tools_status", {{"refresh", refresh}});
    EXPECT_TRUE(r) << testing::error_text(r);
    for (const auto& s : *r)
      if (s["tool"] == tool) return s;
    return Json();
  }

  TempDir tmp;
  shell::FakeHost host;
  CommandContext ctx;
};

// Covers the helpers that need neither a host nor a running program: version parsing, hex, path
// building, folder order and the clean-up of old versions.
TEST(ExportToolPieces, VersionsFoldersAndDigests) {
  struct Case {
    std::string_view text;
    ExportTool tool;
    std::optional<ToolVersion> want;
  } cases[] = {
      {"pandoc 3.13\nFeatures: +server", ExportTool::Pandoc, ToolVersion{3, 13, 0}},
      {"PANDOC 3", ExportTool::Pandoc, ToolVersion{3, 0, 0}},
      {"pandoc-3.13", ExportTool::Pandoc, std::nullopt},
      {"typst 0.15.1 (abc1234)", ExportTool::Pandoc, std::nullopt},
      {"typst 0.15.1 (abc1234)\r\n", ExportTool::Typst, ToolVersion{0, 15, 1}},
      {"typst v0.12.0-rc1", ExportTool::Typst, ToolVersion{0, 12, 0}},
      {"typst vv0.13.1", ExportTool::Typst, ToolVersion{0, 13, 1}},
      {"Welcome to pandoc\npandoc 3.2", ExportTool::Pandoc, std::nullopt},
      {"pandoc x.1", ExportTool::Pandoc, std::nullopt},
      {"pandoc 99999999999.1", ExportTool::Pandoc, std::nullopt},
      {"", ExportTool::Pandoc, std::nullopt},
  };
  // The refused cases each fail at a different point: one word only, another tool's name, the name
  // on the second line, a major part without digits, a number too large for 32 bits, and no text
  // at all.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text, c.tool), c.want) << c.text;

  // The length is given because the first byte is zero, and a string built from the bare literal
  // would end there.
  EXPECT_EQ(hex_lower(std::string("\x00\xab\x0f", 3)), "00ab0f");
  EXPECT_EQ(downloaded_path("/t", ExportTool::Typst, "0.15.1"), fs::path("/t/typst-0.15.1/typst"));

  {
    // /usr/bin is also one of the fixed folders, so finding it once, and in first place, shows
    // that duplicates are dropped and that the place from PATH is the one kept.
    ScopedEnv path("PATH", "/usr/bin:/opt/x/bin");
    const auto dirs = install_dirs();
    ASSERT_GE(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], fs::path("/usr/bin"));
    EXPECT_EQ(dirs[1], fs::path("/opt/x/bin"));
    EXPECT_EQ(std::count(dirs.begin(), dirs.end(), fs::path("/usr/bin")), 1);
  }

  TempDir t;
  // Each name tests one rule: the folder to keep, another version, a dotted leftover, the other
  // tool, and a name that starts with pandoc but lacks the dash.
  for (const char* e : {"pandoc-3.13/pandoc", "pandoc-3.1/pandoc", ".pandoc-3.13-partial", "typst-0.15.1/typst", "pandocfile"})
    write_file(t / e, "x");
  remove_other_versions(t.path(), ExportTool::Pandoc, t / "pandoc-3.13");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(t.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"pandoc-3.13", "typst-0.15.1", "pandocfile"}));
}

// Uses the system's tar, so the archives are ones that an independent program wrote.
TEST(ExportToolPieces, ExtractMember) {
  TempDir t;
  write_tool(t / "src/pandoc-9.9/bin/pandoc", "pandoc 9.9");
  // A folder with the member's name and no such file anywhere: the archive made from it must be
  // reported as not containing pandoc.
  fs::create_directories(t / "dirs/pandoc");
  write_file(t / "dirs/other", "x");
  // An ASSERT inside a lambda leaves only the lambda, so after a failed tar the test runs on and
  // the later checks fail as well.
  auto tar = [&](const std::string& flags, const fs::path& out, const fs::path& dir, const std::string& member) {
    auto r = paperloom_testing::run_process({"tar", "-C", dir.string(), flags, out.string(), member});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  tar("-czf", t / "a.tar.gz", t / "src", "pandoc-9.9");
  tar("-cJf", t / "a.tar.xz", t / "src", "pandoc-9.9");
  tar("-czf", t / "dir.tar.gz", t / "dirs", ".");

  for (auto [file, kind] : {std::pair{"a.tar.gz", ArchiveKind::TarGz}, std::pair{"a.tar.xz", ArchiveKind::TarXz}}) {
    const fs::path out = t / (std::string(file) + ".out");
    ASSERT_TRUE(extract_member(t / file, kind, "pandoc", out)) << file;
    EXPECT_EQ(read_all(out), read_all(t / "src/pandoc-9.9/bin/pandoc"));
    // The packed script has mode 0750, so 0755 shows that the mode is set by extract_member and
    // not taken from the archive.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms(0755));
  }
  EXPECT_EQ(extract_member(t / "dir.tar.gz", ArchiveKind::TarGz, "pandoc", t / "o").error(),
            "The download doesn't contain pandoc.");
  // Plain text has no gzip header, so this is refused at the compression check, before any entry
  // is read.
  write_file(t / "broken.tar.gz", "this is not an archive at all");
  const auto broken = extract_member(t / "broken.tar.gz", ArchiveKind::TarGz, "pandoc", t / "o");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Bad archive: ")) << broken.error();
  // A gzip archive where xz was promised is no archive of the promised kind.
  EXPECT_TRUE(extract_member(t / "a.tar.gz", ArchiveKind::TarXz, "pandoc", t / "o").error().starts_with("Bad archive: "));
}

// One long run over a single data folder, where each step builds on the files left by the one
// before: installed copies, the cache, a managed copy, and its removal.
TEST_F(ExportTools, StatusPrefersTheManagedCopyAndReportsOldOnes) {
  write_tool(tmp / "bin1/pandoc", "pandoc 3.1.13");
  write_tool(tmp / "bin2/pandoc", "pandoc 3.5");
  write_tool(tmp / "bin2/typst", "typst 0.11.9");
  // This replaces PATH but not the fixed folders, which install_dirs still adds after it. The
  // Typst checks below therefore need a machine without a usable Typst in those folders.
  ScopedEnv path("PATH", (tmp / "bin1").string() + ":" + (tmp / "bin2").string());

  // An old copy first, a usable one later: the usable one, no outdated text.
  Json s = status_of("pandoc");
  EXPECT_EQ(s["source"], "installed");
  EXPECT_EQ(s["path"], (tmp / "bin2/pandoc").string());
  EXPECT_EQ(s["version"], "3.5.0");
  EXPECT_TRUE(s["outdated"].is_null());
  // A usable copy is installed: no download is offered, whatever this build could fetch.
  EXPECT_TRUE(s["download"].is_null()) << s;
  EXPECT_EQ(s["downloaded"], false);
  EXPECT_EQ(s["needed"], "3.2");

  s = status_of("typst");
  EXPECT_EQ(s["source"], "missing");
  EXPECT_TRUE(s["path"].is_null());
  // The one copy on PATH is below 0.12, so it is reported as outdated while path stays null.
  EXPECT_EQ(s["outdated"], "0.11.9");
  EXPECT_EQ(s["needed"], "0.12");
  // This build has no published digest to check a download with: none is
  // offered, and the status says how to install one by hand.
  EXPECT_TRUE(s["download"].is_null()) << s;
  EXPECT_EQ(s["install"], "Install Typst 0.12 or newer (from github.com/typst/typst/releases, or with cargo install "
                          "typst-cli), then choose Look again.");
  EXPECT_EQ(status_of("pandoc")["install"],
            "Install Pandoc 3.2 or newer (Debian 12's pandoc package is too old: take the .deb from "
            "pandoc.org/installing.html), then choose Look again.");

  // The cache answers until a refresh: a new copy on the path is not seen.
  write_tool(tmp / "bin1/typst", "typst 0.14.2");
  // The missing result was cached by the refresh above, so the new script shows up only with the
  // second call.
  EXPECT_EQ(status_of("typst", false)["source"], "missing");
  EXPECT_EQ(status_of("typst", true)["version"], "0.14.2");

  // A managed copy of any version that runs wins over the path.
  write_tool(tmp / "data/tools/pandoc-3.13/pandoc", "pandoc 3.0");
  s = status_of("pandoc");
  EXPECT_EQ(s["source"], "downloaded");
  EXPECT_EQ(s["version"], "3.0.0");
  EXPECT_EQ(s["downloaded"], true);
  // A managed copy that does not run: found elsewhere, still "downloaded".
  write_file(tmp / "data/tools/pandoc-3.13/pandoc", "#!/bin/sh\nexit 3\n");
  s = status_of("pandoc");
  EXPECT_EQ(s["source"], "installed");
  EXPECT_EQ(s["downloaded"], true);

  // Removal takes every managed Pandoc entry and nothing of Typst's.
  write_file(tmp / "data/tools/pandoc-3.1/pandoc", "x");
  write_file(tmp / "data/tools/.pandoc-3.13.download", "x");
  write_tool(tmp / "data/tools/typst-0.15.1/typst", "typst 0.15.1");
  auto removed = call("export_tool_remove", {{"tool", "pandoc"}});
  ASSERT_TRUE(removed) << testing::error_text(removed);
  EXPECT_EQ((*removed)["source"], "installed");
  EXPECT_EQ((*removed)["downloaded"], false);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp / "data/tools")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"typst-0.15.1"});
  EXPECT_FALSE(call("export_tool_remove", {{"tool", "latex"}}));
}

// Checks the claim in the install hint against the real package where the machine has it, and is
// skipped elsewhere.
TEST_F(ExportTools, DebiansPandocIsTooOld) {
  if (!fs::exists("/usr/bin/pandoc")) GTEST_SKIP() << "Debian's pandoc is not installed";
  // A folder that was never created, so the real program can be reached only through the fixed
  // folders.
  ScopedEnv path("PATH", (tmp / "empty").string());
  const Json s = status_of("pandoc");
  EXPECT_EQ(s["source"], "missing");
  EXPECT_TRUE(s["outdated"].is_string());
  EXPECT_TRUE(std::string(s["outdated"]).starts_with("2.")) << s;
}

// The release fake: serves the archives the test builds, with the pinned table
// pointing at them through the setting.
class ToolDownloads : public ExportTools {
 protected:
  void SetUp() override {
    // Comes first because it clears the cache and points the data folder at this test's temporary
    // one.
    ExportTools::SetUp();
    write_tool(tmp / "src/typst-x86_64/typst", "typst 0.15.1 (fake)");
    write_tool(tmp / "src/pandoc-9.9/bin/pandoc", "pandoc 9.9");
    ASSERT_EQ(paperloom_testing::run_process({"tar", "-C", (tmp / "src").string(), "-cJf", (tmp / "typst.tar.xz").string(),
                                              "typst-x86_64"}).exit_code, 0);
    ASSERT_EQ(paperloom_testing::run_process({"tar", "-C", (tmp / "src").string(), "-czf", (tmp / "pandoc.tar.gz").string(),
                                              "pandoc-9.9"}).exit_code, 0);
    // A sound gzip archive that holds only Typst. Served as the Pandoc download, it gets past the
    // checksum and the compression check and fails only at the search for the member.
    ASSERT_EQ(paperloom_testing::run_process({"tar", "-C", (tmp / "src").string(), "-czf", (tmp / "other.tar.gz").string(),
                                              "typst-x86_64"}).exit_code, 0);
    typst_archive = read_all(tmp / "typst.tar.xz");
    no_pandoc_archive = read_all(tmp / "other.tar.gz");
    pandoc_archive = read_all(tmp / "pandoc.tar.gz");
  }
  static std::string sha256(const fs::path& p) {
    auto r = paperloom_testing::run_process({"sha256sum", p.string()});
    // sha256sum prints the digest first and the file name after it; the digest is the first 64
    // characters.
    return r.out.substr(0, 64);
  }
  // Writes both tools into the setting. The sizes are made up and differ from the real ones, so a
  // test can tell a total taken from the pin from one the server announced.
  void pin(const std::string& typst_digest, const std::string& pandoc_digest = "") {
    const Json j = {{"typst", {{"version", "0.15.1"}, {"path", "/dl/typst.tar.xz"}, {"kind", "tar.xz"},
                               {"sha256", typst_digest}, {"size", 4242.0}}},
                    {"pandoc", {{"version", "9.9"}, {"path", "/dl/pandoc.tar.gz"}, {"kind", "tar.gz"},
                                {"sha256", pandoc_digest}, {"size", 1000.0}}}};
    // emplace destroys an earlier ScopedEnv before it builds the new one, so a second call first
    // restores the original value and then saves that again, not the value of the previous pin.
    pinned_env.emplace("PAPERLOOM_EXPORT_TOOLS_PINNED", j.dump());
  }
  Result<Json> download(const std::string& tool, const std::string& id = "d1") {
    return call("export_tool_download", {{"tool", tool}, {"id", id}, {"channel", "__CHANNEL__:5"}});
  }
  // Drops the channel number and keeps the order in which the messages were sent.
  std::vector<Json> messages() {
    std::vector<Json> out;
    for (const auto& [id, m] : host.channel_log()) out.push_back(m);
    return out;
  }
  std::set<std::string> tools_entries() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp / "data/tools")) out.insert(e.path().filename().string());
    return out;
  }

  // The order of these members matters: the two bases take the server's address when they are
  // built, and since members are destroyed in reverse, the redirection ends before the server goes
  // away.
  FakeHttpServer server;
  paperloom_core::net::ScopedBase typst_base{paperloom_core::net::endpoints::kTypstReleases, server.base_url()};
  paperloom_core::net::ScopedBase pandoc_base{paperloom_core::net::endpoints::kPandocReleases, server.base_url()};
  // In force before SetUp runs, so it must still lead to tar and sha256sum, which the fixture
  // starts. As with the other tests, a usable Typst in the system's folders would change the
  // results.
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  std::optional<ScopedEnv> pinned_env;
  std::string typst_archive, pandoc_archive, no_pandoc_archive;
};

TEST_F(ToolDownloads, InstallsACheckedArchiveAndReplacesOldVersions) {
  pin(sha256(tmp / "typst.tar.xz"), sha256(tmp / "pandoc.tar.gz"));
  // Three things that may already be there: an older version and a leftover unpack folder, which
  // must both go, and the other tool's copy, which must stay.
  write_file(tmp / "data/tools/typst-0.14.0/typst", "old");
  write_file(tmp / "data/tools/.typst-0.15.1.unpack/junk", "left by a killed attempt");
  write_file(tmp / "data/tools/pandoc-9.9/pandoc", "pandoc's own");
  FakeHttpServer::Response res{200, typst_archive, "application/octet-stream"};
  res.chunked = true;  // no length: the total is the pinned size
  // The pause in the middle splits the body, so progress is reported more than once.
  res.pause_at = typst_archive.size() / 2;
  res.pause_ms = 50;
  server.respond("GET", "/dl/typst.tar.xz", res);
  // A release with its digest, and no Typst installed: the download is offered.
  EXPECT_EQ(status_of("typst")["download"], Json({{"version", "0.15.1"}, {"sizeBytes", 4242.0}}));

  auto r = download("typst");
  ASSERT_TRUE(r) << testing::error_text(r);
  EXPECT_EQ((*r)["source"], "downloaded");
  // Downloaded: offered again (to replace it), not hidden.
  EXPECT_EQ((*r)["download"], Json({{"version", "0.15.1"}, {"sizeBytes", 4242.0}}));
  EXPECT_EQ((*r)["version"], "0.15.1");
  EXPECT_EQ((*r)["downloaded"], true);
  EXPECT_EQ(tools_entries(), (std::set<std::string>{"typst-0.15.1", "pandoc-9.9"}));
  EXPECT_EQ(server.requests().at(0).header("user-agent"), "Orvanta");

  const auto msgs = messages();
  ASSERT_GE(msgs.size(), 3u);  // two pieces of the body at least, then done
  for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
    EXPECT_EQ(msgs[i]["type"], "progress");
    // The pinned 4242, not the real size of the archive, because a chunked answer announces no
    // length.
    EXPECT_EQ(msgs[i]["total"], 4242);
  }
  // The last progress message before the end must account for the whole body.
  EXPECT_EQ(msgs[msgs.size() - 2]["received"], typst_archive.size());
  // The size in the final message is that of the unpacked program, not of the archive.
  EXPECT_EQ(msgs.back(), Json({{"type", "done"}, {"file", "typst"}, {"sizeBytes", fs::file_size(tmp / "src/typst-x86_64/typst")}}));

  // Again, with a length: the announced total, and the same answer.
  server.respond("GET", "/dl/typst.tar.xz", FakeHttpServer::Response{200, typst_archive, "application/octet-stream"});
  // Emptied so that the first message read below belongs to the second download.
  host.channel_messages.clear();
  auto again = download("typst");
  ASSERT_TRUE(again) << testing::error_text(again);
  // Installing over the same version must work and leave the same status, not fail because the
  // folder is already there.
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(messages().front()["total"], typst_archive.size());
}

// Walks through the failures in the order a download can meet them: a wrong checksum, an HTTP
// error, a body that is no archive, and an archive without the program.
TEST_F(ToolDownloads, FailuresInstallNothing) {
  // The Typst digest has the right length, so downloadable accepts it and the archive is fetched;
  // the failure comes only when the digests are compared.
  pin(std::string(64, '0'), sha256(tmp / "pandoc.tar.gz"));
  write_tool(tmp / "data/tools/typst-0.15.1/typst", "typst 0.15.1 (kept)");
  server.respond("GET", "/dl/typst.tar.xz", FakeHttpServer::Response{200, typst_archive, "application/octet-stream"});
  auto r = download("typst");
  EXPECT_EQ(testing::error_text(r), "The typst download didn't match its published checksum, so it wasn't installed.");
  EXPECT_EQ(messages().back(), Json({{"type", "error"}, {"message", testing::error_text(r)}}));
  EXPECT_FALSE(fs::exists(tmp / "data/tools/.typst-0.15.1.download"));
  // The copy written above has the same version as the failed download, so this shows that the old
  // folder isn't touched before the new archive has passed its check.
  EXPECT_EQ(status_of("typst")["source"], "downloaded");  // the managed copy keeps working

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 404, "GitHub answered HTTP 404 for the pandoc download."},
      {"not an archive", 200, "Bad archive: "},
      {no_pandoc_archive, 200, "The download doesn't contain pandoc."},
  };
  // Errors are compared by their beginning, since the text after "Bad archive: " depends on where
  // reading failed. Each round pins the digest of the very bytes it serves, so the checksum can't
  // be what stops it.
  for (const auto& c : cases) {
    std::string body = c.body;
    // The archive served must match the pin for the unpacking to be reached.
    write_file(tmp / "served", body);
    pin(std::string(64, '0'), sha256(tmp / "served"));
    server.respond("GET", "/dl/pandoc.tar.gz", FakeHttpServer::Response{c.status, body, "application/octet-stream"});
    r = download("pandoc");
    EXPECT_TRUE(testing::error_text(r).starts_with(c.error)) << testing::error_text(r);
    EXPECT_FALSE(fs::exists(tmp / "data/tools/pandoc-9.9"));
    if (c.status == 404) {
      EXPECT_FALSE(fs::exists(tmp / "data/tools/.pandoc-9.9.download"));
    }
  }
}

// The server would answer with a good archive, so the refusal can come only from the pin.
TEST_F(ToolDownloads, WithoutAPublishedDigestNothingIsFetched) {
  pin("", "");
  server.respond("GET", "/dl/pandoc.tar.gz", FakeHttpServer::Response{200, pandoc_archive, "application/octet-stream"});
  auto r = download("pandoc");
  EXPECT_EQ(testing::error_text(r),
            "This build has no published checksum for the pandoc download, so it can't be installed safely. Install "
            "Pandoc 3.2 or newer (Debian 12's pandoc package is too old: take the .deb from pandoc.org/installing.html), "
            "then choose Look again.");
  // No request at all: the digest is looked at before the network is used, not after the body has
  // arrived.
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(tmp / "data/tools/pandoc-9.9"));
}

// Needs a download that is certainly under way: the server sends half the body and then waits
// three seconds, and the second download and the cancel both have to fall into that gap.
TEST_F(ToolDownloads, CancelMidBodyAndOneDownloadPerTool) {
  pin(sha256(tmp / "typst.tar.xz"), sha256(tmp / "pandoc.tar.gz"));
  FakeHttpServer::Response slow{200, typst_archive, "application/octet-stream"};
  slow.pause_at = typst_archive.size() / 2;
  slow.pause_ms = 3000;
  server.respond("GET", "/dl/typst.tar.xz", slow);
  // The async policy forces a thread of its own; a deferred call would not start before get, and
  // the wait below would run out.
  auto first = std::async(std::launch::async, [&] { return download("typst", "slow"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The first message shows that part of the body has arrived. The deadline turns a download that
  // never starts into a failed check instead of an endless wait.
  while (messages().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(messages().empty());
  EXPECT_TRUE(fs::exists(tmp / "data/tools/.typst-0.15.1.download"));

  // A second download of the same tool is refused and the first goes on.
  auto second = download("typst", "other");
  EXPECT_EQ(testing::error_text(second), "A download of typst is already running.");
  // Cancelling an id that isn't running succeeds and must leave the running download alone.
  EXPECT_TRUE(call("export_tool_download_cancel", {{"id", "nobody"}}));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("export_tool_download_cancel", {{"id", "slow"}}));
  auto r = first.get();
  EXPECT_EQ(testing::error_text(r), "Download cancelled.");
  // The limit lies below the three-second pause, so a cancel noticed only when the next bytes
  // arrive would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2500));  // not after the pause
  EXPECT_FALSE(fs::exists(tmp / "data/tools/.typst-0.15.1.download"));
  EXPECT_FALSE(fs::exists(tmp / "data/tools/typst-0.15.1"));
  EXPECT_EQ(messages().back()["type"], "error");

  // The tool is free again.
  server.respond("GET", "/dl/typst.tar.xz", FakeHttpServer::Response{200, typst_archive, "application/octet-stream"});
  // Succeeds only if the cancelled download gave up its claim on the tool; otherwise this would be
  // refused as already running, like the second one above.
  EXPECT_TRUE(download("typst"));
}

}  // namespace
}  // namespace paperloom_lib::commands::export_tools
