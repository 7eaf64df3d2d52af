/*
 * Builds the HTTP clients and turns a link into a checked PDF on disk. A download passes from the
 * request through the status, the Content-Type and the body checks to an atomic write, and each
 * step returns its own error at once. The PDF engine's check comes last because it opens the file
 * by its path, so it is the one failure that has to delete what was written. Resolving a link
 * against its page is separate string work that sends nothing.
 */
#include "core/fetch/http_client.h"

#include <charconv>
#include <vector>

#include "core/net/endpoints.h"

#include <fmt/format.h>

#include "core/pdf/compress.h"
#include "core/pdf/pdf.h"

namespace paperloom_core::fetch {
namespace {

// A fixed ASCII set, unlike std::isspace, which depends on the locale and is undefined for
// negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than that text; a blank string
// gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string default_user_agent() { return "paperloom/1.0 (+" + net::base(net::endpoints::kMakerSite) + ")"; }

std::string user_agent_for(std::optional<ClientService> service, std::optional<std::string_view> contact) {
  // Both must be given, but which service it is makes no difference to the text.
  if (service && contact) {
    std::string_view c = trim_ascii(*contact);
    if (!c.empty()) return "paperloom/1.0 (mailto:" + std::string(c) + ")";
  }
  return default_user_agent();
}

net::Client build_client(std::optional<ClientService> service, std::optional<std::string_view> contact,
                         std::chrono::milliseconds timeout) {
  net::ClientOptions options;
  options.user_agent = user_agent_for(service, contact);
  options.timeout = timeout;
  options.follow_redirects = true;
  options.max_redirects = 10;
  return net::Client(std::move(options));
}

// One character outside the allowed set discards the whole value, not just that character. The
// download treats an empty result as no stated type and leaves the decision to the body checks.
std::string clean_content_type(std::optional<std::string_view> header) {
  if (!header) return {};
  std::string out;
  out.reserve(header->size());
  for (char c : *header) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return {};
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string resolve_url(std::string_view base, std::string_view href) {
  auto lower_starts = [](std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  if (lower_starts(href, "http://") || lower_starts(href, "https://")) return std::string(href);
  auto scheme_end = base.find("://");
  // Without a scheme in the base there is nothing to resolve against, so the link goes back as it
  // came.
  if (scheme_end == std::string_view::npos) return std::string(href);
  std::string_view scheme = base.substr(0, scheme_end);
  std::size_t host_start = scheme_end + 3;
  std::size_t host_end = base.find_first_of("/?#", host_start);
  std::string_view origin = base.substr(0, host_end == std::string_view::npos ? base.size() : host_end);
  // Has to be tested before the single slash, which would also match and put the other host's name
  // into this host's path.
  if (href.starts_with("//")) return std::string(scheme) + ":" + std::string(href);
  if (href.starts_with("/")) return std::string(origin) + std::string(href);
  // Relative to the page's folder: cut the page address after its last "/" (query and fragment dropped).
  std::string_view path = host_end == std::string_view::npos ? std::string_view() : base.substr(host_end);
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  auto slash = path.rfind('/');
  // "/a/b/page.html" gives "/a/b/", and a base without a path gives "/". The joined path therefore
  // starts with a slash, which is why the loop below begins at index 1.
  std::string dir = slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash + 1));
  std::string joined = dir + std::string(href);
  // Remove "./" and "name/../" steps so servers see a clean path.
  std::vector<std::string> parts;
  std::string tail;
  // The link's own query and fragment are set aside first, so that slashes and dots inside them
  // are not taken for path steps.
  auto q = joined.find_first_of("?#");
  if (q != std::string::npos) {
    tail = joined.substr(q);
    joined = joined.substr(0, q);
  }
  std::size_t i = 1;
  while (i <= joined.size()) {
    auto next = joined.find('/', i);
    std::string seg = joined.substr(i, next == std::string::npos ? std::string::npos : next - i);
    bool last = next == std::string::npos;
    if (seg == "..") {
      // Steps above the root are dropped, so "../../x.pdf" from "/a/" ends as "/x.pdf".
      if (!parts.empty()) parts.pop_back();
      // The empty part keeps the closing slash of a folder: ".." from "/a/b/" gives "/a/", not
      // "/a".
      if (last) parts.emplace_back();
    } else if (seg == ".") {
      if (last) parts.emplace_back();
    } else {
      parts.push_back(seg);
    }
    if (last) break;
    i = next + 1;
  }
  std::string out(origin);
  for (const auto& part : parts) out += "/" + part;
  if (parts.empty()) out += "/";
  return out + tail;
}

std::optional<PdfBodyFault> check_pdf_body(const net::Response& res, std::string_view url) {
  std::optional<std::uint64_t> announced;
  if (auto cl = res.headers.get("Content-Length")) {
    std::uint64_t v = 0;
    auto r = std::from_chars(cl->data(), cl->data() + cl->size(), v);
    // The number counts only when the whole header was read: "123abc" or a value too large for 64
    // bits is treated as no announced length.
    if (r.ec == std::errc() && r.ptr == cl->data() + cl->size()) announced = v;
  }
  if (res.body_error && res.body_bytes >= kMaxPdfBytes) {
    return PdfBodyFault{false, Error::msg(fmt::format("PDF download from {} is larger than {} bytes", url, kMaxPdfBytes))};
  }
  // A body that broke off still goes through the signature and length checks,
  // which name what arrived; other read failures are the client's error.
  if (res.body_error && !announced) return PdfBodyFault{false, Error::http(*res.body_error)};
  const std::string& body = res.body;
  if (body.size() <= 4 || !body.starts_with("%PDF-")) {
    return PdfBodyFault{true, Error::msg("downloaded body is not a PDF (missing %PDF- header)")};
  }
  // With 1000 bytes announced and 500 received, this names both numbers even when the client also
  // reported a read error, which would say less.
  if (announced && body.size() != *announced) {
    return PdfBodyFault{false, Error::msg(fmt::format("PDF download truncated: got {} bytes, expected {} (per Content-Length)",
                                                      body.size(), *announced))};
  }
  if (res.body_error) return PdfBodyFault{false, Error::http(*res.body_error)};
  return std::nullopt;
}

Status download_pdf_to(const net::Client& client, std::string_view url, const std::filesystem::path& dest) {
  net::Request req;
  req.url = std::string(url);
  // The cap is 536,870,912 bytes; check_pdf_body compares against the same constant to tell an
  // oversized body from a broken read.
  req.max_body_bytes = kMaxPdfBytes;
  auto sent = client.send(req);
  if (!sent) return fail(Error::http(sent.error().display()));
  const net::Response& res = *sent;
  if (!res.ok()) {
    std::string text = fmt::format("HTTP {} from {}", res.status, url);
    // A 404 gets its own error kind, so callers can tell a missing paper from other refusals
    // without reading the text.
    return fail(res.status == 404 ? Error::not_found(std::move(text)) : Error::msg(std::move(text)));
  }
  std::string ct = clean_content_type(res.headers.get("Content-Type"));
  // Matches "pdf" anywhere, so "application/x-pdf" passes, while "application/octet-stream" is
  // refused whatever the body holds.
  if (!ct.empty() && ct.find("pdf") == std::string::npos) {
    return fail(Error::msg(fmt::format("expected pdf, got Content-Type '{}'", ct)));
  }
  if (auto fault = check_pdf_body(res, url)) return fail(std::move(fault->error));
  const std::string& body = res.body;
  auto w = pdf::compress::write_pdf_atomic(dest, body);
  if (!w) return fail(Error::io(w.error()));
  if (!pdf::is_loadable(dest)) {
    std::error_code ec;
    // The error code overload does not throw, and its result is ignored so that the caller gets
    // the validation error even if the removal fails.
    std::filesystem::remove(dest, ec);
    return fail(Error::msg(fmt::format("downloaded PDF from {} failed structural validation (pdfium could not parse)", url)));
  }
  return {};
}

}  // namespace paperloom_core::fetch

namespace paperloom_core::fetch::http_client {
const net::Client& CLIENT() {
  // A local static is initialised once even when several threads make the first call together, and
  // the reference stays valid until the program's static objects are destroyed.
  static const net::Client client = build_client(std::nullopt, std::nullopt, std::chrono::seconds(60));
  return client;
}
}  // namespace paperloom_core::fetch::http_client
