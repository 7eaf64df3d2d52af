// The key and pinch bridges of a main window. The shell catches the key presses
// and touchpad pinches of the window and hands them here: a fixed set of key
// combinations runs menu items before the page sees them (also on layouts whose
// letters are not Latin), and pinches reach the window's front end as events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"

namespace paperloom_lib::linux_gestures {

// X key symbols the table names.
namespace keys {
inline constexpr std::uint32_t plus = 0x2b, equal = 0x3d, minus = 0x2d, underscore = 0x5f, zero = 0x30,
                               parenright = 0x29, comma = 0x2c, w = 0x77, KP_Add = 0xffab, KP_Subtract = 0xffad,
                               KP_0 = 0xffb0, KP_Insert = 0xff9e, F11 = 0xffc8;
}

// `key` is already lower-cased.
std::optional<std::string> accelerator_id(bool ctrl, bool shift, std::uint32_t key);

// Whether a key value comes from a non-Latin layout, so the other groups are tried.
bool is_non_latin(std::uint32_t key);

struct KeyPress {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::uint32_t key = 0;                    // lower-cased
  std::vector<std::uint32_t> other_groups;  // the same physical key in the other layout groups, lower-cased
};

// True when the press was taken as a menu item (the page does not see it).
bool on_key_press(const AppHandle& app, const std::string& window_label, const KeyPress& press);

enum class PinchPhase { Begin, Update, End, Cancel };
void on_pinch(const AppHandle& app, const std::string& window_label, PinchPhase phase, double scale);

}  // namespace paperloom_lib::linux_gestures
