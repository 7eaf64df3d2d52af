#include "app/voice/engines.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#include <onnxruntime_c_api.h>

#include <fmt/format.h>

namespace paperloom_lib::voice::engines {

namespace {

struct Slot {
  std::once_flag once;
  std::expected<void*, std::string> handle = std::unexpected(std::string("not opened"));
};

Slot& slot(Engine engine) {
  static Slot slots[3];
  return slots[static_cast<int>(engine)];
}

}  // namespace

std::string_view label(Engine engine) {
  switch (engine) {
    case Engine::OnnxRuntime: return "ONNX Runtime";
    case Engine::EspeakNg: return "espeak-ng";
    case Engine::EchoCanceller: return "the WebRTC echo canceller";
  }
  return "a voice engine";
}

const char* soname(Engine engine) {
  switch (engine) {
    // Found through the program's run path (the build's voice-lib folder).
    case Engine::OnnxRuntime: return "libonnxruntime.so.1";
    case Engine::EspeakNg: return "libespeak-ng.so.1";
    case Engine::EchoCanceller: return "libwebrtc_audio_processing.so.1";
  }
  return "";
}

// Where the loader would look for the program's own libraries: its run path
// (the build's voice-lib folder), then the system's. dlopen searches the run
// path of the object that calls it, and under a sanitizer that is the
// sanitizer's runtime, not the program; so the program's list is walked here.
// Only absolute folders count, never the working directory.
std::string find_on_program_path(const char* file) {
  void* self = dlopen(nullptr, RTLD_NOW);
  if (self == nullptr) return {};
  std::string found;
  Dl_serinfo size{};
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<std::max_align_t> buf(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt && found.empty(); ++i) {
        const char* dir = info->dls_serpath[i].dls_name;
        if (dir == nullptr || dir[0] != '/') continue;
        std::string candidate = std::string(dir) + "/" + file;
        if (::access(candidate.c_str(), R_OK) == 0) found = std::move(candidate);
      }
    }
  }
  dlclose(self);
  return found;
}

std::expected<void*, std::string> open_library(std::string_view label, const char* file) {
  // The dynamic loader's error state is per thread; clear what an earlier call left.
  dlerror();
  // RTLD_LOCAL: the engines' symbols are reached through dlsym only and never
  // stand in for another library's of the same name.
  const std::string on_path = find_on_program_path(file);
  void* handle = dlopen(on_path.empty() ? file : on_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("{} could not be loaded ({}): {}", label, file, why ? why : "unknown error"));
  }
  return handle;
}

std::expected<void*, std::string> open(Engine engine) {
  Slot& s = slot(engine);
  // Engines stay open for the process: their threads and caches outlive any one user.
  std::call_once(s.once, [&] { s.handle = open_library(label(engine), soname(engine)); });
  return s.handle;
}

std::expected<void*, std::string> symbol(Engine engine, const char* name) {
  auto handle = open(engine);
  if (!handle) return std::unexpected(handle.error());
  dlerror();
  void* found = dlsym(*handle, name);
  if (found == nullptr) {
    return std::unexpected(fmt::format("{} ({}) has no entry point {}", label(engine), soname(engine), name));
  }
  return found;
}

std::expected<const OrtApiBase*, std::string> check_onnx_runtime(std::expected<OrtEntry*, std::string> entry) {
  if (!entry) return std::unexpected(entry.error());
  const std::string_view name = label(Engine::OnnxRuntime);
  const OrtApiBase* base = *entry ? (*entry)() : nullptr;
  if (base == nullptr) return std::unexpected(fmt::format("{} ({}) gave no API", name, soname(Engine::OnnxRuntime)));
  if (base->GetApi(ORT_API_VERSION) == nullptr) {
    const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
    return std::unexpected(fmt::format("{} {} ({}) does not offer API version {}, which this program needs", name,
                                       version ? version : "of an unknown version", soname(Engine::OnnxRuntime),
                                       ORT_API_VERSION));
  }
  return base;
}

std::expected<const OrtApiBase*, std::string> onnx_runtime() {
  static const std::expected<const OrtApiBase*, std::string> checked =
      check_onnx_runtime(function<OrtEntry>(Engine::OnnxRuntime, "OrtGetApiBase"));
  return checked;
}

}  // namespace paperloom_lib::voice::engines

// ONNX Runtime's C++ API reaches the runtime through this one C function, on its
// first use. Defining it here, in place of linking the runtime, makes that first
// use open the library. Callers check engines::onnx_runtime() first to report a
// missing or unsuitable runtime as an error; one that did not ends here.
extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  static const OrtApiBase* base = [] {
    auto runtime = paperloom_lib::voice::engines::onnx_runtime();
    if (!runtime) {
      std::fprintf(stderr, "paperloom: %s\n", runtime.error().c_str());
      std::abort();
    }
    return *runtime;
  }();
  return base;
}
