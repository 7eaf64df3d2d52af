// The program's HTTP client: libcurl behind a small, thread-safe handle.
//
// A Client is a cheap, copyable handle on shared settings (user agent, time
// limits, redirects) and a shared connection/DNS/TLS-session cache. Every call
// blocks the calling thread until the exchange is over; callers on the
// asynchronous runtime run it on the blocking pool.
//
// Outcomes are split the way callers need them:
//   - no response at all (connection refused, DNS, TLS, time-out before the
//     status line, too many redirects): `send` fails with an Http error;
//   - a response whose status line and headers arrived: `send` succeeds, even
//     when the body then broke off. `Response::body_error` records that, and
//     `Response::text()` turns it into the Http error a caller reports when it
//     actually wanted the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace paperloom_core::net {

// Response headers in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // The first header of that name, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The registered reason phrase of a status code ("Not Found"), or "" for a code without one.
std::string_view standard_reason(int status);

struct Response {
  int status = 0;
  std::string reason;     // the status line's reason phrase, or the standard one when the server sent none
  std::string url;        // the final address, after redirects
  Headers headers;        // of the final response
  std::string body;       // empty when the body was streamed to a file
  std::uint64_t body_bytes = 0;  // bytes of the body received (also when streamed)
  std::optional<std::string> body_error;  // set when the body did not arrive whole

  bool ok() const { return status >= 200 && status <= 299; }
  // "404 Not Found": the display form of the status that log lines carry.
  std::string status_text() const;
  // The body, or the Http error when it could not be read whole.
  Result<std::string_view> text() const;
};

// One part of a multipart/form-data body: in-memory data, or a file streamed from disk.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::filesystem::path> file;  // sent instead of `data` when set
  std::optional<std::string> filename;        // defaults to the file's name for file parts
  std::optional<std::string> content_type;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as-is for methods with a body
  // When set, the body is taken from here as the transfer sends it, instead of
  // from `body`: the function fills at most `size` bytes at `into` and gives how
  // many it wrote, 0 at the body's end, or nothing to abort the exchange. With
  // `body_length` the length is announced; without it the body goes chunked.
  std::function<std::optional<std::size_t>(char* into, std::size_t size)> body_source;
  std::optional<std::uint64_t> body_length;
  // When not empty, the body is multipart/form-data made of these parts (and `body` is ignored).
  std::vector<FormPart> multipart;
  // Overrides the client's overall time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // A body larger than this is cut off and reported through body_error.
  std::optional<std::uint64_t> max_body_bytes;
  // Called as body bytes arrive (received, announced total); returning false aborts.
  std::function<bool(std::uint64_t, std::optional<std::uint64_t>)> on_progress;
  // Called with each piece of a 2xx body as it arrives, and the length the answer
  // announced, instead of keeping it in memory or writing it to a file (a caller
  // that hashes while it writes); returning false aborts the transfer.
  std::function<bool(std::string_view, std::optional<std::uint64_t>)> on_body;
  // Called once the final answer's status and headers are in, before its body
  // (a caller that reads the body by its content type).
  std::function<void(const Response&)> on_head;
  // Asked now and then during the whole exchange, also before any answer came
  // (while connecting, while the server thinks); true aborts it.
  std::function<bool()> cancelled;
  // Ends the exchange when no byte of the answer arrived for this long (a server
  // that went silent mid-stream, or never answered), and none of the request's
  // body went out either; the check runs about once a second, so the end may
  // come up to a second later.
  std::optional<std::chrono::milliseconds> stall_limit;
};

struct ClientOptions {
  std::string user_agent;
  // Overall limit of one request (connect, send, whole answer); zero means none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  bool follow_redirects = true;
  long max_redirects = 10;
  // Certificate authorities to trust instead of the system's (as git's http.sslCAInfo).
  std::optional<std::filesystem::path> ca_file;
};

// Why an exchange brought no answer: the server could not be reached (its name
// did not resolve, the connection failed, a time limit ran out), or anything else.
enum class NoAnswer : std::uint8_t { Unreachable, Other };

class Client {
 public:
  // Building cannot fail short of libcurl being unusable, which ends the process.
  explicit Client(ClientOptions options);

  Result<Response> send(const Request& request) const;
  // The same, telling on failure why no answer came.
  Result<Response> send(const Request& request, NoAnswer& why) const;
  Result<Response> get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) const;
  // Streams the body of a 2xx answer into `dest` (created or truncated); other
  // answers keep their body in memory as usual. The file is left as received,
  // so callers that need all-or-nothing write to a temporary name first.
  Result<Response> download(const Request& request, const std::filesystem::path& dest) const;

  const ClientOptions& options() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// application/x-www-form-urlencoded: ASCII letters, digits and *-._ stay,
// a space becomes '+', every other byte %XX with upper-case hex digits.
std::string form_encode(std::string_view text);
// Name/value pairs form-encoded and joined with '&', in the given order.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);
// Percent-encoding of one path segment (RFC 3986 unreserved characters stay).
std::string encode_path_segment(std::string_view text);
// The same, but '/' and ':' stay too: an identifier that may span segments
// ("hep-th/9901001", "arXiv:2401.01234") while '?', '#', '%' and blanks cannot
// change the request.
std::string encode_path_keeping_separators(std::string_view text);

}  // namespace paperloom_core::net
