// Co-citation: recommend_by_cocitation for 50 seeds of a 10,000-paper library
// with 300,000 connections (two thirds to outside works, a few of them cited
// very often) and OpenAlex sidecars for the seeds, against the bare
// aggregation query of the same seeds.
//
// The discovery search over six catalogues, each answering 50 hits after a
// fixed 20 ms, with a 10,000-paper library matched, against a search of one
// catalogue in the same run: the jobs run together, so six searches should cost
// about one, and fusion plus the library match stay small.
//
// arXiv, OpenAlex, Crossref and Semantic Scholar are fake HTTP services; the
// patent service (whose sign-in would add its own round trip) and alphaXiv
// (whose connection this program does not have yet) are stand-ins in the
// process with the same delay and answer size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "app/discovery/discover/run.h"
#include "app/discovery/recommendations/rows.h"
#include "core/db/cocitation.h"
#include "core/db/connections.h"
#include "core/db/sqlite.h"
#include "bench/synthetic_library.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/events.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace {

namespace d = paperloom_lib::commands::discover;
namespace ep = paperloom_core::net::endpoints;
using paperloom_testing::FakeHttpServer;
using Clock = std::chrono::steady_clock;

constexpr int kHits = 50;
constexpr auto kDelay = std::chrono::milliseconds(20);

// Work i of the shared pool: even ones carry a DOI, every third an arXiv id,
// so the catalogues' lists overlap by both.
std::string doi(int i) { return fmt::format("10.5555/bench.{}", i); }
std::string arxiv(int i) { return fmt::format("2401.{:05}", i); }

std::string crossref_answer(int offset) {
  std::string items;
  for (int k = 0; k < kHits; ++k) {
    const int i = offset + k;
    items += fmt::format(R"({}{{"DOI":"{}","title":["Shared work number {}"],"author":[{{"given":"A","family":"B"}}]}})",
                         k ? "," : "", doi(i), i);
  }
  return R"({"message":{"items":[)" + items + "]}}";
}
std::string openalex_answer(int offset) {
  std::string items;
  for (int k = 0; k < kHits; ++k) {
    const int i = offset + k;
    items += fmt::format(R"({}{{"id":"https://openalex.org/W{}","doi":"https://doi.org/{}","title":"Shared work number {}","publication_year":2024}})",
                         k ? "," : "", i, doi(i), i);
  }
  return R"({"results":[)" + items + "]}";
}
std::string s2_answer(int offset) {
  std::string items;
  for (int k = 0; k < kHits; ++k) {
    const int i = offset + k;
    items += fmt::format(R"({}{{"paperId":"p{}","title":"Shared work number {}","externalIds":{{"DOI":"{}","ArXiv":"{}"}}}})",
                         k ? "," : "", i, i, doi(i), arxiv(i));
  }
  return R"({"data":[)" + items + "]}";
}
std::string arxiv_answer(int offset) {
  std::string entries;
  for (int k = 0; k < kHits; ++k) {
    const int i = offset + k;
    entries += fmt::format("<entry><id>http://arxiv.org/abs/{}v1</id><title>Shared work number {}</title></entry>", arxiv(i), i);
  }
  return R"(<feed xmlns="http://www.w3.org/2005/Atom">)" + entries + "</feed>";
}

