#pragma once

// The voice engines' shared libraries (ONNX Runtime, espeak-ng, the WebRTC
// echo canceller) are opened on their first use, not when the program starts:
// together with what they pull in they are a sixth of the libraries the loader
// would otherwise map and relocate before the window can show, for a feature
// most starts never touch.

#include <expected>
#include <string>

struct OrtApiBase;

namespace paperloom_lib::voice::engines {

enum class Engine { OnnxRuntime, EspeakNg, EchoCanceller };

// The engine's name for messages and the library file the loader looks for.
std::string_view label(Engine engine);
const char* soname(Engine engine);

// The engine's library, opened once per process (later calls give the same
// handle or the same error), or a message that names the engine and its file.
std::expected<void*, std::string> open(Engine engine);

// One entry point of the engine, or a message that names it.
std::expected<void*, std::string> symbol(Engine engine, const char* name);

template <class Fn>
std::expected<Fn*, std::string> function(Engine engine, const char* name) {
  auto found = symbol(engine, name);
  if (!found) return std::unexpected(found.error());
  return reinterpret_cast<Fn*>(*found);
}

// ONNX Runtime, checked once per process to offer the API version the program
// was built against: callers check this before their first Ort:: call, which
// would otherwise end the process (no OrtGetApiBase) or dereference a null API
// (a runtime too old for the version).
std::expected<const OrtApiBase*, std::string> onnx_runtime();

// What onnx_runtime() checks, given the runtime's own OrtGetApiBase or why it
// could not be found.
using OrtEntry = const OrtApiBase*();
std::expected<const OrtApiBase*, std::string> check_onnx_runtime(std::expected<OrtEntry*, std::string> entry);

// The same for any library file: what open() does for one engine.
std::expected<void*, std::string> open_library(std::string_view label, const char* file);

}  // namespace paperloom_lib::voice::engines
