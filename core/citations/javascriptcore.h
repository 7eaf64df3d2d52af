// JavaScriptCore as the citation engine uses it, opened on the first render.
// Linking the engine must not make every program that links the core library
// (paperloom-invoke, the manifest writer, the benchmarks) load JavaScriptCore and
// its dependencies at its start: the library is opened by name at run time, its
// entry points are resolved once, and calls go through the table below.
#pragma once

#include <jsc/jsc.h>

#include <string>

#include "core/error.h"

namespace paperloom_core::citations::javascriptcore {

// The library file as Debian's libjavascriptcoregtk-4.1-0 installs it.
inline constexpr const char* kLibrary = "libjavascriptcoregtk-4.1.so.0";

#define PL_JSC_FUNCTIONS(X)                                                                             \
  X(jsc_context_new) X(jsc_context_set_value) X(jsc_context_get_value) X(jsc_context_get_exception)    \
  X(jsc_context_clear_exception) X(jsc_context_evaluate_with_source_uri) X(jsc_exception_get_message) \
  X(jsc_value_new_function) X(jsc_value_function_call) X(jsc_value_is_string) X(jsc_value_to_string) \
  X(jsc_value_to_double)

// The engine's entry points, typed as the headers declare them.
struct Api {
#define PL_JSC_FIELD(name) decltype(&::name) name = nullptr;
  PL_JSC_FUNCTIONS(PL_JSC_FIELD)
#undef PL_JSC_FIELD
};

// The entry points of kLibrary, opened on the first call and kept for the
// process (a later call gets the same table, or the same error).
Result<const Api*> api();

// Opens `file` and resolves every entry point; the error names the file, what
// was missing and the package that brings the engine.
Result<Api> open(const std::string& file);

}  // namespace paperloom_core::citations::javascriptcore
