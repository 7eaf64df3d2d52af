#include "app/shell/gtk/gio_opener.h"

#include <gio/gio.h>

#include <cstdlib>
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

std::string no_handler_text(std::string_view uri) {
  const bool web = uri.starts_with("http://") || uri.starts_with("https://");
  return web ? "no default web browser is set up on this computer" : "no program on this computer is set up to open it";
}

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
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // GIO says "Operation not supported" when the desktop has no program for
    // the address (no default browser): say that instead.
    if (err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
      g_error_free(err);
      return std::unexpected(Error::msg(no_handler_text(uri)));
    }
    return std::unexpected(gerror(err, "no handler"));
  }
  return {};
}

// The file manager of the session shows the item selected in its folder; a
// session without one (no owner of the name) gets the folder opened instead.
Status GioOpener::reveal(std::string_view path) {
  GError* err = nullptr;
  // Links resolved, so the file manager selects the file itself, not the link.
  char* resolved = ::realpath(std::string(path).c_str(), nullptr);
  char* real = resolved ? g_strdup(resolved) : g_canonicalize_filename(std::string(path).c_str(), nullptr);
  std::free(resolved);
  char* uri = g_filename_to_uri(real, nullptr, &err);
  const std::string canonical = real;
  g_free(real);
  if (!uri) return std::unexpected(gerror(err, "invalid path"));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    const char* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  if (shown) return {};
  const auto slash = canonical.rfind('/');
  return open(slash == 0 ? std::string("/") : canonical.substr(0, slash));
}

}  // namespace paperloom_lib::shell::gtk
