// The synthetic library the benchmarks share: papers with 5 authors, 3 tags,
// 2 categories, an abstract and about 30 KB of full text each, made of
// invented words whose ranks follow a skewed distribution, as in real text.
// The same seed always gives the same library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/db/connections.h"
#include "core/db/papers.h"
#include "core/db/index.h"
#include "core/error.h"

namespace paperloom_bench {

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  double unit() { return static_cast<double>(next() >> 11) / static_cast<double>(1ULL << 53); }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

struct Corpus {
  std::vector<std::string> words;  // index 0 is the most frequent
  std::vector<std::string> given, family;
  std::vector<paperloom_core::db::papers::PaperUpsert> papers;
};

std::string make_word(Rng& rng);
const std::string& pick(const Corpus& c, Rng& rng);
// Sentences of about `bytes` bytes.
std::string sentence_text(const Corpus& c, Rng& rng, std::size_t bytes);
// `n` papers; with `fulltext` false the papers carry no full text.
Corpus make_corpus(std::size_t n, bool fulltext = true);

// The first `n` papers as paper folders under `root` (metadata.yaml, tags.yaml
// and, when the paper has it, fulltext.txt); their paths in corpus order.
std::vector<std::filesystem::path> write_folders(const std::filesystem::path& root, const Corpus& corpus, std::size_t n);

// Synthetic citation connections: each paper draws `per_paper` references,
// every third to a library paper picked uniformly, the rest to one of
// `outside` outside works, picked uniformly or, when `skewed`, with a strong
// skew so that a few are cited by hundreds of papers.
struct ConnectionShape {
  std::size_t papers;
  std::size_t per_paper;
  std::size_t outside;
  bool skewed = false;
};

// One drawn reference: slot `slot` of its paper, to library paper `library`
// or, when that is empty, to outside work `outside`.
struct SyntheticRef {
  std::size_t slot;
  std::optional<std::size_t> library;
  std::size_t outside = 0;
};

// The references of every paper, in paper order, drawn from `rng`.
std::vector<std::vector<SyntheticRef>> draw_refs(Rng& rng, const ConnectionShape& shape);

// Stores `edges[i]` as the reference connections of paper "p<i>", in one call.
paperloom_core::Status write_connections(const paperloom_core::db::IndexConnection& conn,
                                         const std::vector<std::vector<paperloom_core::db::connections::ConnectionEdge>>& edges);

}  // namespace paperloom_bench
