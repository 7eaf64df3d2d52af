// The reprocess pipeline under load.
//
// 1. A batch of 1,000 papers at concurrency 8 against fake arXiv HTML, Crossref
//    and OpenAlex services that answer every request after a fixed 20 ms: the
//    wall time against the floor (the same requests sent again by 8 workers
//    through the same kind of clients, and the files the batch wrote written
//    again the same way, right after the batch), medians of five rounds on
//    freshly written folders; and the rate of "pipeline:progress" events.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include "bench/synthetic_library.h"
#include "core/fs/chosen_roots.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/fetch/http_client.h"
#include "core/net/endpoints.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/reindex.h"
#include "core/pipeline/run.h"
#include "core/text/uuid.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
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
    // A library the researcher chose, as the folder dialog keeps one.
    paperloom_core::files::choose_root_for_run(path);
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

// The batch's folders, written afresh for each round (a library of its own, as
// the process keeps what it learnt of a library) so every round starts alike.
void write_batch_folders(const fs::path& root, std::size_t n) {
  // Every paper has a readable PDF, so the redownload stage has nothing to do.
  paperloom_testing::pdf::Layout layout;
  layout.pages.push_back(paperloom_testing::pdf::text_page({"A page."}));
  fs::path pdf = paperloom_testing::pdf::write_pdf(root / ".paperloom" / "page.pdf", layout);
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = paperloom_core::text::new_uuid_v4();
    fs::create_directories(root / id);
    fs::copy_file(pdf, root / id / (id + ".pdf"));
    std::string yaml = fmt::format(
        "id: \"{}\"\narxiv_id: \"2401.{:05}\"\ndoi: \"10.1/p{}\"\ntitle: \"Paper {}\"\nauthors: [\"A. Author\"]\n"
        "abstract: \"An abstract.\"\npublished: \"2024-01-01\"\njournal_ref: \"J\"\n",
        id, i, i, i);
    (void)pp::atomic::write_atomic_sync(root / id / "metadata.yaml", yaml);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the batch wrote into one paper's folder, as the floor writes it again.
struct Written {
  fs::path folder;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};

// The files the batch wrote (those changed since its start), paper by paper.
std::vector<Written> written_since(const fs::path& root, fs::file_time_type since) {
  std::vector<Written> out;
  for (const auto& paper : fs::directory_iterator(root)) {
    if (!paper.is_directory() || paper.path().filename() == ".paperloom") continue;
    Written w;
    w.folder = paper.path();
    for (const auto& f : fs::directory_iterator(paper.path())) {
      if (!f.is_regular_file() || f.last_write_time() < since) continue;
      w.files.emplace_back(f.path().filename().string(), paperloom_testing::read_file(f.path()));
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The floor: the very requests the batch sent (from the fakes' records), sent
// again by as many workers as the batch has, through clients built as the
// pipeline builds its own, each worker then writing a paper's files as the batch
// wrote them (the same atomic writes, one folder sync a paper, into a copy of the
// folders made before the clock starts). So the floor pays the same waits,
// connections, client work and disk writes, and the ratio is what the pipeline
// adds around them (reading the folders, the index, events).
double replay(const std::vector<std::pair<const paperloom_core::net::Client*, std::string>>& requests,
              const std::vector<Written>& papers, const fs::path& floor_root, std::size_t workers) {
  std::vector<fs::path> folders;
  for (const auto& w : papers) {
    folders.push_back(floor_root / w.folder.filename());
    fs::create_directories(folders.back());
  }
  settle(floor_root);
  const std::size_t per_paper = papers.empty() ? requests.size() : (requests.size() + papers.size() - 1) / papers.size();
  const std::size_t jobs = std::max(papers.size(), std::size_t{1});
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  auto work = [&] {
    for (std::size_t j = next++; j < jobs; j = next++) {
      for (std::size_t i = j * per_paper; i < std::min(requests.size(), (j + 1) * per_paper); ++i) {
        if (!requests[i].first->get(requests[i].second)) ++failed;
      }
      if (j >= papers.size()) continue;
      pp::atomic::FolderSyncScope scope(folders[j]);
      for (const auto& [name, bytes] : papers[j].files) {
        // references.json goes through the blocking pool in the pipeline too.
        auto w = name == "references.json" ? pp::atomic::write_atomic(folders[j] / name, bytes)
                                           : pp::atomic::write_atomic_sync(folders[j] / name, bytes);
        if (!w) ++failed;
      }
      scope.finish();
    }
  };
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  double s = seconds_since(t0);
  if (failed > 0) fmt::print("floor: {} of its requests and writes failed\n", failed.load());
  return s;
}

double batch_ratio() {
  std::size_t n = env_or("PIPELINE_BENCH_PAPERS", 1000);
  const std::size_t rounds = env_or("PIPELINE_BENCH_ROUNDS", 5);
  constexpr std::size_t kWorkers = 8;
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
  namespace fetch = paperloom_core::fetch;
  const paperloom_core::net::Client arxiv_client =
      fetch::build_client(fetch::ClientService::Arxiv, std::nullopt, std::chrono::seconds(30));
  const paperloom_core::net::Client crossref_client =
      fetch::build_client(fetch::ClientService::Crossref, std::nullopt, std::chrono::seconds(30));
  const paperloom_core::net::Client openalex_client =
      fetch::build_client(fetch::ClientService::OpenAlex, std::nullopt, std::chrono::seconds(30));

  std::vector<double> walls, floors;
  for (std::size_t round = 0; round < rounds; ++round) {
    Dir root(fmt::format("batch-{}", round + 1));
    write_batch_folders(root.path, n);
    for (auto* s : {&arxiv, &crossref, &openalex}) s->clear_requests();
    pp::ReprocessRequest req;
    req.root = root.path;
    req.options.references = true;  // with preferArxivHtml: the HTML page is asked for
    req.options.crossref = true;
    req.options.openalex = true;
    req.concurrency = kWorkers;
    req.rebuild_externals = false;
    auto sink = std::make_shared<CountingSink>();
    settle(root.path);
    const auto since = fs::file_time_type::clock::now();
    auto t0 = Clock::now();
    auto r = pp::reprocess_batch(sink, req);
    double wall = seconds_since(t0);
    if (!r) {
      fmt::print("batch failed: {}\n", r.error().display());
      g_failed = true;
      return 0;
    }
    std::vector<std::pair<const paperloom_core::net::Client*, std::string>> sent;
    for (auto [server, client] : {std::pair{&arxiv, &arxiv_client}, std::pair{&crossref, &crossref_client},
                                  std::pair{&openalex, &openalex_client}}) {
      for (const auto& q : server->requests()) {
        sent.emplace_back(client, server->base_url() + q.path + (q.query.empty() ? "" : "?" + q.query));
      }
    }
    const auto wrote = written_since(root.path, since);
    std::size_t files = 0;
    for (const auto& w : wrote) files += w.files.size();
    Dir floor_root(fmt::format("batch-floor-{}", round + 1));
    double floor = replay(sent, wrote, floor_root.path, kWorkers);
    walls.push_back(wall);
    floors.push_back(floor);
    fmt::print("batch round {}: {} papers, {} requests, {} files written, wall {:.2f} s, the same requests and "
               "writes by {} workers {:.2f} s (the waits alone {:.2f} s), ratio {:.2f}, {:.0f} progress events/s "
               "({} events), failures {}\n",
               round + 1, n, sent.size(), files, wall, kWorkers, floor,
               static_cast<double>(sent.size()) * kLatencyMs / 1000.0 / kWorkers, wall / floor,
               static_cast<double>(sink->progress.load()) / wall, sink->progress.load(), r->counts.failures);
    if (r->counts.failures > 0) {
      // Retries pause and run a paper again: a ratio with failures in it measures
      // something else, so the run says what failed and does not count.
      std::map<std::string, std::size_t> by_step;
      for (const auto& f : r->counts.failure_details) ++by_step[f.step];
      for (const auto& [step, count] : by_step) {
        fmt::print("batch failures in step {}: {} (of the first details)\n", step, count);
      }
      if (!r->counts.failure_details.empty()) {
        fmt::print("first failure: {}\n", r->counts.failure_details.front().error);
      }
      g_failed = true;
    }
  }
  const double wall = median(walls), floor = median(floors);
  fmt::print("batch: median wall {:.2f} s, median floor {:.2f} s over {} rounds\n", wall, floor, rounds);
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
