// The typed JSON reader against a plain nlohmann::json::parse of the same 10 MB
// text, and against simdjson's on-demand parser building the same records (the
// free-form "extra" member as the same JSON value), in the same run: a catalogue
// answer of works with authors, numbers, escapes and nested lists, read into
// records the way the importers read it. Ends with one summary line:
//   json_bench: ratio=R simdjson_ratio=S
// where R is the typed reader over nlohmann's DOM and S the typed reader over
// simdjson's records.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench/reporter.h"
#include "core/json/read.h"

namespace {

namespace pj = paperloom_core::json;

struct Author {
  // Copied out of simdjson's string buffer by read_author, so the record stays valid after the
  // parser moves on.
  std::string name;
  // Stays empty when the key is absent or its value is null; read_author treats the two alike.
  std::optional<std::string> orcid;
};

// A member added here also needs an entry in Record<Work>, a branch in read_work and a comparison
// in same_records; otherwise the two readers stop doing the same work, or a difference goes
// unnoticed.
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

// The unnamed namespace is closed before this and reopened after it, because a specialization has
// to be declared in a namespace that encloses the template's own.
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

// JSON_BENCH_BYTES sets a smaller document (a quick run that checks the output).
std::size_t document_bytes() {
  // Counted in bytes. std::stoul throws if the value doesn't start with a number.
  if (const char* v = std::getenv("JSON_BENCH_BYTES")) return static_cast<std::size_t>(std::stoul(v));
  return 10u << 20;
}

// The static is filled on the first call and every later call returns the same string, so all
// readers see identical bytes. main calls this before any benchmark runs, which keeps the building
// out of the timings.
const std::string& document() {
  static const std::string text = [] {
    const std::size_t size = document_bytes();
    std::string out = "{\"meta\": {\"count\": 0, \"page\": 1},\n \"results\": [\n";
    // The size is tested before each work, so the text ends somewhat past the requested size and
    // never in the middle of a work.
    for (int i = 0; out.size() < size; ++i) {
      if (i) out += ",\n";
      out += fmt::format(
          R"(  {{"id": "https://example.org/W{}", "title": "Learning to rank \u00e9l\u00e8ves at scale, part {}",)"
          R"( "year": {}, "score": {}.{}, "open_access": {}, "authors": [)",
          i, i, 1990 + i % 35, i % 1000, i % 97, i % 2 ? "true" : "false");
      // Authors 0 and 2 get an orcid, 1 and 3 get null, so both branches of the optional are
      // exercised in every work. Author 2 of work 7 has "0000-0002-0002-0007"; the % 10000 keeps
      // the last group at four digits.
      for (int a = 0; a < 4; ++a) {
        out += fmt::format(R"({}{{"name": "Author {} of work {}", "orcid": {}}})", a ? ", " : "", a, i,
                           a % 2 ? "null" : fmt::format("\"0000-0002-{:04}-{:04}\"", a, i % 10000));
      }
      // Work 20 gets concepts [9, 7, 3] and cited_by 60. The closing }}}} prints two braces, one
      // for extra and one for the work.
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
    // The page is built and destroyed inside the loop, so freeing the records counts towards the
    // time, as it does in the other two benchmarks.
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

namespace od = simdjson::ondemand;

// A simdjson value as the JSON value the typed reader keeps for free-form members.
simdjson::error_code to_json(od::value v, pj::Json& out) {
  od::json_type type;
  // type() only peeks at the value; it isn't consumed, so the matching getter below can still read
  // it.
  if (auto e = v.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      out = pj::Json::object();
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto field : o) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        pj::Json member;
        if (auto e = to_json(field.value(), member)) return e;
        // The key is a view into the parser's buffer, hence the owned copy. With a duplicate key
        // the later value replaces the earlier one.
        out[std::string(key)] = std::move(member);
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      out = pj::Json::array();
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto item : a) {
        od::value iv;
        if (auto e = item.get(iv)) return e;
        pj::Json element;
        if (auto e = to_json(iv, element)) return e;
        out.push_back(std::move(element));
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view text;
      if (auto e = v.get_string().get(text)) return e;
      out = std::string(text);
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      od::number n;
      if (auto e = v.get_number().get(n)) return e;
      // Integers stay integers: int64 is tried first, uint64 takes those too large for it, such as
      // 9223372036854775808, and the rest become doubles.
      if (n.is_int64()) out = n.get_int64();
      else if (n.is_uint64()) out = n.get_uint64();
      else out = n.get_double();
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return e;
      out = b;
      return simdjson::SUCCESS;
    }
    case od::json_type::null:
      out = nullptr;
      return simdjson::SUCCESS;
  }
  return simdjson::INCORRECT_TYPE;
}

// Walks the fields in document order, which suits a forward-only parser and accepts the keys in
// any order. Unknown keys are passed over and missing ones leave the default. On an error, out may
// be partly filled, and the callers drop it.
simdjson::error_code read_author(od::value v, Author& out) {
  od::object o;
  if (auto e = v.get_object().get(o)) return e;
  for (auto field : o) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    if (key == "name") {
      std::string_view text;
      if (auto e = field.value().get_string().get(text)) return e;
      out.name = text;
    } else if (key == "orcid") {
      od::value value = field.value();
      bool null = false;
      // A value that turns out not to be null is still unread, so get_string can follow.
      if (auto e = value.is_null().get(null)) return e;
      if (!null) {
        std::string_view text;
        if (auto e = value.get_string().get(text)) return e;
        out.orcid = std::string(text);
      }
    }
  }
  return simdjson::SUCCESS;
}

simdjson::error_code read_work(od::value v, Work& out) {
  od::object o;
  if (auto e = v.get_object().get(o)) return e;
  for (auto field : o) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    od::value value = field.value();
    if (key == "id" || key == "title") {
      std::string_view text;
      if (auto e = value.get_string().get(text)) return e;
      (key == "id" ? out.id : out.title) = text;
    } else if (key == "year") {
      bool null = false;
      if (auto e = value.is_null().get(null)) return e;
      if (!null) {
        std::int64_t year = 0;
        if (auto e = value.get_int64().get(year)) return e;
        // Checked in 64 bits before narrowing: 2147483648 returns an error here instead of
        // becoming a different year.
        if (year < INT32_MIN || year > INT32_MAX) return simdjson::NUMBER_OUT_OF_RANGE;
        out.year = static_cast<std::int32_t>(year);
      }
    } else if (key == "score") {
      if (auto e = value.get_double().get(out.score)) return e;
    } else if (key == "open_access") {
      if (auto e = value.get_bool().get(out.open_access)) return e;
    } else if (key == "authors") {
      od::array a;
      if (auto e = value.get_array().get(a)) return e;
      for (auto item : a) {
        od::value iv;
        if (auto e = item.get(iv)) return e;
        Author author;
        if (auto e = read_author(iv, author)) return e;
        out.authors.push_back(std::move(author));
      }
    } else if (key == "extra") {
      if (auto e = to_json(value, out.extra)) return e;
    }
  }
  return simdjson::SUCCESS;
}

