#include "core/citations/javascriptcore.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace paperloom_core::citations::javascriptcore {

namespace {

constexpr std::string_view kPackage = "libjavascriptcoregtk-4.1-0";

}  // namespace

Result<Api> open(const std::string& file) {
  dlerror();
  // Never closed: contexts made from it live until the process ends, and the
  // desktop program has the same library loaded through WebKit anyway (dlopen
  // then hands back that copy).
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(Error::msg(
        fmt::format("the citation engine needs JavaScriptCore ({}), which could not be loaded: {}; install the "
                    "Debian package {}",
                    file, why ? why : "unknown reason", kPackage)));
  }
  Api api;
  std::string missing;
#define PL_JSC_RESOLVE(name)                                          \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name)); \
  if (!api.name && missing.empty()) missing = #name;
  PL_JSC_FUNCTIONS(PL_JSC_RESOLVE)
#undef PL_JSC_RESOLVE
  if (!missing.empty()) {
    dlclose(handle);
    return std::unexpected(Error::msg(fmt::format(
        "the citation engine needs JavaScriptCore, but {} does not export {}; install the Debian package {}", file,
        missing, kPackage)));
  }
  return api;
}

Result<const Api*> api() {
  static const Result<Api> loaded = open(kLibrary);
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace paperloom_core::citations::javascriptcore
