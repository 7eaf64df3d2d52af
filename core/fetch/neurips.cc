/*
 * Builds a NeurIPS paper's record from its landing page and fills it out from a separate metadata
 * file. The import function drives the rest: it fetches the page, has parse_landing turn its meta
 * tags and sections into a NeuripsMeta, merges the JSON file into that record and hands it to the
 * proceedings code for storage. A page that can't be fetched or has no title ends the import,
 * while a metadata file that can't be fetched or read doesn't. The page must be parsed before the
 * merge, because the merge looks at which fields the page left empty.
 */
#include "core/fetch/neurips.h"

#include <fmt/format.h>

#include "core/fetch/http_client.h"
#include "core/fetch/proceedings.h"
#include "core/html/dom.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/text/regex.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::neurips {

namespace {

constexpr std::string_view kTarget = "paperloom_core::fetch::neurips";

using text::unicode::collapse_whitespace;
using text::unicode::trim;

// A function-local static, so the pattern is built on the first call and shared by later ones.
const text::Regex& CID_RE() {
  static const text::Regex re(R"(\(cid:\d+\))");
  return re;
}

// Turns an empty tag into "absent", so that later fallbacks need to test only the optional.
std::optional<std::string> present(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// "Family, Given" becomes "Given Family"; anything else stays as written.
std::string author_name(std::string_view content) {
  // Only a text with exactly one comma is turned round: "Smith, John" becomes "John Smith", but
  // "Smith, John, Jr." has two and stays whole. A blank half, as in "Smith,", also leaves the text
  // alone.
  auto comma = content.find(',');
  if (comma != std::string_view::npos && content.find(',', comma + 1) == std::string_view::npos) {
    std::string_view family = trim(content.substr(0, comma));
    std::string_view given = trim(content.substr(comma + 1));
    if (!family.empty() && !given.empty()) return std::string(given) + " " + std::string(family);
  }
  return std::string(content);
}

}  // namespace

std::string site_url(const NeuripsRef& ref, std::string_view folder, std::string_view kind, std::string_view extension) {
  std::string url = ref.build_url(folder, kind, extension);
  std::string base = net::base(net::endpoints::kNeuripsSite);
  // By default the link's own host (either of the site's two names) is kept;
  // a configured mirror serves both.
  if (base == net::endpoints::kNeuripsSite.default_base) return url;
  std::string origin = "https://" + ref.host;
  return base + url.substr(origin.size());
}

std::string landing_url(const NeuripsRef& ref) { return site_url(ref, "hash", "Abstract", "html"); }
std::string metadata_json_url(const NeuripsRef& ref) { return site_url(ref, "file", "Metadata", "json"); }

// The caller's url is stored as the record's address and named in the title error; ref is needed
// only to build a PDF address when the page gives none.
Result<NeuripsMeta> parse_landing(std::string_view html, const NeuripsRef& ref, std::string_view url) {
  auto doc = html::Document::parse(html);
  auto meta_sel = html::Selector::parse("meta[name]");
  auto venue_sel = html::Selector::parse("p.paper-meta a");
  auto section_sel = html::Selector::parse("section.paper-section");
  auto label_sel = html::Selector::parse(".section-label");
  auto p_sel = html::Selector::parse("p");
  // Each selector is a result that may hold an error, so all five are checked before any is
  // dereferenced below.
  for (const auto* s : {&meta_sel, &venue_sel, &section_sel, &label_sel, &p_sel}) {
    if (!*s) return std::unexpected(Error::msg("selector: " + s->error().display()));
  }
  NeuripsMeta m;
  std::string volume, journal_title;
  std::optional<std::string> meta_pdf, first_page, last_page;
  // Authors add up in page order, whereas for the other tags a repeated name overwrites the
  // earlier value.
  for (const auto& el : doc.select(*meta_sel)) {
    auto name = el.attr("name");
    auto raw = el.attr("content");
    if (!name || !raw) continue;
    std::string_view content = trim(*raw);
    if (*name == "citation_title") m.title = std::string(content);
    else if (*name == "citation_author") {
      if (!content.empty()) m.authors.push_back(author_name(content));
    } else if (*name == "citation_volume") volume = std::string(content);
    else if (*name == "citation_journal_title") journal_title = std::string(content);
    else if (*name == "citation_pdf_url") meta_pdf = present(content);
    else if (*name == "citation_firstpage") first_page = present(content);
    else if (*name == "citation_lastpage") last_page = present(content);
    else if (*name == "citation_publication_date") m.published = present(content);
  }
  // The title is the one required field. Content was trimmed above, so a blank title tag fails
  // here too.
  if (m.title.empty()) {
    return std::unexpected(Error::msg(fmt::format("NeurIPS landing page had no citation_title meta tag ({})", url)));
  }
  if (auto a = doc.select_first(*venue_sel)) {
    if (std::string v = collapse_whitespace(a->text()); !v.empty()) m.venue = std::move(v);
  }
  // Without usable link text the venue is put together from the tags: "Advances in NeurIPS" and
  // "36" give "Advances in NeurIPS 36". A volume with no journal title gives no venue.
  if (!m.venue && !journal_title.empty()) m.venue = volume.empty() ? journal_title : journal_title + " " + volume;
  for (const auto& section : doc.select(*section_sel)) {
    auto label = section.select_first(*label_sel);
    if (!label || text::unicode::ascii_lower(trim(label->text())) != "abstract") continue;
    std::string joined;
    // The selection reaches nested paragraphs as well. They are joined with a space so that the
    // last word of one doesn't run into the first word of the next.
    for (const auto& p : section.select(*p_sel)) {
      if (!joined.empty()) joined += ' ';
      joined += p.text();
    }
    if (std::string a = clean_abstract(joined); !a.empty()) m.abstract = std::move(a);
    // The first section labelled as the abstract ends the search, even if its paragraphs came out
    // empty.
    break;
  }
  m.journal_ref = pages_label(first_page, last_page);
  // This may still be a relative link taken from the page; import resolves it later.
  m.pdf_url = meta_pdf ? *meta_pdf : site_url(ref, "file", "Paper", "pdf");
  m.url = std::string(url);
  return m;
}

std::optional<std::string> pages_label(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  // A missing page and a blank one both become an empty view, so the tests below treat them alike.
  // The views point into the arguments, which outlive them.
  std::string_view f = first ? trim(*first) : std::string_view();
  std::string_view l = last ? trim(*last) : std::string_view();
  if (!f.empty() && !l.empty()) return fmt::format("pp. {}-{}", f, l);
  if (!f.empty()) return fmt::format("p. {}", f);
  if (!l.empty()) return fmt::format("p. {}", l);
  return std::nullopt;
}

// Placeholders go first, since removing one can leave two spaces side by side: "show (cid:3)
// results" becomes "show  results" and only then "show results".
std::string clean_abstract(std::string_view text) { return collapse_whitespace(CID_RE().replace_all(text, "")); }

std::string json_num_to_string(const json::Json& value) {
  // Unsigned is tested first because is_number_integer also accepts unsigned values, and one above
  // the int64_t range would not survive the signed conversion.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number()) return value.dump();
  if (value.is_string()) return std::string(trim(value.get_ref<const std::string&>()));
  return {};
}

void merge_json(NeuripsMeta& meta, const MetadataJson& file) {
  if (file.authors) {
    std::vector<std::string> names;
    for (const auto& a : *file.authors) {
      std::string_view given = a.given_name ? trim(*a.given_name) : std::string_view();
      std::string_view family = a.family_name ? trim(*a.family_name) : std::string_view();
      if (!given.empty() && !family.empty()) names.push_back(std::string(given) + " " + std::string(family));
      else if (!given.empty() || !family.empty()) names.emplace_back(given.empty() ? family : given);
    }
    // The file's list replaces the page's as a whole, never name by name, and only if at least one
    // entry held a name.
    if (!names.empty()) meta.authors = std::move(names);
  }
  if (!meta.abstract && file.abstract) {
    if (std::string_view a = trim(*file.abstract); !a.empty()) meta.abstract = std::string(a);
  }
  // The label is taken from one source only. A page that gave just a first page keeps "p. 1", even
  // if the file knows both numbers.
  if (!meta.journal_ref) {
    std::optional<std::string> first, last;
    if (file.page_first) first = json_num_to_string(*file.page_first);
    if (file.page_last) last = json_num_to_string(*file.page_last);
    meta.journal_ref = pages_label(first, last);
  }
}

Result<MetadataJson> read_metadata_json(std::string_view text) {
  return json::read_text_or_error<MetadataJson>(text, {json::Duplicates::AllRefused});
}

NeuripsImportResult import(const NeuripsRef& ref, const std::filesystem::path& parent) {
  std::string url = landing_url(ref);
  auto page = proceedings::fetch_landing(url, "NeurIPS");
  if (!page) return std::move(page.error());
  auto meta = parse_landing(*page, ref, url);
  if (!meta) return err(meta.error().display(), "parse-error");
  // The metadata file only adds to the page; without it the page is enough.
  std::string json_url = metadata_json_url(ref);
  net::Request req;
  req.url = json_url;
  // Caps the metadata body at 4 MiB.
  req.max_body_bytes = 4u * 1024 * 1024;
  // A failed request or an error status skips the merge without a log line; only a body that
  // arrives but can't be read as a record is logged.
  if (auto res = http_client::CLIENT().send(req); res && res->ok()) {
    if (auto body = res->text()) {
      if (auto file = read_metadata_json(*body)) {
        merge_json(*meta, *file);
      } else {
        log::debug(kTarget, "neurips import: metadata file unreadable", {{"url", json_url}, {"error", file.error().display()}});
      }
    }
  }
  // A relative PDF link on the page is the page's own.
  meta->pdf_url = resolve_url(url, meta->pdf_url);
  // The callback refers to this call's meta, so it must not be kept beyond the call.
  return proceedings::store_paper(
      parent, [&](const std::string& uuid) { return to_metadata_yaml(*meta, uuid); }, kTarget,
      "neurips import: failed to write attachments.json (legacy fallback will synthesize one)");
}

}  // namespace paperloom_core::fetch::neurips
