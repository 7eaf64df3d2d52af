/*
 * Lays WebKit web views over a window's page as children of its GtkOverlay and steers them by
 * label. Calls that touch a widget are carried to the main thread by on_main or with_view, and the
 * caller blocks until they have run there. What happens in a view travels the other way: WebKit
 * signals reach the handlers of the spec through a SignalCtx attached to the widget. The label map
 * is shared between threads under mu_, while widgets belong to the main thread. An entry leaves
 * the map when its widget emits "destroy", whether destroy() or the end of the window caused it.
 */
#include "app/shell/gtk/child_views.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <future>

#include "app/shell/gtk/key_order.h"
#include "app/shell/host.h"
#include "app/shell/page_reload.h"
#include "core/log.h"
#include "app/shell/url.h"

namespace paperloom_lib::shell::gtk {

using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;

// Held by both the label map and the widget's SignalCtx. The destroy signal sets the widget to
// null, so code that still holds a View after its widget went must test that pointer first.
struct GtkChildViews::View {
  std::string label;
  std::string parent;
  WebKitWebView* widget = nullptr;  // owned by the overlay; main thread only
};

namespace {

Error not_found(std::string_view label) { return Error::msg("webview '" + std::string(label) + "' not found"); }

// What the view's signals need; owned by the view's widget, so it lives exactly
// as long as the signals can fire.
struct SignalCtx {
  // Set to null by the owner's destructor, because the widget can outlive it. Signal callbacks
  // test this before they call a handler.
  GtkChildViews* owner;
  std::string label;
  ChildViewHandlers handlers;
  std::function<void(const std::string&, GtkChildViews::View*)> forget;
  // Keeps the View alive until the widget's data is freed, so the destroy signal can still write
  // to it when the map has no entry left.
  std::shared_ptr<GtkChildViews::View> view;
  // Each view has a pacer of its own, so a page that keeps ending does not delay the reload of
  // another view.
  PageReloadPacer reload_pacer;
};

struct ReloadJob {
  WebKitWebView* view;  // held by the job
};

// A child view whose page process ended keeps its last frame and loads nothing
// by itself: its page loads again at the address it showed, paced as a main
// window's is.
void child_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason why, SignalCtx* c) {
  if (!c->owner) return;  // the views are being torn down
  // The pacer counts this end and answers the delay in milliseconds, which goes unchanged to the
  // timer below.
  const auto wait = c->reload_pacer.ended(PageReloadPacer::Clock::now());
  paperloom_core::log::warn("paperloom_lib::shell", "a child view's page process ended; loading the page again",
                            {{"label", c->label},
                             {"reason", why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                        : why == WEBKIT_WEB_PROCESS_TERMINATED_BY_API  ? "stopped"
                                                                                       : "crashed"},
                             {"ends_in_a_minute", std::to_string(c->reload_pacer.recent())},
                             {"wait_ms", std::to_string(wait.count())}});
  // The timer may fire after the view has left its window. This reference keeps the object valid
  // until then, and the job's destroy function gives it back, also when the source is removed
  // without having run.
  g_object_ref(view);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
      +[](gpointer p) -> gboolean {
        auto* job = static_cast<ReloadJob*>(p);
        // A view destroyed meanwhile has left its overlay: nothing to load.
        if (gtk_widget_get_parent(GTK_WIDGET(job->view)) && webkit_web_view_get_uri(job->view)) {
          webkit_web_view_reload(job->view);
        }
        // The timer runs once. GLib then calls the destroy function, which frees the job, so the
        // callback itself must not free it.
        return G_SOURCE_REMOVE;
      },
      new ReloadJob{view},
      +[](gpointer p) {
        auto* job = static_cast<ReloadJob*>(p);
        g_object_unref(job->view);
        delete job;
      });
}

constexpr const char* kRectKey = "paperloom-child-rect";
constexpr const char* kPositionedKey = "paperloom-child-positioning";

