/*
 * Builds bibliography entries as CSL-style JSON, shaped like what a BibTeX conversion yields, gaps
 * and odd spellings included. One generator is seeded at the start and passed by reference through
 * every helper, so an added, removed or reordered draw shifts the values of everything drawn after
 * it, in the same work and in later ones. The helpers return single pieces (a name, a title, a
 * page range), and the main loop puts them together, letting the drawn type decide which
 * publication fields a work gets. Text comes from fixed tables, in which a repeated entry raises
 * its own odds.
 */
#include "bench/csl_works.h"

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench/synthetic_library.h"

namespace paperloom_bench {

namespace {

using paperloom_core::json::Json;

// The benchmarks' shared generator, with the two draws these works need.
struct Draws : Rng {
  // True in about `percent` cases out of 100: with 3, the draws 0, 1 and 2 pass.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <std::size_t N>
  std::string_view pick(const std::array<std::string_view, N>& from) {
    // The view points into a table with static storage, so it stays valid; callers wrap it in
    // std::string before storing or joining it.
    return from[below(N)];
  }
};

constexpr std::array<std::string_view, 48> kFamily = {
    "Smith",    "Müller",     "García",   "Nguyen",    "Kowalski", "Rossi",     "Tanaka",   "Johansson",
    "Dubois",   "O'Brien",    "Ødegård",  "Silva",     "Chen",     "Wang",      "Novák",    "Papadopoulos",
    "Ivanova",  "Schmidt",    "Yılmaz",   "Fernández", "Kim",      "Lee",       "Nakamura", "Hernández",
    "Brown",    "Wójcik",     "Larsen",   "Bianchi",   "Zhang",    "Kumar",     "Singh",    "Cohen",
    "Martin",   "Lefèvre",    "Horváth",  "Jensen",    "Sato",     "Petrović",  "Ahmed",    "Okafor",
    "Andersen", "Fitzgerald", "Moreau",   "Schäfer",   "Takahashi", "Lindqvist", "Costa",    "Abbott"};
// Each name must begin with an ASCII letter, because person() cuts an initial as a single byte; a
// leading accented letter would be split into invalid UTF-8.
constexpr std::array<std::string_view, 32> kGiven = {
    "Ada",   "Alan",  "Grace",    "Jean-Pierre", "Maria",  "José",  "Li",      "Hiroshi", "Anna",  "Erik",   "Zoë",
    "Björn", "Chloé", "Mohammed", "Priya",       "Olga",   "Tomasz", "Sofia",  "Kenji",   "Lucía", "Pieter", "Ingrid",
    "Wei",   "Ravi",  "Amara",    "Nikolaos",    "Hannah", "Dmitri", "Fatima", "Luca",    "Marta", "Samuel"};
constexpr std::array<std::string_view, 6> kParticle = {"van", "van der", "de", "von", "da", "di"};
constexpr std::array<std::string_view, 8> kOrganisation = {
    "World Health Organization", "European Space Agency",        "National Research Council",
    "OpenAI",                    "The ATLAS Collaboration",      "Deutsches Institut für Normung",
    "IEEE Standards Association", "United Nations Environment Programme"};
constexpr std::array<std::string_view, 40> kWord = {
    "learning",    "networks", "retrieval",  "ranking",     "graphs",       "inference",  "models",  "language",
    "semantic",    "deep",     "robust",     "efficient",   "distributed",  "causal",     "sparse",  "attention",
    "transformer", "protein",  "climate",    "quantum",     "optimisation", "Bayesian",   "neural",  "adaptive",
    "evaluation",  "corpus",   "multilingual", "federated", "privacy",      "benchmark",  "scaling", "kernel",
    "ecology",     "genomic",  "urban",      "historical",  "economic",     "reinforcement", "signal", "imaging"};
constexpr std::array<std::string_view, 20> kJournal = {
    "Journal of Machine Learning Research", "Nature", "Science", "Proceedings of the National Academy of Sciences",
    "Information Retrieval Journal", "ACM Computing Surveys", "IEEE Transactions on Pattern Analysis and Machine Intelligence",
    "Bioinformatics", "The Lancet", "Physical Review Letters", "Computational Linguistics", "PLOS ONE",
    "Journal of the American Statistical Association", "Ecology Letters", "Zeitschrift für Naturforschung",
    "Annals of Statistics", "Neural Computation", "Transactions of the Association for Computational Linguistics",
    "Revue française de sociologie", "Journal of Documentation"};
constexpr std::array<std::string_view, 12> kEvent = {
    "Advances in Neural Information Processing Systems", "Proceedings of the 45th International ACM SIGIR Conference",
    "Proceedings of the Annual Meeting of the Association for Computational Linguistics",
    "International Conference on Learning Representations", "Proceedings of the Web Conference",
    "IEEE Conference on Computer Vision and Pattern Recognition", "Proceedings of the AAAI Conference on Artificial Intelligence",
    "European Conference on Information Retrieval", "Conference on Empirical Methods in Natural Language Processing",
    "International Conference on Machine Learning", "Proceedings of the VLDB Endowment", "Joint Conference on Digital Libraries"};
constexpr std::array<std::string_view, 10> kPublisher = {
    "Springer", "MIT Press", "Cambridge University Press", "Oxford University Press", "Elsevier",
    "Association for Computing Machinery", "Curran Associates", "O'Reilly Media", "Wiley", "De Gruyter"};
constexpr std::array<std::string_view, 10> kPlace = {"Berlin",   "Cambridge, MA", "New York, NY", "Oxford", "London",
                                                     "Amsterdam", "Paris",        "Tokyo",        "Zürich", "Montréal"};
// The types a BibTeX conversion gives (article, inproceedings, book, incollection,
// phdthesis, techreport, misc, online), an empty one and ones that are not CSL types.
constexpr std::array<std::string_view, 14> kType = {
    "article-journal", "article-journal", "article-journal", "paper-conference", "paper-conference", "book",
    "chapter",         "thesis",          "report",          "webpage",          "",                 "",
    "misc",            "article"};

// An organisation carries only "literal" and no "family", so code that reads the family name has
// to check for it first. The particle stays in a field of its own and is not part of "family".
Json person(Draws& rng) {
  if (rng.chance(3)) return Json{{"literal", std::string(rng.pick(kOrganisation))}};
  Json p = Json::object();
  std::string family(rng.pick(kFamily));
  if (rng.chance(8)) p["non-dropping-particle"] = std::string(rng.pick(kParticle));
  // The two halves are drawn independently, so a doubled name such as "Smith-Smith" can occur.
  if (rng.chance(4)) family += "-" + std::string(rng.pick(kFamily));
  p["family"] = family;
  // Shapes 0 to 2 take a tenth of the people each; the other seven values leave a single full
  // given name.
  const std::size_t shape = rng.below(10);
  std::string given(rng.pick(kGiven));
  if (shape == 0) {
    given = given.substr(0, 1) + ".";  // initials only
  } else if (shape == 1) {
    given += " " + std::string(rng.pick(kGiven)).substr(0, 1) + ".";
  } else if (shape == 2) {
    given += " " + std::string(rng.pick(kGiven));
  }
  p["given"] = given;
  if (rng.chance(3)) p["suffix"] = rng.chance(50) ? "Jr." : "III";
  return p;
}

Json people(Draws& rng, std::size_t n) {
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(person(rng));
  return a;
}

// Never returns 0, which lets the caller read the first author unchecked. The limits are
// cumulative: 18% have one author, 22% two, 18% three, 22% four to six, 15% seven to fourteen, and
// the last 5% twenty to forty, for the long lists that a style has to shorten.
std::size_t author_count(Draws& rng) {
  const std::size_t r = rng.below(100);
  if (r < 18) return 1;
  if (r < 40) return 2;
  if (r < 58) return 3;
  if (r < 80) return 4 + rng.below(3);
  if (r < 95) return 7 + rng.below(8);
  return 20 + rng.below(21);
}

std::string title(Draws& rng, std::size_t words) {
  std::string t;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) t += ' ';
    std::string w(rng.pick(kWord));
    // Only a lowercase ASCII first letter is raised; "Bayesian" already has its capital and passes
    // unchanged.
    if (i == 0 && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    t += w;
    // A colon sets off a subtitle in longer titles: with 8 words it follows the fifth (i == 4). As
    // more than five words are required, it never lands on the last one.
    if (i == words / 2 && words > 5 && rng.chance(40)) t += ':';
  }
  if (rng.chance(10)) t += "?";
  return t;
}

// Mixes the notations a page field can hold: double hyphen, single page, article number,
// supplement pages, en dash and plain hyphen. The default takes two of the eight draws.
std::string pages(Draws& rng) {
  const std::size_t first = 1 + rng.below(2400);
  switch (rng.below(8)) {
    case 0: return fmt::format("{}--{}", first, first + 3 + rng.below(30));
    case 1: return fmt::format("{}", first);
    case 2: return fmt::format("e{}", 1000 + rng.below(9000));
    // The remainder keeps supplement pages small: first = 181 gives "S2-S10".
    case 3: return fmt::format("S{}-S{}", first % 90 + 1, first % 90 + 9);
    case 4: return fmt::format("{}–{}", first, first + 12);
    case 5: return fmt::format("{}-{}", first, first + 1 + rng.below(9));
    default: return fmt::format("{}-{}", first, first + 5 + rng.below(25));
  }
}

}  // namespace

