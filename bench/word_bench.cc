// The Word add-in's routes against the work they wrap, on the synthetic library
// of 10,000 papers, in the same run:
//
//   search: GET /word/v1/search with 50 hits over the loopback server, against
//           run_fts and the get of those papers in process; median of the runs;
//   render: POST /word/v1/render of 200 citation clusters over 300 works,
//           against render::render on the same clusters in process.
//
// Ends with one summary line:
//   word_bench: search_ratio=S render_ratio=R
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/servers/import_server.h"
#include "app/servers/word_addin/word_addin.h"
#include "app/settings/settings.h"
#include "bench/synthetic_library.h"
#include "core/fs/chosen_roots.h"
#include "core/citations/render.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "testing/raw_http.h"

namespace {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
namespace render = paperloom_core::citations::render;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Takes its vector by value, so the sort leaves the caller's samples in run order. An even count
// gives the upper of the two middle values: four samples return index 2, the third smallest. No
// samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A variable that is set but empty counts as unset, so clearing WORD_BENCH_RUNS in a script still
// gives the fallback.
std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}

}  // namespace

int main() {
  const std::size_t papers = env_or("WORD_BENCH_PAPERS", 10000), runs = env_or("WORD_BENCH_RUNS", 15);
  // The process id keeps benches that run at the same time in separate trees, and remove_all
  // clears what an earlier process with the same id may have left.
  const fs::path top = fs::temp_directory_path() / fmt::format("paperloom-word-bench-{}", ::getpid());
  fs::remove_all(top);
  fs::create_directories(top / "config" / "paperloom");
  ::setenv("XDG_CONFIG_HOME", (top / "config").c_str(), 1);
  const fs::path root = top / "library";
  fs::create_directories(root / ".paperloom");
  // A library the researcher chose, as the folder dialog keeps one.
  paperloom_core::files::choose_root_for_run(root);
  {
    std::FILE* f = std::fopen((root / "paperloom.json").c_str(), "w");
    std::fputs("{}", f);
    std::fclose(f);
  }
  paperloom_lib::AppPaths paths = paperloom_lib::AppPaths::from_environment();
  (void)paperloom_lib::settings::update_settings(paths, [&](paperloom_lib::settings::AppSettings& s) {
    // The server below is handed the paths and not the root, so the library's location is stored
    // in the settings before it starts.
    s.last_root = root.string();
    return true;
  });

  auto corpus = paperloom_bench::make_corpus(papers, false);
  {
    auto conn = db::open(root);
    std::vector<db::papers::PaperUpsert> batch;
    // Each paper is copied because the copy is moved into the batch; the render part reads titles
    // from corpus.papers again later.
    for (auto p : corpus.papers) {
      p.folder_path = (root / p.id).string();
      batch.push_back(std::move(p));
    }
    (void)db::papers::upsert_many(*conn, std::move(batch));
  }
  // A word common enough that a search fills its 50 hits.
  std::string word;
  for (const auto& w : corpus.words) {
    if (w.size() >= 3) {
      word = w;
      break;
    }
  }

  auto core = std::make_shared<paperloom_lib::commands::word_addin::state::WordCore>();
  core->set_enabled(true);
  const std::string token = paperloom_lib::commands::word_addin::state::new_token();
  // The connection holds the token's hash while the raw token goes into the Authorization header,
  // so both must come from the same value or the requests would not match the connection.
  core->add_connection({"c", "bench", 1, paperloom_lib::commands::word_addin::state::sha256_hex(token)});
  paperloom_lib::commands::word_addin::api::ApiState st;
  st.core = core;
  st.host = paperloom_lib::commands::word_addin::app_host(paths, nullptr);
  auto server = paperloom_lib::commands::import_server::serve_loopback(paths, nullptr, 0, st);
  if (!server) {
    std::fprintf(stderr, "word_bench: %s\n", server.error().display().c_str());
    return 1;
  }
  // The server was started with port 0, so the port to send requests to is known only by asking
  // the running server.
  const auto port = (*server)->port();
  // The header line carries its own line ending because the render request appends a Content-Type
  // line straight after it.
  const std::string auth = "Authorization: Bearer " + token + "\r\n";

  // (1) search
  std::vector<double> route_ms, peer_ms;
  std::size_t hits = 0;
  // Two more rounds than samples: with 15 runs there are 17 rounds, of which rounds 0 and 1 are
  // not recorded. Route and peer alternate within a round, so a slow spell on the machine tends to
  // touch both.
  for (std::size_t i = 0; i < runs + 2; ++i) {
    auto t0 = Clock::now();
    auto r = paperloom_testing::raw_request(port, paperloom_testing::http_bytes("GET", "/word/v1/search?limit=50&q=" + word, auth));
    // The clock is read before the answer is parsed, so the bench's own JSON work is not charged
    // to the route.
    const double route = ms_since(t0);
    hits = json::parse(r.body)["results"].size();
    t0 = Clock::now();
    {
      // The connection is opened inside the timed block and closed at its end, before the clock is
      // read, so the peer's figure includes both.
      auto conn = db::open(root);
      auto expr = db::papers::fts_match_expr(word, " ");
      auto found = db::papers::run_fts(*conn, *expr, std::nullopt, 50);
      for (const auto& h : *found) (void)db::papers::get(*conn, h.id);
    }
    const double peer = ms_since(t0);
    if (i >= 2) {  // the first runs warm the caches
      route_ms.push_back(route);
      peer_ms.push_back(peer);
    }
  }

  // (2) render: 200 clusters of one to three cites over 300 works, APA.
  json items = json::array();
  // Indexes the first 300 papers of the corpus, so a smaller WORD_BENCH_PAPERS needs this count
  // and the 300 in the cluster draw lowered with it.
  for (int i = 0; i < 300; ++i) {
    const auto& p = corpus.papers[static_cast<std::size_t>(i)];
    // The years cycle through 2000 to 2023: work 25 gets 2001. Family names wrap round in the same
    // way when there are fewer of them than works.
    items.push_back({{"id", "w" + std::to_string(i)}, {"type", "article-journal"}, {"title", p.title.value_or("Untitled")},
                     {"author", json::array({{{"family", corpus.family[static_cast<std::size_t>(i) % corpus.family.size()]}, {"given", "A"}}})},
                     {"issued", {{"date-parts", json::array({json::array({2000 + i % 24})})}}}, {"container-title", "Journal"}});
  }
  // The fixed seed gives the same clusters on each run, which keeps render figures comparable
  // between runs.
  paperloom_bench::Rng rng{42};
  json clusters = json::array();
  std::vector<render::Cluster> in_process;
  for (int c = 0; c < 200; ++c) {
    json cites = json::array();
    render::Cluster cl{"c" + std::to_string(c), {}, {}};
    const std::size_t n = 1 + rng.below(3);
    for (std::size_t k = 0; k < n; ++k) {
      const std::string id = "w" + std::to_string(rng.below(300));
      cites.push_back({{"id", id}});
      cl.items.push_back({id});
    }
    // Both forms of a cluster come from the same draws, so route and peer render the same input.
    // The id is read here, before cl is moved away on the next step.
    clusters.push_back({{"id", cl.id}, {"items", cites}});
    in_process.push_back(std::move(cl));
  }
  const std::string body = json{{"style", {{"id", "apa"}}}, {"clusters", clusters}, {"items", items}}.dump();
  std::vector<paperloom_core::json::Json> item_list;
  // The in-process renderer takes another JSON type than the one the body is built from, so each
  // work is converted through text, ahead of the timed rounds.
  for (const auto& i : items) item_list.push_back(paperloom_core::json::Json::parse(i.dump()));
  std::vector<double> render_route, render_peer;
  // A third of the search runs but at least three: 15 runs give 5, and 6 runs give 3 rather than
  // 2. One further round goes first and is not recorded.
  const std::size_t render_runs = std::max<std::size_t>(3, runs / 3);
  for (std::size_t i = 0; i < render_runs + 1; ++i) {
    auto t0 = Clock::now();
    auto r = paperloom_testing::raw_request(port, paperloom_testing::http_bytes("POST", "/word/v1/render", auth + "Content-Type: application/json\r\n", body));
    const double route = ms_since(t0);
    // An error answer could come back much faster than a real rendering and would spoil the ratio,
    // so the bench stops instead of timing it.
    if (r.status != 200) {
      std::fprintf(stderr, "word_bench: render answered %d: %s\n", r.status, r.body.c_str());
      return 1;
    }
    t0 = Clock::now();
    auto out = render::render(render::StyleRef{render::StyleRef::Kind::Id, "apa"}, std::nullopt, in_process, item_list);
    const double peer = ms_since(t0);
    if (!out) return 1;
    if (i >= 1) {
      render_route.push_back(route);
      render_peer.push_back(peer);
    }
  }
  (*server)->stop();
  fs::remove_all(top);

  const double s_route = median(route_ms), s_peer = median(peer_ms), r_route = median(render_route), r_peer = median(render_peer);
  std::printf("search: %zu hits of \"%s\" over %zu papers: route %.2f ms, run_fts+get %.2f ms\n", hits, word.c_str(), papers, s_route, s_peer);
  std::printf("render: 200 clusters over 300 works (apa): route %.1f ms, render in process %.1f ms\n", r_route, r_peer);
  // Each ratio is route time over in-process time: 2.00 means that going through the server took
  // twice as long as the bare work.
  std::printf("word_bench: search_ratio=%.2f render_ratio=%.2f\n", s_route / s_peer, r_route / r_peer);
  return 0;
}
