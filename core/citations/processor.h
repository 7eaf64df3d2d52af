// The CSL processor (citeproc-js) hosted in JavaScriptCore: one context per thread,
// created on the thread's first request and kept for its life.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_core::citations::processor {

// Runs one request (JSON, see processor.js) against the style document; the answer
// JSON, or the processor's error text as a message.
Result<std::string> run(const std::string& request_json, std::string_view style_xml);

// A locale file's XML by language code ("en-US"); a bare language ("de") takes the
// first of its dialects. Empty when there is none.
std::string_view locale_xml(std::string_view lang);

}  // namespace paperloom_core::citations::processor
