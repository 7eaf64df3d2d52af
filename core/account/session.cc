/*
 * Holds the sign-in token, the backend's site address and the push relay's endpoint as
 * process-wide state, and turns them into git config pairs. store_session cleans and checks its
 * input before replacing the session, and the other functions work on copies from current_session
 * and relay_endpoint. git_config_for chooses the pairs by subcommand, and hide_push_relay undoes
 * the relay rewrite in git's output. Session and endpoint have separate mutexes, and no function
 * here holds both at once.
 */
#include "core/account/session.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/log.h"
#include "core/text/unicode.h"

namespace paperloom_core::account::session {

namespace {
std::shared_mutex session_mu;
Session& stored() {
  static Session s;
  return s;
}

std::mutex endpoint_mu;
std::optional<RelayEndpoint>& endpoint() {
  static std::optional<RelayEndpoint> e;
  return e;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host.substr(4)) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 2;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

bool is_safe_site_url(std::string_view url) {
  const std::string lower = lower_ascii(url);
  if (lower.starts_with("https://")) return url.size() > 8;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 address contains colons itself, so it is cut at its closing bracket instead
  // of at the first colon.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return close != std::string_view::npos && is_loopback_host(rest.substr(0, close + 1));
  }
  return is_loopback_host(rest.substr(0, rest.find(':')));
}

void store_session(const std::optional<std::string>& token, const std::optional<std::string>& site_url) {
  namespace uni = text::unicode;
  std::optional<std::string> t, s;
  if (token) {
    auto v = uni::trim(*token);
    if (!v.empty()) t = std::string(v);
  }
  if (site_url) {
    std::string v(uni::trim(*site_url));
    while (!v.empty() && v.back() == '/') v.pop_back();
    // An address made only of slashes is empty by now and clears the field without a warning.
    if (!v.empty()) {
      if (is_safe_site_url(v)) {
        s = std::move(v);
      } else {
        log::warn("paperloom_core::account::session",
                                  "backend site address is neither https nor loopback; signing git out of it",
                                  {{"site_url", v}});
      }
    }
  }
  std::unique_lock g(session_mu);
  // When the address was refused the token is still stored, but current_session needs both fields,
  // so no caller gets a half-filled session.
  stored() = Session{std::move(t), std::move(s)};
}

std::optional<Session> current_session() {
  std::shared_lock g(session_mu);
  const auto& s = stored();
  if (!s.token || !s.site_url) return std::nullopt;
  return s;
}

std::optional<ConfigPair> git_auth_config() {
  auto s = current_session();
  if (!s) return std::nullopt;
  // Trimming removes line breaks only at the ends. One inside the token would split the header
  // into two lines, so no pair is made.
  if (s->token->find_first_of("\n\r") != std::string::npos) return std::nullopt;
  if (s->site_url->find_first_of("\n\r ") != std::string::npos) return std::nullopt;
  return ConfigPair{"http." + *s->site_url + ".extraHeader", "Authorization: Bearer " + *s->token};
}

std::vector<ConfigPair> git_config_for(const std::vector<std::string>& args) {
  static constexpr std::string_view kRemote[] = {"pull", "push", "ls-remote", "clone", "fetch"};
  std::optional<std::string_view> sub;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // These two options take their value as the next argument, which is skipped too; otherwise "-c
    // x=y fetch" would yield "x=y" as the subcommand.
    if (a == "-c" || a == "-C") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    // Neither an empty nor a two-letter word is in kRemote, so the search ends here and the result
    // is no pairs.
    if (a.empty() || a.size() == 2) break;
    sub = a;
    break;
  }
  if (!sub || std::find(std::begin(kRemote), std::end(kRemote), *sub) == std::end(kRemote)) return {};
  auto auth = git_auth_config();
  if (!auth) return {};
  if (*sub != "push") return {*auth};
  auto relay = relay_endpoint();
  auto s = current_session();
  if (!relay || !s) return {*auth};
  std::string site = *s->site_url;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return {*auth, {"url." + relay->base_url + "/.pushInsteadOf", site + "/"},
          {"http." + relay->base_url + "/.extraHeader", "X-Orvanta-Relay: " + relay->secret}};
}

std::optional<std::pair<std::string, std::string>> host_and_path(std::string_view url) {
  url = text::unicode::trim(url);
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest, path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // Cutting at the colon drops the port, so two addresses that differ only in port compare as the
  // same host.
  authority = authority.substr(0, authority.find(':'));
  while (authority.starts_with("www.")) authority.remove_prefix(4);
  return std::make_pair(lower_ascii(authority), std::string(path));
}

bool is_backend_url(std::string_view url) {
  auto s = current_session();
  if (!s) return false;
  auto mine = host_and_path(url), site = host_and_path(*s->site_url);
  if (!mine || !site || mine->first != site->first) return false;
  // "git" has to be a whole path segment: "git/u/r.git" and "x/git/r" match, "gitweb/r" does not.
  return mine->second.starts_with("git/") || mine->second.find("/git/") != std::string::npos;
}

std::string hide_push_relay(std::string text) {
  auto relay = relay_endpoint();
  auto s = current_session();
  // An empty base address would match at every position without moving forward, so it is turned
  // away before the loop.
  if (!relay || !s || relay->base_url.empty()) return text;
  std::string site = *s->site_url;
  while (!site.empty() && site.back() == '/') site.pop_back();
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(relay->base_url); at != std::string::npos; at = text.find(relay->base_url, from)) {
    out.append(text, from, at - from);
    out += site;
    from = at + relay->base_url.size();
  }
  // A match always moves from past a non-empty address, so 0 here means that nothing was replaced.
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

// The test and the assignment share one lock, so of two callers racing only one gets true.
bool set_relay_endpoint(RelayEndpoint e) {
  std::lock_guard g(endpoint_mu);
  if (endpoint()) return false;
  endpoint() = std::move(e);
  return true;
}

std::optional<RelayEndpoint> relay_endpoint() {
  std::lock_guard g(endpoint_mu);
  return endpoint();
}

}  // namespace paperloom_core::account::session