// The overlay gives each child view exactly its rectangle, wherever it lies,
// instead of aligning it by its own rules (so a view may reach past an edge).
gboolean child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* out, gpointer) {
  auto* rect = static_cast<ChildViewRect*>(g_object_get_data(G_OBJECT(child), kRectKey));
  // A child without a stored rectangle is left to the overlay's own alignment.
  if (rect == nullptr) return FALSE;
  out->x = static_cast<int>(std::lround(rect->x));
  out->y = static_cast<int>(std::lround(rect->y));
  // Sizes round to whole pixels but never fall below 1: a width of 299.5 becomes 300, and 0.3
  // rounds to 0 and is raised to 1. Positions have no such limit and may be negative.
  out->width = std::max(1, static_cast<int>(std::lround(rect->width)));
  out->height = std::max(1, static_cast<int>(std::lround(rect->height)));
  return TRUE;
}

// Storing under the same key frees the previous rectangle through its destroy function, so a
// pointer to the old one must not be used after this call. The queued resize makes the overlay ask
// child_position again; without it the new rectangle would wait for some other layout pass.
void set_rect(GtkWidget* w, const ChildViewRect& r) {
  g_object_set_data_full(G_OBJECT(w), kRectKey, new ChildViewRect(r),
                         +[](gpointer p) { delete static_cast<ChildViewRect*>(p); });
  gtk_widget_queue_resize(w);
}

// Answers a copy, since set_rect frees the stored rectangle that move and resize start from.
ChildViewRect rect_of(GtkWidget* w) {
  auto* r = static_cast<ChildViewRect*>(g_object_get_data(G_OBJECT(w), kRectKey));
  return r ? *r : ChildViewRect{};
}

struct EvalJob {
  std::function<void(Result<std::string>)> done;
};

// Takes over the EvalJob made in evaluate, so the callback is freed on every path, called or not.
void eval_finished(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(data));
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (value == nullptr) {
    // A view torn down under the script answers nothing: its caller learns that
    // the callback went away. A script that threw answers its message.
    const bool gone = err && err->domain != WEBKIT_JAVASCRIPT_ERROR;
    std::string m = err ? err->message : "the script gave no value";
    if (err) g_error_free(err);
    if (!gone) job->done(std::unexpected(Error::msg(m)));
    return;
  }
  // An indent of 0 gives the JSON on one line. The text must be copied before g_free releases it.
  char* json = jsc_value_to_json(value, 0);
  // undefined and functions have no JSON form; the page reads them as null.
  std::string text = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  job->done(std::move(text));
}

// "the server at example.org", or the address itself when it names no host.
std::string host_of(const std::string& url) {
  auto parts = parse_url(url);
  if (parts && parts->host && !parts->host->empty()) return "the server at " + *parts->host;
  return url.empty() ? std::string("the page") : url;
}

}  // namespace

// Turns an engine error into a sentence for the reader, going from known causes to a general text
// that quotes the engine's message. No value means that there is nothing to report, which the
// load-failed handler must keep apart from a failure.
std::optional<std::string> load_failure_text(const std::string& url, const GError* error) {
  if (error == nullptr) return std::string("The page at " + url + " could not be opened.");
  // Going elsewhere (a click, a new address, a download taking over) ends the
  // load on purpose: nothing to tell.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return std::nullopt;
  }
  const std::string at = host_of(url);
  if (error->domain == G_RESOLVER_ERROR) {
    auto parts = parse_url(url);
    const std::string name = parts && parts->host ? *parts->host : url;
    return "No computer is known by the name " + name + ": check the address and this computer's connection.";
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) {
    return "Nothing answers at " + url + ": " + at + " refused the connection.";
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return at + " did not answer in time. Try again later.";
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE)) {
    return "This computer has no connection to " + at + ": check its network connection.";
  }
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL)) {
    return "Addresses like " + url + " can't be opened here.";
  }
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE)) {
    return "The page at " + url + " is of a kind that can't be shown here.";
  }
  return "The page at " + url + " could not be opened (" + std::string(error->message ? error->message : "no reason given") + ").";
}

GtkChildViews::GtkChildViews(Deps deps) : deps_(std::move(deps)) {}

