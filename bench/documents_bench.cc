// Documents and citations, side by side with independent tools on the same input:
//   text:       whole-document PDF text against pdftotext, whose time counts
//               without its process start (`pdftotext -v`, timed in the same run);
//   recompress: our lossless image recompression against zlib alone at level 9
//               over the same image streams (inflating each as stored and
//               deflating its samples), both on one core (the rewrite would share
//               the images out over two), in turn over seven rounds (medians);
//               the sizes are also set beside
//               qpdf --recompress-flate --compression-level=9, which rewrites the
//               same streams without row predictors; and against our encoder
//               alone over the very rows our rewrite deflates, on one core
//               (recompress_rows_ratio: the same deflate work, ours with the
//               inflate, filtering and document rewrite around it);
//   csl:        a document of 1,000 citations, each citing another work, and
//               its APA bibliography: ours (citeproc-js in JavaScriptCore, the
//               engine built, nothing of the document kept between renders)
//               against `pandoc --citeproc` (Haskell's citeproc) as a whole
//               process on the same works, citations and style, its files read
//               once before the timed runs (csl_cite_vs_pandoc); and against the
//               same host script and citeproc-js under node (csl_ratio: the same
//               processor in another JavaScript engine, not a second processor);
//               and one more citation (csl_one_more_ms): the same document kept
//               by the renderer under a document name, rendered again with one
//               citation more (of a work not cited yet, at a different place each
//               time): the whole call as the Word add-in makes it, every citation
//               and the bibliography in the answer, warm (engine built, document
//               kept). Between timed runs the document is rendered back to its
//               1,000 citations, untimed. And the first render in a fresh process
//               (csl_first_vs_pandoc): this program started again on the same
//               works, rendering the document once and ending, timed whole from
//               its start to its end (what a researcher waits for when a document
//               is opened first), against pandoc's whole process.
//
// The summary line leads with recompress_rows_ratio; recompress_time_ratio sets
// ours beside zlib deflating the image samples as stored.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "bench/csl_works.h"
#include "bench/reporter.h"
#include "core/citations/processor.h"
#include "core/citations/render.h"
#include "core/citations/styles.h"
#include "core/pdf/compress.h"
#include "core/pdf/text.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"

namespace {

namespace fs = std::filesystem;
namespace tpdf = paperloom_testing::pdf;
using paperloom_core::json::Json;
using paperloom_testing::run_tool;

struct Inputs {
  paperloom_testing::TempDir dir;
  fs::path paper, photos, request, style, cite_doc, cite_refs, real_doc, real_refs;
  std::string photos_bytes;
  // Each image's samples, and the same compressed as the PDF stores them.
  std::vector<std::string> image_samples, image_streams;
  std::vector<Json> items;
  std::vector<paperloom_core::citations::render::Cluster> clusters;
  // The same document over works as a BibTeX file converts to CSL-JSON.
  std::vector<Json> real_items;
  std::vector<paperloom_core::citations::render::Cluster> real_clusters;

