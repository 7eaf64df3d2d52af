/*
 * Keeps the tray's tabs and import flag, turns them into menu entries and asks the running service
 * to show them again. The setters write the state under tab_mu and then post a refresh, on which
 * the service reads it back through build_menu. build has to come first: until the state exists,
 * the setters drop what they are given. While the service is still starting there is no handle, so
 * changes are only stored.
 */
#include "app/linux_tray/tray.h"

#include <cmath>
#include <cstring>

#include "app/linux_tray/actions.h"
#include "app/state.h"
#include "core/log.h"
#include "core/runtime.h"

namespace paperloom_lib::linux_tray {

namespace {

constexpr std::string_view kTarget = "paperloom_lib::linux_tray";

TrayState* state_of(const AppHandle& app) { return app.state ? app.state->tray.get() : nullptr; }

struct Starter {
  std::mutex mu;
  StartFn fn;
};
// Allocated and not freed, so it stays usable during static destruction.
Starter& starter() {
  static Starter* s = new Starter;
  return *s;
}

}  // namespace

std::string escape_label(std::string_view label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::vector<TrayMenuEntry> build_menu(const AppHandle& app) {
  auto item = [](std::string_view label, std::string id) {
    TrayMenuEntry e;
    e.label = escape_label(label);
    e.menu_id = std::move(id);
    return e;
  };
  TrayMenuEntry tabs;
  tabs.kind = TrayMenuEntry::Kind::Submenu;
  tabs.label = "Tabs";
  bool import_enabled = false;
  if (auto* st = state_of(app)) {
    // Labels and flag are read under one lock, so one menu shows a single state of both.
    std::lock_guard lock(st->tab_mu);
    for (const auto& t : st->tabs) tabs.children.push_back(item(commands::tray::tab_label(t), "tray:tab:" + t.id));
    import_enabled = st->import_enabled;
  }
  if (tabs.children.empty()) {
    TrayMenuEntry none;
    // With no menu_id and enabled off, the placeholder has nothing to trigger.
    none.label = "No open tabs";
    none.enabled = false;
    tabs.children.push_back(std::move(none));
  }
  TrayMenuEntry sep;
  sep.kind = TrayMenuEntry::Kind::Separator;
  TrayMenuEntry import = item("Import\u2026", "tray:import");
  import.enabled = import_enabled;
  return {item("Show Orvanta", "tray:show"), item("Search Orvanta\u2026", "tray:quick-entry"), sep, tabs, import, sep,
          item("Quit", "tray:quit")};
}

void set_starter(StartFn fn) {
  auto& s = starter();
  std::lock_guard lock(s.mu);
  s.fn = std::move(fn);
}

void build(const AppHandle& app, bool import_enabled) {
  if (!app.state) return;
  if (!app.state->tray) app.state->tray = std::make_shared<TrayState>();
  {
    std::lock_guard lock(app.state->tray->tab_mu);
    app.state->tray->import_enabled = import_enabled;
  }
  StartFn start;
  {
    auto& s = starter();
    std::lock_guard lock(s.mu);
    // Copied so that the lock is not held while the service starts.
    start = s.fn;
  }
  paperloom_core::runtime::post_blocking([app, start] {
    auto handle = start ? start(app)
                        : paperloom_core::Result<std::shared_ptr<TrayHandle>>(
                              std::unexpected(paperloom_core::Error::msg("no tray service in this program")));
    if (!handle) {
      paperloom_core::log::warn(kTarget, "tray: failed to start the StatusNotifierItem: " + handle.error().display());
      return;
    }
    auto* st = state_of(app);
    if (!st) return;
    {
      // Stored before the refresh below: a later change finds the handle in update, an earlier one
      // is picked up by that refresh, and none is missed.
      std::lock_guard lock(st->handle_mu);
      st->handle = *handle;
    }
    // Shows what arrived while the service was starting.
    (*handle)->refresh();
  });
}

void update(const AppHandle& app) {
  auto* st = state_of(app);
  if (!st) return;
  std::shared_ptr<TrayHandle> handle;
  {
    std::lock_guard lock(st->handle_mu);
    // The copy keeps the handle alive for the posted job and lets refresh run without handle_mu.
    handle = st->handle;
  }
  if (!handle) return;
  paperloom_core::runtime::post([handle] { handle->refresh(); });
}

void set_import_enabled(const AppHandle& app, bool enabled) {
  auto* st = state_of(app);
  if (!st) return;
  {
    std::lock_guard lock(st->tab_mu);
    st->import_enabled = enabled;
  }
  update(app);
}

void set_tabs(const AppHandle& app, std::vector<TrayTab> tabs) {
  auto* st = state_of(app);
  if (!st) return;
  {
    std::lock_guard lock(st->tab_mu);
    st->tabs = std::move(tabs);
  }
  update(app);
}

}  // namespace paperloom_lib::linux_tray
