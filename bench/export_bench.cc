// The document-tree rewrite of an export on a generated 300-page note: 2,000
// library citations, wiki and note links, numbered display equations and
// images, as Pandoc's JSON tree. Measured as the export runs it (parse Pandoc's
// output, rewrite, write the tree for the second run) against its floor in the
// same run: parsing and writing the same JSON with the same library.
//
// Each figure is the median of several runs. Ends with one summary line:
//   export_bench: rewrite_ratio=R
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/export/rewrite.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using OJson = nlohmann::ordered_json;
namespace ep = paperloom_lib::commands::export_pandoc;

// Takes its vector by value, so the sort leaves the caller's samples in order. The seven rounds of
// main give v[3], the fourth smallest; an even count would give the upper of the two middle
// values, and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

OJson str(std::string s) { return {{"t", "Str"}, {"c", std::move(s)}}; }
OJson space() { return {{"t", "Space"}}; }
// Pandoc's attribute triple: identifier, classes, key-value pairs. OJson::array is spelled out
// because nlohmann reads a bare brace list made only of string-led pairs as an object, and Pandoc
// expects arrays here.
OJson empty_attr() { return OJson::array({"", OJson::array(), OJson::array()}); }
OJson link(std::string url, std::string text, OJson attr = empty_attr()) {
  return {{"t", "Link"}, {"c", OJson::array({std::move(attr), OJson::array({str(std::move(text))}), OJson::array({std::move(url), ""})})}};
}

// About 300 pages: 3,000 paragraphs of some 60 words, headers, equations, images.
std::string generated_tree(const fs::path& dir) {
  const char* words[] = {"the", "measured", "energy", "of", "each", "sample", "was", "compared", "against", "baseline"};
  OJson blocks = OJson::array();
  std::size_t cites = 0;
  for (int i = 0; i < 3000; ++i) {
    // Headers fall on multiples of 30, so paragraph 60 opens "Section 2" with the identifier
    // sec-60.
    if (i % 30 == 0)
      blocks.push_back({{"t", "Header"}, {"c", OJson::array({2, OJson::array({fmt::format("sec-{}", i), OJson::array(), OJson::array()}), OJson::array({str(fmt::format("Section {}", i / 30))})})}});
    OJson inl = OJson::array();
    for (int w = 0; w < 60; ++w) {
      inl.push_back(str(words[(i + w) % 10]));
      inl.push_back(space());
    }
    // Two paragraphs in three cite, which over 3,000 paragraphs comes to exactly 2,000. Paper
    // numbers wrap at 400, so each paper is cited five times and each has an entry in the
    // cite_keys filled by main.
    if (cites < 2000 && i % 3 != 2) {
      inl.push_back(link(fmt::format("pl://paper/P{}", cites % 400), "as shown"));
      ++cites;
    }
    if (i % 5 == 0) inl.push_back(link("Other note", "other", OJson::array({"", OJson::array({"wikilink"}), OJson::array()})));
    // Rounds down to the header that opened this section: paragraph 49 links to #sec-30.
    if (i % 7 == 0) inl.push_back(link(fmt::format("#sec-{}", (i / 30) * 30), "above"));
    if (i % 11 == 0) inl.push_back(link("https://example.org/page", "site"));
    // The label named here always exists: paragraph 26 refers to eq:2, which the display equation
    // of paragraph 20 defines. Change both divisors together.
    if (i % 13 == 0)
      inl.push_back({{"t", "Link"}, {"c", OJson::array({OJson::array({"", OJson::array(), OJson::array({OJson::array({"reference-type", "eqref"}), OJson::array({"reference", fmt::format("eq:{}", i / 10)})})}),
                                                         OJson::array({str("eq")}), OJson::array({"#eq", ""})})}});
    if (i % 10 == 0)
      inl.push_back({{"t", "Math"}, {"c", OJson::array({{{"t", "DisplayMath"}}, fmt::format("a_{} = b \\label{{eq:{}}}", i, i / 10)})}});
    // Half of the images name fig.png, written below, and half name a file that is never created,
    // so both cases are in the tree.
    if (i % 50 == 0)
      inl.push_back({{"t", "Image"}, {"c", OJson::array({empty_attr(), OJson::array({str("figure")}), OJson::array({i % 100 == 0 ? "fig.png" : "missing.png", ""})})}});
    blocks.push_back({{"t", "Para"}, {"c", std::move(inl)}});
  }
  OJson tree = {{"pandoc-api-version", OJson::array({1, 23, 1})}, {"meta", OJson::object()}, {"blocks", std::move(blocks)}};
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // rewrite starts.
  std::ofstream(dir / "fig.png") << "png";
  return tree.dump();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("export-bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string text = generated_tree(dir);
  ep::Rewrite rw;
  rw.base_dir = dir;
  rw.stage_dir = dir;
  rw.format = ep::ExportFormat::Docx;
  for (int i = 0; i < 400; ++i) rw.cite_keys[fmt::format("P{}", i)] = fmt::format("key{}", i);

  std::vector<double> rewrite_ms, floor_ms;
  std::size_t citations = 0, out_bytes = 0;
  // Each round times both sides back to back, so a slow spell of the machine tends to touch both.
  // The text is parsed anew every time because the rewrite changes its tree in place.
  for (int round = 0; round < 7; ++round) {
    auto t0 = Clock::now();
    OJson tree = OJson::parse(text);
    const auto report = rw.run(tree);
    const std::string out = tree.dump();
    rewrite_ms.push_back(ms_since(t0));
    citations = report.citations;
    out_bytes = out.size();

    t0 = Clock::now();
    OJson plain = OJson::parse(text);
    const std::string same = plain.dump();
    floor_ms.push_back(ms_since(t0));
    if (same.empty()) return 1;
  }
  // With an error code, a failed removal does not throw and the figures are still printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  const double r = median(rewrite_ms), f = median(floor_ms);
  fmt::print("tree: {} bytes in, {} bytes out, {} citations\n", text.size(), out_bytes, citations);
  fmt::print("rewrite (parse, rewrite, write): {:.1f} ms   floor (parse, write): {:.1f} ms\n", r, f);
  // A floor of zero prints 0.00 rather than dividing by it; 90 ms over a floor of 60 ms prints
  // 1.50.
  fmt::print("export_bench: rewrite_ratio={:.2f}\n", f > 0 ? r / f : 0.0);
  return 0;
}
