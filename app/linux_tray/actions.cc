// Namespace paperloom_lib::commands::tray, the path its callers name; it lives in app/linux_tray/.
#include "app/linux_tray/actions.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/windows/session.h"
#include "core/json/read.h"
#include "core/log.h"

namespace paperloom_lib::commands::tray {

using paperloom_core::json::Json;

namespace {

// Reads the length from the lead byte: 0xE2 >> 4 is 14, so 3 bytes. Stray bytes count as 1, which
// keeps the caller's loop moving.
std::size_t utf8_len(unsigned char c) { return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1; }

struct Toggle {
  std::mutex mu;
  std::function<void(const AppHandle&)> fn;
};
// Never deleted, so the slot outlives the destruction of static objects at exit.
Toggle& toggle_slot() {
  static Toggle* t = new Toggle;
  return *t;
}

}  // namespace

// Counts code points, so a cut does not split a character. The ellipsis is part of the limit:
// "abcdefg" with max 5 becomes "abcd" and the ellipsis.
std::string truncate_label(std::string_view text, std::size_t max) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    i += std::min(utf8_len(static_cast<unsigned char>(text[i])), text.size() - i);
  }
  if (starts.size() <= max) return std::string(text);
  const std::size_t keep = max == 0 ? 0 : max - 1;
  return std::string(text.substr(0, starts[keep])) + "\u2026";
}

std::string tab_label(const linux_tray::TrayTab& tab) {
  const auto first = tab.title.find_first_not_of(" \t\n\r\f\v");
  const std::string text = first == std::string::npos ? std::string("Untitled") : tab.title;
  // The mark and its space take 2 characters, so 58 keeps the label within the same 60.
  if (tab.active) return "\u25CF " + truncate_label(text, 58);
  return truncate_label(text, 60);
}

void show_window(const AppHandle& app, const std::string& label) {
  if (!app.host) return;
  auto w = app.host->window(label);
  if (!w) return;
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

void set_quick_entry_toggle(std::function<void(const AppHandle&)> toggle) {
  auto& t = toggle_slot();
  std::lock_guard lock(t.mu);
  t.fn = std::move(toggle);
}

void toggle_quick_entry(const AppHandle& app) {
  std::function<void(const AppHandle&)> fn;
  {
    auto& t = toggle_slot();
    std::lock_guard lock(t.mu);
    // Copied under the lock and called after it is released, so the toggle may itself set a new
    // one without deadlock.
    fn = t.fn;
  }
  if (fn) fn(app);
}

void on_menu_item(const AppHandle& app, std::string_view id) {
  // Called on the tray service's thread: window work is posted to the main thread.
  auto on_main = [&app](std::function<void()> job) {
    if (app.host) app.host->post_main(std::move(job));
  };
  if (id == "tray:show") {
    // The job holds its own copy of app, as it may run after this call has returned.
    on_main([app] { show_window(app, "main"); });
  } else if (id == "tray:quick-entry") {
    on_main([app] { toggle_quick_entry(app); });
  } else if (id == "tray:import") {
    on_main([app] { show_window(app, "main"); });
    // Sent at once from the calling thread, so it does not wait for the posted job that shows the
    // window.
    if (app.host) (void)app.host->emit_all("tray:open-import", Json(nullptr));
  } else if (id == "tray:quit") {
    on_main([app] {
      // The session is saved before the exit is requested.
      persist_session_windows(app);
      if (app.host && !app.host->request_exit(0)) paperloom_core::log::error("paperloom_lib::tray", "failed to exit");
    });
  } else if (id.starts_with("tray:tab:")) {
    on_main([app] { show_window(app, "main"); });
    // The prefix has 9 characters, so "tray:tab:42" sends "42".
    if (app.host) (void)app.host->emit_all("tray:activate-tab", Json(std::string(id.substr(9))));
  }
}

}  // namespace paperloom_lib::commands::tray
