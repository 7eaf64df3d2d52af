#pragma once

// The voice engines' shared libraries (ONNX Runtime, espeak-ng, the WebRTC
// echo canceller) are opened on their first use, not when the program starts:
// together with what they pull in they are a sixth of the libraries the loader
// would otherwise map and relocate before the window can show, for a feature
// most starts never touch.

#include <expected>
#include <string>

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

// The same for any library file: what open() does for one engine.
std::expected<void*, std::string> open_library(std::string_view label, const char* file);

}  // namespace paperloom_lib::voice::engines
