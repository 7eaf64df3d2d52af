/*
 * Translates GTK key presses and touchpad pinches into calls of the functions in WindowBridges,
 * each with the window's label. One heap context, owned by the window, serves both handlers. The
 * key callback decides whether a press goes on to other handlers, while a pinch stops here in any
 * case.
 */
#include "app/shell/gtk/window_bridges.h"

#include <gtk/gtk.h>

namespace paperloom_lib::shell::gtk {

namespace {

struct BridgeCtx {
  std::string label;
  WindowBridges bridges;
};

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer p) {
  auto* c = static_cast<BridgeCtx*>(p);
  if (!c->bridges.key_press) return FALSE;
  KeyPress k;
  k.ctrl = (e->state & GDK_CONTROL_MASK) != 0;
  k.shift = (e->state & GDK_SHIFT_MASK) != 0;
  k.alt = (e->state & GDK_MOD1_MASK) != 0;
  k.super = (e->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
  k.key = gdk_keyval_to_lower(e->keyval);
  // Cyrillic_tse (1731) counts as non-Latin; w (119) does not and gets no lookup.
  const bool non_latin = (k.key >= 256 && k.key < 65280) || k.key >= 16777216;
  GdkDisplay* display = e->window ? gdk_window_get_display(e->window) : gdk_display_get_default();
  GdkKeymap* map = display ? gdk_keymap_get_for_display(display) : nullptr;
  if (non_latin && map) {
    // For a press in group 1 this asks groups 0, 2 and 3 what the same physical key gives there.
    for (int group = 0; group < 4; ++group) {
      if (group == e->group) continue;
      guint keyval = 0;
      if (gdk_keymap_translate_keyboard_state(map, e->hardware_keycode, static_cast<GdkModifierType>(e->state), group,
                                              &keyval, nullptr, nullptr, nullptr)) {
        k.other_groups.push_back(gdk_keyval_to_lower(keyval));
      }
    }
  }
  return c->bridges.key_press(c->label, k) ? TRUE : FALSE;
}

gboolean on_event(GtkWidget*, GdkEvent* e, gpointer p) {
  if (e->type != GDK_TOUCHPAD_PINCH) return FALSE;
  auto* c = static_cast<BridgeCtx*>(p);
  const auto& pinch = e->touchpad_pinch;
  const PinchPhase phase = pinch.phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN    ? PinchPhase::Begin
                           : pinch.phase == GDK_TOUCHPAD_GESTURE_PHASE_UPDATE ? PinchPhase::Update
                           : pinch.phase == GDK_TOUCHPAD_GESTURE_PHASE_END    ? PinchPhase::End
                                                                              : PinchPhase::Cancel;
  if (c->bridges.pinch) c->bridges.pinch(c->label, phase, pinch.scale);
  return TRUE;  // the page never handles pinches itself
}

}  // namespace

void connect_window_bridges(GtkWindow* window, GtkWidget* view, const std::string& label, WindowBridges bridges) {
  auto* ctx = new BridgeCtx{label, std::move(bridges)};
  // Deleted when the window is finalized. Connect once per window: setting this key again would
  // delete the context the first handlers still use.
  g_object_set_data_full(G_OBJECT(window), "paperloom-bridges", ctx, +[](gpointer p) { delete static_cast<BridgeCtx*>(p); });
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), ctx);
  gtk_widget_add_events(view, GDK_TOUCHPAD_GESTURE_MASK);
  // The generic "event" signal comes before the specific ones, so TRUE from on_event keeps a pinch
  // from them.
  g_signal_connect(view, "event", G_CALLBACK(on_event), ctx);
}

}  // namespace paperloom_lib::shell::gtk
