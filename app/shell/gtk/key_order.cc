#include "app/shell/gtk/key_order.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "app/shell/gtk/bridge_script.h"
#include "core/log.h"

namespace paperloom_lib::shell::gtk {

std::vector<PointerHold::Deliver> PointerHold::take_due(Clock::time_point now) {
  std::vector<Deliver> out;
  while (!held_.empty()) {
    Held& front = held_.front();
    if (seen_ < front.keys_before) {
      if (now < front.deadline) break;
      seen_ = front.keys_before;
      ++expired_;
    }
    out.push_back(std::move(front.deliver));
    held_.pop_front();
  }
  return out;
}

std::vector<PointerHold::Deliver> PointerHold::take_all() {
  std::vector<Deliver> out;
  out.reserve(held_.size());
  for (auto& h : held_) out.push_back(std::move(h.deliver));
  held_.clear();
  sent_ = seen_ = 0;
  return out;
}

std::optional<PointerHold::Clock::time_point> PointerHold::next_deadline() const {
  if (held_.empty()) return std::nullopt;
  return held_.front().deadline;
}

namespace {

constexpr std::string_view kKeyOrderLog = "paperloom_lib::shell";
constexpr const char* kKeysHandler = "paperloom-keys";

// In every frame, in the bridge's world (which page code cannot reach), ahead
// of any listener of the page: each key press the page is given is reported.
// Events the page makes itself are not key presses of the view.
constexpr const char* kKeyReporter = R"JS((function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var keys = handlers && handlers["paperloom-keys"];
  if (!keys) return;
  window.addEventListener("keydown", function (e) { if (e.isTrusted) keys.postMessage(""); }, true);
})();)JS";

struct KeyOrder {
  PointerHold hold{kPointerHoldLimit};
  bool replaying = false;
  guint timer = 0;

  void deliver(std::vector<PointerHold::Deliver> due) {
    if (due.empty()) return;
    replaying = true;
    for (auto& d : due) d();
    replaying = false;
  }

  void settle() {
    const auto before = hold.expired();
    deliver(hold.take_due(PointerHold::Clock::now()));
    if (hold.expired() != before) {
      paperloom_core::log::warn(kKeyOrderLog, "a click waited its limit for keys the page did not report");
    }
    arm();
  }

  void arm() {
    if (timer) {
      g_source_remove(timer);
      timer = 0;
    }
    const auto deadline = hold.next_deadline();
    if (!deadline) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - PointerHold::Clock::now()).count();
    timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(1, left)),
        +[](gpointer p) -> gboolean {
          auto* self = static_cast<KeyOrder*>(p);
          self->timer = 0;
          self->settle();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // The view goes: nothing is delivered to it any more.
  void stop() {
    if (timer) g_source_remove(timer);
    timer = 0;
    (void)hold.take_all();
  }
};

KeyOrder* order_of(gpointer p) { return static_cast<KeyOrder*>(p); }

gboolean on_key_sent(GtkWidget*, GdkEventKey*, gpointer p) {
  order_of(p)->hold.key_sent();
  return FALSE;
}

// Runs only when the view's own handler let the press go on: the press coming
// back unhandled from the page (or a press the view does not hand on at all).
gboolean on_key_returned(GtkWidget*, GdkEventKey*, gpointer p) {
  order_of(p)->hold.key_returned();
  return FALSE;
}

gboolean on_pointer(GtkWidget* widget, GdkEvent* event, gpointer p) {
  auto* self = order_of(p);
  const bool press = event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
  if (self->replaying || !self->hold.must_hold(press)) return FALSE;
  std::shared_ptr<GdkEvent> copy(gdk_event_copy(event), gdk_event_free);
  self->hold.hold([widget, copy] { gtk_widget_event(widget, copy.get()); }, PointerHold::Clock::now());
  if (!self->timer) self->arm();
  return TRUE;
}

}  // namespace

void keep_clicks_behind_keys(WebKitWebView* view) {
  auto* self = new KeyOrder;
  g_object_set_data_full(G_OBJECT(view), "paperloom-key-order", self, +[](gpointer p) {
    auto* o = order_of(p);
    o->stop();
    delete o;
  });

  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, kKeysHandler, kBridgeWorld);
  WebKitUserScript* reporter = webkit_user_script_new_for_world(kKeyReporter, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, reporter);
  webkit_user_script_unref(reporter);
  const std::string signal = std::string("script-message-received::") + kKeysHandler;
  // Tied to the view: the handler goes when the view does.
  g_signal_connect_object(ucm, signal.c_str(),
                          G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer v) {
                            auto* o = order_of(g_object_get_data(G_OBJECT(v), "paperloom-key-order"));
                            if (!o) return;
                            o->hold.key_seen();
                            // At once, from the report itself: the view sends its next key
                            // only after this one's answer, which comes behind the report,
                            // so a click delivered now reaches the page ahead of any key
                            // pressed after it.
                            o->settle();
                          }),
                          view, static_cast<GConnectFlags>(0));

  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_sent), self);
  g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key_returned), self);
  for (const char* s : {"button-press-event", "button-release-event", "motion-notify-event"}) {
    g_signal_connect(view, s, G_CALLBACK(on_pointer), self);
  }
  // A new page starts counting afresh; what waited goes to it as it would have.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     if (ev != WEBKIT_LOAD_COMMITTED) return;
                     auto* o = order_of(p);
                     if (o->timer) g_source_remove(o->timer);
                     o->timer = 0;
                     o->deliver(o->hold.take_all());
                   }),
                   self);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) { order_of(p)->stop(); }), self);
}

}  // namespace paperloom_lib::shell::gtk
