// Events to the front end. Library code is handed an EventSink and emits named
// JSON payloads through it without knowing about windows; the application's sink
// sends them to every web view, tests record them.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/read.h"

namespace paperloom_core::events {

using json::Json;

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers the event; delivery failures stay inside the sink. Called from any thread.
  virtual void emit_json(std::string name, Json payload) = 0;
};

using SinkPtr = std::shared_ptr<EventSink>;

// A sink that drops everything, for work that nobody watches.
SinkPtr null_sink();

void log_serialize_failure(std::string_view event, std::string_view error);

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
