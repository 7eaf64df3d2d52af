/*
 * Runs blocking HTTP exchanges through the libcurl function table and builds the URL encodings
 * that requests need. Client::Shared::perform sets up one easy handle per request and points
 * libcurl's callbacks at a Transfer on its stack, which they fill with the status, headers and
 * body. A callback that stops the exchange leaves its reason there for perform to report.
 * Transfers of one client share DNS results, TLS sessions and connections through a share handle
 * made on first use.
 */
#include "core/net/http.h"

#include "core/net/curl_library.h"

#include <charconv>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace paperloom_core::net {
namespace {

// Folds ASCII letters alone, so the result doesn't depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Also drops the line ending, since libcurl passes header lines with their CR LF; an all-blank
// line comes out empty.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}



// One exchange in flight: what the callbacks fill in.
struct Transfer {
  const Request* request = nullptr;
  bool follow_redirects = true;
  Response response;
  bool head_done = false;       // the final response's header block is complete
  // Belongs to the current header block; on_header clears it at each status line.
  bool saw_location = false;
  std::FILE* file = nullptr;    // streaming target for 2xx bodies
  bool file_failed = false;
  // Set by a callback just before it stops the transfer; perform prefers it to libcurl's own text,
  // which would speak of a failed write or an aborted callback.
  std::optional<std::string> abort_reason;
  bool went_silent = false;  // ended by the stall limit
  // Starts when the Transfer is made, so time spent resolving and connecting counts towards the
  // stall limit.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  curl_off_t last_now = 0;
  curl_off_t last_up = 0;  // bytes of a streamed request body sent so far
};

// libcurl calls this once per header line, status lines and the blank line that ends a block
// included. With redirects or 1xx answers several blocks pass through here, and each status line
// throws away the headers of the one before, so the response ends up with the last block's.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (the first one, or the next after a redirect or 1xx).
    t->response.headers = Headers{};
    t->head_done = false;
    t->saw_location = false;
    // For "HTTP/1.1 404 Not Found" this leaves "404 Not Found". "HTTP/2 404" has no phrase, so the
    // reason comes from standard_reason. A line without a space gives status 0.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    int code = 0;
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
    t->response.status = code;
    std::string_view reason = trim_ows(rest.substr(i));
    t->response.reason = reason.empty() ? std::string(standard_reason(code)) : std::string(reason);
    return n;
  }
  std::string_view trimmed = trim_ows(line);
  if (trimmed.empty()) {
    // A 302 with a Location is passed over while redirects are followed, since another response is
    // due; the same 302 without a Location, or with following switched off, is final. If the
    // redirect limit stops libcurl, head_done is still false and perform returns an error rather
    // than the redirect.
    int s = t->response.status;
    bool interim = s < 200;
    bool followed = t->follow_redirects && t->saw_location && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308);
    if (!interim && !followed) {
      t->head_done = true;
      if (t->request->on_head) t->request->on_head(t->response);
    }
    return n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = trimmed.substr(0, colon);
    std::string_view value = trim_ows(trimmed.substr(colon + 1));
    if (iequals(name, "location")) t->saw_location = true;
    t->response.headers.add(std::string(name), std::string(value));
  }
  return n;
}

// Returning anything other than n makes libcurl end the transfer with a write error, so each
// refusal sets abort_reason first.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  const Request& req = *t->request;
  // Checked before the chunk is used: with a limit of 10 and 8 bytes received, a chunk of 2 passes
  // and a chunk of 3 ends the transfer with none of its bytes delivered.
  if (req.max_body_bytes && t->response.body_bytes + n > *req.max_body_bytes) {
    t->abort_reason = fmt::format("response body exceeds the limit of {} bytes", *req.max_body_bytes);
    return 0;
  }
  // The request's consumer comes before the file. When ok() is false neither gets the bytes: they
  // gather in response.body, so an error page stays readable and out of the download.
  if (req.on_body && t->response.ok()) {
    std::optional<std::uint64_t> announced;
    if (auto len = t->response.headers.get("content-length")) {
      std::uint64_t v = 0;
      const auto [ptr, ec] = std::from_chars(len->data(), len->data() + len->size(), v);
      // The whole value must be a number that fits: "12" is announced as 12, while "12, 12" leaves
      // the length unknown.
      if (ec == std::errc() && ptr == len->data() + len->size()) announced = v;
    }
    if (!req.on_body(std::string_view(data, n), announced)) {
      t->abort_reason = "the transfer was cancelled";
      return 0;
    }
  } else if (t->file && t->response.ok()) {
    if (std::fwrite(data, 1, n, t->file) != n) {
      t->file_failed = true;
      t->abort_reason = "could not write the response body to its file";
      return 0;
    }
  } else {
    t->response.body.append(data, n);
  }
  t->response.body_bytes += n;
  return n;
}

