// The reprocess pipeline under load.
//
// 1. A batch of 1,000 papers at concurrency 8 against fake arXiv HTML, Crossref
//    and OpenAlex services that answer every request after a fixed 20 ms: the
//    wall time against the floor (the sum of the waits the batch had to sit
//    through, divided by 8), and the rate of "pipeline:progress" events.
// 2. A re-index of 10,000 paper folders written from the synthetic library,
//    against the floor of `upsert_many` of the same records already in memory;
//    also at 5,000 folders, to show how it grows.
//
// Both timed parts of each comparison start with what their preparation wrote
// already on the disk (one sync of the file system before each clock starts),
// so neither pays for the other's or its own preparation's write-back.
//
// Ends with one summary line:
//   pipeline_bench: batch_ratio=B reindex_ratio=R
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/synthetic_library.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/net/endpoints.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/reindex.h"
#include "core/pipeline/run.h"
#include "core/text/uuid.h"
#include "testing/fake_http.h"
#include "testing/pdf_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace pp = paperloom_core::pipeline;
namespace papers = paperloom_core::db::papers;
using Clock = std::chrono::steady_clock;
using paperloom_testing::FakeHttpServer;

constexpr int kLatencyMs = 20;

std::size_t env_or(const char* name, std::size_t fallback) {
  if (const char* v = std::getenv(name)) return static_cast<std::size_t>(std::stoul(v));
  return fallback;
}

struct Dir {
  fs::path path;
  explicit Dir(const std::string& name) {
    path = fs::temp_directory_path() / fmt::format("paperloom-pipeline-bench-{}-{}", name, ::getpid());
    fs::remove_all(path);
    fs::create_directories(path / ".paperloom");
  }
  ~Dir() { fs::remove_all(path); }
};

class CountingSink final : public paperloom_core::events::EventSink {
 public:
  void emit_json(std::string name, paperloom_core::json::Json) override {
    if (name == pp::kProgressEvent) progress.fetch_add(1);
  }
  std::atomic<std::uint64_t> progress{0};
};

