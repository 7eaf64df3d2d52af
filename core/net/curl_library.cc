/*
 * Opens libcurl with dlopen, fills the table of function pointers by name and runs
 * curl_global_init before the table is handed out. library() does this through a function-local
 * static, so threads that arrive together wait for one attempt, and a failure is kept too: later
 * calls get the same error without another try.
 */
#include "core/net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

namespace paperloom_core::net::curl {

namespace {

constexpr const char* kFile = "libcurl.so.4";

std::expected<const Library*, std::string> open() {
  // Clears any earlier loader error, so that the dlerror() below tells of this dlopen.
  dlerror();
  void* h = dlopen(kFile, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("libcurl could not be loaded ({}): {}", kFile, why ? why : "unknown error"));
  }
  // Filled here and kept only when every entry point is there and the library
  // started; otherwise the handle is closed again.
  Library lib;
  std::string missing;
  // Casts each symbol to the slot's own type, which comes from curl's header, so a name must be
  // paired with the slot of the same function. The first name not found is kept for the message.
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(h, name));
    if (slot == nullptr && missing.empty()) missing = name;
  };
  bind(lib.global_init, "curl_global_init");
  bind(lib.easy_init, "curl_easy_init");
  bind(lib.easy_cleanup, "curl_easy_cleanup");
  bind(lib.easy_setopt, "curl_easy_setopt");
  bind(lib.easy_getinfo, "curl_easy_getinfo");
  bind(lib.easy_perform, "curl_easy_perform");
  bind(lib.easy_strerror, "curl_easy_strerror");
  bind(lib.share_init, "curl_share_init");
  bind(lib.share_setopt, "curl_share_setopt");
  bind(lib.share_cleanup, "curl_share_cleanup");
  bind(lib.slist_append, "curl_slist_append");
  bind(lib.slist_free_all, "curl_slist_free_all");
  bind(lib.mime_init, "curl_mime_init");
  bind(lib.mime_addpart, "curl_mime_addpart");
  bind(lib.mime_name, "curl_mime_name");
  bind(lib.mime_data, "curl_mime_data");
  bind(lib.mime_filedata, "curl_mime_filedata");
  bind(lib.mime_filename, "curl_mime_filename");
  bind(lib.mime_type, "curl_mime_type");
  bind(lib.mime_free, "curl_mime_free");
  bind(lib.url, "curl_url");
  bind(lib.url_cleanup, "curl_url_cleanup");
  bind(lib.url_get, "curl_url_get");
  bind(lib.url_set, "curl_url_set");
  bind(lib.free, "curl_free");
  if (!missing.empty()) {
    dlclose(h);
    return std::unexpected(fmt::format("{} has no entry point {}", kFile, missing));
  }
  if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dlclose(h);
    return std::unexpected(std::string("libcurl could not be initialised"));
  }
  // Static, so the returned pointer stays valid after the local table is gone; reached on the
  // success path alone, and the handle is then left open.
  static const Library kept = lib;
  return &kept;
}

}  // namespace

std::expected<const Library*, std::string> library() {
  // The library stays open for the process: transfers and parsed addresses outlive any one caller.
  static const std::expected<const Library*, std::string> opened = open();
  return opened;
}

}  // namespace paperloom_core::net::curl
