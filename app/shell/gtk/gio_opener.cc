#include "app/shell/gtk/gio_opener.h"

#include <gio/gio.h>

#include <string>

namespace paperloom_lib::shell::gtk {

using paperloom_core::Error;

namespace {

Error gerror(GError* err, const char* fallback) {
  std::string m = err ? err->message : fallback;
  if (err) g_error_free(err);
  return Error::msg(m);
}

}  // namespace

Status GioOpener::open(std::string_view target) {
  std::string uri(target);
  if (!uri.empty() && uri.front() == '/') {
    GError* err = nullptr;
    char* u = g_filename_to_uri(uri.c_str(), nullptr, &err);
    if (!u) return std::unexpected(gerror(err, "invalid path"));
    uri = u;
    g_free(u);
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return std::unexpected(gerror(err, "no handler"));
  return {};
}

}  // namespace paperloom_lib::shell::gtk
