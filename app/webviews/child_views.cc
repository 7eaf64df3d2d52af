/*
 * Shows web pages as child views inside the application's windows and remembers the address, CSS
 * rectangle and zoom level of each label. Calls look the view up through the host, update a shared
 * registry and drive the shell; the shell answers through handlers installed at creation, which
 * update the same registry and emit "webview:" events. Rectangles are stored unscaled and
 * multiplied by the app zoom on their way to the shell, so they can be placed again after a zoom
 * change. A cached address also marks a label as known here: listing and re-placing skip labels
 * without one.
 */
#include "app/webviews/child_views.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell/child_webviews.h"
#include "app/shell/host.h"
#include "app/shell/url.h"
#include "app/webviews/widget_script.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/text/utf8.h"

namespace paperloom_lib::webviews {

using paperloom_core::Error;
using paperloom_core::json::Json;

using shell::ChildViewRect;
using shell::ChildWebViews;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::embedded_webview";
// The title prefix under which the widget script forwards an application shortcut.
constexpr std::string_view kKeyMarker = "__pl_kbd_v1:";

struct CssBounds {
  double x = 0, y = 0, width = 0, height = 0;
};

// The registry. Each access takes the lock for one read or write only; no lock
// is held across a call into the shell, whose handlers come back here.
struct Registry {
  // Guards the three maps below; active has its own lock. The maps use std::less<> so that a
  // string_view can be looked up without building a string.
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> url_cache;
  std::map<std::string, CssBounds, std::less<>> css_bounds;
  std::map<std::string, double, std::less<>> zoom_levels;
  std::shared_mutex active_mu;
  std::optional<std::string> active;
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// static objects are initialized.
Registry& registry() {
  static Registry r;
  return r;
}

// Holds the callback that computes the scale, not a number, so each placement reads the zoom as it
// is at that moment.
struct ZoomScaleSlot {
  std::mutex mu;
  std::function<double()> scale;
};

ZoomScaleSlot& zoom_scale_slot() {
  static ZoomScaleSlot slot;
  return slot;
}

// The app zoom's scale; 1 until the zoom is plugged in.
double app_zoom_scale() {
  auto& s = zoom_scale_slot();
  std::function<double()> f;
  {
    // The callback is copied under the lock and called after it is released, so it may take locks
    // of its own, or even replace itself, without a deadlock.
    std::lock_guard lock(s.mu);
    f = s.scale;
  }
  return f ? f() : 1.0;
}

void cache_url(std::string_view label, std::string url) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.url_cache[std::string(label)] = std::move(url);
}

// Answers a copy, since a reference into the map could dangle once the lock is gone.
std::optional<std::string> cached_url(std::string_view label) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.url_cache.find(label);
  if (it == r.url_cache.end()) return std::nullopt;
  return it->second;
}

// Takes CSS pixels before scaling. Storing a scaled rectangle would apply the zoom twice at the
// next re-placement.
void store_bounds(std::string_view label, CssBounds b) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.css_bounds[std::string(label)] = b;
}

std::optional<CssBounds> stored_bounds(std::string_view label) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.css_bounds.find(label);
  if (it == r.css_bounds.end()) return std::nullopt;
  return it->second;
}

// Leaves zoom_levels alone, so a view created again under this label starts at its former level.
void forget_view(std::string_view label) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.url_cache.find(label); it != r.url_cache.end()) r.url_cache.erase(it);
  if (auto it = r.css_bounds.find(label); it != r.css_bounds.end()) r.css_bounds.erase(it);
}

Error not_found(std::string_view label) { return Error::msg("webview '" + std::string(label) + "' not found"); }

// A null host, a desktop without child views and an unknown label all give the same error. The
// pointer belongs to the host, and the view may still vanish after the check, so callers also
// handle the failure of the call that follows.
Result<ChildWebViews*> child_view(shell::ShellHost* host, std::string_view label) {
  ChildWebViews* views = host ? host->child_webviews() : nullptr;
  if (views == nullptr || !views->exists(label)) return std::unexpected(not_found(label));
  return views;
}