// Leaves the widgets to their overlays and only cuts their way back to this object. Signals that
// fire later find no owner and no forget function, and so do not reach the freed map or the
// handlers.
GtkChildViews::~GtkChildViews() {
  std::lock_guard lock(mu_);
  for (auto& [label, v] : views_) {
    if (v->widget == nullptr) continue;
    if (auto* ctx = static_cast<SignalCtx*>(g_object_get_data(G_OBJECT(v->widget), "paperloom-child-ctx"))) {
      ctx->owner = nullptr;
      ctx->forget = nullptr;
    }
  }
}

template <class R, class F>
R GtkChildViews::on_main(F f) {
  // On the main thread the work must run at once: posting it and waiting would block the very loop
  // that has to run it.
  if (deps_.on_main()) return f();
  std::promise<R> done;
  auto fut = done.get_future();
  // The lambda may capture locals by reference because this frame stays until the future is ready.
  // The main loop has to be running, or the caller waits without end.
  deps_.post_main([&]() { done.set_value(f()); });
  return fut.get();
}

template <class F>
Status GtkChildViews::with_view(std::string_view label, F f) {
  const std::string l(label);
  return on_main<Status>([&]() -> Status {
    std::shared_ptr<View> v;
    {
      // The lock covers the lookup alone. `f` may destroy the widget, whose destroy signal calls
      // forget, and that locks mu_ again; holding it here would deadlock. The copied shared_ptr
      // keeps the View alive for `f` even when forget erases the entry.
      std::lock_guard lock(mu_);
      auto it = views_.find(l);
      if (it != views_.end()) v = it->second;
    }
    if (!v || v->widget == nullptr) return std::unexpected(not_found(l));
    return f(*v);
  });
}

// Needs the lock but no widget, so it answers on the calling thread without waiting for the main
// loop.
bool GtkChildViews::exists(std::string_view label) const {
  std::lock_guard lock(mu_);
  return views_.count(std::string(label)) > 0;
}

// Answers a copy of label and parent window pairs, in label order because the map is sorted.
std::vector<std::pair<std::string, std::string>> GtkChildViews::list() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [label, v] : views_) out.emplace_back(label, v->parent);
  return out;
}

void GtkChildViews::forget(const std::string& label, View* view) {
  std::lock_guard lock(mu_);
  auto it = views_.find(label);
  // The pointer is compared as well as the label, so the late end of an old view cannot remove a
  // newer one that took over its label.
  if (it != views_.end() && it->second.get() == view) views_.erase(it);
}

Status GtkChildViews::create(const ChildViewSpec& spec) {
  return on_main<Status>([&]() { return create_on_main(spec); });
}

