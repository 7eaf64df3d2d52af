#include "core/search/hit.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/net/endpoints.h"
#include "core/pipeline/openalex.h"
#include "core/text/unicode.h"
#include "core/text/xml_events.h"

namespace paperloom_core::search {

namespace unicode = text::unicode;

namespace {

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<std::string> nonempty_text(const Json& v, const char* key) {
  auto t = text_member(v, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// A JSON integer that fits a signed 64-bit value, narrowed to its low 32 bits.
std::optional<std::int32_t> whole_number(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
  }
  if (v->is_number_integer()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v->get<std::int64_t>())));
  }
  return std::nullopt;
}

std::string doi_prefix() { return net::base(net::endpoints::kDoiResolver) + "/"; }

void strip_leading(std::string& s, std::string_view prefix) {
  if (prefix.empty()) return;
  while (s.starts_with(prefix)) s.erase(0, prefix.size());
}

// Drops a trailing "v<digits>" version suffix.
std::string without_version(std::string s) {
  auto v = s.rfind('v');
  if (v == std::string::npos || v + 1 >= s.size()) return s;
  for (std::size_t i = v + 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return s;
  }
  s.resize(v);
  return s;
}

}  // namespace

std::optional<std::int32_t> parse_year(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = unicode::trim(*text);
  s = s.substr(0, s.find_first_of("-/"));
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int32_t year = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), year);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return year;
}