std::vector<Json> bibtex_like_works(std::size_t count, std::uint64_t seed) {
  // Setting the lowest bit keeps the generator's seed from being zero. It also means that an even
  // seed and the odd one after it, such as 6 and 7, give the same works.
  Draws rng{{seed | 1}};
  std::vector<Json> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string type(rng.pick(kType));
    Json w = Json::object();
    Json authors = people(rng, author_count(rng));
    const int year = 1960 + static_cast<int>(rng.below(66));
    // Read here because `authors` may be moved into the work further down. An organisation as
    // first author has no family name and counts as "anon".
    std::string lead = authors[0].contains("family") ? authors[0]["family"].get<std::string>() : "anon";
    std::string key;
    for (unsigned char c : lead) {
      // Keeps ASCII letters only, lowercased; the bytes of accented letters, apostrophes and
      // hyphens drop out, so "Müller" becomes "mller" and "O'Brien" becomes "obrien".
      if (c >= 'A' && c <= 'Z') key += static_cast<char>(c - 'A' + 'a');
      else if (c >= 'a' && c <= 'z') key += static_cast<char>(c);
    }
    // The index at the end makes the id unique within one call, and the letter before it keeps
    // year and index apart: "mller1987c42" is work 42.
    w["id"] = fmt::format("{}{}{}{}", key.empty() ? "x" : key, year, static_cast<char>('a' + rng.below(26)), i);
    if (!type.empty() || rng.chance(50)) w["type"] = type;  // BibTeX without a type gives none or ""
    w["title"] = title(rng, 3 + rng.below(12));
    // About 15% of books lose their authors here and get editors instead in the book branch below;
    // the id still comes from the dropped first author.
    if (type != "book" || rng.chance(85)) w["author"] = std::move(authors);
    Json date = Json::array({year});
    if (rng.chance(40)) date.push_back(1 + static_cast<int>(rng.below(12)));
    // A day is added only when there is a month, and stops at 28 so that it exists in every month.
    if (date.size() == 2 && rng.chance(30)) date.push_back(1 + static_cast<int>(rng.below(28)));
    // "date-parts" is a list of dates, so the single date is wrapped once more: May 2001 becomes
    // [[2001, 5]]. About 4% of works have no date at all.
    if (!rng.chance(4)) w["issued"] = Json{{"date-parts", Json::array({date})}};
    // The branches test the drawn type, not the stored field, so a work with an empty or absent
    // "type" is still filled like a journal article.
    if (type == "article-journal" || type == "article" || type.empty()) {
      w["container-title"] = std::string(rng.pick(kJournal));
      if (rng.chance(85)) w["volume"] = std::to_string(1 + rng.below(120));
      if (rng.chance(60)) w["issue"] = std::to_string(1 + rng.below(12));
      if (rng.chance(90)) w["page"] = pages(rng);
    } else if (type == "paper-conference") {
      w["container-title"] = std::string(rng.pick(kEvent));
      if (rng.chance(50)) w["editor"] = people(rng, 1 + rng.below(5));
      if (rng.chance(70)) w["page"] = pages(rng);
      if (rng.chance(60)) w["publisher"] = std::string(rng.pick(kPublisher));
      if (rng.chance(30)) w["publisher-place"] = std::string(rng.pick(kPlace));
      if (rng.chance(40)) w["event-place"] = std::string(rng.pick(kPlace));
    } else if (type == "book" || type == "chapter") {
      w["publisher"] = std::string(rng.pick(kPublisher));
      if (rng.chance(70)) w["publisher-place"] = std::string(rng.pick(kPlace));
      // Depends on "author" having been set or left out above.
      if (type == "book" && !w.contains("author")) w["editor"] = people(rng, 1 + rng.below(3));
      if (type == "chapter") {
        w["container-title"] = title(rng, 4 + rng.below(6));
        w["editor"] = people(rng, 1 + rng.below(4));
        w["page"] = pages(rng);
      }
      if (rng.chance(25)) w["edition"] = std::to_string(2 + rng.below(6));
      if (rng.chance(20)) w["translator"] = people(rng, 1);
      if (rng.chance(50)) w["ISBN"] = fmt::format("978-{}-{}-{}-{}", rng.below(10), 100 + rng.below(900), 10000 + rng.below(90000), rng.below(10));
      if (rng.chance(15)) w["collection-title"] = title(rng, 3);
    } else if (type == "thesis") {
      w["publisher"] = fmt::format("University of {}", rng.pick(kPlace));
      w["genre"] = rng.chance(70) ? "PhD thesis" : "Master's thesis";
    } else if (type == "report") {
      w["publisher"] = std::string(rng.pick(kOrganisation));
      w["number"] = fmt::format("TR-{}-{}", year, rng.below(100));
      if (rng.chance(50)) w["genre"] = "Technical report";
    } else {
      // Web pages, misc and types the converter did not know.
      if (rng.chance(60)) w["container-title"] = rng.chance(50) ? "arXiv" : std::string(rng.pick(kPublisher));
      // The second part is padded to five digits: 1723 and 42 give "1723.00042".
      if (rng.chance(50)) w["number"] = fmt::format("{}.{:05}", 1500 + rng.below(1000), rng.below(100000));
      w["accessed"] = Json{{"date-parts", Json::array({Json::array({2020 + static_cast<int>(rng.below(6)), 1 + static_cast<int>(rng.below(12)), 1 + static_cast<int>(rng.below(28))})})}};
    }
    if (rng.chance(65)) {
      const std::string doi = fmt::format("10.{}/{}.{}.{}", 1000 + rng.below(9000), key.empty() ? "x" : key, year, i);
      // Some DOIs take the resolver's URL form, so a reader of these works meets both spellings.
      w["DOI"] = rng.chance(15) ? "https://doi.org/" + doi : doi;
    }
    // Only works without a DOI can get a URL, about 17% of the total.
    if (!w.contains("DOI") && rng.chance(50)) w["URL"] = fmt::format("https://example.org/papers/{}/{}", year, i);
    if (rng.chance(10)) w["note"] = rng.chance(50) ? "In press" : "Preprint";
    if (rng.chance(8)) w["language"] = rng.chance(50) ? "de" : "fr";
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace paperloom_bench
