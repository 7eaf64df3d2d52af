// The typed JSON reader against a plain nlohmann::json::parse of the same 10 MB
// text, in the same run: a catalogue answer of works with authors, numbers,
// escapes and nested lists, read into records the way the importers read it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench/reporter.h"
#include "core/json/read.h"

namespace {

namespace pj = paperloom_core::json;

struct Author {
  std::string name;
  std::optional<std::string> orcid;
};

struct Work {
  std::string id;
  std::string title;
  std::optional<std::int32_t> year;
  std::vector<Author> authors;
  double score = 0;
  bool open_access = false;
  pj::Json extra;
};

}  // namespace

template <>
struct paperloom_core::json::Record<Author> {
  static constexpr std::string_view name = "Author";
  static constexpr auto fields = std::make_tuple(field("name", &Author::name), field("orcid", &Author::orcid));
};

template <>
struct paperloom_core::json::Record<Work> {
  static constexpr std::string_view name = "Work";
  static constexpr auto fields = std::make_tuple(
      field("id", &Work::id), field("title", &Work::title), field("year", &Work::year), field("authors", &Work::authors),
      field("score", &Work::score), field("open_access", &Work::open_access), opt_field("extra", &Work::extra));
};

namespace {

const std::string& document() {
  static const std::string text = [] {
    std::string out = "{\"meta\": {\"count\": 0, \"page\": 1},\n \"results\": [\n";
    for (int i = 0; out.size() < 10u << 20; ++i) {
      if (i) out += ",\n";
      out += fmt::format(
          R"(  {{"id": "https://example.org/W{}", "title": "Learning to rank \u00e9l\u00e8ves at scale, part {}",)"
          R"( "year": {}, "score": {}.{}, "open_access": {}, "authors": [)",
          i, i, 1990 + i % 35, i % 1000, i % 97, i % 2 ? "true" : "false");
      for (int a = 0; a < 4; ++a) {
        out += fmt::format(R"({}{{"name": "Author {} of work {}", "orcid": {}}})", a ? ", " : "", a, i,
                           a % 2 ? "null" : fmt::format("\"0000-0002-{:04}-{:04}\"", a, i % 10000));
      }
      out += fmt::format(R"(], "extra": {{"concepts": [{}, {}, {}], "cited_by": {}, "note": "line\nbreak \"quoted\""}}}})",
                         i % 11, i % 13, i % 17, i * 3);
    }
    out += "\n]}\n";
    return out;
  }();
  return text;
}

struct Page {
  std::vector<Work> results;
};

}  // namespace

template <>
struct paperloom_core::json::Record<Page> {
  static constexpr std::string_view name = "Page";
  static constexpr auto fields = std::make_tuple(field("results", &Page::results));
};

namespace {

void BM_TypedReader(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto page = pj::read_text<Page>(text);
    if (!page) {
      state.SkipWithError(page.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(page->results.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PlainParse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_TypedReader)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond)->Iterations(8);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("document: %zu bytes\n", document().size());
  paperloom_bench::Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ratio = reporter.get("BM_TypedReader") / reporter.get("BM_PlainParse");
  std::printf("json_bench: ratio=%.2f\n", ratio);
  benchmark::Shutdown();
  return 0;
}
