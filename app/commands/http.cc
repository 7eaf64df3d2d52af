// One HTTP request on behalf of the page, which cannot reach other sites itself
// (its content policy and the web view's origin rules stand in the way).
#include <algorithm>
#include <chrono>
#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/net/http.h"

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
      for (auto& [name, value] : *args.init->headers) request.headers.emplace_back(name, value);
    if (args.init->body) request.body = *args.init->body;
  }
  return on_blocking_pool([request = std::move(request)]() -> Result<HttpFetchAnswer> {
    auto response = client().send(request);
    if (!response) return std::unexpected(Error::msg(response.error().display()));
    return HttpFetchAnswer{response->ok(), response->status, response->reason,
                           response->body_error ? std::string() : std::move(response->body)};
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
