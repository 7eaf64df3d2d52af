// arXiv's HTML rendering of a paper (LaTeXML markup, `ltx_*` classes): the
// fetch, the plain full text and the bibliography items.
//
// fetch_and_extract blocks the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::net {
class Client;
}

namespace paperloom_core::pipeline::arxiv_html {

struct HtmlReference {
  std::string raw;
  std::vector<std::string> authors;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> doi;
  std::optional<std::string> title;
  std::optional<std::int32_t> year;
};

struct HtmlExtract {
  std::string fulltext;
  std::vector<HtmlReference> references;
};

struct ArxivHtml {
  std::string fulltext;
  std::vector<HtmlReference> references;
  std::string version;  // the version that was served, e.g. "2401.01234v3"
};

const net::Client& client(std::optional<std::string_view> contact);

// Nothing when the paper has no usable HTML version (empty id, network
// failure, 404 or another non-2xx answer); the Http error when a 2xx body
// cannot be read.
Result<std::optional<ArxivHtml>> fetch_and_extract(std::string_view arxiv_id, std::optional<std::string_view> contact);

HtmlExtract extract_from_body(std::string_view html);

std::string normalize_arxiv_id(std::string_view id);
std::optional<std::string> arxiv_version_from_url(std::string_view url);
// The first four-digit window from 1900 to 2099.
std::optional<std::int32_t> year_from_text(std::string_view text);

}  // namespace paperloom_core::pipeline::arxiv_html
