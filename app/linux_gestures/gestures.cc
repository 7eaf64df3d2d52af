/*
 * Turns key presses into menu items and passes pinches on to the window as events. on_key_press()
 * looks up the key itself first and, for a non-Latin one, its values in the other layout groups;
 * the result tells the caller whether the press was used up.
 */
#include "app/linux_gestures/gestures.h"

#include <nlohmann/json.hpp>

#include "app/pty/pty.h"
#include "app/menu/menu.h"

namespace paperloom_lib::linux_gestures {

std::optional<std::string> accelerator_id(bool ctrl, bool shift, std::uint32_t key) {
  using namespace keys;
  if (!ctrl && !shift) {
    if (key == F11) return "menu:toggle-fullscreen";
    return std::nullopt;
  }
  if (ctrl && !shift) {
    if (key == plus || key == equal || key == KP_Add) return "zoom.in";
    if (key == minus || key == KP_Subtract) return "zoom.out";
    if (key == zero || key == KP_0 || key == KP_Insert) return "zoom.reset";
    // Ctrl+, is the page's "Open settings" key, which can be bound anew: the page takes it.
    if (key == w) return "menu:close-tab";
    return std::nullopt;
  }
  if (ctrl && shift) {
    if (key == plus || key == equal || key == KP_Add) return "zoom.in.host";
    // Shift changes the symbol: on a US layout minus arrives as underscore and zero as parenright,
    // so both forms are listed.
    if (key == minus || key == underscore || key == KP_Subtract) return "zoom.out.host";
    if (key == zero || key == parenright || key == KP_0 || key == KP_Insert) return "zoom.reset.host";
    if (key == w) return "menu:close-window";
  }
  return std::nullopt;
}

// Keypad keys and F11 lie above the first range, F11 at 65480, so they do not count as non-Latin.
bool is_non_latin(std::uint32_t key) { return (key >= 256 && key < 65280) || key >= 16777216; }

bool on_key_press(const AppHandle& app, const std::string& window_label, const KeyPress& press) {
  if (press.alt || press.super) return false;
  auto id = accelerator_id(press.ctrl, press.shift, press.key);
  if (!id && is_non_latin(press.key)) {
    for (auto k : press.other_groups) {
      // The first group with a match wins.
      if ((id = accelerator_id(press.ctrl, press.shift, k))) break;
    }
  }
  if (!id) return false;
  // The terminal keeps its own Ctrl+W.
  if (*id == "menu:close-tab" && commands::pty::terminal_has_key_focus(window_label)) return false;
  menu::dispatch(app, *id);
  return true;
}

void on_pinch(const AppHandle& app, const std::string& window_label, PinchPhase phase, double scale) {
  if (!app.host) return;
  // Cancel is sent as "end" too, so the page sees the pinch finish either way.
  const char* name = phase == PinchPhase::Begin ? "begin" : phase == PinchPhase::Update ? "change" : "end";
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["phase"] = name;
  // Sent as the change from 1: scale 1.25 gives 0.25.
  payload["magnification"] = scale - 1.0;
  (void)app.host->emit_to(window_label, "app:pinch-zoom", payload);
}

}  // namespace paperloom_lib::linux_gestures