  Inputs() {
    // A 20-page paper: a title, then 60 lines of body text per page.
    tpdf::Layout paper_spec;
    for (int p = 0; p < 20; ++p) {
      std::vector<std::string> lines;
      for (int l = 0; l < 60; ++l) {
        lines.push_back(fmt::format("Page {} line {}: retrieval models rank documents by estimated relevance to a query.",
                                    p + 1, l + 1));
      }
      tpdf::Page page = tpdf::text_page(lines, 9);
      if (p == 0) page.lines.insert(page.lines.begin(), {"Learning to Rank at Scale", 20, 72, 50});
      paper_spec.pages.push_back(page);
    }
    paper = tpdf::write_pdf(dir / "paper.pdf", paper_spec);

    // Large 8-bit Flate images.
    tpdf::Layout photo_spec;
    for (int p = 0; p < 3; ++p) {
      tpdf::Page page = tpdf::text_page({fmt::format("Figure page {}", p + 1)});
      for (int i = 0; i < 2; ++i) {
        tpdf::Image img;
        img.width = 1400;
        img.height = 1000;
        img.pixel = [p, i](int x, int y) { return tpdf::photo_pixel(x + 101 * p, y + 57 * i); };
        std::string samples;
        samples.reserve(static_cast<std::size_t>(img.width) * img.height * 3);
        for (int y = 0; y < img.height; ++y) {
          for (int x = 0; x < img.width; ++x) {
            const std::uint32_t rgb = img.pixel(x, y);
            samples.push_back(static_cast<char>((rgb >> 16) & 0xFF));
            samples.push_back(static_cast<char>((rgb >> 8) & 0xFF));
            samples.push_back(static_cast<char>(rgb & 0xFF));
          }
        }
        uLongf bound = compressBound(static_cast<uLong>(samples.size()));
        std::string stream(bound, '\0');
        compress2(reinterpret_cast<Bytef*>(stream.data()), &bound, reinterpret_cast<const Bytef*>(samples.data()),
                  static_cast<uLong>(samples.size()), Z_DEFAULT_COMPRESSION);
        stream.resize(bound);
        image_samples.push_back(std::move(samples));
        image_streams.push_back(std::move(stream));
        img.x = 40;
        img.y = 100 + 330 * i;
        img.scale = 0.35;
        page.images.push_back(img);
      }
      photo_spec.pages.push_back(page);
    }
    photos = tpdf::write_pdf(dir / "photos.pdf", photo_spec);
    photos_bytes = paperloom_testing::read_file(photos);

    // 1,000 works, each cited once, APA.
    for (int i = 0; i < 1000; ++i) {
      Json w = {{"id", fmt::format("w{}", i)},
                {"type", i % 3 == 0 ? "paper-conference" : "article-journal"},
                {"title", fmt::format("Study number {} of ranking and retrieval", i)},
                {"author", Json::array({Json{{"family", fmt::format("Author{}", i % 211)}, {"given", "Ada"}},
                                        Json{{"family", fmt::format("Second{}", i % 37)}, {"given", "Alan"}}})},
                {"issued", Json{{"date-parts", Json::array({Json::array({1990 + i % 30, 1 + i % 12})})}}},
                {"container-title", fmt::format("Journal of Tests {}", i % 17)},
                {"volume", std::to_string(1 + i % 40)},
                {"page", fmt::format("{}-{}", i, i + 9)},
                {"DOI", fmt::format("10.1000/test.{}", i)}};
      items.push_back(w);
      clusters.push_back({fmt::format("c{}", i), {{fmt::format("w{}", i)}}, std::nullopt});
    }
    // The same request the renderer sends, for the node peer.
    auto st = paperloom_core::citations::styles::parsed("apa");
    Json req = {{"styleKey", st->key}, {"locale", nullptr}, {"items", items}, {"bibliography", true}};
    req["clusters"] = Json::array();
    for (int i = 0; i < 1000; ++i) {
      req["clusters"].push_back(Json{{"items", Json::array({Json{{"id", fmt::format("w{}", i)}}})}, {"noteIndex", 0}});
    }
    request = dir / "request.json";
    paperloom_testing::write_file(request, req.dump());
    style = dir / "apa.csl";
    paperloom_testing::write_file(style, st->xml);
    // The same for pandoc: the works as CSL-JSON and a document citing each once.
    cite_refs = dir / "refs.json";
    paperloom_testing::write_file(cite_refs, Json(items).dump());
    std::string doc;
    for (int i = 0; i < 1000; ++i) doc += fmt::format("Text [@w{}].\n\n", i);
    cite_doc = dir / "citations.md";
    paperloom_testing::write_file(cite_doc, doc);

    real_items = paperloom_bench::bibtex_like_works(1000);
    std::string real;
    for (const Json& w : real_items) {
      const std::string id = w["id"].get<std::string>();
      real_clusters.push_back({"c" + id.substr(1), {{id}}, std::nullopt});
      real += fmt::format("Text [@{}].\n\n", id);
    }
    real_refs = dir / "real-refs.json";
    paperloom_testing::write_file(real_refs, Json(real_items).dump());
    real_doc = dir / "real-citations.md";
    paperloom_testing::write_file(real_doc, real);
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

std::map<std::string, double> g_values;  // extra figures for the summary

void BM_TextOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto t = paperloom_core::pdf::text::extract_text_blocking(inputs().paper.string());
    if (!t) state.SkipWithError(t.error().display().c_str());
    benchmark::DoNotOptimize(t);
  }
}

void BM_TextPdftotext(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run_tool({"pdftotext", "-enc", "UTF-8", inputs().paper.string(), "-"});
    if (r.status != 0) state.SkipWithError("pdftotext failed");
    benchmark::DoNotOptimize(r);
  }
}