std::optional<std::uint32_t> json_count(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

std::string arxiv_abs_url(std::string_view arxiv_id) {
  return net::base(net::endpoints::kArxivSite) + "/abs/" + std::string(arxiv_id);
}

std::optional<SearchHit> crossref_work_to_hit(const Json& work) {
  if (!work.is_object()) return std::nullopt;
  const Json* titles = member(work, "title");
  if (!titles || !titles->is_array() || titles->empty() || !(*titles)[0].is_string()) return std::nullopt;
  std::string title = (*titles)[0].get<std::string>();
  if (title.empty()) return std::nullopt;
  auto doi = nonempty_text(work, "DOI");
  if (!doi) return std::nullopt;

  SearchHit hit;
  if (const Json* issued = member(work, "issued")) {
    if (const Json* parts = member(*issued, "date-parts"); parts && parts->is_array() && !parts->empty()) {
      const Json& first = (*parts)[0];
      if (first.is_array() && !first.empty()) hit.year = whole_number(&first[0]);
    }
  }
  if (const Json* authors = member(work, "author"); authors && authors->is_array()) {
    for (const auto& a : *authors) {
      if (!a.is_object()) continue;
      std::string family = text_member(a, "family").value_or("");
      auto given = text_member(a, "given");
      bool has_given = given && !given->empty();
      if (!family.empty() && has_given) {
        hit.authors.push_back(*given + " " + family);
      } else if (!family.empty()) {
        hit.authors.push_back(family);
      } else if (has_given) {
        hit.authors.push_back(*given);
      }
    }
  }
  if (auto abstract = text_member(work, "abstract")) {
    std::string plain;
    bool in_tag = false;
    for (char c : *abstract) {
      if (c == '<') {
        in_tag = true;
      } else if (c == '>') {
        in_tag = false;
      } else if (!in_tag) {
        plain.push_back(c);
      }
    }
    hit.abstract_ = std::string(unicode::trim(plain));
  }
  hit.url = text_member(work, "URL").value_or(doi_prefix() + *doi);
  hit.canonical_id = "doi:" + unicode::to_lower(*doi);
  hit.kind = "doi";
  hit.value = *doi;
  hit.title = std::move(title);
  hit.doi = std::move(doi);
  hit.source = "crossref";
  return hit;
}

std::optional<SearchHit> openalex_work_to_hit(const Json& work) {
  if (!work.is_object()) return std::nullopt;
  const Json* title_value = member(work, "title");
  if (!title_value) title_value = member(work, "display_name");
  if (!title_value || !title_value->is_string() || title_value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  SearchHit hit;
  hit.title = title_value->get<std::string>();

  auto raw_doi = text_member(work, "doi");
  if (raw_doi) {
    std::string d = *raw_doi;
    strip_leading(d, doi_prefix());
    if (!d.empty()) hit.doi = std::move(d);
  }
  if (const Json* ids = member(work, "ids"); ids && ids->is_object()) {
    if (auto arxiv = text_member(*ids, "arxiv")) {
      std::string_view a = unicode::trim(*arxiv);
      std::size_t at = std::string_view::npos;
      std::size_t marker = 0;
      for (std::string_view m : {"/abs/", "/pdf/", "/html/"}) {
        at = a.rfind(m);
        if (at != std::string_view::npos) {
          marker = m.size();
          break;
        }
      }
      if (!a.empty() && at != std::string_view::npos) {
        std::string piece(a.substr(at + marker));
        while (piece.ends_with(".pdf")) piece.resize(piece.size() - 4);
        piece = piece.substr(0, piece.find_first_of("#/?"));
        if (!piece.empty()) hit.arxiv_id = without_version(std::move(piece));
      }
    }
  }
  hit.year = whole_number(member(work, "publication_year"));
  if (const Json* authorships = member(work, "authorships"); authorships && authorships->is_array()) {
    for (const auto& a : *authorships) {
      const Json* author = member(a, "author");
      if (!author || !author->is_object()) continue;
      if (auto name = text_member(*author, "display_name")) hit.authors.push_back(*name);
    }
  }
  hit.abstract_ = pipeline::openalex::work_abstract(work);
  if (hit.arxiv_id) {
    hit.canonical_id = "arxiv:" + unicode::to_lower(*hit.arxiv_id);
    hit.kind = "arxiv";
    hit.value = *hit.arxiv_id;
  } else if (hit.doi) {
    hit.canonical_id = "doi:" + unicode::to_lower(*hit.doi);
    hit.kind = "doi";
    hit.value = *hit.doi;
  }
  if (raw_doi) {
    hit.url = *raw_doi;
  } else if (hit.arxiv_id) {
    hit.url = arxiv_abs_url(*hit.arxiv_id);
  }
  hit.source = "openalex";
  return hit;
}

std::optional<SearchHit> semantic_scholar_paper_to_hit(const Json& paper) {
  if (!paper.is_object()) return std::nullopt;
  auto title = nonempty_text(paper, "title");
  if (!title) return std::nullopt;
  SearchHit hit;
  hit.title = std::move(*title);
  if (const Json* authors = member(paper, "authors"); authors && authors->is_array()) {
    for (const auto& a : *authors) {
      if (auto name = text_member(a, "name")) hit.authors.push_back(*name);
    }
  }
  hit.year = whole_number(member(paper, "year"));
  hit.abstract_ = nonempty_text(paper, "abstract");
  if (const Json* ext = member(paper, "externalIds"); ext && ext->is_object()) {
    hit.arxiv_id = nonempty_text(*ext, "ArXiv");
    hit.doi = nonempty_text(*ext, "DOI");
  }
  auto paper_id = text_member(paper, "paperId");
  if (hit.arxiv_id) {
    hit.canonical_id = "arxiv:" + unicode::to_lower(*hit.arxiv_id);
    hit.kind = "arxiv";
    hit.value = *hit.arxiv_id;
  } else if (hit.doi) {
    hit.canonical_id = "doi:" + unicode::to_lower(*hit.doi);
    hit.kind = "doi";
    hit.value = *hit.doi;
  } else if (paper_id) {
    hit.canonical_id = "ss:" + *paper_id;
    hit.kind = "ss";
    hit.value = *paper_id;
  } else {
    return std::nullopt;
  }
  const Json* pdf = member(paper, "openAccessPdf");
  if (auto pdf_url = pdf && pdf->is_object() ? text_member(*pdf, "url") : std::nullopt) {
    hit.url = std::move(pdf_url);
  } else if (hit.arxiv_id) {
    hit.url = arxiv_abs_url(*hit.arxiv_id);
  } else if (hit.doi) {
    hit.url = doi_prefix() + *hit.doi;
  }
  hit.source = "ss";
  return hit;
}

std::optional<OpenAlexAuthorSummary> author_summary(const Json& author, std::string_view matched_by) {
  auto id = text_member(author, "id");
  if (!id) return std::nullopt;
  OpenAlexAuthorSummary s;
  auto slash = id->rfind('/');
  s.id = slash == std::string::npos ? *id : id->substr(slash + 1);
  s.display_name = text_member(author, "display_name").value_or("");
  if (const Json* inst = member(author, "last_known_institutions"); inst && inst->is_array() && !inst->empty()) {
    s.institution = text_member((*inst)[0], "display_name");
  }
  if (const Json* v = member(author, "works_count")) s.works_count = json_count(*v);
  if (const Json* v = member(author, "cited_by_count")) s.cited_by_count = json_count(*v);
  if (auto orcid = text_member(author, "orcid")) {
    std::string o = *orcid;
    strip_leading(o, net::base(net::endpoints::kOrcidSite) + "/");
    if (!o.empty()) s.orcid = std::move(o);
  }
  s.matched_by = std::string(matched_by);
  return s;
}

std::optional<OpenAlexAuthorWork> author_work(const Json& work) {
  auto hit = openalex_work_to_hit(work);
  if (!hit) return std::nullopt;
  OpenAlexAuthorWork w{std::move(*hit), std::nullopt};
  if (const Json* v = member(work, "cited_by_count")) w.cited_by_count = json_count(*v);
  return w;
}

std::string without_addresses(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto http = text.find("http://", i);
    auto https = text.find("https://", i);
    auto at = std::min(http, https);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, at - i));
    auto end = text.find_first_of(" \t\r\n\"'<>", at);
    out += "<address>";
    i = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

std::string transport_error(std::string_view source, const Error& error) {
  return std::string(source) + " search failed: " + without_addresses(error.display());
}

// ---- arXiv Atom feeds ----

std::optional<SearchHit> build_arxiv_hit(const std::string& title, const std::string& summary,
                                         std::string_view id_text, const std::optional<std::string>& published,
                                         const std::optional<std::string>& updated,
                                         const std::optional<std::string>& doi, const std::vector<std::string>& authors) {
  auto slash = id_text.rfind('/');
  std::string id = without_version(std::string(slash == std::string_view::npos ? id_text : id_text.substr(slash + 1)));
  if (id.empty()) return std::nullopt;
  SearchHit hit;
  hit.year = parse_year(published);
  if (!hit.year) hit.year = parse_year(updated);
  hit.canonical_id = "arxiv:" + unicode::to_lower(id);
  hit.kind = "arxiv";
  hit.value = id;
  hit.title = title;
  hit.authors = authors;
  if (!summary.empty()) hit.abstract_ = summary;
  hit.doi = doi;
  hit.arxiv_id = id;
  hit.source = "arxiv";
  hit.url = arxiv_abs_url(id);
  return hit;
}

std::vector<ArxivAtomEntry> parse_arxiv_atom_entries(std::string_view feed) {
  namespace xml = text::xml;
  std::vector<ArxivAtomEntry> result;
  bool in_entry = false;
  bool in_author = false;
  std::string buffer;
  std::string id, title, summary;
  std::optional<std::string> published, updated, doi;
  std::vector<std::string> authors, categories;
  auto reset = [&] {
    id.clear();
    title.clear();
    summary.clear();
    published.reset();
    updated.reset();
    doi.reset();
    authors.clear();
    categories.clear();
  };
  xml::scan(feed, [&](const xml::Event& e) {
    using K = xml::Event::Kind;
    std::string_view name = xml::local_name(e.name);
    switch (e.kind) {
      case K::Start:
        if (name == "author" && in_entry) {
          in_author = true;
        } else if (name == "entry") {
          reset();
          in_entry = true;
        } else {
          buffer.clear();
        }
        break;
      case K::Text:
        buffer.append(e.text);
        break;
      case K::CData:
        break;
      case K::Empty: {
        if (!in_entry || (name != "category" && name != "primary_category") || !e.attributes) break;
        std::optional<std::string> term;
        for (const auto& [k, v] : *e.attributes) {
          if (k == "term") {
            std::string_view t = unicode::trim(v);
            if (!t.empty()) term = std::string(t);
            break;
          }
        }
        if (!term) break;
        if (name == "category") {
          if (std::find(categories.begin(), categories.end(), *term) == categories.end()) categories.push_back(*term);
        } else {
          std::erase(categories, *term);
          categories.insert(categories.begin(), *term);
        }
        break;
      }
      case K::End: {
        std::string t(unicode::trim(buffer));
        if (name == "id" && in_entry) {
          if (id.empty()) id = std::move(t);
        } else if (name == "title" && in_entry) {
          title = std::move(t);
        } else if (name == "summary" && in_entry) {
          summary = std::move(t);
        } else if (name == "published" && in_entry) {
          published = std::move(t);
        } else if (name == "updated" && in_entry) {
          updated = std::move(t);
        } else if (name == "doi" && in_entry) {
          doi = std::move(t);
        } else if (name == "name" && in_author) {
          if (!t.empty()) authors.push_back(std::move(t));
        } else if (name == "author") {
          in_author = false;
        } else if (name == "entry") {
          if (!title.empty() && id.find("/api/errors") == std::string::npos) {
            if (auto hit = build_arxiv_hit(title, summary, id, published, updated, doi, authors)) {
              result.push_back(ArxivAtomEntry{std::move(*hit), std::move(categories), published});
              categories.clear();
            }
          }
          in_entry = false;
        }
        break;
      }
    }
    return true;
  });
  return result;
}

}  // namespace paperloom_core::search
