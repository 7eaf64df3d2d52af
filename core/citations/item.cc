/*
 * Builds CSL-JSON items for papers from the files in their folders, and cleans items that arrive
 * from elsewhere. csl_item_for_paper reads metadata.yaml and the stored Crossref and OpenAlex
 * answers and passes them to build_item, which fills each member from the first source that has
 * it. sanitize_item is the separate path for ready-made items: it keeps the members whose shape it
 * knows and drops the rest. Both gather members in a sorted object, so their order does not depend
 * on the input's.
 */
#include "core/citations/item.h"


#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>

#include "core/fs/read.h"
#include "core/json/read.h"
#include "core/text/unicode.h"
#include "core/json/bounded.h"

namespace paperloom_core::citations::item {
namespace {

// The people of the stored answers, as the item takes them: an entry of another
// shape (no text `family` in Crossref's, no author name in OpenAlex's) is passed over.
struct CrossrefName {
  std::string family;
  std::optional<std::string> given;
};
struct CrossrefAuthors {
  std::vector<CrossrefName> author;
};
struct OpenAlexAuthor {
  std::string display_name;
};
struct OpenAlexAuthorship {
  OpenAlexAuthor author;
};
struct OpenAlexAuthorships {
  std::vector<OpenAlexAuthorship> authorships;
};

}  // namespace
}  // namespace paperloom_core::citations::item

namespace paperloom_core::json {
namespace item_people = paperloom_core::citations::item;
// A template can be specialised only in a namespace that encloses it, which is why the item
// namespace is closed above and opened again below. The specialisations also have to come before
// the json::read calls that use them.
template <>
struct Record<item_people::CrossrefName> {
  static constexpr std::string_view name = "CrossrefName";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(field("family", &item_people::CrossrefName::family), lenient_field("given", &item_people::CrossrefName::given));
};
template <>
struct Record<item_people::CrossrefAuthors> {
  static constexpr std::string_view name = "CrossrefAuthors";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(lenient_field("author", &item_people::CrossrefAuthors::author));
};
template <>
struct Record<item_people::OpenAlexAuthor> {
  static constexpr std::string_view name = "OpenAlexAuthor";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("display_name", &item_people::OpenAlexAuthor::display_name));
};
template <>
struct Record<item_people::OpenAlexAuthorship> {
  static constexpr std::string_view name = "OpenAlexAuthorship";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("author", &item_people::OpenAlexAuthorship::author));
};
template <>
struct Record<item_people::OpenAlexAuthorships> {
  static constexpr std::string_view name = "OpenAlexAuthorships";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(lenient_field("authorships", &item_people::OpenAlexAuthorships::authorships));
};
}  // namespace paperloom_core::json