Status GtkChildViews::create_on_main(const ChildViewSpec& spec) {
  // All refusals come before anything is made, so a failed create leaves nothing to undo. A label
  // such as "bad label" is refused here for its space.
  if (!is_valid_event_name(spec.label)) {
    return std::unexpected(Error::invalid("webview label `" + spec.label +
                                          "` may hold only letters, digits and the characters -, /, : and _"));
  }
  // Child views and windows share one set of labels. The lock is free again between this check and
  // the insertion further down, but creation runs on the main thread, so two calls for one label
  // cannot interleave.
  if (exists(spec.label) || (deps_.overlay_of && deps_.overlay_of(spec.label) != nullptr)) {
    return std::unexpected(Error::msg("a webview with label `" + spec.label + "` already exists"));
  }
  GtkOverlay* overlay = deps_.overlay_of ? deps_.overlay_of(spec.parent_window) : nullptr;
  if (overlay == nullptr) return std::unexpected(Error::msg("window " + spec.parent_window + " is gone"));
  // The mark on the overlay lets the handler be connected once per overlay, however many child
  // views the window gets.
  if (!g_object_get_data(G_OBJECT(overlay), kPositionedKey)) {
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(child_position), nullptr);
    g_object_set_data(G_OBJECT(overlay), kPositionedKey, GINT_TO_POINTER(1));
  }

  // No message handler: a page here can reach no command of the application.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!spec.init_script.empty()) {
    // Runs in the top frame before the page's own scripts. The two null lists set no limit on the
    // addresses it is injected into.
    WebKitUserScript* init =
        webkit_user_script_new(spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, init);
    webkit_user_script_unref(init);
  }
  WebKitSettings* settings = webkit_settings_new();
  // Every window.open reaches the new-window handler, also those without a user
  // gesture: the widget script talks to us through them.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  WebKitWebContext* ctx = deps_.context ? deps_.context() : nullptr;
  // The web context and the content manager can be given only while the view is constructed, hence
  // the two forms of the call instead of a later setter.
  auto* view = WEBKIT_WEB_VIEW(ctx ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                                  "settings", settings, nullptr)
                                   : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, "settings",
                                                  settings, nullptr));
  // The view holds references of its own now, so the ones from the two constructors are given up.
  g_object_unref(settings);
  g_object_unref(ucm);
  // Input over a child view keeps its order too: a click just after typing in
  // a web page is as likely to overtake the keys there.
  keep_input_in_order(view);

  auto v = std::make_shared<View>();
  v->label = spec.label;
  v->parent = spec.parent_window;
  v->widget = view;
  auto* sc = new SignalCtx{this, spec.label, spec.handlers,
                           [this](const std::string& l, View* w) { forget(l, w); }, v, PageReloadPacer{}};
  // The key must be the one the destructor looks up, or the context would keep a dangling owner.
  g_object_set_data_full(G_OBJECT(view), "paperloom-child-ctx", sc,
                         +[](gpointer p) { delete static_cast<SignalCtx*>(p); });

  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* wv, GParamSpec*, gpointer p) {
                     auto* c = static_cast<SignalCtx*>(p);
                     const char* t = webkit_web_view_get_title(wv);
                     if (c->owner && c->handlers.title_changed) c->handlers.title_changed(t ? t : "");
                   }),
                   sc);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* wv, WebKitLoadEvent ev, gpointer p) {
                     auto* c = static_cast<SignalCtx*>(p);
                     // A load passes through several stages, and only its end is reported.
                     if (ev != WEBKIT_LOAD_FINISHED || !c->owner || !c->handlers.load_finished) return;
                     const char* uri = webkit_web_view_get_uri(wv);
                     c->handlers.load_finished(uri ? uri : "");
                   }),
                   sc);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) -> gboolean {
                     auto* c = static_cast<SignalCtx*>(p);
                     const std::string url = uri ? uri : "";
                     auto why = load_failure_text(url, error);
                     // FALSE leaves the failure to the engine's default handling. That covers
                     // loads ended on purpose, for which load_failure_text gave no value, and
                     // views without a handler.
                     if (!why || !c->owner || !c->handlers.load_failed) return FALSE;
                     c->handlers.load_failed(url, *why);
                     return TRUE;  // the page shows the notice; the engine's own error page stays away
                   }),
                   sc);
  g_signal_connect(view, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags, gpointer p) -> gboolean {
                     auto* c = static_cast<SignalCtx*>(p);
                     // Certificate failures arrive by this signal with no GError, so the text is
                     // built here and not in load_failure_text.
                     if (!c->owner || !c->handlers.load_failed) return FALSE;
                     const std::string url = uri ? uri : "";
                     c->handlers.load_failed(url, host_of(url) + " showed a certificate this computer does not trust, so the page was not opened.");
                     return TRUE;
                   }),
                   sc);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer p) -> GtkWidget* {
                     auto* c = static_cast<SignalCtx*>(p);
                     WebKitURIRequest* req = webkit_navigation_action_get_request(action);
                     const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
                     if (c->owner && c->handlers.new_window_requested) c->handlers.new_window_requested(uri ? uri : "");
                     return nullptr;  // a child view never opens a window of its own
                   }),
                   sc);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* wv, WebKitWebProcessTerminationReason why, gpointer p) {
                     child_page_process_ended(wv, why, static_cast<SignalCtx*>(p));
                   }),
                   sc);
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* c = static_cast<SignalCtx*>(p);
                     // Runs inside gtk_widget_destroy. The pointer is cleared first, so that
                     // whoever still holds the View finds no widget; forget then locks mu_, which
                     // therefore must not be held around a call that destroys the widget.
                     c->view->widget = nullptr;
                     if (c->forget) c->forget(c->label, c->view.get());
                   }),
                   sc);

  {
    // Registered before the view is shown and loading, so a handler that runs from the calls below
    // already finds the label.
    std::lock_guard lock(mu_);
    views_[spec.label] = v;
  }
  // The rectangle has to be there before the overlay lays out the child, otherwise child_position
  // would find none and the default alignment would apply.
  set_rect(GTK_WIDGET(view), spec.rect);
  gtk_overlay_add_overlay(overlay, GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, spec.url.c_str());
  return {};
}