// Feeds a streamed request body. An empty result aborts the transfer, whereas a count of 0 tells
// libcurl that the body is complete; the two must not be mixed up.
std::size_t on_read(char* into, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = t->request->body_source(into, size * count);
  if (!n) {
    t->abort_reason = "the request body could not be read";
    return CURL_READFUNC_ABORT;
  }
  // Caps the count at the buffer's size, the most libcurl accepts from a read callback.
  return std::min(*n, size * count);
}

// libcurl calls this regularly even while no bytes move, which is what lets cancellation and the
// stall limit work on a silent connection. A non-zero return ends the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancelled && t->request->cancelled()) {
    t->abort_reason = "the transfer was cancelled";
    return 1;
  }
  if (const auto& limit = t->request->stall_limit) {
    const auto now = std::chrono::steady_clock::now();
    // Movement in either direction restarts the clock, so a long upload isn't taken for silence
    // while the server has yet to answer. With a limit of 5000 ms, the first call that finds more
    // than 5000 ms without change ends the transfer.
    if (dlnow != t->last_now || ulnow != t->last_up) {
      t->last_now = dlnow;
      t->last_up = ulnow;
      t->last_data = now;
    } else if (now - t->last_data > *limit) {
      t->abort_reason = fmt::format("nothing arrived for {} ms", limit->count());
      t->went_silent = true;
      return 1;
    }
  }
  // Held back until the final head is complete, so the caller gets no progress for redirect
  // responses.
  if (!t->request->on_progress || !t->head_done) return 0;
  std::optional<std::uint64_t> total;
  // libcurl gives 0 when the size is unknown; the caller sees that as no total.
  if (dltotal > 0) total = static_cast<std::uint64_t>(dltotal);
  if (!t->request->on_progress(static_cast<std::uint64_t>(dlnow), total)) {
    t->abort_reason = "the transfer was cancelled";
    return 1;
  }
  return 0;
}

}  // namespace

// Phrases for status lines that carry none, as in HTTP/2. An unlisted code gives an empty view,
// and status_text then shows the bare number.
std::string_view standard_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}