namespace paperloom_core::citations::item {

namespace uni = paperloom_core::text::unicode;
using SortedJson = nlohmann::json;  // std::map members: ascending byte order

namespace {

// sanitize_item reads a member as a list of people only when its name is here. A names array under
// another key matches none of its branches and is dropped, so a new name variable has to be added
// to this list, and its size to the array type.
constexpr std::array<std::string_view, 26> kNameVars = {
    "author",   "chair",       "collection-editor", "compiler",  "composer",         "container-author",
    "contributor", "curator",  "director",          "editor",    "editorial-director", "executive-producer",
    "guest",    "host",        "illustrator",       "interviewer", "narrator",       "organizer",
    "original-author", "performer", "producer",     "recipient", "reviewed-author",  "script-writer",
    "series-creator", "translator"};
// Works like the name list: a date object under a key that is not listed here does not survive
// sanitize_item.
constexpr std::array<std::string_view, 6> kDateVars = {"accessed", "available-date", "event-date",
                                                      "issued",   "original-date",  "submitted"};
constexpr std::array<std::string_view, 5> kNameParts = {"family", "given", "non-dropping-particle", "dropping-particle",
                                                       "suffix"};
constexpr std::string_view kArxivAbs = "https://arxiv.org/abs/";
constexpr std::string_view kDoiResolver = "doi.org";

template <size_t N>
bool among(const std::array<std::string_view, N>& a, std::string_view v) {
  return std::find(a.begin(), a.end(), v) != a.end();
}

std::optional<std::string> trimmed_nonempty(std::string_view s) {
  auto t = uni::trim(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A decimal integer with an optional sign ("+" always, "-" when allowed).
std::optional<std::int64_t> parse_int(std::string_view s, bool allow_minus) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Refuses a lone sign and a doubled one such as "+-5".
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  // The digits are read as an unsigned magnitude so that the lowest 64-bit value, whose magnitude
  // is one more than INT64_MAX, can be read too. Subtracting from 0 in unsigned arithmetic at the
  // end avoids a signed overflow for it.
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requires the whole text to be used up, so "12a" is not taken as 12.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (!neg && v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  if (neg && v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// is_number_integer is also true for unsigned values, so the two kinds are told apart first:
// signed ones always fit, unsigned ones only up to INT64_MAX. Floating-point numbers do not count,
// not even 3.0.
bool fits_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return false;
}

std::string number_text(const Json& v) {
  // Unsigned has to be tested first, since the integer test below accepts it as well and would
  // turn values above INT64_MAX negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return v.dump();
}

}  // namespace

// An unreadable file and one that is not valid JSON give the same empty result, so callers treat a
// damaged sidecar as an absent one.
std::optional<Json> read_json(const std::filesystem::path& file) {
  auto text = files::read_sidecar(file);
  if (!text) return std::nullopt;
  Json v = json::parse_outside_or_discarded<Json>(*text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Walks down one object member per key and gives up at the first that is missing or whose parent
// is no object. A volume stored as 12 or as " 12 " comes back as "12" either way; blank text,
// booleans, null, arrays and objects give nothing.
std::optional<std::string> str_at(const std::optional<Json>& value, std::initializer_list<std::string_view> path) {
  if (!value) return std::nullopt;
  const Json* cur = &*value;
  for (auto key : path) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (cur->is_number()) return number_text(*cur);
  if (cur->is_string()) return trimmed_nonempty(cur->get_ref<const std::string&>());
  return std::nullopt;
}

// For members that may be a text or a list of texts. In a list, entries that are not text are
// skipped and the first text decides, even when it is blank and so gives nothing.
std::optional<std::string> first_str(const std::optional<Json>& value, std::string_view member) {
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(std::string(member));
  if (it == value->end()) return std::nullopt;
  if (it->is_string()) return trimmed_nonempty(it->get_ref<const std::string&>());
  if (it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) return trimmed_nonempty(e.get_ref<const std::string&>());
    }
  }
  return std::nullopt;
}

// Cuts at spaces, hyphens and "T" and keeps up to three leading positive numbers.
// "2021-03-04T10:00" gives [[2021,3,4]], and "2019-00-10" stops at the zero month and gives
// [[2019]].
std::optional<Json> date_parts_from_iso(std::string_view text) {
  std::string_view t = uni::trim(text);
  std::vector<std::int64_t> parts;
  size_t start = 0;
  for (size_t i = 0; i <= t.size() && parts.size() < 3; ++i) {
    // The pass with i equal to the length closes the last piece; testing it first also keeps t[i]
    // from being read there.
    if (i == t.size() || t[i] == ' ' || t[i] == '-' || t[i] == 'T') {
      auto piece = t.substr(start, i - start);
      start = i + 1;
      auto v = piece.empty() ? std::nullopt : parse_int(piece, false);
      if (!v || *v <= 0) break;
      parts.push_back(*v);
    }
  }
  // "March 2019" fails here because its first piece is no number; build_item then turns to the
  // separate year.
  if (parts.empty() || parts[0] < 1000 || parts[0] > 9999) return std::nullopt;
  Json inner = Json::array();
  for (auto p : parts) inner.push_back(p);
  Json d = Json::object();
  d["date-parts"] = Json::array({inner});
  return d;
}

// With a comma, the part before the first one is the family name: "Doe, Jane" gives family Doe,
// given Jane. Without one, the last word is the family name, so "Jane Q. Doe" gives given "Jane
// Q.". A single word cannot be divided and becomes a literal.
Json split_name(std::string_view name) {
  std::string_view t = uni::trim(name);
  Json n = Json::object();
  if (auto comma = t.find(','); comma != std::string_view::npos) {
    std::string family(uni::trim(t.substr(0, comma)));
    std::string given(uni::trim(t.substr(comma + 1)));
    n["family"] = family;
    if (!given.empty()) n["given"] = given;
    return n;
  }
  auto words = uni::split_whitespace(t);
  if (words.size() >= 2) {
    std::string given;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (i) given += ' ';
      given += words[i];
    }
    n["family"] = std::string(words.back());
    n["given"] = given;
    return n;
  }
  n["literal"] = std::string(t);
  return n;
}

std::optional<std::string> normalize_doi(std::string_view text) {
  std::string_view t = uni::trim(text);
  if (t.empty()) return std::nullopt;
  // Only the comparison uses the lower-case copy; the result is cut from the original and keeps
  // its case, so "DOI: 10.1234/AB" gives "10.1234/AB". ASCII lower-casing keeps the length, which
  // makes the prefix size valid for both strings.
  const std::string lower = uni::ascii_lower(t);
  const std::array<std::string, 4> prefixes = {"https://" + std::string(kDoiResolver) + "/",
                                               "http://" + std::string(kDoiResolver) + "/",
                                               "https://dx." + std::string(kDoiResolver) + "/", "doi:"};
  for (const auto& p : prefixes) {
    if (lower.starts_with(p)) {
      t = uni::trim(t.substr(p.size()));
      break;
    }
  }
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The metadata record comes first for title, venue, date and DOI, then Crossref (cr), then
// OpenAlex (work). Volume, issue and pages are taken from those two answers alone. Members that no
// source can fill are left out instead of being written empty.
Json build_item(const std::string& id, const MetadataRecord& rec, const std::optional<Json>& cr,
                const std::optional<Json>& work) {
  SortedJson item = SortedJson::object();
  item["id"] = id;

  std::optional<std::string> venue;
  if (rec.venue) {
    venue = trimmed_nonempty(*rec.venue);
  } else if (rec.journal_ref) {
    venue = trimmed_nonempty(*rec.journal_ref);
  }

  std::string type;
  // An arXiv id with neither venue nor DOI marks a preprint, an "article". Otherwise the venue's
  // wording decides: "Proceedings of X" contains "proc" and gives "paper-conference", while
  // "Journal of Y" gives "article-journal". A DOI without a venue also counts as a journal
  // article. The type chosen here later decides which container and publisher members are written.
  if (!venue && !rec.doi && rec.arxiv_id) {
    type = "article";
  } else {
    const std::string lv = venue ? uni::to_lower(*venue) : "";
    if (venue && (lv.find("conf") != std::string::npos || lv.find("proc") != std::string::npos ||
                  lv.find("workshop") != std::string::npos || lv.find("symp") != std::string::npos)) {
      type = "paper-conference";
    } else if (venue || rec.doi) {
      type = "article-journal";
    } else {
      type = "article";
    }
  }
  item["type"] = type;

  std::optional<std::string> title = trimmed_nonempty(rec.title);
  if (!title) title = first_str(cr, "title");
  if (!title) title = str_at(work, {"title"});
  if (title) item["title"] = uni::collapse_whitespace(*title);

  // Authors: Crossref's when they agree in number with the metadata (or it has none).
  SortedJson crossref_names = SortedJson::array();
  const CrossrefAuthors people = cr ? json::read<CrossrefAuthors>(*cr).value_or(CrossrefAuthors{}) : CrossrefAuthors{};
  for (const auto& person : people.author) {
    auto family = trimmed_nonempty(person.family);
    // Entries with a blank family name are left out before counting, so the comparison below is
    // between usable names.
    if (!family) continue;
    SortedJson n = SortedJson::object();
    n["family"] = *family;
    if (person.given) {
      if (auto given = trimmed_nonempty(*person.given)) n["given"] = *given;
    }
    crossref_names.push_back(n);
  }
  std::vector<std::string> meta_names;
  for (const auto& a : rec.authors) {
    if (auto t = trimmed_nonempty(a)) meta_names.push_back(*t);
  }
  SortedJson authors = SortedJson::array();
  // Crossref's names come already divided into family and given, which is better than splitting
  // them by guesswork. If the record lists three authors and Crossref two, the lists do not
  // describe the same people one for one, and the record's list is used.
  if (!crossref_names.empty() && (meta_names.empty() || meta_names.size() == crossref_names.size())) {
    authors = crossref_names;
  } else if (!meta_names.empty()) {
    // A name Zotero keeps as one field (an organisation) is cited as written.
    const auto literal = fetch::metadata_writer::literal_authors(rec);
    for (const auto& n : meta_names) {
      if (std::find(literal.begin(), literal.end(), n) != literal.end()) {
        SortedJson one = SortedJson::object();
        one["literal"] = n;
        authors.push_back(one);
      } else {
        authors.push_back(SortedJson(split_name(n)));
      }
    }
  } else if (work) {
    // Reached only when neither the record nor Crossref has a usable name.
    if (auto ships = json::read<OpenAlexAuthorships>(*work)) {
      for (const auto& ship : ships->authorships) authors.push_back(SortedJson(split_name(ship.author.display_name)));
    }
  }
  if (!authors.empty()) item["author"] = authors;

  std::optional<Json> issued;
  if (rec.published) issued = date_parts_from_iso(*rec.published);
  if (!issued) {
    // A date kept as typed ("March 2019") carries its year beside it.
    for (const auto& e : rec.extra) {
      // The loop runs to its end, so with several "year" entries the last one decides.
      if (e.key == "year") issued = date_parts_from_iso(uni::trim(e.value_yaml));
    }
  }
  if (!issued && cr && cr->is_object()) {
    auto is = cr->find("issued");
    if (is != cr->end() && is->is_object()) {
      auto dp = is->find("date-parts");
      // Crossref wraps the date in an outer list, and its first entry is used. Reading stops at
      // the first value that is no integer: [[2020,5,null]] gives [[2020,5]], while [[null]]
      // leaves inner empty and so lets OpenAlex's date be tried.
      if (dp != is->end() && dp->is_array() && !dp->empty() && (*dp)[0].is_array()) {
        Json inner = Json::array();
        for (const auto& v : (*dp)[0]) {
          if (inner.size() == 3 || !fits_i64(v)) break;
          inner.push_back(v.get<std::int64_t>());
        }
        if (!inner.empty()) {
          Json d = Json::object();
          d["date-parts"] = Json::array({inner});
          issued = d;
        }
      }
    }
  }
  if (!issued) {
    if (auto pd = str_at(work, {"publication_date"})) issued = date_parts_from_iso(*pd);
  }
  if (issued) item["issued"] = SortedJson(*issued);

  // A plain "article" gets no container title, even when OpenAlex names a source for it.
  if (type == "paper-conference" || type == "article-journal") {
    std::optional<std::string> container = venue;
    if (!container) container = first_str(cr, "container-title");
    if (!container) container = str_at(work, {"primary_location", "source", "display_name"});
    if (container) item["container-title"] = uni::collapse_whitespace(*container);
  }

  auto volume = str_at(cr, {"volume"});
  if (!volume) volume = str_at(work, {"biblio", "volume"});
  if (volume) item["volume"] = *volume;
  auto issue = str_at(cr, {"issue"});
  if (!issue) issue = str_at(work, {"biblio", "issue"});
  if (issue) item["issue"] = *issue;
  auto page = str_at(cr, {"page"});
  if (!page) {
    if (auto first = str_at(work, {"biblio", "first_page"})) {
      auto last = str_at(work, {"biblio", "last_page"});
      // First page 12 and last page 18 give "12-18"; a missing or equal last page gives just "12".
      page = (!last || *last == *first) ? *first : *first + "-" + *last;
    }
  }
  if (page) item["page"] = *page;

  std::optional<std::string> doi;
  if (rec.doi) {
    doi = *rec.doi;
  } else if (auto d = str_at(cr, {"DOI"})) {
    doi = d;
  } else {
    doi = str_at(work, {"doi"});
  }
  if (doi) {
    // The source is chosen before the DOI is cleaned, so a value that is nothing but a resolver
    // prefix leaves the member out and no further source is tried.
    if (auto n = normalize_doi(*doi)) item["DOI"] = *n;
  }

  if (rec.url) {
    item["URL"] = *rec.url;
  } else if (rec.arxiv_id) {
    item["URL"] = std::string(kArxivAbs) + *rec.arxiv_id;
  }

  if (type == "paper-conference" || type == "article-journal") {
    // For conference and journal papers the publisher can come only from Crossref.
    if (auto p = str_at(cr, {"publisher"})) item["publisher"] = *p;
  } else if (rec.arxiv_id) {
    item["publisher"] = "arXiv";
    item["number"] = "arXiv:" + *rec.arxiv_id;
  }
  return Json(item);
}

// Only metadata.yaml is required: if it cannot be read or is not UTF-8 the call fails with an
// error naming the paper. The two stored answers are optional.
Result<Json> csl_item_for_paper(const std::filesystem::path& folder, const std::string& id) {
  auto read = files::read_sidecar(folder / "metadata.yaml");
  if (!read) return fail(Error::context("read metadata.yaml of " + id, Error::io(read.error()), false));
  std::string text = std::move(*read);
  if (!uni::is_valid(text)) {
    return fail(Error::context("read metadata.yaml of " + id,
                               Error::io(IoError::invalid_input("stream did not contain valid UTF-8")), false));
  }
  auto rec = fetch::metadata_writer::try_parse(text);
  // YAML that does not parse is no failure. An empty record takes its place, and the item is
  // filled from the stored answers as far as they go.
  MetadataRecord record = rec ? std::move(*rec) : MetadataRecord{};
  std::optional<Json> cr;
  // Crossref's answer keeps the work under "message"; a file without that member is ignored.
  if (auto c = read_json(folder / "crossref.json"); c && c->is_object() && c->contains("message")) cr = (*c)["message"];
  std::optional<Json> work;
  if (auto o = read_json(folder / "openalex.json")) {
    // The OpenAlex file may hold the work under "work" or be the work itself, and both forms are
    // accepted.
    if (o->is_object() && o->contains("work")) {
      work = (*o)["work"];
    } else {
      work = std::move(o);
    }
  }
  return build_item(id, record, cr, work);
}

namespace {

std::optional<Json> clean_name(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  // A text literal wins over everything else: the result holds it alone, and any family or given
  // parts beside it are dropped.
  if (auto l = v.find("literal"); l != v.end() && l->is_string()) {
    Json n = Json::object();
    n["literal"] = *l;
    return n;
  }
  SortedJson parts = SortedJson::object();
  for (auto key : kNameParts) {
    auto it = v.find(std::string(key));
    if (it != v.end() && it->is_string()) {
      if (auto t = trimmed_nonempty(it->get_ref<const std::string&>())) parts[std::string(key)] = *t;
    }
  }
  if (auto cs = v.find("comma-suffix"); cs != v.end() && cs->is_boolean()) parts["comma-suffix"] = cs->get<bool>();
  // A family name is what makes the parts usable. A given name alone is turned into a literal so
  // that the person is still cited; particles or a suffix alone give nothing.
  if (parts.contains("family")) return Json(parts);
  if (parts.contains("given")) {
    Json n = Json::object();
    n["literal"] = parts["given"];
    return n;
  }
  return std::nullopt;
}

// One date of a range: up to year, month and day, numbers or numeric text; the
// year neither 0 nor past four digits. Nothing when the first part is not one.
std::optional<Json> clean_date_parts(const Json& parts) {
  if (!parts.is_array()) return std::nullopt;
  Json inner = Json::array();
  for (const auto& e : parts) {
    if (inner.size() == 3) break;
    if (fits_i64(e)) {
      inner.push_back(e.get<std::int64_t>());
    } else if (e.is_string()) {
      auto n = parse_int(uni::trim(e.get_ref<const std::string&>()), true);
      // What was read before the bad part is kept: ["2020","May",3] gives [2020], not a date with
      // the 3 moved into the month's place.
      if (!n) break;
      inner.push_back(*n);
    } else {
      break;
    }
  }
  if (inner.empty()) return std::nullopt;
  const auto year = inner[0].get<std::int64_t>();
  if (year < -9999 || year > 9999 || year == 0) return std::nullopt;
  return inner;
}

// A date as CSL-JSON has it: `date-parts` with its range (a second date, the
// range's end), `season`, `circa`, and the text forms `literal` and `raw`, which
// the processor reads itself. A range's end that is no date is left out; the
// date is left out when nothing of it remains.
std::optional<Json> clean_date(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Json d = Json::object();
  if (auto dp = v.find("date-parts"); dp != v.end() && dp->is_array() && !dp->empty()) {
    // The range's end is looked at only when its start is a date, so an end is never stored in the
    // start's place.
    if (auto from = clean_date_parts((*dp)[0])) {
      Json range = Json::array({*from});
      if (dp->size() > 1) {
        if (auto to = clean_date_parts((*dp)[1])) range.push_back(*to);
      }
      d["date-parts"] = std::move(range);
    }
  }
  if (auto season = v.find("season"); season != v.end()) {
    if (fits_i64(*season)) {
      d["season"] = season->get<std::int64_t>();
    } else if (season->is_string()) {
      if (auto t = trimmed_nonempty(season->get_ref<const std::string&>())) d["season"] = *t;
    }
  }
  if (auto circa = v.find("circa"); circa != v.end()) {
    if (circa->is_boolean()) {
      d["circa"] = circa->get<bool>();
    } else if (fits_i64(*circa)) {
      d["circa"] = circa->get<std::int64_t>();
    } else if (circa->is_string()) {
      if (auto t = trimmed_nonempty(circa->get_ref<const std::string&>())) d["circa"] = *t;
    }
  }
  for (const char* key : {"literal", "raw"}) {
    if (auto text = v.find(key); text != v.end() && text->is_string()) {
      if (auto t = trimmed_nonempty(text->get_ref<const std::string&>())) d[key] = *t;
    }
  }
  // Nothing to cite by: neither a date nor a text the processor can read.
  if (!d.contains("date-parts") && !d.contains("literal") && !d.contains("raw")) return std::nullopt;
  return d;
}

}  // namespace

// An item without a usable id is refused as a whole, since nothing could refer to it; any other
// unfit member is merely left out. A numeric id becomes text, so 12 and "12" end up the same.
std::optional<Json> sanitize_item(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto idv = value.find("id");
  if (idv == value.end()) return std::nullopt;
  std::string id;
  if (idv->is_number()) {
    id = number_text(*idv);
  } else if (idv->is_string()) {
    auto t = trimmed_nonempty(idv->get_ref<const std::string&>());
    if (!t) return std::nullopt;
    id = *t;
  } else {
    return std::nullopt;
  }
  SortedJson out = SortedJson::object();
  out["id"] = id;
  // Visit members in ascending order of their names.
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    // The cleaned id is already in place, and copying the member again would put the raw value
    // back.
    if (key == "id") continue;
    const Json& v = value[key];
    if (among(kNameVars, key)) {
      if (!v.is_array()) continue;
      SortedJson names = SortedJson::array();
      for (const auto& e : v) {
        if (auto n = clean_name(e)) names.push_back(SortedJson(*n));
      }
      // If no entry of a list survives clean_name, the member is omitted instead of being written
      // as an empty list.
      if (!names.empty()) out[key] = names;
    } else if (among(kDateVars, key)) {
      if (auto d = clean_date(v)) out[key] = SortedJson(*d);
    } else if (fits_i64(v)) {
      // Integers within 64 bits stay numbers. Others, such as 1.5 or an unsigned value beyond
      // INT64_MAX, become text below. Non-empty strings are copied untrimmed, and booleans, null,
      // arrays and objects match no branch and are dropped.
      out[key] = v.get<std::int64_t>();
    } else if (v.is_number()) {
      out[key] = number_text(v);
    } else if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
      out[key] = v.get<std::string>();
    }
  }
  return Json(out);
}

// A paper that fails does not stop the batch; its id goes to missing and the error's details are
// not kept. After a failure, positions in items no longer line up with those in papers, so match
// them by id.
Batch items_for_papers(const std::vector<std::pair<std::string, std::filesystem::path>>& papers) {
  Batch b;
  for (const auto& [id, folder] : papers) {
    auto item = csl_item_for_paper(folder, id);
    if (item) {
      b.items.push_back(std::move(*item));
    } else {
      b.missing.push_back(id);
    }
  }
  return b;
}

}  // namespace paperloom_core::citations::item