// The preparation's files reach the disk before a clock starts.
void settle(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

bool g_failed = false;  // a timed run had failures: its figures do not count

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double batch_ratio() {
  std::size_t n = env_or("PIPELINE_BENCH_PAPERS", 1000);
  FakeHttpServer arxiv, crossref, openalex;
  FakeHttpServer::Response missing{404, "not found", "text/plain"};
  missing.delay_ms = kLatencyMs;
  arxiv.respond("GET", "/*", missing);
  FakeHttpServer::Response record = FakeHttpServer::json(R"({"message":{"DOI":"10.1/x","title":["T"]}})");
  record.delay_ms = kLatencyMs;
  crossref.respond("GET", "/*", record);
  FakeHttpServer::Response work = FakeHttpServer::json(R"({"id":"https://openalex.org/W1","title":"T"})");
  work.delay_ms = kLatencyMs;
  openalex.respond("GET", "/*", work);
  paperloom_core::net::ScopedBase a(paperloom_core::net::endpoints::kArxivSite, arxiv.base_url());
  paperloom_core::net::ScopedBase c(paperloom_core::net::endpoints::kCrossrefApi, crossref.base_url());
  paperloom_core::net::ScopedBase o(paperloom_core::net::endpoints::kOpenAlexApi, openalex.base_url());

  Dir root("batch");
  // Every paper has a readable PDF, so the redownload stage has nothing to do.
  paperloom_testing::pdf::Layout layout;
  layout.pages.push_back(paperloom_testing::pdf::text_page({"A page."}));
  fs::path pdf = paperloom_testing::pdf::write_pdf(root.path / ".paperloom" / "page.pdf", layout);
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = paperloom_core::text::new_uuid_v4();
    fs::create_directories(root.path / id);
    fs::copy_file(pdf, root.path / id / (id + ".pdf"));
    std::string yaml = fmt::format(
        "id: \"{}\"\narxiv_id: \"2401.{:05}\"\ndoi: \"10.1/p{}\"\ntitle: \"Paper {}\"\nauthors: [\"A. Author\"]\n"
        "abstract: \"An abstract.\"\npublished: \"2024-01-01\"\njournal_ref: \"J\"\n",
        id, i, i, i);
    (void)pp::atomic::write_atomic_sync(root.path / id / "metadata.yaml", yaml);
  }
  pp::ReprocessRequest req;
  req.root = root.path;
  req.options.references = true;  // with preferArxivHtml: the HTML page is asked for
  req.options.crossref = true;
  req.options.openalex = true;
  req.concurrency = 8;
  req.rebuild_externals = false;
  auto sink = std::make_shared<CountingSink>();
  settle(root.path);
  auto t0 = Clock::now();
  auto r = pp::reprocess_batch(sink, req);
  double wall = seconds_since(t0);
  if (!r) {
    fmt::print("batch failed: {}\n", r.error().display());
    return 0;
  }
  std::size_t waits = arxiv.requests().size() + crossref.requests().size() + openalex.requests().size();
  double floor = static_cast<double>(waits) * kLatencyMs / 1000.0 / 8.0;
  fmt::print("batch: {} papers, {} requests, wall {:.2f} s, floor {:.2f} s, ratio {:.2f}, {:.0f} progress events/s "
             "({} events), failures {}\n",
             n, waits, wall, floor, wall / floor, static_cast<double>(sink->progress.load()) / wall,
             sink->progress.load(), r->counts.failures);
  if (r->counts.failures > 0) {
    // Retries pause and run a paper again: a ratio with failures in it measures
    // something else, so the run says what failed and does not count.
    std::map<std::string, std::size_t> by_step;
    for (const auto& f : r->counts.failure_details) ++by_step[f.step];
    for (const auto& [step, count] : by_step) fmt::print("batch failures in step {}: {} (of the first details)\n", step, count);
    if (!r->counts.failure_details.empty()) {
      fmt::print("first failure: {}\n", r->counts.failure_details.front().error);
    }
    g_failed = true;
  }
  return wall / floor;
}

// Writes the synthetic papers as folders, as the import and the pipeline leave them.
struct ReindexFigures {
  double reindex = 0;
  double floor = 0;
};

ReindexFigures reindex_once(const paperloom_bench::Corpus& corpus, std::size_t n) {
  ReindexFigures f;
  Dir root(fmt::format("reindex-{}", n));
  auto folders = paperloom_bench::write_folders(root.path, corpus, n);
  {
    settle(root.path);
    auto t0 = Clock::now();
    auto r = pp::reindex::reindex_folders(root.path, folders, 4);
    f.reindex = seconds_since(t0);
    if (!r || r->indexed != n) fmt::print("reindex: {} of {} indexed\n", r ? r->indexed : 0, n);
  }
  {
    // The floor's records: what the folder reader gives for the same folders,
    // read before its clock starts.
    std::vector<papers::PaperUpsert> rows;
    for (const auto& d : folders) {
      auto row = pp::reindex::parse_paper_folder(d);
      if (row) rows.push_back(std::move(*row));
    }
    Dir floor_root(fmt::format("floor-{}", n));
    auto conn = paperloom_core::db::open(floor_root.path);
    settle(floor_root.path);
    auto t0 = Clock::now();
    auto r = papers::upsert_many(*conn, std::move(rows));
    f.floor = seconds_since(t0);
    (void)r;
  }
  fmt::print("reindex: {} folders in {:.2f} s, floor (upsert_many in memory) {:.2f} s, ratio {:.2f}\n", n, f.reindex,
             f.floor, f.reindex / f.floor);
  return f;
}

}  // namespace

int main() {
  double b = batch_ratio();
  std::size_t n = env_or("PIPELINE_BENCH_FOLDERS", 10000);
  auto corpus = paperloom_bench::make_corpus(n);
  reindex_once(corpus, n / 2);
  auto full = reindex_once(corpus, n);
  fmt::print("pipeline_bench: batch_ratio={:.2f} reindex_ratio={:.2f}{}\n", b, full.reindex / full.floor,
             g_failed ? " (failed: papers failed in the batch)" : "");
  return g_failed ? 1 : 0;
}
