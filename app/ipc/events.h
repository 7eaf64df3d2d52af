// The application's event sink: every event of the core library goes to every
// window and web view of the application. Failures are dropped silently.
#pragma once

#include "app/shell/host.h"
#include "core/events.h"

namespace paperloom_lib::events {

class AppEvents final : public paperloom_core::events::EventSink {
 public:
  explicit AppEvents(shell::ShellHost* host) : host_(host) {}
  void emit_json(std::string name, paperloom_core::json::Json payload) override;

 private:
  shell::ShellHost* host_;
};

paperloom_core::events::SinkPtr make_app_events(shell::ShellHost* host);

}  // namespace paperloom_lib::events
