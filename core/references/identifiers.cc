/*
 * Extracts arXiv, DOI, OpenReview, PMLR and NeurIPS identifiers from text with regular
 * expressions. Each finder returns the first match of its preferred pattern, or nullopt, and some
 * fall back to a looser pattern. Patterns are function-local statics, built on first use.
 */
#include "core/references/identifiers.h"

#include <fmt/format.h>

#include "core/text/regex.h"

namespace paperloom_core::references::identifiers {

using text::Regex;

namespace {

// An unescaped dot would match any character, so "arxiv.org" would also accept "arxivxorg". Other
// regex characters pass through unchanged.
std::string escape_dots(std::string_view host) {
  std::string out;
  for (char c : host) {
    if (c == '.') out += "\\.";
    else out += c;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const Regex& ARXIV_URL() {
  static const Regex re(escape_dots(ARXIV_HOST) + R"(\/(?:abs|pdf|html|ps)\/([^\s\?#]+))");
  return re;
}
// Group 1 is the bare id and group 2 the version, so callers drop "v3" by taking group 1.
const Regex& ARXIV_MODERN() {
  static const Regex re(R"(\b(\d{4}\.\d{4,5})(v\d+)?\b)");
  return re;
}
const Regex& ARXIV_LEGACY() {
  static const Regex re(R"(\b([a-z\-]+(?:\.[A-Z]{2})?\/\d{7})(v\d+)?\b)");
  return re;
}
// The closing \b makes the match back off from final punctuation: "10.1000/xyz123)." gives
// "10.1000/xyz123".
const Regex& DOI_RE() {
  static const Regex re(R"((?i)\b10\.\d{4,9}\/[-._;()\/:A-Z0-9]+\b)");
  return re;
}
// The optional part before "id=" lets other parameters precede it. Ids under 9 characters fail;
// longer ones are cut at 15.
const Regex& OPENREVIEW_URL() {
  static const Regex re(escape_dots(OPENREVIEW_HOST) + R"(\/(?:forum|pdf|attachment)\?(?:[^#\s]*&)?id=([A-Za-z0-9_\-]{9,15}))");
  return re;
}
const Regex& PMLR_BIBKEY() {
  static const Regex re(R"((?i)\bpmlr-(v\d+|r\d+)-([a-z0-9\-]*\d{2}[a-z]*)\b)");
  return re;
}
const Regex& PMLR_URL() {
  static const Regex re("(?i)(?:" + escape_dots(PMLR_HOST) + R"(|(?:www\.)?)" + escape_dots(JMLR_HOST) +
                        R"(/proceedings/papers)/(v\d+|r\d+)/([a-z0-9\-]*\d{2}[a-z]*)(?:-supp)?(?:/[a-z0-9\-]+)?(?:\.(?:html|pdf|zip))?)");
  return re;
}
// Groups: host, prefix, year, hash, kind, optional track. The kind is matched but not kept, since
// build_url takes its own.
const Regex& NEURIPS_URL() {
  static const Regex re("(?i)(" + escape_dots(NEURIPS_HOST) + "|" + escape_dots(NEURIPS_HOST_2) +
                        R"()/(paper_files/paper|paper)/(\d{4})/(?:hash|file)/([0-9a-f]{32})-([A-Za-z]+)(?:-([A-Za-z0-9_\-]+))?\.(?:html|pdf|json|bib))");
  return re;
}

}  // namespace

// A link wins over a bare id earlier in the text. If the link holds no id, the whole text is
// searched.
std::optional<std::string> find_arxiv_id(std::string_view text) {
  if (auto link = ARXIV_URL().find(text)) {
    std::string_view part = link->group(1);
    if (part.size() >= 4 && part.substr(part.size() - 4) == ".pdf") part.remove_suffix(4);
    if (auto m = ARXIV_MODERN().find(part)) return m->str(1);
    if (auto m = ARXIV_LEGACY().find(part)) return m->str(1);
  }
  if (auto m = ARXIV_MODERN().find(text)) return m->str(1);
  if (auto m = ARXIV_LEGACY().find(text)) return m->str(1);
  return std::nullopt;
}

std::optional<std::string> find_doi(std::string_view text) {
  if (auto m = DOI_RE().find(text)) return m->str(0);
  return std::nullopt;
}

std::optional<std::string> find_openreview_id(std::string_view text) {
  if (auto m = OPENREVIEW_URL().find(text)) return m->str(1);
  return std::nullopt;
}

std::optional<PmlrRef> find_pmlr_ref(std::string_view text) {
  // A link is preferred even when a bibliography key comes first.
  auto m = PMLR_URL().find(text);
  if (!m) m = PMLR_BIBKEY().find(text);
  if (!m) return std::nullopt;
  return PmlrRef{ascii_lower(m->group(1)), ascii_lower(m->group(2))};
}

std::optional<NeuripsRef> find_neurips_ref(std::string_view text) {
  auto m = NEURIPS_URL().find(text);
  if (!m) return std::nullopt;
  NeuripsRef r;
  r.host = ascii_lower(m->group(1));
  r.prefix = ascii_lower(m->group(2));
  r.year = m->str(3);
  r.hash = ascii_lower(m->group(4));
  // The track keeps its case, unlike host, prefix and hash.
  if (m->has(6)) r.track = m->str(6);
  return r;
}

std::string NeuripsRef::build_url(std::string_view folder, std::string_view kind, std::string_view extension) const {
  std::string name = hash + "-" + std::string(kind);
  if (track) name += "-" + *track;
  return fmt::format("https://{}/{}/{}/{}/{}.{}", host, prefix, year, folder, name, extension);
}

}  // namespace paperloom_core::references::identifiers