Status GtkChildViews::destroy(std::string_view label) {
  // The destroy signal runs within this call, so the label is free again when destroy returns.
  return with_view(label, [](View& v) -> Status {
    gtk_widget_destroy(GTK_WIDGET(v.widget));  // the destroy signal forgets it
    return {};
  });
}

Status GtkChildViews::move(std::string_view label, double x, double y) {
  return with_view(label, [=](View& v) -> Status {
    // Changes the position alone: a view of 300 by 200 at (10, 20) moved to (0, 0) stays 300 by
    // 200.
    auto r = rect_of(GTK_WIDGET(v.widget));
    r.x = x;
    r.y = y;
    set_rect(GTK_WIDGET(v.widget), r);
    return {};
  });
}

Status GtkChildViews::resize(std::string_view label, double width, double height) {
  return with_view(label, [=](View& v) -> Status {
    // The counterpart of move: the position is read back and kept, and only the size changes.
    auto r = rect_of(GTK_WIDGET(v.widget));
    r.width = width;
    r.height = height;
    set_rect(GTK_WIDGET(v.widget), r);
    return {};
  });
}

Status GtkChildViews::set_visible(std::string_view label, bool visible) {
  return with_view(label, [=](View& v) -> Status {
    // A hidden view keeps its widget, its page and its label; exists and list still name it.
    if (visible) gtk_widget_show(GTK_WIDGET(v.widget));
    else gtk_widget_hide(GTK_WIDGET(v.widget));
    return {};
  });
}

Status GtkChildViews::load(std::string_view label, std::string url) {
  // Capturing the address by reference is sound because with_view returns only after the lambda
  // has run.
  return with_view(label, [&](View& v) -> Status {
    webkit_web_view_load_uri(v.widget, url.c_str());
    return {};
  });
}

Status GtkChildViews::set_zoom(std::string_view label, double factor) {
  return with_view(label, [=](View& v) -> Status {
    webkit_web_view_set_zoom_level(v.widget, factor);
    return {};
  });
}

Status GtkChildViews::run_script(std::string_view label, std::string script) {
  return with_view(label, [&](View& v) -> Status {
    // With no callback, the script's value and any error it throws are dropped; evaluate is the
    // call that brings an answer.
    webkit_web_view_evaluate_javascript(v.widget, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

Status GtkChildViews::evaluate(std::string_view label, std::string script,
                               std::function<void(Result<std::string>)> done) {
  // The returned Status says only that the script was handed to the engine; its value comes later
  // through eval_finished. The callback is moved out only once the view is found, so for an
  // unknown label it is never called and the Status alone carries the error.
  return with_view(label, [&](View& v) -> Status {
    webkit_web_view_evaluate_javascript(v.widget, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, eval_finished, new EvalJob{std::move(done)});
    return {};
  });
}

Status GtkChildViews::focus_and_paste(std::string_view label, bool native_paste) {
  return with_view(label, [=](View& v) -> Status {
    // The view takes the keyboard focus before the paste command is sent. Without `native_paste`
    // the focus is all that changes.
    gtk_widget_grab_focus(GTK_WIDGET(v.widget));
    if (native_paste) webkit_web_view_execute_editing_command(v.widget, WEBKIT_EDITING_COMMAND_PASTE);
    return {};
  });
}

}  // namespace paperloom_lib::shell::gtk
