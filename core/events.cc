#include "core/events.h"

#include "core/log.h"

namespace paperloom_core::events {

namespace {
class NullSink final : public EventSink {
 public:
  void emit_json(std::string, Json) override {}
};
}  // namespace

SinkPtr null_sink() {
  // Never destroyed: background work that outlives main() may still ask for it
  // while static destructors run.
  static const SinkPtr* sink = new SinkPtr(std::make_shared<NullSink>());
  return *sink;
}

void log_serialize_failure(std::string_view event, std::string_view error) {
  log::error("paperloom_core::events", "event payload failed to serialize",
             {{"event", std::string(event)}, {"error", std::string(error)}});
}

}  // namespace paperloom_core::events
