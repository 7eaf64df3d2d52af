// The Zotero synchronisation of 1,000 linked papers against a local fake web
// library of 1,000 items (one PDF and one note each), nothing changed on either
// side. A full run is set beside the same requests (taken from the fake's
// record) sent by the shared client alone; an incremental run beside the least
// such a run must do: one version request, a walk of the library's folders
// reading each paper's three files once, and the run's state written back the
// same crash-safe way to the same folder. Medians over many rounds (an
// incremental run is a tenth of a second), each side right after the other in
// the same cache state. Both runs must send no PATCH and write no paper file
// (checked).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fetch/zotero/sync_run.h"
#include "core/fetch/zotero/web.h"
#include "core/fs/read.h"
#include "core/net/endpoints.h"
#include "core/pipeline/atomic.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"
#include "testing/zotero_web_fake.h"

namespace {

namespace fs = std::filesystem;
namespace z = paperloom_core::fetch::zotero;
using Clock = std::chrono::steady_clock;
using paperloom_testing::FakeZoteroWeb;
using Json = paperloom_core::json::Json;

constexpr int kItems = 1000;
constexpr int kRounds = 5;
constexpr int kIncrementalRounds = 21;

double seconds_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::map<std::string, fs::file_time_type> paper_files(const fs::path& root) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    if (e.path().filename() == "zotero-sync.json") continue;  // lastSync is stamped by every run
    if (e.path().string().find("/.paperloom/") != std::string::npos) continue;
    out[e.path().string()] = e.last_write_time();
  }
  return out;
}

}  // namespace

