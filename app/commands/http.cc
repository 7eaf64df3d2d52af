// One HTTP request on behalf of the page, which cannot reach other sites itself
// (its content policy and the web view's origin rules stand in the way).
#include <algorithm>
#include <chrono>
#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "app/chunked_upload/chunked_upload.h"
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/http.h"
#include "app/files/fs.h"
#include "core/net/http.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::http {
struct HttpFetchInit {
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
};
}  // namespace paperloom_lib::commands::http

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::http::HttpFetchInit> {
  using T = paperloom_lib::commands::http::HttpFetchInit;
  static constexpr std::string_view name = "HttpFetchInit";
  static constexpr auto fields =
      std::make_tuple(field("method", &T::method), field("headers", &T::headers), field("body", &T::body));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::http {

namespace net = paperloom_core::net;

// The command layer's shared client: one connection pool for the process, a
// total limit of 60 s per request and no user agent of its own.
const net::Client& client() {
  static const net::Client instance{net::ClientOptions{.user_agent = "", .timeout = std::chrono::seconds(60)}};
  return instance;
}

std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view param = content_type.substr(pos + 1);
    const std::size_t next = param.find(';');
    pos = next == std::string_view::npos ? next : pos + 1 + next;
    param = param.substr(0, next);
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(param.substr(0, eq));
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (key != "charset") continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

namespace {

// An HTTP method is a token (RFC 9110); anything else, or nothing, is GET.
std::string method_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return "GET";
  std::string out;
  for (unsigned char c : *text) {
    const bool tchar = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
    if (!tchar) return "GET";
    out.push_back(char(std::toupper(c)));
  }
  return out;
}


struct HttpFetchArgs {
  std::string url;
  std::optional<HttpFetchInit> init;
};

// The page's view of a response; a body that could not be read in full is empty.
struct HttpFetchAnswer {
  bool ok = false;
  int status = 0;
  std::string status_text;
  std::string body;
};

Result<HttpFetchAnswer> http_fetch(CommandContext&, const HttpFetchArgs& args) {
  net::Request request;
  request.url = args.url;
  if (args.init) {
    request.method = method_of(args.init->method);
    if (args.init->headers)
      for (auto& [name, value] : *args.init->headers) {
        // A sign-in token travels only encrypted (or to this computer's stand-ins).
        if (paperloom_core::text::unicode::ascii_lower(name) == "authorization") {
          if (auto ok = chunked_upload::check_token_url(args.url); !ok) return std::unexpected(ok.error());
        }
        request.headers.emplace_back(name, value);
      }
    if (args.init->body) request.body = *args.init->body;
  }
  return on_blocking_pool([request = std::move(request)]() -> Result<HttpFetchAnswer> {
    auto response = client().send(request);
    if (!response) return std::unexpected(Error::msg(response.error().display()));
    std::string body;
    if (!response->body_error) {
      const auto type = response->headers.get("content-type");
      body = fs::decode_charset(charset_of(type.value_or("")), response->body);
    }
    // The registered phrase, not the server's own words, as a browser's fetch gives it.
    return HttpFetchAnswer{response->ok(), response->status, std::string(net::standard_reason(response->status)),
                           std::move(body)};
  });
}

}  // namespace

}  // namespace paperloom_lib::commands::http

PL_ARGS_RECORD(paperloom_lib::commands::http::HttpFetchArgs, field("url", &T::url), field("init", &T::init));
PL_ANSWER_RECORD(paperloom_lib::commands::http::HttpFetchAnswer, field("ok", &T::ok), field("status", &T::status),
                 field("statusText", &T::status_text), field("body", &T::body));

namespace paperloom_lib::commands::http {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"http_fetch", Mode::Async, command<&http_fetch>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::http