// Returns the first match when a header is repeated. The view points into the stored string, so it
// lasts until the headers change or go away.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Response::status_text() const {
  if (reason.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

// A body cut short is still in body, but here the error takes its place, so a caller can't mistake
// a part for the whole. The view lives as long as the response.
Result<std::string_view> Response::text() const {
  if (body_error) return std::unexpected(Error::http(*body_error));
  return std::string_view(body);
}

struct Client::Shared {
  ClientOptions options;
  // Made on the first transfer (ready()), by whichever thread comes first.
  mutable CURLSH* share = nullptr;
  // The library the share handle came from, kept for the destructor: the
  // process-wide client outlives curl::library()'s own record of it at exit.
  mutable const curl::Library* lib_for_share = nullptr;
  // One mutex per kind of shared data, indexed by libcurl's own enum, so a thread in the DNS cache
  // doesn't hold up one that picks a connection.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind is ignored: shared access locks as exclusively as single access.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  explicit Shared(ClientOptions o) : options(std::move(o)) {}
  // share stays null if no transfer got as far as ready(), and lib_for_share is then null too.
  ~Shared() {
    if (share) lib_for_share->share_cleanup(share);
  }
  // A copy is ruled out because the share handle holds this object's address for its lock
  // callbacks.
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Clients are made at start-up; libcurl and the share handle wait for the first transfer.
  std::expected<const curl::Library*, std::string> ready() const {
    auto lib = curl::library();
    if (!lib) return lib;
    // Threads that come second wait here until the handle is fully set up, so no transfer uses it
    // before its lock callbacks are in place.
    std::call_once(share_once, [&] {
      const curl::Library& c = **lib;
      share = c.share_init();
      if (!share) {
        std::fputs("BUG: libcurl share handle could not be created\n", stderr);
        std::abort();
      }
      c.share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
      c.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
      c.share_setopt(share, CURLSHOPT_USERDATA, const_cast<Shared*>(this));
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      lib_for_share = &c;
    });
    return lib;
  }
  mutable std::once_flag share_once;

  Result<Response> perform(const Request& req, std::FILE* file, NoAnswer* why = nullptr) const;
};

// Blocks until the exchange ends. An error result means that setup failed or no final head
// arrived; after the head, a failure still returns the Response, with body_error set and the bytes
// received so far. why is written only when the transfer itself fails before the head.
Result<Response> Client::Shared::perform(const Request& req, std::FILE* file, NoAnswer* why) const {
  auto lib = ready();
  if (!lib) return std::unexpected(Error::http(lib.error()));
  const curl::Library& c = **lib;
  CURL* easy = c.easy_init();
  if (!easy) return std::unexpected(Error::http("could not create an HTTP transfer"));
  // Frees everything on each return path; members still null are fine, as libcurl's free functions
  // accept null. The mime structure goes after the easy handle that refers to it.
  struct Cleanup {
    CURL* e;
    curl_slist* h = nullptr;
    curl_mime* mime = nullptr;
    const curl::Library& c;
    ~Cleanup() {
      c.slist_free_all(h);
      c.easy_cleanup(e);
      c.mime_free(mime);
    }
  } cleanup{easy, nullptr, nullptr, c};

  Transfer t;
  t.request = &req;
  t.follow_redirects = options.follow_redirects;
  t.file = file;
  char errbuf[CURL_ERROR_SIZE] = {0};

  c.easy_setopt(easy, CURLOPT_SHARE, share);
  c.easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which isn't workable when transfers run on
  // several threads.
  c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Covers the first address and redirect targets alike: a redirect to an ftp address fails
  // instead of being followed.
  c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  c.easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
  if (!options.user_agent.empty()) c.easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  // The request's own value wins even when it is zero, which then leaves the transfer without an
  // overall limit whatever the client's options say.
  auto timeout = req.timeout.value_or(options.timeout);
  if (timeout.count() > 0) c.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (options.connect_timeout.count() > 0)
    c.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.ca_file) c.easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
  c.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  c.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  c.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default in libcurl; without this line on_progress wouldn't run, and
  // cancellation and the stall limit would do nothing.
  c.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  c.easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  for (const auto& [name, value] : req.headers) {
    // libcurl reads "Name:" with nothing after it as an order to leave that header out. "Name;" is
    // its form for sending the header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    cleanup.h = c.slist_append(cleanup.h, line.c_str());
  }
  // A streamed body goes at once: no wait for a "100 Continue" that many servers never send.
  if (req.body_source) cleanup.h = c.slist_append(cleanup.h, "Expect:");
  if (cleanup.h) c.easy_setopt(easy, CURLOPT_HTTPHEADER, cleanup.h);

  // The first branch that fits decides what is sent: form parts go before a streamed body, and
  // that before the plain body. A GET with just a plain body matches none, so that body isn't
  // sent.
  if (!req.multipart.empty()) {
    cleanup.mime = c.mime_init(easy);
    for (const auto& part : req.multipart) {
      curl_mimepart* p = c.mime_addpart(cleanup.mime);
      c.mime_name(p, part.name.c_str());
      if (part.file) {
        if (c.mime_filedata(p, part.file->c_str()) != CURLE_OK)
          return std::unexpected(Error::http("cannot read the file of form part " + part.name));
      } else {
        // The explicit size lets the data contain zero bytes.
        c.mime_data(p, part.data.data(), part.data.size());
      }
      // Must follow mime_filedata, which sets the file name from the path; this replaces it with
      // the one the caller wants shown.
      if (part.filename) c.mime_filename(p, part.filename->c_str());
      if (part.content_type) c.mime_type(p, part.content_type->c_str());
    }
    c.easy_setopt(easy, CURLOPT_MIMEPOST, cleanup.mime);
    if (req.method != "POST") c.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.body_source) {
    // Upload mode would send PUT; the custom request puts the caller's method in its place.
    c.easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    c.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    c.easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
    c.easy_setopt(easy, CURLOPT_READDATA, &t);
    // Without a length, libcurl sends the body in chunks over HTTP/1.1.
    if (req.body_length) c.easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*req.body_length));
  } else if (req.method == "HEAD") {
    // A custom "HEAD" method wouldn't do: libcurl would still wait for the body that the headers
    // announce.
    c.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // POSTFIELDS keeps the pointer without copying, so req.body must stay unchanged until
    // easy_perform returns. The explicit size allows zero bytes, and an empty body goes out as a
    // POST of length 0.
    c.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    c.easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method != "GET") {
    c.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      // Setting post fields turns the request into a POST; the custom request above keeps the real
      // name, such as PUT or PATCH, on the wire.
      c.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      c.easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  CURLcode rc = c.easy_perform(easy);
  char* effective = nullptr;
  c.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  // The address belongs to the easy handle, so it is copied before cleanup frees that.
  t.response.url = effective ? effective : req.url;

  if (rc != CURLE_OK) {
    // From most to least specific: the callback's own reason, libcurl's detail for this transfer,
    // the general text for the code.
    std::string text = t.abort_reason ? *t.abort_reason : (errbuf[0] ? std::string(errbuf) : c.easy_strerror(rc));
    // A refused connection ends here as an error. A connection lost halfway through a 200 body
    // skips this and becomes body_error.
    if (!t.head_done) {
      if (why != nullptr) {
        // A cancelled transfer counts as Other; one ended by the stall limit carries the same
        // libcurl code, so went_silent tells them apart.
        const bool unreachable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                                 rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_OPERATION_TIMEDOUT || t.went_silent;
        *why = unreachable ? NoAnswer::Unreachable : NoAnswer::Other;
      }
      return std::unexpected(Error::http(std::move(text)));
    }
    t.response.body_error = std::move(text);
  }
  return std::move(t.response);
}

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

