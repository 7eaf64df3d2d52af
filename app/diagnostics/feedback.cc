/*
 * Turns a submission into one multipart POST to the signed-in account site and returns the site's
 * answer. Address, key and attachments are checked before the single send call, so a refusal means
 * nothing has gone out. An error result stands for a refused or failed send; an HTTP error status
 * comes back as an Answer with ok false. File contents are not read here, since the request
 * carries only their paths.
 */
#include "app/diagnostics/feedback.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "app/account/site_guard.h"
#include "core/account/session.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/log.h"
#include "core/net/http.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"

namespace paperloom_lib::diagnostics::feedback {

using paperloom_core::Error;
using paperloom_core::Result;
namespace net = paperloom_core::net;

namespace {

std::string trim_ws(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The usual registrations of the extensions people attach to feedback.
std::string media_type_for(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"bib", "text/x-bibtex"}, {"csv", "text/csv"}, {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"epub", "application/epub+zip"}, {"gif", "image/gif"}, {"gz", "application/gzip"},
      {"htm", "text/html"}, {"html", "text/html"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
      {"js", "text/javascript"}, {"json", "application/json"}, {"log", "text/plain"}, {"md", "text/markdown"},
      {"mp4", "video/mp4"}, {"pdf", "application/pdf"}, {"png", "image/png"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"svg", "image/svg+xml"}, {"tar", "application/x-tar"}, {"tex", "application/x-tex"},
      {"txt", "text/plain"}, {"webm", "video/webm"}, {"webp", "image/webp"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}, {"xml", "application/xml"},
      {"yaml", "application/yaml"}, {"yml", "application/yaml"}, {"zip", "application/zip"},
  };
  const std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".log" gets the generic type.
  // "a.tar.gz" is judged by "gz" alone, and "a." yields an empty extension that matches nothing.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // Lowers ASCII letters only, independent of the locale, so "PDF" finds "pdf".
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

}  // namespace

Result<Answer> submit(const net::Client& client, const Submission& a) {
  std::string asked = trim_ws(a.base_url);
  while (!asked.empty() && asked.back() == '/') asked.pop_back();
  if (asked.empty()) return std::unexpected(Error::msg("missing base url"));
  // The comment and the files go to the account site the user signed in to,
  // never to an address a call names.
  const auto session = paperloom_core::account::session::current_session();
  if (!session || !session->site_url) return std::unexpected(Error::msg("sign in to the account site to send feedback"));
  const std::string base = *session->site_url;
  // Only the asked address is normalised here, so the session's must be held without a trailing
  // slash to match. From here on the request uses base, never asked.
  if (asked != base) {
    return std::unexpected(Error::msg("feedback goes only to the account site " + base + ", not to " + asked));
  }
  const std::string key = trim_ws(a.api_key);
  if (key.empty()) return std::unexpected(Error::msg("missing api key"));
  const std::string url = base + "/api/feedback";
  // Applies to the signed-in site too: being the right site does not make its connection fit to
  // carry the key.
  if (!account::site_guard::may_carry_token(url)) {
    return std::unexpected(Error::msg("refusing to send the account token to " + base + ": the site is neither https nor this machine"));
  }

  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}};
  auto text = [&](std::string name, std::string value) { req.multipart.push_back({std::move(name), std::move(value)}); };
  text("is_anonymous", a.anonymous ? "1" : "0");
  // Tells the receiver to decode the comment field that follows.
  text("comment_encoding", "base64");
  text("comment", paperloom_core::text::base64_encode(a.comment));
  // An anonymous submission leaves out name and email even when the caller filled them in.
  if (!a.anonymous) {
    if (a.name && !a.name->empty()) text("name", *a.name);
    if (a.email && !a.email->empty()) text("email", *a.email);
  }
  if (a.app_version) {
    if (auto v = trim_ws(*a.app_version); !v.empty()) text("app_version", v);
  }
  if (a.platform) {
    if (auto v = trim_ws(*a.platform); !v.empty()) text("platform", v);
  }
  // A rating outside 1 to 5, such as 0 or 6, is left out without failing the submission.
  if (a.overall_rating && *a.overall_rating >= 1 && *a.overall_rating <= 5) text("overall_rating", std::to_string(*a.overall_rating));
  std::uintmax_t attached_bytes = 0;
  for (const auto& named : a.attachment_paths) {
    // Only a file of a library or one the user picked leaves the machine, and
    // never a credential, whatever link leads to it.
    auto refused = [&](const Error& e) { return std::unexpected(Error::msg("failed to read attachment " + named + ": " + e.display())); };
    if (auto g = paperloom_core::files::guard_path(named); !g) return refused(g.error());
    // From here the resolved path is what gets opened, checked and attached, so the second guard
    // judges the file a link leads to and not the link's name. If resolving fails, the given name
    // is used.
    const std::string path = paperloom_core::files::resolve_for_guard(named).value_or(named).string();
    // Opened now, so a missing file stops the upload before anything is sent.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(Error::msg("failed to read attachment " + named + ": " + std::strerror(errno)));
    }
    ::close(fd);
    if (auto g = paperloom_core::files::guard_front_source(path); !g) return refused(g.error());
    std::error_code size_error;
    // The total serves only the log line below, so a size that cannot be read is skipped and does
    // not stop the upload.
    if (const auto n = std::filesystem::file_size(path, size_error); !size_error) attached_bytes += n;
    // Name and type come from the path as given: a link "notes.pdf" to "x1.bin" is sent as
    // "notes.pdf" with application/pdf. A path ending in a slash has no last part and goes without
    // a file name.
    const std::string last = std::filesystem::path(named).filename().string();
    net::FormPart part;
    part.name = "attachments[]";
    part.file = std::filesystem::path(path);
    if (!last.empty()) part.filename = paperloom_core::text::to_valid_utf8(last);
    part.content_type = media_type_for(last);
    req.multipart.push_back(std::move(part));
  }
  // How long a submission took and what it carried, so that a slow one can be told from the log.
  const auto started = std::chrono::steady_clock::now();
  auto resp = client.send(req);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Logged before the failure return, so failed sends are timed as well; their status field holds
  // the error text.
  paperloom_core::log::info("paperloom_lib::diagnostics::feedback", resp ? "feedback sent" : "feedback not sent",
                            {{"ms", std::to_string(ms)}, {"attachments", std::to_string(a.attachment_paths.size())},
                             {"attached_bytes", std::to_string(attached_bytes)},
                             {"status", resp ? std::to_string(resp->status) : resp.error().display()}});
  if (!resp) return std::unexpected(Error::msg(resp.error().display()));
  Answer r;
  r.status = static_cast<std::uint16_t>(resp->status);
  r.ok = resp->ok();
  // A body that broke off is dropped whole, while the status that did arrive is still reported.
  r.body = resp->body_error ? std::string() : paperloom_core::text::to_valid_utf8(resp->body);
  return r;
}


}  // namespace paperloom_lib::diagnostics::feedback
