#include "app/commands/embedded_webview.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/args.h"
#include "app/commands/webview_widget_script.h"
#include "app/commands/zoom.h"
#include "app/commands/zoom_level.h"
#include "app/shell/child_webviews.h"
#include "app/shell/host.h"
#include "app/shell/url.h"
#include "core/log.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::embedded_webview {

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
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> url_cache;
  std::map<std::string, CssBounds, std::less<>> css_bounds;
  std::map<std::string, double, std::less<>> zoom_levels;
  std::shared_mutex active_mu;
  std::optional<std::string> active;
};

Registry& registry() {
  static Registry r;
  return r;
}

void cache_url(std::string_view label, std::string url) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.url_cache[std::string(label)] = std::move(url);
}

std::optional<std::string> cached_url(std::string_view label) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.url_cache.find(label);
  if (it == r.url_cache.end()) return std::nullopt;
  return it->second;
}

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

void forget_view(std::string_view label) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.url_cache.find(label); it != r.url_cache.end()) r.url_cache.erase(it);
  if (auto it = r.css_bounds.find(label); it != r.css_bounds.end()) r.css_bounds.erase(it);
}

Error not_found(std::string_view label) { return Error::msg("webview '" + std::string(label) + "' not found"); }

Result<ChildWebViews*> child_view(shell::ShellHost* host, std::string_view label) {
  ChildWebViews* views = host ? host->child_webviews() : nullptr;
  if (views == nullptr || !views->exists(label)) return std::unexpected(not_found(label));
  return views;
}

ChildViewRect scaled(const CssBounds& b, double s) { return {b.x * s, b.y * s, b.width * s, b.height * s}; }

// The message of the URL parser for an address that is not absolute.
Status parse_absolute(std::string_view url, shell::UrlParts* out = nullptr) {
  auto parts = shell::parse_url(url);
  if (!parts) return std::unexpected(Error::msg("relative URL without a base"));
  const bool special = parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "ws" ||
                       parts->scheme == "wss" || parts->scheme == "ftp";
  if (special && (!parts->host || parts->host->empty())) return std::unexpected(Error::msg("empty host"));
  if (out) *out = std::move(*parts);
  return {};
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  return paperloom_core::text::to_valid_utf8(out);
}

// The first query parameter named `name`, form-decoded.
std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  auto query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// What a page's request for a window means; the request itself is always denied.
void on_new_window(shell::ShellHost* host, const std::string& label, const std::string& s) {
  if (s.starts_with("pl://activate")) {
    set_active_webview_label(label);
    return;
  }
  auto parts = shell::parse_url(s);
  const bool pl = parts && parts->scheme == "pl";
  if (pl && parts->host == "nav") {
    auto u = query_param(s, "u");
    if (!u || u->starts_with("about:")) return;
    cache_url(label, *u);
    (void)host->emit_all("webview:navigated:" + label, Json(*u));
    return;
  }
  if (pl && parts->host == "open") {
    auto u = query_param(s, "u");
    if (!u || u->starts_with("about:") || u->starts_with("pl:")) return;
    (void)host->emit_all("webview:open-request:" + label, Json{{"url", *u}, {"disposition", "new-tab"}});
    return;
  }
  (void)host->emit_all("webview:open-request:" + label, Json{{"url", s}, {"disposition", "new-window"}});
}

void on_load_finished(shell::ShellHost* host, const std::string& label, const std::string& s) {
  if (s.starts_with("about:")) return;
  cache_url(label, s);
  (void)host->emit_all("webview:navigated:" + label, Json(s));
}

}  // namespace

