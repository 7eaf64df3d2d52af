#include "app/shell/gtk/key_order.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/gtk/bridge_script.h"
#include "core/log.h"

namespace paperloom_lib::shell::gtk {

bool InputOrder::may_hand(InputLane lane) const {
  // An event still behind another in one of the engine's queues would be
  // overtaken by one sent straight to the page's process on another queue.
  return std::ranges::all_of(out_, [lane](const Out& o) { return o.sent || o.lane == lane; });
}

bool InputOrder::arrive(InputLane lane, Deliver deliver, Clock::time_point) {
  if (open_) return true;
  if (queue_.empty() && may_hand(lane)) return true;
  queue_.emplace_back(lane, std::move(deliver));
  return false;
}

void InputOrder::handed(InputLane lane, Clock::time_point now) {
  if (open_) return;
  // The engine sends it at once unless an earlier event of its queue is still
  // on its way; then the answer to a request made after that one lets it on.
  const bool behind = std::ranges::any_of(out_, [lane](const Out& o) { return o.lane == lane; });
  out_.push_back(Out{lane, !behind, next_seq_});
  if (behind) ask_if_needed(now);
}

void InputOrder::ask_if_needed(Clock::time_point now) {
  // A request is wanted for a sent event no request made since covers, when
  // an event of its queue waits behind it in the engine.
  const auto waits_behind = [this](InputLane lane) {
    return std::ranges::any_of(out_, [lane](const Out& o) { return o.lane == lane && !o.sent; });
  };
  const bool wanted = std::ranges::any_of(
      out_, [&](const Out& o) { return o.sent && o.after == next_seq_ && waits_behind(o.lane); });
  if (!wanted) return;
  const std::uint64_t seq = next_seq_++;
  asked_.emplace_back(seq, now);
  ask_(seq);
}

void InputOrder::answered(std::uint64_t seq, Clock::time_point now) {
  const auto it = std::ranges::find(asked_, seq, &std::pair<std::uint64_t, Clock::time_point>::first);
  if (it == asked_.end()) return;  // of a page gone, or forgotten
  // The answers come in the order asked; this one covers those before it.
  asked_.erase(asked_.begin(), it + 1);
  // Every event sent before the request was taken; the engine sent the next
  // event of its queue as that one's answer came, ahead of this answer.
  std::vector<InputLane> moved;
  for (auto o = out_.begin(); o != out_.end();) {
    if (o->sent && o->after <= seq) {
      moved.push_back(o->lane);
      o = out_.erase(o);
    } else {
      ++o;
    }
  }
  for (const InputLane lane : moved) {
    const auto next = std::ranges::find_if(out_, [lane](const Out& o) { return o.lane == lane; });
    if (next != out_.end() && !next->sent) *next = Out{lane, true, next_seq_};
  }
  ask_if_needed(now);
  pump();
}

void InputOrder::pump() {
  if (pumping_) return;
  pumping_ = true;
  while (!queue_.empty() && (open_ || may_hand(queue_.front().first))) {
    Deliver deliver = std::move(queue_.front().second);
    queue_.pop_front();
    deliver();
  }
  pumping_ = false;
}

void InputOrder::open() {
  open_ = true;
  pump();
}

void InputOrder::reset() {
  out_.clear();
  asked_.clear();
  pump();
}

std::optional<InputOrder::Clock::time_point> InputOrder::waiting_since() const {
  if (asked_.empty()) return std::nullopt;
  return asked_.front().second;
}

namespace {

constexpr std::string_view kOrderLog = "paperloom_lib::shell";

// A key press of the desktop, as the engine hands it back when the page left
// it unhandled (a copy of the same event).
struct KeyId {
  guint32 time;
  guint16 keycode;
  guint keyval;
  guint state;
  bool operator==(const KeyId&) const = default;
};

KeyId key_id(const GdkEventKey& e) { return {e.time, e.hardware_keycode, e.keyval, e.state}; }

struct ViewOrder {
  WebKitWebView* view;
  InputOrder order;
  bool active = false;     // the first page is there to answer
  bool stopped = false;
  bool replaying = false;
  const GdkEvent* letting = nullptr;  // the event on its way into the engine now
  InputLane letting_lane = InputLane::Keys;
  std::deque<KeyId> presses;          // handed presses the engine may hand back
  guint watch = 0;
  bool warned = false;
  unsigned dialogs = 0;

  explicit ViewOrder(WebKitWebView* v);
  void ask(std::uint64_t seq);
  void watch_answers();
};

ViewOrder* order_of(gpointer p) { return static_cast<ViewOrder*>(p); }

struct Asked {
  WebKitWebView* view;  // a reference of its own: the answer may come as the view goes
  std::uint64_t seq;
};

ViewOrder* live_order(WebKitWebView* view) {
  auto* o = order_of(g_object_get_data(G_OBJECT(view), "paperloom-input-order"));
  return o && !o->stopped ? o : nullptr;
}

ViewOrder::ViewOrder(WebKitWebView* v)
    : view(v), order([this](std::uint64_t seq) { ask(seq); }) {}

// The name of a message nobody in the page's process takes up.
constexpr const char* kTakenMessage = "paperloom-input-taken";

void ViewOrder::ask(std::uint64_t seq) {
  // A message to the page's process that nothing there handles: its answer
  // ("not handled") comes once that process has taken every event sent
  // before the request, and it runs nothing of the page's (a script would
  // cost both processes a third more). An error (a page gone, a process
  // ended) answers as well.
  auto* asked = new Asked{WEBKIT_WEB_VIEW(g_object_ref(view)), seq};
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(kTakenMessage, nullptr), nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Asked> a(static_cast<Asked*>(p));
        GError* err = nullptr;
        if (WebKitUserMessage* m = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), res, &err)) {
          g_object_unref(m);
        }
        if (err) g_error_free(err);
        if (auto* o = live_order(a->view)) {
          o->order.answered(a->seq, InputOrder::Clock::now());
          if (!o->order.waiting_since()) o->warned = false;
        }
        g_object_unref(a->view);
      },
      asked);
  watch_answers();
}

