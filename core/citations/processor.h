// The CSL processor (citeproc-js) hosted in JavaScriptCore: one context per thread,
// created on the thread's first request and kept for its life.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::citations::processor {

// Runs one request (JSON, see processor.js) against the style document; the answer
// JSON, or the processor's error text as a message.
Result<std::string> run(const std::string& request_json, std::string_view style_xml);

// Runs each request (at most two) on a context of its own, at the same time: the
// parts of one render shared out (processor.js, `part`). The answers in order.
std::vector<Result<std::string>> run_shared(const std::vector<std::string>& requests, std::string_view style_xml);

// Whether the second context is made and warm. A fresh process has one context:
// building a second one beside the first render costs that render more than it
// saves (both compete for the same cores, the first context's compiler threads
// among them), so the second is made after it, in the background, by running
// `request_json` (a part run_shared would be given) once; later calls do nothing.
bool shared_ready();
void prepare_shared(std::string request_json, std::string style_xml);

// Lets go of the documents whose state the processor keeps (render's `document`)
// that have not been rendered for `idle` or longer; the number still kept. The
// processor's thread does this by itself once it has been left alone for a while.
std::size_t forget_idle(std::chrono::milliseconds idle);

// A locale file's XML by language code ("en-US"); a bare language ("de") takes the
// first of its dialects. Empty when there is none.
std::string_view locale_xml(std::string_view lang);

}  // namespace paperloom_core::citations::processor