FakeHttpServer::Response after_delay(FakeHttpServer::Response r) {
  std::this_thread::sleep_for(kDelay);
  return r;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  FakeHttpServer arxiv_fake, openalex_fake, crossref_fake, s2_fake;
  arxiv_fake.on("GET", "/api/query", [](const auto&) {
    return after_delay({200, arxiv_answer(0), "application/atom+xml"});
  });
  openalex_fake.on("GET", "/works", [](const auto&) { return after_delay(FakeHttpServer::json(openalex_answer(10))); });
  crossref_fake.on("GET", "/works", [](const auto&) { return after_delay(FakeHttpServer::json(crossref_answer(20))); });
  s2_fake.on("GET", "/graph/v1/paper/search", [](const auto&) { return after_delay(FakeHttpServer::json(s2_answer(30))); });
  paperloom_core::net::ScopedBase b1{ep::kArxivApi, arxiv_fake.base_url()};
  paperloom_core::net::ScopedBase b2{ep::kOpenAlexApi, openalex_fake.base_url()};
  paperloom_core::net::ScopedBase b3{ep::kCrossrefApi, crossref_fake.base_url()};
  paperloom_core::net::ScopedBase b4{ep::kSemanticScholarApi, s2_fake.base_url()};

  paperloom_testing::TempLibrary lib;
  {
    auto corpus = paperloom_bench::make_corpus(10000, false);
    // A few of the library's papers are among the hits, so the match finds some.
    for (int i = 0; i < 40; ++i) corpus.papers[static_cast<std::size_t>(i)].doi = doi(i * 2);
    for (std::size_t i = 0; i < corpus.papers.size(); ++i) {
      corpus.papers[i].id = fmt::format("p{}", i);
      corpus.papers[i].folder_path = (lib.root() / "papers" / corpus.papers[i].id).string();
    }
    auto conn = paperloom_core::db::open(lib.root());
    if (!conn) {
      std::fprintf(stderr, "discover_bench: %s\n", conn.error().display().c_str());
      return 1;
    }
    auto written = paperloom_core::db::papers::upsert_many(*conn, corpus.papers);
    if (!written) {
      std::fprintf(stderr, "discover_bench: %s\n", written.error().display().c_str());
      return 1;
    }
  }

  // 30 connections a paper: a third to library papers, the rest to outside
  // works drawn with a strong skew, so some are cited by hundreds of papers.
  constexpr std::size_t kPapers = 10000, kPerPaper = 30, kOutside = 60000, kSeeds = 50;
  {
    namespace cx = paperloom_core::db::connections;
    auto conn = paperloom_core::db::open(lib.root());
    paperloom_bench::Rng rng{0x51ed2701u};
    const auto drawn = paperloom_bench::draw_refs(rng, {kPapers, kPerPaper, kOutside, true});
    std::vector<std::vector<cx::ConnectionEdge>> all(kPapers);
    for (std::size_t i = 0; i < kPapers; ++i) {
      const std::string src = fmt::format("p{}", i);
      std::unordered_set<std::string> seen;
      for (const auto& d : drawn[i]) {
        cx::ConnectionEdge e{src, "", std::nullopt, std::string(cx::kSourceRefs), "doi", std::nullopt, std::nullopt};
        if (d.library) {
          e.dst_canon = fmt::format("arxiv:2101.{:05}", *d.library);
          e.dst_paper_id = fmt::format("p{}", *d.library);
          e.dst_kind = "arxiv";
        } else {
          e.dst_canon = fmt::format("doi:10.9999/out.{}", d.outside);
          e.dst_label = fmt::format("Outside work {}", d.outside);
          e.dst_year = static_cast<std::int32_t>(1990 + d.outside % 35);
        }
        if (seen.insert(e.dst_canon).second) all[i].push_back(std::move(e));
      }
    }
    auto st = paperloom_bench::write_connections(*conn, all);
    if (!st) {
      std::fprintf(stderr, "discover_bench: %s\n", st.error().display().c_str());
      return 1;
    }
    // The seeds' sidecars: the OpenAlex works their outside references resolved to.
    for (std::size_t i = 0; i < kSeeds; ++i) {
      std::string works;
      for (const auto& e : all[i * 7]) {
        if (e.dst_paper_id) continue;
        const std::string d = e.dst_canon.substr(4);
        works += fmt::format(R"({}{{"doi":"https://doi.org/{}","title":"Work {}","publication_year":2020,"authorships":[{{"author":{{"display_name":"A. Author"}}}}],"abstract_inverted_index":{{"An":[0],"abstract":[1]}}}})",
                             works.empty() ? "" : ",", d, d);
      }
      paperloom_testing::write_file(lib.root() / "papers" / fmt::format("p{}", i * 7) / "openalex.json",
                                    R"({"referenced_works_resolved":[)" + works + "]}");
    }
  }
  std::vector<std::string> seeds;
  for (std::size_t i = 0; i < kSeeds; ++i) seeds.push_back(fmt::format("p{}", i * 7));
  std::vector<double> command_ms, floor_ms;
  std::size_t rec_rows = 0;
  {
    auto conn = paperloom_core::db::open(lib.root());
    for (int round = 0; round < 8; ++round) {
      auto t0 = Clock::now();
      auto bare = paperloom_core::db::papers::cocited_outside_works(*conn, seeds);
      auto t1 = Clock::now();
      auto rec = paperloom_lib::commands::recommendations::recommend_by_cocitation({lib.root().string(), seeds, 20});
      auto t2 = Clock::now();
      if (!bare || !rec) {
        std::fprintf(stderr, "discover_bench: co-citation failed\n");
        return 1;
      }
      rec_rows = rec->rows.size();
      if (round == 0) continue;
      floor_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      command_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
  }
  const double cc = median_ms(command_ms), cf = median_ms(floor_ms);

  const auto stand_in = [](d::DiscoverSource source, const std::string& query, const std::optional<std::string>& root,
                           std::uint32_t limit) -> paperloom_core::Result<std::vector<paperloom_core::search::SearchHit>> {
    if (source != d::DiscoverSource::Epo && source != d::DiscoverSource::Alphaxiv) {
      return d::search_one(source, query, root, limit);
    }
    std::this_thread::sleep_for(kDelay);
    std::vector<paperloom_core::search::SearchHit> hits;
    const int offset = source == d::DiscoverSource::Epo ? 40 : 5;
    for (int k = 0; k < kHits; ++k) {
      paperloom_core::search::SearchHit h;
      const int i = offset + k;
      h.title = fmt::format("Shared work number {}", i);
      h.doi = doi(i);
      h.source = std::string(d::source_name(source));
      h.value = h.doi.value();
      hits.push_back(std::move(h));
    }
    return hits;
  };

  auto sink = paperloom_core::events::null_sink();
  d::DiscoverArgs all{{"shared work"},
                      {d::DiscoverSource::Arxiv, d::DiscoverSource::OpenAlex, d::DiscoverSource::Crossref,
                       d::DiscoverSource::SemanticScholar, d::DiscoverSource::Epo, d::DiscoverSource::Alphaxiv},
                      50, lib.root().string(), std::nullopt};
  d::DiscoverArgs one = all;
  one.sources = {d::DiscoverSource::Crossref};

  std::size_t papers = 0, known = 0;
  std::vector<double> six, single;
  for (int round = 0; round < 9; ++round) {
    auto t0 = Clock::now();
    auto r = d::discover(all, sink, stand_in);
    auto t1 = Clock::now();
    d::discover(one, sink, stand_in);
    auto t2 = Clock::now();
    if (!r.source_errors.empty()) {
      std::fprintf(stderr, "discover_bench: %s failed: %s\n", std::string(d::source_name(r.source_errors[0].source)).c_str(),
                   r.source_errors[0].message.c_str());
      return 1;
    }
    papers = r.papers.size();
    known = r.known_count;
    if (round == 0) continue;  // warm-up: connections, the index worker
    six.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    single.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double m6 = median_ms(six), m1 = median_ms(single);
  std::printf("discover six sources: %.1f ms (median of %zu), one source: %.1f ms; %zu papers, %zu known\n", m6,
              six.size(), m1, papers, known);
  std::printf("recommend_by_cocitation: %.1f ms for %zu seeds (%zu rows), the bare query %.1f ms\n", cc, seeds.size(),
              rec_rows, cf);
  std::printf("discover_bench: fusion_ratio=%.2f cocitation_ms=%.1f cocitation_ratio=%.2f\n", m6 / m1, cc, cc / cf);
  return 0;
}
