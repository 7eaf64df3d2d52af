#include "app/ipc/events.h"

namespace paperloom_lib::events {

void AppEvents::emit_json(std::string name, paperloom_core::json::Json payload) {
  if (!host_) return;
  (void)host_->emit_all(name, payload);  // an invalid name or a failed delivery is dropped
}

paperloom_core::events::SinkPtr make_app_events(shell::ShellHost* host) { return std::make_shared<AppEvents>(host); }

}  // namespace paperloom_lib::events