// The same records through simdjson's on-demand parser, from the same text
// (its padded copy included in the time).
void BM_SimdjsonRecords(benchmark::State& state) {
  const auto& text = document();
  // Kept outside the loop so that its internal buffers are reused from one iteration to the next.
  od::parser parser;
  for (auto _ : state) {
    // simdjson may read a little past the end of its input, so it needs padding that the plain
    // string doesn't promise. The document points into this copy, which must outlive it.
    simdjson::padded_string padded(text);
    Page page;
    // A lambda gives every simdjson error one way out, leaving the loop to report it in a single
    // place.
    auto run = [&]() -> simdjson::error_code {
      od::document doc;
      if (auto e = parser.iterate(padded).get(doc)) return e;
      od::array results;
      // Looking up "results" skips over the "meta" object that precedes it.
      if (auto e = doc["results"].get_array().get(results)) return e;
      for (auto item : results) {
        od::value v;
        if (auto e = item.get(v)) return e;
        Work work;
        if (auto e = read_work(v, work)) return e;
        page.results.push_back(std::move(work));
      }
      return simdjson::SUCCESS;
    };
    // SUCCESS is zero, so the branch is taken only on failure.
    if (auto e = run()) {
      state.SkipWithError(simdjson::error_message(e));
      return;
    }
    benchmark::DoNotOptimize(page.results.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both readers' records agree, so the two times are of the same work.
bool same_records() {
  auto typed = pj::read_text<Page>(document());
  if (!typed) return false;
  simdjson::padded_string padded(document());
  od::parser parser;
  od::document doc;
  if (parser.iterate(padded).get(doc)) return false;
  od::array results;
  if (doc["results"].get_array().get(results)) return false;
  std::size_t i = 0;
  for (auto item : results) {
    od::value v;
    // Fresh for each work: read_work appends authors and leaves absent members untouched, so a
    // reused record would carry values over.
    Work w;
    // The order matters: item.get fills v before read_work uses it, and the bound check comes
    // before the typed record is indexed.
    if (item.get(v) || read_work(v, w) || i >= typed->results.size()) return false;
    const Work& t = typed->results[i++];
    // Scores are compared exactly, so both readers must turn the same decimal text into the same
    // double.
    if (w.id != t.id || w.title != t.title || w.year != t.year || w.score != t.score || w.open_access != t.open_access ||
        w.extra != t.extra || w.authors.size() != t.authors.size()) {
      return false;
    }
    for (std::size_t a = 0; a < w.authors.size(); ++a) {
      if (w.authors[a].name != t.authors[a].name || w.authors[a].orcid != t.authors[a].orcid) return false;
    }
  }
  // The loop catches a typed result with too few works, this one with too many: 3 typed against 2
  // from simdjson leaves i at 2 and fails.
  return i == typed->results.size();
}

}  // namespace

// The iteration count is fixed and equal for the three. main looks the results up by these
// function names, so a rename has to be made there too.
BENCHMARK(BM_TypedReader)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_SimdjsonRecords)->Unit(benchmark::kMillisecond)->Iterations(8);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("document: %zu bytes\n", document().size());
  // Runs before any timing; if the records differ, the program exits with 1 and prints no ratios.
  if (!same_records()) {
    std::printf("json_bench: the typed reader and simdjson read different records\n");
    return 1;
  }
  paperloom_bench::Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The typed reader is the numerator in both ratios, so times of 60 and 80 give 0.75, and a value
  // below 1 means it was the faster one.
  const double ratio = reporter.get("BM_TypedReader") / reporter.get("BM_PlainParse");
  const double simdjson_ratio = reporter.get("BM_TypedReader") / reporter.get("BM_SimdjsonRecords");
  std::printf("json_bench: ratio=%.2f simdjson_ratio=%.2f\n", ratio, simdjson_ratio);
  benchmark::Shutdown();
  return 0;
}