// The process start that every pdftotext run pays, doing nothing else.
void BM_TextPdftotextStart(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run_tool({"pdftotext", "-v"});
    if (r.status != 0 && r.status != 99) state.SkipWithError("pdftotext -v failed");
    benchmark::DoNotOptimize(r);
  }
}

// Holds the calling thread to the first core it may run on, so the rewrite's
// workers (as many as its thread's cores, two at most) are one, as zlib's floor.
class OneCore {
 public:
  OneCore() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    held_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCore() {
    if (held_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t saved_{};
  bool held_ = false;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Our rewrite of the photo document, timed; its size kept for the summary.
std::optional<double> time_ours() {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = paperloom_core::pdf::compress::optimize_pdf_bytes(inputs().photos_bytes);
  const double ms = ms_since(t0);
  if (!r || !*r) return std::nullopt;
  g_values["ours_size"] = static_cast<double>((*r)->bytes.size());
  return ms;
}

// zlib alone at level 9 over the same streams: inflate each as stored, deflate
// its samples.
std::optional<double> time_zlib() {
  const auto& in = inputs();
  std::size_t out_bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < in.image_streams.size(); ++i) {
    std::string samples(in.image_samples[i].size(), '\0');
    uLongf got = static_cast<uLongf>(samples.size());
    if (uncompress(reinterpret_cast<Bytef*>(samples.data()), &got,
                   reinterpret_cast<const Bytef*>(in.image_streams[i].data()),
                   static_cast<uLong>(in.image_streams[i].size())) != Z_OK) {
      return std::nullopt;
    }
    uLongf bound = compressBound(got);
    std::string out(bound, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(samples.data()), got, 9);
    out_bytes += bound;
    benchmark::DoNotOptimize(out);
  }
  const double ms = ms_since(t0);
  g_values["zlib_streams_size"] = static_cast<double>(out_bytes);
  return ms;
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours and zlib's floor in turn, round after round on one core, so both sides
// meet the same load on a shared machine; the medians of the rounds.
void BM_RecompressOursAndZlib(benchmark::State& state) {
  OneCore one;
  constexpr int kRounds = 7;
  for (auto _ : state) {
    std::vector<double> ours, zlib;
    for (int round = 0; round < kRounds; ++round) {
      auto o = time_ours();
      auto z = time_zlib();
      if (!o || !z) {
        state.SkipWithError(!o ? "no rewrite" : "inflate failed");
        return;
      }
      ours.push_back(*o);
      zlib.push_back(*z);
    }
    g_values["ours_ms"] = median_of(ours);
    g_values["zlib_ms"] = median_of(zlib);
  }
}

// The same deflate work as our rewrite's, alone: our encoder over the rows
// exactly as our rewrite filters them, on one core.
void BM_RecompressFilteredRows(benchmark::State& state) {
  namespace detail = paperloom_core::pdf::compress::detail;
  OneCore one;
  std::vector<std::string> rows;
  for (const auto& samples : inputs().image_samples) rows.push_back(detail::filter_for_deflate(samples, 1400 * 3, 1000, 3));
  for (auto _ : state) {
    for (const auto& r : rows) {
      auto out = detail::deflate_image(r);
      if (!out) {
        state.SkipWithError("deflate failed");
        return;
      }
      benchmark::DoNotOptimize(out);
    }
  }
}

void BM_RecompressQpdf(benchmark::State& state) {
  const fs::path out = inputs().dir / "qpdf-out.pdf";
  for (auto _ : state) {
    auto r = run_tool({"qpdf", "--recompress-flate", "--compression-level=9", inputs().photos.string(), out.string()});
    if (r.status != 0) state.SkipWithError("qpdf failed");
  }
  g_values["qpdf_size"] = static_cast<double>(fs::file_size(out));
}

void BM_CslOneMore(benchmark::State& state) {
  namespace render = paperloom_core::citations::render;
  const auto& in = inputs();
  std::vector<Json> items = in.items;
  Json extra = in.items[0];
  extra["id"] = "w-new";
  extra["title"] = "One more study of ranking";
  items.push_back(extra);
  const render::StyleRef apa{render::StyleRef::Kind::Id, "apa"};
  const std::string document = "one-more";
  auto base = render::render(apa, std::nullopt, in.clusters, items, document);
  if (!base || base->bibliography->entries.size() != 1000) {
    state.SkipWithError("render failed");
    return;
  }
  const auto continued = render::continued_renders();
  int round = 0;
  for (auto _ : state) {
    std::vector<render::Cluster> more = in.clusters;
    const std::size_t at = (static_cast<std::size_t>(round) * 379 + 101) % more.size();
    more.insert(more.begin() + static_cast<std::ptrdiff_t>(at), {"c-new", {{"w-new"}}, std::nullopt});
    ++round;
    auto t0 = std::chrono::steady_clock::now();
    auto r = render::render(apa, std::nullopt, more, items, document);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->citations.size() != 1001 || r->bibliography->entries.size() != 1001) {
      state.SkipWithError("render failed");
      return;
    }
    auto back = render::render(apa, std::nullopt, in.clusters, items, document);
    if (!back) {
      state.SkipWithError("render failed");
      return;
    }
  }
  // Every timed render (and every render back) continued the kept document.
  g_values["one_more_whole"] = static_cast<double>(2 * round - (render::continued_renders() - continued));
}

void BM_CslOurs(benchmark::State& state) {
  // The first render on a thread builds its context and the style's engine.
  auto t0 = std::chrono::steady_clock::now();
  auto warm = paperloom_core::citations::render::render({paperloom_core::citations::render::StyleRef::Kind::Id, "apa"},
                                                        std::nullopt, inputs().clusters, inputs().items);
  g_values["ours_csl_first_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!warm || warm->bibliography->entries.size() != 1000) {
    state.SkipWithError("render failed");
    return;
  }
  // The first render leaves the second context to be made in the background (a
  // long document's later renders are shared between two): warm means both made.
  for (int i = 0; i < 600 && !paperloom_core::citations::processor::shared_ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto _ : state) {
    auto r = paperloom_core::citations::render::render({paperloom_core::citations::render::StyleRef::Kind::Id, "apa"},
                                                       std::nullopt, inputs().clusters, inputs().items);
    benchmark::DoNotOptimize(r);
  }
}

// The same warm render over the converted BibTeX works.
void BM_CslOursReal(benchmark::State& state) {
  namespace render = paperloom_core::citations::render;
  const render::StyleRef apa{render::StyleRef::Kind::Id, "apa"};
  auto first = render::render(apa, std::nullopt, inputs().real_clusters, inputs().real_items);
  if (!first || first->bibliography->entries.size() != inputs().real_items.size()) {
    state.SkipWithError("render failed");
    return;
  }
  for (auto _ : state) {
    auto r = render::render(apa, std::nullopt, inputs().real_clusters, inputs().real_items);
    benchmark::DoNotOptimize(r);
  }
}

// The document of 1,000 citations (a cluster per work, as Inputs makes them) over
// the works of `refs`, rendered once by a fresh process; 0 when every entry came.
int first_render_main(const std::string& refs) {
  namespace render = paperloom_core::citations::render;
  Json works = Json::parse(paperloom_testing::read_file(refs), nullptr, false);
  if (works.is_discarded() || !works.is_array()) return 2;
  std::vector<Json> items(works.begin(), works.end());
  std::vector<render::Cluster> clusters;
  for (const Json& w : items) {
    const std::string id = w["id"].get<std::string>();
    clusters.push_back({"c" + id.substr(1), {{id}}, std::nullopt});
  }
  auto out = render::render({render::StyleRef::Kind::Id, "apa"}, std::nullopt, clusters, items);
  return out && out->citations.size() == items.size() && out->bibliography &&
                 out->bibliography->entries.size() == items.size()
             ? 0
             : 1;
}

constexpr std::string_view kFirstRenderFlag = "--csl-first-render=";
constexpr std::string_view kWriteWorksFlag = "--csl-write-works=";

// Each run a fresh process of this program rendering the document over `refs` once.
void first_renders(benchmark::State& state, const fs::path& refs) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string flag = std::string(kFirstRenderFlag) + refs.string();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_tool({self, flag}, 600);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 0) {
      state.SkipWithError("the fresh process's render failed");
      return;
    }
  }
}

