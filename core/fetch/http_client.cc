#include "core/fetch/http_client.h"

#include "core/net/endpoints.h"

namespace paperloom_core::fetch {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string default_user_agent() { return "paperloom/1.0 (+" + net::base(net::endpoints::kMakerSite) + ")"; }

std::string user_agent_for(std::optional<ClientService> service, std::optional<std::string_view> contact) {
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

}  // namespace paperloom_core::fetch
