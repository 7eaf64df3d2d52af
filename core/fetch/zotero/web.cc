/*
 * Sends requests to the Zotero web API and stores attachment files on disk. Small answers go
 * through send_request, which waits and repeats when the server is busy or failing. Files go
 * through download_attachment, which streams to a temporary sibling, checks what arrived and only
 * then puts it at the destination, unpacking a zipped page with snapshot_page where needed. Both
 * use the one client from client(), which hands redirects back instead of following them, and both
 * wait through wait_for. The test hooks for waiting and stalling are process-wide and guarded by
 * one mutex.
 */
#include "core/fetch/zotero/web.h"

#include <fmt/format.h>
#include <zip.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/fetch/http_client.h"
#include "core/net/endpoints.h"
#include "core/pipeline/atomic.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::zotero::web {

namespace {

namespace uni = text::unicode;
using json::Json;

std::mutex g_mutex;
Sleeper g_sleeper;
std::optional<std::chrono::milliseconds> g_stall;

// False when the caller asked to stop before the wait was over.
bool wait_for(std::chrono::milliseconds d, const std::function<bool()>& cancelled = {}) {
  // The sleeper is copied under the lock and called after it is released, so a long wait, or a
  // sleeper that sets a new one, does not block on g_mutex.
  Sleeper s;
  {
    std::lock_guard lock(g_mutex);
    s = g_sleeper;
  }
  if (cancelled && cancelled()) return false;
  if (s) {
    s(d);
    return !(cancelled && cancelled());
  }
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (cancelled && cancelled()) return false;
    // Sleeps in slices of at most 100 ms so that a cancel is noticed soon. The extra millisecond
    // makes up for the cast, which rounds down: with 0.4 ms left it would give 0 and the loop
    // would spin.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(100),
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) +
            std::chrono::milliseconds(1)));
  }
  return true;
}

std::chrono::milliseconds stall_limit() {
  std::lock_guard lock(g_mutex);
  return g_stall.value_or(std::chrono::seconds(60));
}

// Reads plain decimal digits after an optional "+". A missing, empty, non-numeric or too large
// value is absent, so a Retry-After in its date form falls back to the caller's default.
std::optional<std::uint64_t> header_number(const net::Headers& h, std::string_view name) {
  auto v = h.get(name);
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow wraps silently. For n =
    // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The cap comes before the multiplication, so even the largest header value cannot overflow: 3600
// s becomes 60 s, then 60000 ms.
std::chrono::milliseconds capped(std::uint64_t secs) {
  return std::chrono::milliseconds(std::min<std::uint64_t>(secs, kMaxServerWait.count()) * 1000);
}

bool retryable(int status) { return status == 429 || (status >= 500 && status <= 599 && status != 501); }


}  // namespace

// Built on the first call and shared from then on; C++ makes this initialisation happen once even
// when threads race for it.
const net::Client& client() {
  static const net::Client c([] {
    net::ClientOptions o;
    o.user_agent = default_user_agent();
    o.follow_redirects = false;
    return o;
  }());
  return c;
}

void set_sleeper_for_tests(Sleeper sleeper) {
  std::lock_guard lock(g_mutex);
  g_sleeper = std::move(sleeper);
}

void set_stall_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(g_mutex);
  g_stall = limit;
}

std::optional<std::uint64_t> parse_backoff(const net::Headers& h) { return header_number(h, "Backoff"); }
std::optional<std::uint64_t> parse_retry_after(const net::Headers& h) { return header_number(h, "Retry-After"); }
std::optional<std::uint64_t> parse_total_results(const net::Headers& h) { return header_number(h, "Total-Results"); }
std::optional<std::uint64_t> parse_last_modified_version(const net::Headers& h) {
  return header_number(h, "Last-Modified-Version");
}

