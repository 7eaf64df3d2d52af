/*
 * Tells whether a URL belongs to the application: its own scheme on localhost, or the scheme, host
 * and port of the development server when one is set; a URL that does not parse never does.
 */
#include <string>

#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/url.h"

namespace paperloom_lib::shell::gtk {

bool is_own_origin(std::string_view url, std::string_view scheme, const std::optional<std::string>& dev_server_url) {
  const auto u = parse_url(url);
  if (!u) return false;
  if (u->scheme == scheme && u->host == "localhost") return true;
  if (dev_server_url) {
    const auto dev = parse_url(*dev_server_url);
    if (dev && u->scheme == dev->scheme && u->host == dev->host && u->port == dev->port) return true;
  }
  return false;
}

}  // namespace paperloom_lib::shell::gtk