bool is_reserved_label(std::string_view label) {
  if (label == "main" || label == "quick-entry") return true;
  if (!label.starts_with("main-") || label.size() == 5) return false;
  return std::all_of(label.begin() + 5, label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<ViewKind> find_webview(shell::ShellHost* host, std::string_view label) {
  if (host == nullptr) return std::unexpected(not_found(label));
  if (auto* views = host->child_webviews(); views && views->exists(label)) return ViewKind::Child;
  if (host->window(label)) return ViewKind::Main;
  return std::unexpected(not_found(label));
}

namespace {

class RegistryZoomViews final : public zoom::ChildWebViews {
 public:
  explicit RegistryZoomViews(shell::ShellHost* host) : host_(host) {}
  bool is_child(const std::string& label) override {
    auto kind = find_webview(host_, label);
    return kind && *kind == ViewKind::Child;
  }
  std::optional<std::string> active_label() override { return active_webview_label(); }
  double stored_level(const std::string& label) override { return webview_zoom_level(label).value_or(0.0); }
  Result<double> apply_webview_zoom(const std::string& label, double level) override {
    return embedded_webview::apply_webview_zoom(host_, label, level);
  }
  // The scale is the app zoom's, which the placement reads itself.
  void reapply_all_bounds(double) override {
    for (const auto& window : host_->window_labels()) embedded_webview::reapply_all_bounds(host_, window);
  }

 private:
  shell::ShellHost* host_;
};

}  // namespace

std::shared_ptr<zoom::ChildWebViews> zoom_views(shell::ShellHost* host) {
  return std::make_shared<RegistryZoomViews>(host);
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
  const double s = zoom::current_zoom_scale();
  int placed = 0;
  for (const auto& [label, parent] : views->list()) {
    if (parent != window_label || !cached_url(label)) continue;
    auto b = stored_bounds(label);
    if (!b) continue;
    const auto r = scaled(*b, s);
    if (views->move(label, r.x, r.y) && views->resize(label, r.width, r.height)) ++placed;
  }
  return placed;
}

void reset_registry_for_tests() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.url_cache.clear();
    r.css_bounds.clear();
    r.zoom_levels.clear();
  }
  set_active_webview_label(std::nullopt);
}

namespace {

// ---- commands ---------------------------------------------------------------

struct CreateOpts {
  std::string label;
  std::string url;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<std::string> parent;
};
struct CreateArgs {
  CreateOpts opts;
};
struct BoundsOpts {
  std::string label;
  double x = 0, y = 0, width = 0, height = 0;
};
struct BoundsArgs {
  BoundsOpts opts;
};
struct LabelArgs {
  std::string label;
};
struct VisibleArgs {
  std::string label;
  bool visible = false;
};
struct ActiveArgs {
  std::optional<std::string> label;
};
struct NavigateArgs {
  std::string label;
  std::string url;
};
struct EvalArgs {
  std::string label;
  std::string js;
  std::optional<std::uint64_t> timeout_ms;
};
struct ZoomArgs {
  std::string label;
  double level = 0;
};

}  // namespace

// Defined after the records' field lists (below), which the readers need.
struct WebviewUrlResult {
  std::string url;
};

}  // namespace paperloom_lib::commands::embedded_webview

PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::CreateOpts, field("label", &T::label),
               field("url", &T::url), field("x", &T::x), field("y", &T::y), field("width", &T::width),
               field("height", &T::height), opt_field("parent", &T::parent));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::CreateArgs, field("opts", &T::opts));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::BoundsOpts, field("label", &T::label), field("x", &T::x),
               field("y", &T::y), field("width", &T::width), field("height", &T::height));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::BoundsArgs, field("opts", &T::opts));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::LabelArgs, field("label", &T::label));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::VisibleArgs, field("label", &T::label),
               field("visible", &T::visible));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::ActiveArgs, opt_field("label", &T::label));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::NavigateArgs, field("label", &T::label),
               field("url", &T::url));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::EvalArgs, field("label", &T::label), field("js", &T::js),
               opt_field("timeoutMs", &T::timeout_ms));
PL_ARGS_RECORD(paperloom_lib::commands::embedded_webview::ZoomArgs, field("label", &T::label),
               field("level", &T::level));
PL_ANSWER_RECORD(paperloom_lib::commands::embedded_webview::WebviewUrlResult, field("url", &T::url));