// Does not trim: callers holding an id with blanks around it trim it first.
bool valid_user_id(std::string_view id) {
  if (id.empty() || id.size() > 20) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<net::Response> send_request(const SendOptions& o) {
  net::Request req;
  req.method = o.method;
  req.url = o.url;
  req.headers = {{"Zotero-API-Version", "3"}, {"Authorization", "Bearer " + o.api_key}};
  for (const auto& h : o.headers) req.headers.push_back(h);
  if (o.body) req.body = *o.body;
  // A request without a limit of its own still ends: a stalled server never holds the root.
  req.timeout = o.timeout.value_or(std::chrono::seconds(120));
  req.cancelled = o.cancelled;
  const auto stopped = [] { return std::unexpected(Error::msg("cancelled")); };
  // Up to four attempts: retries 0, 1 and 2 may wait and go round again, and the fourth answer is
  // returned whatever its status. A failure without any answer is not repeated.
  for (int retries = 0;; ++retries) {
    if (o.cancelled && o.cancelled()) return stopped();
    auto res = client().send(req);
    if (!res) return std::unexpected(Error::context("network", std::move(res.error())));
    if (retryable(res->status) && retries < 3) {
      if (!wait_for(capped(parse_retry_after(res->headers).value_or(2)), o.cancelled)) return stopped();
      continue;
    }
    // Applies to the answer about to be returned, successful or not, and delays the caller's next
    // request by holding this one. A stop here gives "cancelled" although the server has already
    // answered, so "cancelled" does not prove that a PATCH had no effect.
    if (auto b = parse_backoff(res->headers); b && *b > 0) {
      if (!wait_for(capped(*b), o.cancelled)) return stopped();
    }
    return res;
  }
}

std::optional<std::string> snapshot_page(const fs::path& zip_file, const std::string& wanted) {
  int err = 0;
  zip_t* za = zip_open(zip_file.c_str(), ZIP_RDONLY, &err);
  if (!za) return std::nullopt;
  // Reads one entry whole. Its early returns leave just the lambda, so the archive still reaches
  // the single zip_discard below.
  auto read_entry = [&](zip_int64_t i) -> std::optional<std::string> {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::nullopt;
    // A cheap refusal from the recorded size, before anything is inflated.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxSnapshotEntryBytes) return std::nullopt;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!f) return std::nullopt;
    std::string out;
    char buf[65536];
    bool ok = true;
    while (true) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // The stored size can lie: the cap holds for what is actually inflated.
      if (out.size() > kMaxSnapshotEntryBytes) {
        ok = false;
        break;
      }
    }
    zip_fclose(f);
    if (!ok) return std::nullopt;
    return out;
  };
  const zip_int64_t n = zip_get_num_entries(za, 0);
  std::optional<zip_int64_t> chosen;
  for (zip_int64_t i = 0; i < n && !chosen; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    std::string_view s(name);
    auto slash = s.rfind('/');
    // Compares the last path part: "pages/index.html" matches "index.html". The first match in
    // archive order wins.
    if ((slash == std::string_view::npos ? s : s.substr(slash + 1)) == wanted) chosen = i;
  }
  // Does nothing when the first pass has chosen an entry, since the loop condition tests the same
  // variable.
  for (zip_int64_t i = 0; i < n && !chosen; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    auto lower = uni::ascii_lower(name);
    if (lower.ends_with(".html") || lower.ends_with(".htm")) chosen = i;
  }
  std::optional<std::string> out;
  if (chosen) out = read_entry(*chosen);
  zip_discard(za);
  return out;
}

