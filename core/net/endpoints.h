// Base addresses of the outside services. Each is a setting whose default is
// the real service; the environment (PAPERLOOM_ENDPOINT_<NAME>, the name in
// upper case) or the program itself (set_base, e.g. a test pointing a client
// at a local fake server) can replace it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paperloom_core::net {

struct Endpoint {
  std::string_view name;          // "crossref"; the environment key is PAPERLOOM_ENDPOINT_CROSSREF
  std::string_view default_base;  // no trailing slash
};

namespace endpoints {
inline constexpr Endpoint kCrossrefApi{"crossref", "https://api.crossref.org"};
inline constexpr Endpoint kDoiResolver{"doi", "https://doi.org"};
inline constexpr Endpoint kOpenAlexApi{"openalex", "https://api.openalex.org"};
inline constexpr Endpoint kArxivSite{"arxiv", "https://arxiv.org"};
// The arXiv export API (Atom feeds), apart from the site.
inline constexpr Endpoint kArxivApi{"arxiv_api", "https://export.arxiv.org"};
inline constexpr Endpoint kSemanticScholarApi{"semantic_scholar", "https://api.semanticscholar.org"};
// Open Patent Services, with the API version path.
inline constexpr Endpoint kEpoOps{"epo_ops", "https://ops.epo.org/3.2"};
inline constexpr Endpoint kEspacenet{"espacenet", "https://worldwide.espacenet.com"};
// Research feeds: the Hacker News search and its site, Hugging Face's daily
// papers, Europe PMC's search and its site.
inline constexpr Endpoint kHackerNewsApi{"hackernews_api", "https://hn.algolia.com"};
inline constexpr Endpoint kHackerNewsSite{"hackernews_site", "https://news.ycombinator.com"};
inline constexpr Endpoint kHuggingFaceSite{"huggingface", "https://huggingface.co"};
inline constexpr Endpoint kEuropePmcApi{"europepmc_api", "https://www.ebi.ac.uk/europepmc/webservices/rest"};
inline constexpr Endpoint kEuropePmcSite{"europepmc_site", "https://europepmc.org"};
inline constexpr Endpoint kOrcidSite{"orcid", "https://orcid.org"};
inline constexpr Endpoint kOpenReviewApi2{"openreview_api2", "https://api2.openreview.net"};
inline constexpr Endpoint kOpenReviewApi1{"openreview_api1", "https://api.openreview.net"};
inline constexpr Endpoint kOpenReviewSite{"openreview_site", "https://openreview.net"};
// The proceedings sites: landing pages, metadata files and PDFs.
inline constexpr Endpoint kPmlrSite{"pmlr", "https://proceedings.mlr.press"};
inline constexpr Endpoint kNeuripsSite{"neurips", "https://proceedings.neurips.cc"};
// The Zotero web API, and the Zotero desktop program's connector on the loopback interface.
inline constexpr Endpoint kZoteroApi{"zotero_api", "https://api.zotero.org"};
inline constexpr Endpoint kZoteroConnector{"zotero_connector", "http://127.0.0.1:23119"};
// The release downloads of the export tools: Pandoc's below its repository, Typst's below the host.
inline constexpr Endpoint kPandocReleases{"pandoc_releases", "https://github.com/jgm/pandoc"};
inline constexpr Endpoint kTypstReleases{"typst_releases", "https://github.com"};
// The maker's web site, named in the default user agent.
inline constexpr Endpoint kMakerSite{"maker_site", "https://paperloom.app"};
// The origin that serves the Word add-in's pages (scheme and host, no path): the
// add-in API answers no other page.
inline constexpr Endpoint kAddinSite{"addin_site", "https://addin.paperloom.app"};
// The model hub that serves voice models at <base>/<repo>/resolve/<revision>/<path>.
inline constexpr Endpoint kModelHub{"model_hub", "https://huggingface.co"};
// The speech detector's model: the whole address of its release file.
inline constexpr Endpoint kSileroVad{"silero_vad",
                                     "https://github.com/snakers4/silero-vad/raw/v6.2.1/src/silero_vad/data/silero_vad.onnx"};
// alphaXiv: the API (OAuth below "/auth/oauth2", the MCP service at "/mcp/v1")
// and the web site whose "/abs/<id>" pages describe papers.
inline constexpr Endpoint kAlphaxivApi{"alphaxiv_api", "https://api.alphaxiv.org"};
inline constexpr Endpoint kAlphaxivSite{"alphaxiv_site", "https://www.alphaxiv.org"};
}  // namespace endpoints

// The base address in force: a value set with set_base, else the environment, else the default.
std::string base(const Endpoint& endpoint);
// Replaces (or with nothing, clears) the program's own value for an endpoint.
void set_base(const Endpoint& endpoint, std::optional<std::string> value);

// Points an endpoint elsewhere for the lifetime of the object (tests).
class ScopedBase {
 public:
  ScopedBase(const Endpoint& endpoint, std::string value);
  ~ScopedBase();
  ScopedBase(const ScopedBase&) = delete;
  ScopedBase& operator=(const ScopedBase&) = delete;

 private:
  const Endpoint* endpoint_;
  std::optional<std::string> previous_;
};

}  // namespace paperloom_core::net
