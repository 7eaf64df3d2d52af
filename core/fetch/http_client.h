// The HTTP clients of the fetchers and the pipeline stages.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http.h"

namespace paperloom_core::fetch {

// The outside service a separately built client talks to; naming one lets the
// caller's contact address into the user agent (the services' polite pools).
enum class ClientService { Arxiv, Crossref, OpenAlex };

// "paperloom/1.0 (+<maker site>)".
std::string default_user_agent();
// "paperloom/1.0 (mailto:<contact>)" when a service is named and the trimmed
// contact is not empty; the default user agent otherwise.
std::string user_agent_for(std::optional<ClientService> service, std::optional<std::string_view> contact);

// A new client with TLS, redirects followed and `timeout` as the limit of each
// whole request.
net::Client build_client(std::optional<ClientService> service, std::optional<std::string_view> contact,
                         std::chrono::milliseconds timeout);

}  // namespace paperloom_core::fetch

namespace paperloom_core::fetch::http_client {
// The one process-wide client of the imports: 60-second limit of a whole
// request, the default user agent, redirects followed. Created on first use.
const net::Client& CLIENT();
}  // namespace paperloom_core::fetch::http_client

namespace paperloom_core::fetch {

// Limits of the PDF downloads: a larger answer is refused rather than held in memory.
inline constexpr std::uint64_t kMaxPdfBytes = 512ull * 1024 * 1024;

// A lower-cased Content-Type made of tabs and visible ASCII only; empty otherwise.
std::string clean_content_type(std::optional<std::string_view> header);
// Resolves `href` against the page address `base` (absolute links stay as they are).
std::string resolve_url(std::string_view base, std::string_view href);

// What a PDF answer's body failed of the checks every PDF download makes, in
// this order: within kMaxPdfBytes, read whole (or long enough to tell), starting
// with "%PDF-", and as long as its Content-Length announced. `not_pdf` marks the
// missing signature, which callers may word their own way.
struct PdfBodyFault {
  bool not_pdf = false;
  Error error;
};
std::optional<PdfBodyFault> check_pdf_body(const net::Response& res, std::string_view url);

// Downloads a PDF from `url` into `dest` (whose folder must exist): checks the
// status, the Content-Type, the "%PDF-" signature and the announced length,
// writes atomically and removes the file again when the PDF engine cannot open it.
Status download_pdf_to(const net::Client& client, std::string_view url, const std::filesystem::path& dest);

}  // namespace paperloom_core::fetch
