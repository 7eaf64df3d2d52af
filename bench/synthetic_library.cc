/*
 * Builds repeatable benchmark data from one xorshift generator whose state passes by reference
 * through the calls, so adding, dropping or reordering a draw changes everything drawn after it.
 * make_corpus first fills the word list, which sentence_text needs through pick, then the names,
 * then the papers. write_folders puts such papers on disk. draw_refs and write_connections cover
 * citations separately, working on plain paper indices rather than on a corpus.
 */
#include "bench/synthetic_library.h"

#include <fmt/format.h>

#include <set>

#include "core/fetch/metadata_writer.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/autotag.h"

namespace paperloom_bench {

namespace papers = paperloom_core::db::papers;

// Joins two to four syllables, so a word is never empty and is all lower-case ASCII, which the
// capitalising arithmetic elsewhere relies on. Words can repeat.
std::string make_word(Rng& rng) {
  static const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "shi", "pra", "el", "on", "is", "ter",
                              "gra", "phy", "net", "ion", "al", "cor", "dex", "qua", "tum", "lin", "ear"};
  std::string w;
  std::size_t n = 2 + rng.below(3);
  for (std::size_t i = 0; i < n; ++i) w += syl[rng.below(std::size(syl))];
  return w;
}

// Word ranks follow a skewed distribution, as in real text.
const std::string& pick(const Corpus& c, Rng& rng) {
  // Cubing a value below 1 crowds the picks towards index 0 and keeps the index in range: with
  // 20,000 words, 0.5 gives 2,500, so half the picks fall in the first eighth. The word list must
  // not be empty.
  double u = rng.unit();
  return c.words[static_cast<std::size_t>(u * u * u * static_cast<double>(c.words.size()))];
}

std::string sentence_text(const Corpus& c, Rng& rng, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  std::size_t in_sentence = 0;
  while (out.size() < bytes) {
    std::string w = pick(c, rng);
    if (in_sentence == 0 && !w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out += w;
    // The limit is drawn anew after each word, so sentences run from 9 to 18 words, shorter ones
    // being likelier.
    if (++in_sentence > 8 + rng.below(10)) {
      out += ". ";
      in_sentence = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

Corpus make_corpus(std::size_t n, bool fulltext) {
  Corpus c;
  Rng rng{0x9E3779B97F4A7C15ULL};
  std::set<std::string> seen;
  while (c.words.size() < 20000) {
    auto w = make_word(rng);
    // A repeated word is dropped, so a word's rank is the order in which it was first drawn.
    if (seen.insert(w).second) c.words.push_back(std::move(w));
  }
  for (int i = 0; i < 400; ++i) {
    auto g = make_word(rng), f = make_word(rng);
    g[0] = static_cast<char>(g[0] - 'a' + 'A');
    f[0] = static_cast<char>(f[0] - 'a' + 'A');
    c.given.push_back(std::move(g));
    c.family.push_back(std::move(f));
  }
  c.papers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    papers::PaperUpsert p;
    p.id = fmt::format("2401.{:05d}", i);
    p.folder_path = "/library/" + p.id;
    p.arxiv_id = p.id;
    p.doi = fmt::format("10.5555/bench.{}", i);
    p.title = sentence_text(c, rng, 60);
    p.year = 2000 + static_cast<int>(i % 25);
    p.published = fmt::format("{}-01-15", *p.year);
    p.primary_category = "cs.LG";
    p.abstract = sentence_text(c, rng, 1200);
    p.main_attachment_kind = "pdf";
    p.added_at = 1700000000000 + static_cast<std::int64_t>(i);
    for (int a = 0; a < 5; ++a) {
      p.authors.push_back(c.given[rng.below(c.given.size())] + " " + c.family[rng.below(c.family.size())]);
    }
    // The set redraws duplicates until three distinct tags remain, and hands them over sorted.
    std::set<std::string> tags;
    while (tags.size() < 3) tags.insert(fmt::format("tag{:02d}", rng.below(40)));
    p.tags.assign(tags.begin(), tags.end());
    p.categories = {"cs.LG", fmt::format("cs.{}", static_cast<char>('A' + rng.below(20)))};
    // Drawn even when it is not kept, so that the generator advances equally and both settings
    // give otherwise identical papers.
    std::string text = sentence_text(c, rng, 30 * 1024);
    if (fulltext) p.fulltext = std::move(text);
    c.papers.push_back(std::move(p));
  }
  return c;
}

std::vector<std::filesystem::path> write_folders(const std::filesystem::path& root, const Corpus& corpus, std::size_t n) {
  namespace pp = paperloom_core::pipeline;
  std::vector<std::filesystem::path> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Unchecked access: `n` must not exceed the number of papers in the corpus.
    const auto& p = corpus.papers[i];
    std::filesystem::path dir = root / p.id;
    std::filesystem::create_directories(dir);
    paperloom_core::fetch::metadata_writer::MetadataYaml m;
    m.id = p.id;
    m.title = p.title.value_or("");
    m.authors = p.authors;
    m.abstract = p.abstract;
    m.categories = p.categories;
    m.published = p.published;
    (void)pp::atomic::write_atomic_sync(dir / "metadata.yaml", m.render());
    (void)pp::atomic::write_atomic_sync(dir / "tags.yaml", pp::autotag::build_tags_yaml(p.tags));
    if (p.fulltext) (void)pp::atomic::write_atomic_sync(dir / "fulltext.txt", *p.fulltext);
    out.push_back(dir);
  }
  return out;
}

std::vector<std::vector<SyntheticRef>> draw_refs(Rng& rng, const ConnectionShape& shape) {
  std::vector<std::vector<SyntheticRef>> out(shape.papers);
  for (auto& refs : out) {
    refs.reserve(shape.per_paper);
    for (std::size_t k = 0; k < shape.per_paper; ++k) {
      // Slots 0, 3, 6 and so on go to the library, so 10 references give 4 library ones. A paper
      // may cite itself or the same work twice.
      if (k % 3 == 0) {
        refs.push_back({k, rng.below(shape.papers)});
      } else if (shape.skewed) {
        const double u = rng.unit();
        refs.push_back({k, std::nullopt, static_cast<std::size_t>(static_cast<double>(shape.outside) * u * u * u)});
      } else {
        refs.push_back({k, std::nullopt, rng.below(shape.outside)});
      }
    }
  }
  return out;
}

paperloom_core::Status write_connections(const paperloom_core::db::IndexConnection& conn,
                                         const std::vector<std::vector<paperloom_core::db::connections::ConnectionEdge>>& edges) {
  namespace cx = paperloom_core::db::connections;
  return conn.call([&](paperloom_core::db::Db& db) -> paperloom_core::Status {
    for (std::size_t i = 0; i < edges.size(); ++i) {
      // Paper names here are "p0", "p1" and so on, not the ids make_corpus gives. The first
      // failure ends the loop and is returned.
      if (auto r = cx::replace_for_paper_sync(db, fmt::format("p{}", i), cx::kSourceRefs, edges[i]); !r) return r;
    }
    return paperloom_core::Status{};
  });
}

}  // namespace paperloom_bench
