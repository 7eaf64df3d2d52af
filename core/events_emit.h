// Emitting typed payload records. Apart from core/events.h because it needs the
// whole typed JSON writer, which most files that only hold a sink do not.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/events.h"
#include "core/json/read.h"

namespace paperloom_core::events {

// Turns a payload record into JSON (through json::write, i.e. its field table or
// its ValueWriter) and emits it. A payload that cannot be written is logged and
// dropped; the caller never sees a failure.
template <class T>
void emit(const SinkPtr& sink, std::string_view name, const T& payload) {
  Json value;
  try {
    value = json::write(payload);
  } catch (const std::exception& e) {
    log_serialize_failure(name, e.what());
    return;
  }
  if (sink) sink->emit_json(std::string(name), std::move(value));
}

}  // namespace paperloom_core::events