namespace {

// RFC 3986: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool has_scheme(std::string_view ref) {
  auto colon = ref.find(':');
  // A colon alone is not enough: in "files/a:b" the slash before it is no scheme character, so the
  // text counts as a relative reference.
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(ref[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_http_url(std::string_view ref) {
  const std::string lower = uni::ascii_lower(ref.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

Status download_attachment(const WebCreds& creds, const std::string& key, const fs::path& dest, bool pdf_required) {
  const std::string url = fmt::format("{}/users/{}/items/{}/file", net::base(net::endpoints::kZoteroApi),
                                      net::encode_path_segment(creds.user_id), net::encode_path_segment(key));
  // In the destination's own directory, so the final rename stays within one file system.
  const fs::path temp = dest.parent_path() / pipeline::atomic::temp_name(dest);
  // Removes the temporary file on each way out. After a successful rename nothing is left under
  // that name and the removal does nothing; the error code keeps the destructor from throwing.
  struct TempGuard {
    fs::path p;
    ~TempGuard() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } guard{temp};

  const auto limit = stall_limit();
  // Carries no headers, so the API key goes just into the request that adds it explicitly.
  auto make_request = [&](std::string target) {
    net::Request r;
    r.url = std::move(target);
    r.timeout = std::chrono::minutes(30);
    r.max_body_bytes = kMaxFileBytes;
    // Held by shared pointers because the callback outlives this call and captures by value:
    // copies of it must go on updating the same counters.
    auto last_bytes = std::make_shared<std::uint64_t>(0);
    auto last_change = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    r.on_progress = [=](std::uint64_t received, std::optional<std::uint64_t>) {
      auto now = std::chrono::steady_clock::now();
      if (received != *last_bytes) {
        *last_bytes = received;
        *last_change = now;
        return true;
      }
      return now - *last_change < limit;
    };
    return r;
  };

  // The API answers a stored file with its bytes, or with a redirect to where they are.
  net::Request first = make_request(url);
  first.headers = {{"Zotero-API-Version", "3"}, {"Authorization", "Bearer " + creds.api_key}};
  Result<net::Response> res = std::unexpected(Error::msg(""));
  for (int retries = 0;; ++retries) {
    res = client().download(first, temp);
    if (!res) return std::unexpected(Error::context("network", std::move(res.error())));
    if (retryable(res->status) && retries < 3) {
      wait_for(capped(parse_retry_after(res->headers).value_or(2)));
      continue;
    }
    break;
  }
  if (res->status >= 300 && res->status <= 399) {
    auto location = res->headers.get("Location");
    if (!location) return std::unexpected(Error::msg(fmt::format("attachment {}: HTTP {} from {}", key, res->status, url)));
    // A location with a scheme of its own other than http(s) is refused, not
    // read as a path on the API host.
    const std::string next = has_scheme(*location) && !is_http_url(*location) ? std::string() : resolve_url(url, *location);
    if (!is_http_url(next)) {
      return std::unexpected(Error::msg(fmt::format("attachment {}: HTTP {} from {}", key, res->status, url)));
    }
    // The key is the API's: the host the file lies on never sees it.
    res = client().download(make_request(next), temp);
    if (!res) return std::unexpected(Error::context("network", std::move(res.error())));
  }
  if (!res->ok()) return std::unexpected(Error::msg(fmt::format("attachment {}: HTTP {} from {}", key, res->status, url)));
  // A success status arrives before the body does, so a transfer cut short is caught here, before
  // a partial file could take the destination's name.
  if (res->body_error) {
    return std::unexpected(Error::msg(fmt::format("attachment {}: download broke off: {}", key, *res->body_error)));
  }
  auto head = [&]() -> std::string {
    // Shrinks to the bytes really read; a file that cannot be opened gives an empty head, which
    // fails the PDF test.
    std::string out(5, '\0');
    std::FILE* f = std::fopen(temp.c_str(), "rb");
    if (!f) return {};
    auto n = std::fread(out.data(), 1, 5, f);
    std::fclose(f);
    out.resize(n);
    return out;
  }();
  if (pdf_required && !head.starts_with("%PDF-")) {
    return std::unexpected(Error::msg(fmt::format("attachment {}: response is not a PDF", key)));
  }
  const std::string ext = uni::ascii_lower(dest.extension().string());
  // ZIP files begin with these four bytes. An HTML destination whose answer is plain HTML skips
  // this branch and is renamed like any other file.
  if ((ext == ".htm" || ext == ".html" || ext == ".xhtml") && head.size() >= 4 && head.compare(0, 4, "PK\x03\x04") == 0) {
    auto page = snapshot_page(temp, dest.filename().string());
    if (!page) return std::unexpected(Error::msg(fmt::format("attachment {}: no page in snapshot", key)));
    if (auto st = pipeline::atomic::write_atomic(dest, *page); !st) {
      return std::unexpected(Error::context("write attachment", Error::io(std::move(st.error())), false));
    }
    return {};
  }
  std::error_code ec;
  // Replaces a file already at the destination.
  fs::rename(temp, dest, ec);
  if (ec) return std::unexpected(Error::context("write attachment", Error::io(ec), false));
  return {};
}

}  // namespace paperloom_core::fetch::zotero::web