// At scale 1.2 the rectangle {10, 20, 100, 50} becomes {12, 24, 120, 60}: position and size both
// grow.
ChildViewRect scaled(const CssBounds& b, double s) { return {b.x * s, b.y * s, b.width * s, b.height * s}; }

// The message of the URL parser for an address that is not absolute.
Status parse_absolute(std::string_view url, shell::UrlParts* out = nullptr) {
  auto parts = shell::parse_url(url);
  if (!parts) return std::unexpected(Error::msg("relative URL without a base"));
  // These schemes need a host; others pass without one.
  const bool special = parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "ws" ||
                       parts->scheme == "wss" || parts->scheme == "ftp";
  if (special && (!parts->host || parts->host->empty())) return std::unexpected(Error::msg("empty host"));
  // Written only on success, so the caller's parts stay untouched when an error is returned.
  if (out) *out = std::move(*parts);
  return {};
}

// Answers -1 for anything but a hex digit; form_decode relies on that to tell a real escape from a
// stray percent sign.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes byte by byte: "a%20b+c" becomes "a b c". A percent sign without two hex digits after it,
// as in "%4" or "%zz", is kept as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  // Escapes can yield any byte, and one character may span several of them, so the UTF-8 is
  // repaired only once the whole string is put together.
  return paperloom_core::text::to_valid_utf8(out);
}

// The first query parameter named `name`, form-decoded.
std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = url.substr(q + 1);
  // Cuts off the fragment, which would otherwise stick to the last value.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Splits before decoding, so an escaped ampersand stays inside its value: in "?u=a%26b&x=1"
    // the parameter u is "a&b".
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name) {
      // A name without an equals sign answers "", which callers can tell from a missing one.
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    // Needed to end the loop: npos + 1 wraps to 0, so nothing would be removed and the same pair
    // would be read forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// What a page's request for a window means; the request itself is always denied.
void on_new_window(shell::ShellHost* host, const std::string& label, const std::string& s) {
  // Addresses of the pl scheme are messages and not pages: activate marks this view as the one
  // last worked in, nav reports an address, open asks for a new tab.
  if (s.starts_with("pl://activate")) {
    set_active_webview_label(label);
    return;
  }
  auto parts = shell::parse_url(s);
  const bool pl = parts && parts->scheme == "pl";
  if (pl && parts->host == "nav") {
    auto u = query_param(s, "u");
    // A blank page must not replace the last real address in the cache.
    if (!u || u->starts_with("about:")) return;
    cache_url(label, *u);
    (void)host->emit_all("webview:navigated:" + label, Json(*u));
    return;
  }
  if (pl && parts->host == "open") {
    auto u = query_param(s, "u");
    // Besides blank pages, a pl address is dropped here, since it is a message and nothing a tab
    // could show.
    if (!u || u->starts_with("about:") || u->starts_with("pl:")) return;
    (void)host->emit_all("webview:open-request:" + label, Json{{"url", *u}, {"disposition", "new-tab"}});
    return;
  }
  (void)host->emit_all("webview:open-request:" + label, Json{{"url", s}, {"disposition", "new-window"}});
}

void on_load_finished(shell::ShellHost* host, const std::string& label, const std::string& s) {
  // A finished blank page leaves the cached address as it was and sends no event.
  if (s.starts_with("about:")) return;
  cache_url(label, s);
  (void)host->emit_all("webview:navigated:" + label, Json(s));
}

}  // namespace