int main() {
  z::web::set_sleeper_for_tests([](std::chrono::milliseconds) {});
  FakeZoteroWeb api("55", "secret");
  paperloom_core::net::ScopedBase base(paperloom_core::net::endpoints::kZoteroApi, api.base_url());
  paperloom_testing::TempDir tmp;
  paperloom_testing::pdf::write_pdf(tmp / "small.pdf", {{paperloom_testing::pdf::Page{612, 792, {}, {}}}});
  const std::string pdf = paperloom_testing::read_file(tmp / "small.pdf");
  for (int i = 0; i < kItems; ++i) {
    const std::string key = fmt::format("PAPER{:03d}", i), att = fmt::format("PDFA{:04d}", i);
    api.add_top(FakeZoteroWeb::object(
        key, "journalArticle",
        {{"title", fmt::format("Paper number {}", i)},
         {"creators", Json::array({{{"creatorType", "author"}, {"firstName", "Ada"}, {"lastName", fmt::format("L{}", i)}}})},
         {"date", "2021"}, {"publicationTitle", "Journal"}, {"DOI", fmt::format("10.1234/bench.{}", i)},
         {"tags", Json::array({{{"tag", "bench"}}})}}));
    api.add_child(key, FakeZoteroWeb::object(att, "attachment",
                                             {{"linkMode", "imported_file"}, {"contentType", "application/pdf"},
                                              {"filename", "paper.pdf"}}));
    api.add_child(key, FakeZoteroWeb::object(fmt::format("NOTE{:04d}", i), "note", {{"note", fmt::format("<p>Note {}</p>", i)}}));
    api.set_file(att, pdf);
  }
  paperloom_testing::TempLibrary lib;
  z::sync::ZoteroSyncArgs args;
  args.root_path = lib.root().string();
  args.source = "web";
  args.user_id = "55";
  args.api_key = "secret";
  args.mode = "two_way";
  auto first = z::sync::sync(args, {}, nullptr);
  if (!first.ok || first.imported != kItems) {
    std::fprintf(stderr, "setup failed: %s (%llu imported)\n", first.error.value_or("").c_str(),
                 static_cast<unsigned long long>(first.imported));
    return 1;
  }
  // A second run settles what the import left for the sync to record.
  (void)z::sync::sync(args, {}, nullptr);
  const auto before = paper_files(lib.root());
  bool clean = true;
  auto check = [&](const z::sync::ZoteroSyncResult& r, const char* what) {
    if (!r.ok || r.pushed != 0 || r.updated != 0 || !r.failures.empty()) {
      std::fprintf(stderr, "%s run changed something: %s\n", what, r.error.value_or("").c_str());
      clean = false;
    }
    for (const auto& q : api.server().requests()) clean = clean && q.method != "PATCH";
    if (paper_files(lib.root()) != before) {
      std::fprintf(stderr, "%s run wrote a paper file\n", what);
      clean = false;
    }
  };

  // (1) Full run against the same requests sent by the client alone.
  auto full_args = args;
  full_args.full = true;
  std::vector<double> full_s, full_floor;
  std::size_t requests = 0;
  for (int round = 0; round < kRounds; ++round) {
    api.server().clear_requests();
    z::sync::ZoteroSyncResult r;
    full_s.push_back(seconds_of([&] { r = z::sync::sync(full_args, {}, nullptr); }));
    check(r, "full");
    const auto record = api.server().requests();
    requests = record.size();
    full_floor.push_back(seconds_of([&] {
      for (const auto& q : record) {
        z::web::SendOptions o;
        o.url = api.base_url() + q.path + (q.query.empty() ? "" : "?" + q.query);
        o.api_key = "secret";
        auto res = z::web::send_request(o);
        if (res) (void)res->text();
      }
    }));
  }

  // (2) Incremental run with the stored version current.
  std::vector<double> inc_s, inc_floor;
  const auto linked = z::sync::scan_links(lib.root());
  const fs::path state_file = lib.root() / ".paperloom" / "zotero-sync.json";
  const fs::path floor_state = lib.root() / ".paperloom" / "zotero-sync-floor.json";
  for (int round = 0; round < kIncrementalRounds; ++round) {
    api.server().clear_requests();
    z::sync::ZoteroSyncResult r;
    inc_s.push_back(seconds_of([&] { r = z::sync::sync(args, {}, nullptr); }));
    check(r, "incremental");
    const std::string state = paperloom_testing::read_file(state_file);
    inc_floor.push_back(seconds_of([&] {
      (void)z::web::library_version("55", "secret");
      std::size_t bytes = 0;
      for (const auto& e : fs::directory_iterator(lib.root())) {
        if (!e.is_directory() || e.path().filename() == ".paperloom") continue;
        for (const char* f : {"metadata.yaml", "tags.yaml", "zotero.json"}) {
          if (auto t = paperloom_core::files::read_all(e.path() / f)) bytes += t->size();
        }
      }
      if (bytes == 0) std::fprintf(stderr, "no paper files read\n");
      if (!paperloom_core::pipeline::atomic::write_atomic(floor_state, state)) {
        std::fprintf(stderr, "the floor's state write failed\n");
      }
    }));
  }
  fs::remove(floor_state);
  // Where an incremental run's time goes, for the log.
  {
    const double scan = seconds_of([&] { (void)z::sync::scan_links(lib.root()); });
    const double views = seconds_of([&] {
      for (const auto& lp : linked) (void)z::sync::local_view(lp.folder, {});
    });
    const double state = seconds_of([&] {
      auto st = z::sync::load_state_keeping_damaged(lib.root());
      (void)z::sync::save_state_after_run(lib.root(), st.state, st.text);
    });
    std::printf("incremental parts: link scan %.4f s, local views %.4f s, state load and save %.4f s\n", scan, views, state);
  }
  const double f = median(full_s), ff = median(full_floor), i = median(inc_s), fi = median(inc_floor);
  std::printf("full run %.3f s, its requests alone %.3f s (medians of %d); incremental run %.4f s, its floor %.4f s "
              "(medians of %d)\n",
              f, ff, kRounds, i, fi, kIncrementalRounds);
  if (!clean) {
    std::printf("zotero_sync_bench: FAILED (a run sent a PATCH or wrote a file)\n");
    return 1;
  }
  std::printf("zotero_sync_bench: full_ratio=%.2f incremental_ratio=%.2f requests=%zu\n", f / ff, i / fi, requests);
  return 0;
}
