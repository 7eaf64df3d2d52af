// Events to the front end. Library code is handed an EventSink and emits named
// JSON payloads through it without knowing about windows; the application's sink
// sends them to every web view, tests record them.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/output.h"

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

// Typed payloads: events::emit in core/events_emit.h.

}  // namespace paperloom_core::events