// Says so in the log when the page leaves input unanswered for long; the
// input still waits in order.
void ViewOrder::watch_answers() {
  if (watch) return;
  watch = g_timeout_add(
      static_cast<guint>(kInputAnswerLimit.count() / 4), +[](gpointer p) -> gboolean {
        auto* self = order_of(p);
        const auto since = self->order.waiting_since();
        if (!since) {
          self->watch = 0;
          self->warned = false;
          return G_SOURCE_REMOVE;
        }
        if (!self->warned && InputOrder::Clock::now() - *since >= kInputAnswerLimit) {
          self->warned = true;
          paperloom_core::log::warn(kOrderLog, "the page has taken no input for a second; later input waits in order",
                                    {{"waiting", std::to_string(self->order.held())}});
        }
        return G_SOURCE_CONTINUE;
      },
      this);
}

std::optional<InputLane> lane_of(const GdkEvent* e) {
  switch (e->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
      return InputLane::Keys;
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
      return InputLane::Pointer;
    case GDK_SCROLL:
      return InputLane::Wheel;
    default:
      return std::nullopt;
  }
}

gboolean on_input(GtkWidget* widget, GdkEvent* event, gpointer p) {
  auto* self = order_of(p);
  const auto lane = lane_of(event);
  if (!lane || self->stopped || !self->active) return FALSE;
  if (event->type == GDK_KEY_PRESS) {
    const auto id = key_id(event->key);
    const auto back = std::ranges::find(self->presses, id);
    if (back != self->presses.end()) {
      // The engine handing back a press the page left unhandled, on its way
      // to the window: it was ordered on its first pass.
      self->presses.erase(back);
      return FALSE;
    }
  }
  const auto now = InputOrder::Clock::now();
  if (!self->replaying) {
    std::shared_ptr<GdkEvent> copy(gdk_event_copy(event), gdk_event_free);
    auto deliver = [self, widget, copy] {
      self->replaying = true;
      gtk_widget_event(widget, copy.get());
      self->replaying = false;
    };
    if (!self->order.arrive(*lane, std::move(deliver), now)) return TRUE;
  }
  if (event->type == GDK_KEY_PRESS) {
    self->presses.push_back(key_id(event->key));
    if (self->presses.size() > 64) self->presses.pop_front();
  }
  self->letting = event;
  self->letting_lane = *lane;
  return FALSE;
}

// After the engine took the event (whatever its handler answered).
void on_event_after(GtkWidget*, GdkEvent* event, gpointer p) {
  auto* self = order_of(p);
  if (self->letting != event) return;
  self->letting = nullptr;
  if (!self->stopped) self->order.handed(self->letting_lane, InputOrder::Clock::now());
}

}  // namespace

void keep_input_in_order(WebKitWebView* view) {
  auto* self = new ViewOrder(view);
  g_object_set_data_full(G_OBJECT(view), "paperloom-input-order", self, +[](gpointer p) {
    auto* o = order_of(p);
    if (o->watch) g_source_remove(o->watch);
    delete o;
  });

  for (const char* s : {"key-press-event", "key-release-event", "button-press-event", "button-release-event",
                        "motion-notify-event", "scroll-event"}) {
    g_signal_connect(view, s, G_CALLBACK(on_input), self);
  }
  g_signal_connect(view, "event-after", G_CALLBACK(on_event_after), self);

  // Until the first page is there, nothing could answer: nothing waits.
  // A new page has nothing on its way; what waited goes to it in order.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer p) {
                     if (ev != WEBKIT_LOAD_COMMITTED) return;
                     auto* o = order_of(p);
                     o->active = true;
                     o->presses.clear();
                     o->order.reset();
                   }),
                   self);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer p) {
                     auto* o = order_of(p);
                     o->presses.clear();
                     o->order.reset();
                   }),
                   self);
  // A dialog of the engine's own (alert, confirm, prompt, leaving the page)
  // stops the page until it closes and takes the input itself: nothing waits
  // meanwhile. The answer to a request made now comes once it has closed.
  g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView* v, WebKitScriptDialog*, gpointer p) -> gboolean {
                     auto* o = order_of(p);
                     const unsigned nth = ++o->dialogs;
                     o->order.open();
                     struct Closed {
                       WebKitWebView* view;
                       unsigned nth;
                     };
                     webkit_web_view_evaluate_javascript(
                         v, "0", 1, kBridgeWorld, nullptr, nullptr,
                         +[](GObject* source, GAsyncResult* res, gpointer data) {
                           std::unique_ptr<Closed> c(static_cast<Closed*>(data));
                           GError* err = nullptr;
                           if (JSCValue* r = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err)) {
                             g_object_unref(r);
                           }
                           if (err) g_error_free(err);
                           if (auto* live = live_order(c->view); live && live->dialogs == c->nth) live->order.close();
                           g_object_unref(c->view);
                         },
                         new Closed{WEBKIT_WEB_VIEW(g_object_ref(v)), nth});
                     return FALSE;
                   }),
                   self);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) { order_of(p)->stopped = true; }), self);
}

}  // namespace paperloom_lib::shell::gtk