void BM_CslFirst(benchmark::State& state) { first_renders(state, inputs().cite_refs); }
void BM_CslFirstReal(benchmark::State& state) { first_renders(state, inputs().real_refs); }

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

paperloom_testing::ToolResult run_pandoc(const fs::path& refs, const fs::path& doc) {
  return run_tool({"pandoc", "--citeproc", "--bibliography", refs.string(), "--csl", inputs().style.string(), "-f",
                   "markdown", "-t", "html", doc.string()},
                  600);
}

// The whole pandoc process, as a user or an export runs it. One untimed run first
// reads its program and files into the page cache, as our render runs on a built
// engine.
void pandoc_runs(benchmark::State& state, const fs::path& refs, const fs::path& doc, const char* first_key) {
  auto t0 = std::chrono::steady_clock::now();
  auto first = run_pandoc(refs, doc);
  g_values[first_key] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (first.status != 0 || count(first.out, "class=\"csl-entry\"") != 1000) {
    state.SkipWithError("pandoc --citeproc failed or did not write 1,000 entries");
    return;
  }
  for (auto _ : state) {
    auto r = run_pandoc(refs, doc);
    if (r.status != 0) state.SkipWithError("pandoc --citeproc failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_CslPandoc(benchmark::State& state) {
  pandoc_runs(state, inputs().cite_refs, inputs().cite_doc, "pandoc_csl_first_ms");
}
void BM_CslPandocReal(benchmark::State& state) {
  pandoc_runs(state, inputs().real_refs, inputs().real_doc, "pandoc_csl_real_first_ms");
}

// What every pandoc run pays before it reads anything.
void BM_CslPandocStart(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run_tool({"pandoc", "--version"});
    if (r.status != 0) state.SkipWithError("pandoc --version failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_CslNode(benchmark::State& state) {
  const std::string src = PAPERLOOM_SOURCE_DIR;
  const int runs = static_cast<int>(state.max_iterations);
  auto r = run_tool({"node", src + "/bench/csl_node_peer.js", src + "/tools/citeproc/node_modules/citeproc",
                     src + "/core/citations/processor.js", src + "/core/citations/data/locales",
                     inputs().request.string(), inputs().style.string(), std::to_string(runs)},
                    600);
  Json times = Json::parse(r.out, nullptr, false);
  if (r.status != 0 || times.is_discarded()) {
    state.SkipWithError("node failed");
    return;
  }
  g_values["node_csl_first_ms"] = times["first"].get<double>();
  size_t i = 0;
  for (auto _ : state) {
    state.SetIterationTime(times["runs"][i++].get<double>() / 1000.0);
  }
}

}  // namespace

BENCHMARK(BM_TextOurs)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TextPdftotext)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TextPdftotextStart)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RecompressOursAndZlib)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecompressFilteredRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RecompressQpdf)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CslOurs)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CslFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_CslOursReal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CslFirstReal)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_CslOneMore)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_CslNode)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_CslPandoc)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CslPandocReal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CslPandocStart)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with(kFirstRenderFlag)) {
    const int status = first_render_main(std::string(std::string_view(argv[1]).substr(kFirstRenderFlag.size())));
    std::fflush(nullptr);
    // Ends at once: the engine's threads are not stopped at exit.
    std::_Exit(status);
  }
  // The converted-BibTeX works as the benchmark renders them, for another tool.
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWriteWorksFlag)) {
    paperloom_testing::write_file(std::string(std::string_view(argv[1]).substr(kWriteWorksFlag.size())),
                                  Json(paperloom_bench::bibtex_like_works(1000)).dump());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  inputs();
  paperloom_bench::Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // BM_TextPdftotext is a prefix of BM_TextPdftotextStart: read both by full name.
  const double pdftotext_ms = reporter.seconds["BM_TextPdftotext/iterations:20"];
  const double start_ms = reporter.seconds["BM_TextPdftotextStart/iterations:20"];
  const double text = reporter.get("BM_TextOurs") / std::max(pdftotext_ms - start_ms, 1e-9);
  const double rtime = g_values["ours_ms"] / g_values["zlib_ms"];
  const double rrows = g_values["ours_ms"] / reporter.get("BM_RecompressFilteredRows");
  const double rsize = g_values["ours_size"] / g_values["qpdf_size"];
  const double csl = reporter.get("BM_CslOurs") / reporter.get("BM_CslNode");
  // BM_CslPandoc is a prefix of BM_CslPandocStart: read both by full name.
  const double pandoc_ms = reporter.seconds["BM_CslPandoc/iterations:5"];
  const double pandoc_start_ms = reporter.seconds["BM_CslPandocStart/iterations:10"];
  const double cite_vs_pandoc = reporter.get("BM_CslOurs") / pandoc_ms;
  const double first_vs_pandoc = reporter.seconds["BM_CslFirst/iterations:3/manual_time"] / pandoc_ms;
  const double pandoc_real_ms = reporter.get("BM_CslPandocReal");
  const double cite_real_vs_pandoc = reporter.get("BM_CslOursReal") / pandoc_real_ms;
  const double first_real_vs_pandoc = reporter.get("BM_CslFirstReal") / pandoc_real_ms;
  std::printf("input %zu bytes; ours %.0f bytes; qpdf %.0f bytes; the image streams by zlib at level 9 %.0f bytes\n",
              inputs().photos_bytes.size(), g_values["ours_size"], g_values["qpdf_size"], g_values["zlib_streams_size"]);
  std::printf("recompression %.0f ms; zlib at level 9 over the samples as stored %.0f ms (medians of rounds in "
              "turn); our deflate alone over the rows as filtered %.0f ms (each on one core)\n",
              g_values["ours_ms"], g_values["zlib_ms"], reporter.get("BM_RecompressFilteredRows"));
  std::printf("pdftotext %.1f ms a run, of which its process start %.1f ms\n", pdftotext_ms, start_ms);
  std::printf("first CSL render (context and engine built): ours %.0f ms, node %.0f ms\n", g_values["ours_csl_first_ms"],
              g_values["node_csl_first_ms"]);
  std::printf("1,000 citations and their bibliography: ours %.0f ms, pandoc --citeproc %.0f ms a run (of which its "
              "start %.0f ms), citeproc-js under node %.0f ms\n",
              reporter.get("BM_CslOurs"), pandoc_ms, pandoc_start_ms, reporter.get("BM_CslNode"));
  std::printf("first run: ours %.0f ms (context and engine built), pandoc %.0f ms (files read)\n",
              g_values["ours_csl_first_ms"], g_values["pandoc_csl_first_ms"]);
  std::printf("first render in a fresh process, its start to its end: ours %.0f ms, pandoc --citeproc %.0f ms a run; "
              "renders of this process shared between two contexts: %llu\n",
              reporter.get("BM_CslFirst"), pandoc_ms,
              static_cast<unsigned long long>(paperloom_core::citations::render::shared_renders()));
  std::printf("the same over 1,000 works converted from BibTeX: ours %.0f ms a render, %.0f ms a fresh process; "
              "pandoc --citeproc %.0f ms a run (its first %.0f ms)\n",
              reporter.get("BM_CslOursReal"), reporter.get("BM_CslFirstReal"), pandoc_real_ms,
              g_values["pandoc_csl_real_first_ms"]);
  const double one_more = reporter.get("BM_CslOneMore");
  std::printf("one more citation in the kept document of 1,000: %.1f ms (the whole document rendered: %.0f ms); "
              "renders that started the document again: %.0f\n",
              one_more, reporter.get("BM_CslOurs"), g_values["one_more_whole"]);
  std::printf("documents_bench: recompress_rows_ratio=%.2f csl_first_vs_pandoc=%.2f csl_cite_vs_pandoc=%.2f "
              "csl_first_vs_pandoc_real=%.2f csl_cite_vs_pandoc_real=%.2f csl_one_more_ms=%.1f text_ratio=%.2f "
              "recompress_size_ratio=%.2f recompress_time_ratio=%.2f csl_ratio=%.2f\n",
              rrows, first_vs_pandoc, cite_vs_pandoc, first_real_vs_pandoc, cite_real_vs_pandoc, one_more, text, rsize,
              rtime, csl);
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