// Reserves main, quick-entry and main- followed by digits: "main-12" is taken, "main-a" is free.
// The size test handles a bare "main-", for which all_of over an empty range would answer true.
bool is_reserved_label(std::string_view label) {
  if (label == "main" || label == "quick-entry") return true;
  if (!label.starts_with("main-") || label.size() == 5) return false;
  return std::all_of(label.begin() + 5, label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<ViewKind> find_webview(shell::ShellHost* host, std::string_view label) {
  if (host == nullptr) return std::unexpected(not_found(label));
  // Children are searched first. ViewKind::Child therefore implies that child_webviews() was not
  // null, which paste_into_label relies on.
  if (auto* views = host->child_webviews(); views && views->exists(label)) return ViewKind::Child;
  if (host->window(label)) return ViewKind::Main;
  return std::unexpected(not_found(label));
}

std::optional<std::string> active_webview_label() {
  auto& r = registry();
  std::shared_lock lock(r.active_mu);
  return r.active;
}

void set_active_webview_label(std::optional<std::string> label) {
  auto& r = registry();
  std::unique_lock lock(r.active_mu);
  r.active = std::move(label);
}

std::optional<double> webview_zoom_level(std::string_view label) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.zoom_levels.find(label);
  if (it == r.zoom_levels.end()) return std::nullopt;
  return it->second;
}

Result<double> apply_webview_zoom(shell::ShellHost* host, std::string_view label, double level) {
  auto views = child_view(host, label);
  if (!views) return std::unexpected(views.error());
  // NaN compares false with both bounds, so clamp would pass it on to pow; it counts as level 0
  // instead. A level of 5 becomes 3, a factor of 1.728.
  const double clamped = std::isnan(level) ? 0.0 : std::clamp(level, kMinViewZoomLevel, kMaxViewZoomLevel);
  if (auto st = (*views)->set_zoom(label, std::pow(1.2, clamped)); !st) return std::unexpected(st.error());
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.zoom_levels[std::string(label)] = clamped;
  return clamped;
}

int reapply_all_bounds(shell::ShellHost* host, std::string_view window_label) {
  ChildWebViews* views = host ? host->child_webviews() : nullptr;
  if (views == nullptr) return 0;
  // Read once, so that all views of this pass are placed at the same scale.
  const double s = app_zoom_scale();
  int placed = 0;
  for (const auto& [label, parent] : views->list()) {
    // Takes only views of this window that the registry knows; one without a stored rectangle is
    // skipped just below.
    if (parent != window_label || !cached_url(label)) continue;
    auto b = stored_bounds(label);
    if (!b) continue;
    const auto r = scaled(*b, s);
    // Each is tried on its own: a view that cannot move still takes its new size.
    const auto moved = views->move(label, r.x, r.y);
    if (!moved) {
      paperloom_core::log::warn(kTarget, "zoom reapply: set_position failed for '" + label + "': " + moved.error().display());
    }
    const auto sized = views->resize(label, r.width, r.height);
    if (!sized) {
      paperloom_core::log::warn(kTarget, "zoom reapply: set_size failed for '" + label + "': " + sized.error().display());
    }
    // A view counts as placed only when both the move and the resize worked.
    if (moved && sized) ++placed;
  }
  return placed;
}

void reset_registry_for_tests() {
  auto& r = registry();
  {
    // The scope frees this lock before the active label's lock is taken, so the two are never
    // nested. The plugged-in zoom callback is not reset.
    std::lock_guard lock(r.mu);
    r.url_cache.clear();
    r.css_bounds.clear();
    r.zoom_levels.clear();
  }
  set_active_webview_label(std::nullopt);
}

// Replaces the callback for later placements but moves nothing itself; reapply_all_bounds does
// that. An empty function brings the scale back to 1.
void set_app_zoom_scale(std::function<double()> scale) {
  auto& s = zoom_scale_slot();
  std::lock_guard lock(s.mu);
  s.scale = std::move(scale);
}

// All checks come before the first change, so a refused request leaves an existing view of that
// label and its registry entries as they were.
Status create(shell::ShellHost* host, const std::string& caller_window, const CreateOptions& o) {
  if (is_reserved_label(o.label)) {
    return std::unexpected(Error::msg("'" + o.label + "' is reserved for the app's own windows"));
  }
  const std::string parent = o.parent.value_or(caller_window);
  if (host == nullptr || !host->window(parent)) {
    return std::unexpected(Error::msg("parent window '" + parent + "' not found"));
  }
  if (auto st = parse_absolute(o.url); !st) return std::unexpected(st.error());
  ChildWebViews* views = host->child_webviews();
  if (views == nullptr) return std::unexpected(Error::msg("this desktop cannot embed web views"));
  const double s = app_zoom_scale();
  const CssBounds css{o.x, o.y, o.width, o.height};

  // The result of the close is ignored and creation goes on regardless. The pause, which blocks
  // the calling thread, sets the teardown apart from the new view of the same label.
  if (views->exists(o.label)) {
    paperloom_core::log::warn(kTarget, "embedded webview '" + o.label +
                                           "' already exists at create time; force-closing the stale layer before "
                                           "respawning");
    (void)views->destroy(o.label);
    forget_view(o.label);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stored before the view exists, because its handlers may run as soon as it does. Storing
  // afterwards could overwrite a newer address that a finished load had already cached.
  cache_url(o.label, o.url);
  store_bounds(o.label, css);

  shell::ChildViewSpec spec;
  spec.label = o.label;
  spec.parent_window = parent;
  spec.url = o.url;
  spec.init_script = kWidgetScript;
  spec.rect = scaled(css, s);
  // The handlers outlive this call, so they capture copies of the label and parent and not the
  // caller's options. The host is captured as a bare pointer and must outlive the view.
  const std::string label = o.label;
  spec.handlers.title_changed = [host, label, parent](const std::string& t) {
    // A shortcut the page forwards is the application's: the window's own view
    // takes the keyboard, so that what it opens (find bar, palette) gets the typing.
    if (t.starts_with(kKeyMarker)) (void)host->focus_and_paste(parent, false);
    (void)host->emit_all("webview:title:" + label, Json(t));
  };
  spec.handlers.load_finished = [host, label](const std::string& u) { on_load_finished(host, label, u); };
  spec.handlers.load_failed = [host, label](const std::string& u, const std::string& why) {
    paperloom_core::log::info(kTarget, "embedded webview '" + label + "' could not load a page: " + why);
    (void)host->emit_all("webview:load-failed:" + label, Json{{"url", u}, {"message", why}});
  };
  spec.handlers.new_window_requested = [host, label](const std::string& u) { on_new_window(host, label, u); };
  if (auto st = views->create(spec); !st) {
    // Undoes the two entries made above, so that a failed creation does not leave a label that
    // looks alive.
    forget_view(o.label);
    return std::unexpected(st.error());
  }

  // The view may already be gone again. That is logged, and the creation still counts as done.
  if (!views->exists(o.label)) {
    paperloom_core::log::warn(kTarget, "embedded webview '" + o.label +
                                           "' created but could not be reloaded for zoom sync: " +
                                           not_found(o.label).display());
    return {};
  }
  const auto level = webview_zoom_level(o.label);
  // A level kept from an earlier view of this label wins: level 2 gives 1.44. Without one the page
  // follows the app zoom, and no level is stored for it.
  const double factor = level ? std::pow(1.2, *level) : app_zoom_scale();
  // A failure is only logged, since the view itself is up and usable at another zoom.
  if (auto st = views->set_zoom(o.label, factor); !st) {
    paperloom_core::log::warn(kTarget, "failed to sync zoom onto embedded webview '" + o.label + "': " +
                                           st.error().display());
  }
  return {};
}

Status destroy(shell::ShellHost* host, const std::string& label) {
  if (auto views = child_view(host, label)) {
    // If the shell fails to close a living view, the registry keeps its entries and the call can
    // be repeated. A missing view goes straight on to the cleanup.
    if (auto st = (*views)->destroy(label); !st) return std::unexpected(st.error());
  }
  forget_view(label);
  auto& r = registry();
  // Comparing and clearing under one exclusive lock keeps a label that another thread has just
  // made active from being wiped.
  std::unique_lock lock(r.active_mu);
  if (r.active == label) r.active.reset();
  return {};
}

Status set_bounds(shell::ShellHost* host, const std::string& label, double x, double y, double width, double height) {
  auto views = child_view(host, label);
  if (!views) return std::unexpected(views.error());
  const double s = app_zoom_scale();
  // Stored before the shell is asked, so that even after a failed move the next re-placement aims
  // at the new rectangle.
  store_bounds(label, CssBounds{x, y, width, height});
  // Unlike reapply_all_bounds, a failed move ends the call here and the size stays as it was.
  if (auto st = (*views)->move(label, x * s, y * s); !st) return std::unexpected(st.error());
  if (auto st = (*views)->resize(label, width * s, height * s); !st) return std::unexpected(st.error());
  return {};
}

Status set_visible(shell::ShellHost* host, const std::string& label, bool visible) {
  auto views = child_view(host, label);
  if (!views) return std::unexpected(views.error());
  if (auto st = (*views)->set_visible(label, visible); !st) return std::unexpected(st.error());
  return {};
}

std::vector<std::string> native_labels(shell::ShellHost* host, std::string_view window_label) {
  std::vector<std::string> out;
  ChildWebViews* views = host ? host->child_webviews() : nullptr;
  if (views == nullptr) return out;
  for (const auto& [label, parent] : views->list()) {
    // The cached address keeps out views that the shell lists but this registry does not know.
    if (parent == window_label && cached_url(label)) out.push_back(label);
  }
  return out;
}

Status navigate(shell::ShellHost* host, const std::string& label, const std::string& url) {
  shell::UrlParts parts;
  if (auto st = parse_absolute(url, &parts); !st) return std::unexpected(st.error());
  // Checked before the cache is touched, so a refused address never shows up in url_of.
  if (parts.scheme != "http" && parts.scheme != "https" && parts.scheme != "blob") {
    return std::unexpected(Error::msg("refusing to navigate embedded webview to scheme: " + parts.scheme));
  }
  // Makes url_of answer the new address while the page is still loading; the finished load then
  // stores the address it reports, which may differ after a redirect.
  cache_url(label, url);
  auto views = child_view(host, label);
  if (!views) return std::unexpected(views.error());
  if (auto st = (*views)->load(label, url); !st) return std::unexpected(st.error());
  return {};
}

Status run_page_script(shell::ShellHost* host, const std::string& label, const char* script) {
  auto views = child_view(host, label);
  if (!views) return std::unexpected(views.error());
  if (auto st = (*views)->run_script(label, script); !st) return std::unexpected(st.error());
  return {};
}

std::string url_of(std::string_view label) { return cached_url(label).value_or(""); }

namespace {

// The one answer of an evaluation: the first send wins, later ones are dropped,
// and a sender dropped unsent answers that it was.
struct EvalSender {
  std::mutex mu;
  std::optional<std::promise<Result<std::string>>> promise;
  void send(Result<std::string> r) {
    std::lock_guard lock(mu);
    // An empty optional means already answered. Setting the same promise twice would throw.
    if (!promise) return;
    promise->set_value(std::move(r));
    promise.reset();
  }
  // Runs when the last shared owner lets go, so no other thread can be in send and no lock is
  // needed.
  ~EvalSender() {
    if (promise) promise->set_value(std::unexpected(Error::msg("eval callback dropped before result")));
  }
};

}  // namespace

// Blocks the calling thread until the answer or the timeout. If the shell needs that same thread
// to deliver the result, the wait can only time out.
Result<std::string> evaluate(shell::ShellHost* host, const std::string& label, const std::string& js,
                             std::uint64_t timeout_ms) {
  auto views = child_view(host, label);
  if (!views) return std::unexpected(views.error());
  std::future<Result<std::string>> answer;
  {
    // The block ends this function's share in the sender, leaving the callback as its owner. If
    // the shell then discards the callback unrun, the destructor answers at once; a sender kept
    // alive here would hold the wait until the timeout.
    auto sender = std::make_shared<EvalSender>();
    sender->promise.emplace();
    answer = sender->promise->get_future();
    auto st = (*views)->evaluate(label, js, [sender](Result<std::string> r) { sender->send(std::move(r)); });
    if (!st) return std::unexpected(st.error());
  }
  // An answer that comes after the timeout still lands in the promise, which the callback keeps
  // alive, and is discarded with it.
  if (answer.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
    return std::unexpected(Error::msg("webview eval timed out after " + std::to_string(timeout_ms) + "ms"));
  }
  return answer.get();
}

}  // namespace paperloom_lib::webviews