namespace paperloom_lib::commands::embedded_webview {

namespace {

Result<std::nullptr_t> webview_create(CommandContext& ctx, const CreateArgs& a) {
  const CreateOpts& o = a.opts;
  if (is_reserved_label(o.label)) {
    return std::unexpected(Error::msg("'" + o.label + "' is reserved for the app's own windows"));
  }
  const std::string parent = o.parent.value_or(ctx.window_label);
  if (ctx.host == nullptr || !ctx.host->window(parent)) {
    return std::unexpected(Error::msg("parent window '" + parent + "' not found"));
  }
  if (auto st = parse_absolute(o.url); !st) return std::unexpected(st.error());
  ChildWebViews* views = ctx.host->child_webviews();
  if (views == nullptr) return std::unexpected(Error::msg("this desktop cannot embed web views"));
  const double s = zoom::current_zoom_scale();
  const CssBounds css{o.x, o.y, o.width, o.height};

  if (views->exists(o.label)) {
    paperloom_core::log::warn(kTarget, "embedded webview '" + o.label +
                                           "' already exists at create time; force-closing the stale layer before "
                                           "respawning");
    (void)views->destroy(o.label);
    forget_view(o.label);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  cache_url(o.label, o.url);
  store_bounds(o.label, css);

  shell::ChildViewSpec spec;
  spec.label = o.label;
  spec.parent_window = parent;
  spec.url = o.url;
  spec.init_script = kWidgetScript;
  spec.rect = scaled(css, s);
  shell::ShellHost* host = ctx.host;
  const std::string label = o.label;
  spec.handlers.title_changed = [host, label, parent](const std::string& t) {
    // A shortcut the page forwards is the application's: the window's own view
    // takes the keyboard, so that what it opens (find bar, palette) gets the typing.
    if (t.starts_with(kKeyMarker)) (void)host->focus_and_paste(parent, false);
    (void)host->emit_all("webview:title:" + label, Json(t));
  };
  spec.handlers.load_finished = [host, label](const std::string& u) { on_load_finished(host, label, u); };
  spec.handlers.new_window_requested = [host, label](const std::string& u) { on_new_window(host, label, u); };
  if (auto st = views->create(spec); !st) {
    forget_view(o.label);
    return std::unexpected(st.error());
  }

  if (!views->exists(o.label)) {
    paperloom_core::log::warn(kTarget, "embedded webview '" + o.label +
                                           "' created but could not be reloaded for zoom sync: " +
                                           not_found(o.label).display());
    return nullptr;
  }
  const auto level = webview_zoom_level(o.label);
  const double factor = level ? std::pow(1.2, *level) : zoom::current_zoom_scale();
  if (auto st = views->set_zoom(o.label, factor); !st) {
    paperloom_core::log::warn(kTarget, "failed to sync zoom onto embedded webview '" + o.label + "': " +
                                           st.error().display());
  }
  return nullptr;
}

Result<std::nullptr_t> webview_destroy(CommandContext& ctx, const LabelArgs& a) {
  if (auto views = child_view(ctx.host, a.label)) {
    if (auto st = (*views)->destroy(a.label); !st) return std::unexpected(st.error());
  }
  forget_view(a.label);
  auto& r = registry();
  std::unique_lock lock(r.active_mu);
  if (r.active == a.label) r.active.reset();
  return nullptr;
}

Result<std::nullptr_t> webview_set_bounds(CommandContext& ctx, const BoundsArgs& a) {
  const BoundsOpts& o = a.opts;
  auto views = child_view(ctx.host, o.label);
  if (!views) return std::unexpected(views.error());
  const double s = zoom::current_zoom_scale();
  store_bounds(o.label, CssBounds{o.x, o.y, o.width, o.height});
  if (auto st = (*views)->move(o.label, o.x * s, o.y * s); !st) return std::unexpected(st.error());
  if (auto st = (*views)->resize(o.label, o.width * s, o.height * s); !st) return std::unexpected(st.error());
  return nullptr;
}

Result<std::nullptr_t> webview_set_visible(CommandContext& ctx, const VisibleArgs& a) {
  auto views = child_view(ctx.host, a.label);
  if (!views) return std::unexpected(views.error());
  if (auto st = (*views)->set_visible(a.label, a.visible); !st) return std::unexpected(st.error());
  return nullptr;
}

Result<std::nullptr_t> webview_set_active(CommandContext&, const ActiveArgs& a) {
  set_active_webview_label(a.label);
  return nullptr;
}

Result<std::vector<std::string>> webview_list_native_labels(CommandContext& ctx, const NoArgs&) {
  std::vector<std::string> out;
  ChildWebViews* views = ctx.host ? ctx.host->child_webviews() : nullptr;
  if (views == nullptr) return out;
  for (const auto& [label, parent] : views->list()) {
    if (parent == ctx.window_label && cached_url(label)) out.push_back(label);
  }
  return out;
}

Result<std::nullptr_t> webview_navigate(CommandContext& ctx, const NavigateArgs& a) {
  shell::UrlParts parts;
  if (auto st = parse_absolute(a.url, &parts); !st) return std::unexpected(st.error());
  if (parts.scheme != "http" && parts.scheme != "https" && parts.scheme != "blob") {
    return std::unexpected(Error::msg("refusing to navigate embedded webview to scheme: " + parts.scheme));
  }
  cache_url(a.label, a.url);
  auto views = child_view(ctx.host, a.label);
  if (!views) return std::unexpected(views.error());
  if (auto st = (*views)->load(a.label, a.url); !st) return std::unexpected(st.error());
  return nullptr;
}

Result<std::nullptr_t> run_history_script(CommandContext& ctx, const LabelArgs& a, const char* script) {
  auto views = child_view(ctx.host, a.label);
  if (!views) return std::unexpected(views.error());
  if (auto st = (*views)->run_script(a.label, script); !st) return std::unexpected(st.error());
  return nullptr;
}

Result<std::nullptr_t> webview_back(CommandContext& ctx, const LabelArgs& a) {
  return run_history_script(ctx, a, "history.back()");
}
Result<std::nullptr_t> webview_forward(CommandContext& ctx, const LabelArgs& a) {
  return run_history_script(ctx, a, "history.forward()");
}
Result<std::nullptr_t> webview_reload(CommandContext& ctx, const LabelArgs& a) {
  return run_history_script(ctx, a, "location.reload()");
}

Result<WebviewUrlResult> webview_get_url(CommandContext&, const LabelArgs& a) {
  return WebviewUrlResult{cached_url(a.label).value_or("")};
}

// The one answer of an evaluation: the first send wins, later ones are dropped,
// and a sender dropped unsent answers that it was.
struct EvalSender {
  std::mutex mu;
  std::optional<std::promise<Result<std::string>>> promise;
  void send(Result<std::string> r) {
    std::lock_guard lock(mu);
    if (!promise) return;
    promise->set_value(std::move(r));
    promise.reset();
  }
  ~EvalSender() {
    if (promise) promise->set_value(std::unexpected(Error::msg("eval callback dropped before result")));
  }
};

Result<std::string> webview_eval_with_result(CommandContext& ctx, const EvalArgs& a) {
  auto views = child_view(ctx.host, a.label);
  if (!views) return std::unexpected(views.error());
  std::future<Result<std::string>> answer;
  {
    auto sender = std::make_shared<EvalSender>();
    sender->promise.emplace();
    answer = sender->promise->get_future();
    auto st = (*views)->evaluate(a.label, a.js, [sender](Result<std::string> r) { sender->send(std::move(r)); });
    if (!st) return std::unexpected(st.error());
  }
  const std::uint64_t ms = a.timeout_ms.value_or(15000);
  if (answer.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
    return std::unexpected(Error::msg("webview eval timed out after " + std::to_string(ms) + "ms"));
  }
  return answer.get();
}

Result<double> webview_zoom_set(CommandContext& ctx, const ZoomArgs& a) {
  return apply_webview_zoom(ctx.host, a.label, a.level);
}

Result<double> webview_zoom_get(CommandContext&, const LabelArgs& a) { return webview_zoom_level(a.label).value_or(0.0); }

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"webview_back", Mode::Async, command<&webview_back>},
      // Replacing a stale view waits a moment, and an evaluation waits for the page.
      {"webview_create", Mode::Blocking, command<&webview_create>},
      {"webview_destroy", Mode::Async, command<&webview_destroy>},
      {"webview_eval_with_result", Mode::Blocking, command<&webview_eval_with_result>},
      {"webview_forward", Mode::Async, command<&webview_forward>},
      {"webview_get_url", Mode::Async, command<&webview_get_url>},
      {"webview_list_native_labels", Mode::Async, command<&webview_list_native_labels>},
      {"webview_navigate", Mode::Async, command<&webview_navigate>},
      {"webview_reload", Mode::Async, command<&webview_reload>},
      {"webview_set_active", Mode::Async, command<&webview_set_active>},
      {"webview_set_bounds", Mode::Async, command<&webview_set_bounds>},
      {"webview_set_visible", Mode::Async, command<&webview_set_visible>},
      {"webview_zoom_get", Mode::Async, command<&webview_zoom_get>},
      {"webview_zoom_set", Mode::Async, command<&webview_zoom_set>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::embedded_webview