const ClientOptions& Client::options() const { return shared_->options; }

Result<Response> Client::send(const Request& request) const { return shared_->perform(request, nullptr); }

Result<Response> Client::send(const Request& request, NoAnswer& why) const {
  // Set first because perform leaves it alone on success and when setup fails.
  why = NoAnswer::Other;
  return shared_->perform(request, nullptr, &why);
}

Result<Response> Client::get(std::string url, std::vector<std::pair<std::string, std::string>> headers) const {
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return send(req);
}

// dest is created or emptied before the request starts, so a failed transfer or an error status
// leaves an empty or partial file behind. The caller has to check the result, its status and
// body_error before using the file.
Result<Response> Client::download(const Request& request, const std::filesystem::path& dest) const {
  std::FILE* f = std::fopen(dest.c_str(), "wb");
  if (!f) return std::unexpected(Error::io(std::error_code(errno, std::generic_category())));
  auto r = shared_->perform(request, f);
  // Closing flushes the last buffered bytes, so a full disk may show up only here. An earlier
  // body_error is kept, being the first cause.
  bool close_failed = std::fclose(f) != 0;
  if (r && close_failed && r->ok() && !r->body_error) r->body_error = "could not write the response body to its file";
  return r;
}

// Encoding for form fields and query strings, where a space becomes "+": "a b&c~" gives
// "a+b%26c%7E". Works on bytes, so a UTF-8 character takes one escape per byte.
std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Keeps the order and any repeated keys: q = "a b" and n = "1" give "q=a+b&n=1". No pairs give an
// empty string, without a "?".
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(k);
    out.push_back('=');
    out += form_encode(v);
  }
  return out;
}

namespace {

// Unlike form_encode, writes a space as "%20", because "+" is a literal plus in a path, and leaves
// "~" as it is. Bytes listed in kept pass through unchanged.
std::string percent_encode_path(std::string_view text, std::string_view kept) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Encodes the slash too, so the text stays one segment: "10.1/x y" gives "10.1%2Fx%20y".
std::string encode_path_segment(std::string_view text) { return percent_encode_path(text, ""); }

// For text whose slashes do divide the path: "10.1/x y" gives "10.1/x%20y".
std::string encode_path_keeping_separators(std::string_view text) { return percent_encode_path(text, "/:"); }

}  // namespace paperloom_core::net
