#include "app/quick_entry/quick_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "app/windows/windows.h"
#include "core/json/output.h"
#include "core/json/record.h"
#include "core/json/shape.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/runtime_asio.h"

PL_JSON_RECORD(paperloom_lib::quick_entry::OpenPayload, field("target", &T::target),
                 field("softwareRendered", &T::software_rendered));

namespace paperloom_lib::quick_entry {

using paperloom_core::json::Json;

namespace {

// The log target the panel has always written under.
constexpr std::string_view kQuickEntryLog = "paperloom_lib::commands::quick_entry";

class RuntimeScheduler final : public Scheduler {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void after(std::chrono::milliseconds delay, std::function<void()> job) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(paperloom_core::runtime::io(), delay);
    timer->async_wait([timer, job = std::move(job)](const boost::system::error_code& ec) {
      if (!ec) job();
    });
  }
  void spawn(std::function<void()> job) override { paperloom_core::runtime::post(std::move(job)); }
};

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Logical to physical: to the nearest pixel, halves away from zero.
std::int32_t scaled(std::int32_t logical, double scale) {
  const double v = std::round(static_cast<double>(logical) * scale);
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

struct MainWindowsSlot {
  std::mutex mu;
  MainWindows windows;
};

MainWindowsSlot& main_windows_slot() {
  static MainWindowsSlot slot;
  return slot;
}

MainWindows main_windows() {
  auto& s = main_windows_slot();
  std::lock_guard lock(s.mu);
  return s.windows;
}

void show_window(const AppHandle& app, const std::string& label) {
  if (auto w = main_windows(); w.show) w.show(app, label);
}

shell::WindowPtr panel_window(const AppHandle& app) { return app.host ? app.host->window(kLabel) : nullptr; }

void emit_to(const AppHandle& app, std::string_view label, std::string_view event, const Json& payload) {
  if (app.host) (void)app.host->emit_to(label, event, payload);
}

}  // namespace

void set_main_windows(MainWindows windows) {
  auto& s = main_windows_slot();
  std::lock_guard lock(s.mu);
  s.windows = std::move(windows);
}

std::shared_ptr<Scheduler> runtime_scheduler() {
  static const auto s = std::make_shared<RuntimeScheduler>();
  return s;
}

std::string_view QuickEntryAction::kind() const {
  static constexpr std::array<std::string_view, 4> kinds = {"search", "ask", "import", "openItem"};
  return kinds[value.index()];
}

Placement bottom_center(const shell::Monitor& m) {
  const std::int32_t w = scaled(kWidth, m.scale_factor);
  const std::int32_t h = scaled(kHeight, m.scale_factor);
  // Integer division truncates toward zero: an odd leftover pixel goes to the
  // right, so the panel leans toward the monitor's left edge. Wide arithmetic
  // keeps monitors at the far ends of the coordinate range from overflowing.
  const std::int64_t x = static_cast<std::int64_t>(m.position.x) + (static_cast<std::int64_t>(m.width) - w) / 2;
  const std::int64_t y = static_cast<std::int64_t>(m.position.y) + m.height - h;
  return Placement{shell::Position{clamp_i32(x), clamp_i32(y)}, w, h};
}

QuickEntryState* state_of(const AppHandle& app) { return app.state ? app.state->quick_entry.get() : nullptr; }

paperloom_core::Result<shell::WindowPtr> build_window(const AppHandle& app) {
  if (!app.host) return std::unexpected(paperloom_core::Error::msg("no desktop shell in this process"));
  shell::WindowConfig c;
  c.label = std::string(kLabel);
  c.url = "quick-entry.html";
  c.title = "Orvanta";
  c.width = kWidth;
  c.height = kHeight;
  c.resizable = false;
  c.minimizable = false;
  c.maximizable = false;
  c.decorations = false;
  c.always_on_top = true;
  c.all_workspaces = true;
  c.skip_taskbar = true;
  c.visible = false;
  c.focus = false;
  c.transparent = true;
  c.accept_first_mouse = true;
  c.role = shell::WindowRole::Panel;
  return app.host->build_window(c, shell::BuildOptions{});
}

void prepare(const AppHandle& app) {
  // The page's one grant (the event commands, nothing else) is part of the shell's
  // fixed table of service permissions, so there is nothing to add at run time.
  if (auto built = build_window(app); !built) {
    paperloom_core::log::warn(kQuickEntryLog, "quick entry: failed to build window: " + built.error().display());
  }
}

void ensure_window(const AppHandle& app) {
  if (auto built = build_window(app); !built) {
    paperloom_core::log::warn(kQuickEntryLog, "quick entry: failed to build window: " + built.error().display());
  }
  if (auto* st = state_of(app)) st->window_building = false;
}

std::optional<std::string> target_window(const AppHandle& app) {
  const auto windows = main_windows();
  const std::vector<std::string> candidates = windows.with_library ? windows.with_library(app) : std::vector<std::string>{};
  if (candidates.empty()) return std::nullopt;
  const auto is_candidate = [&](const std::string& l) {
    return std::find(candidates.begin(), candidates.end(), l) != candidates.end();
  };
  if (auto focused = focused_window_label(app); focused && is_candidate(*focused)) return focused;
  if (is_candidate("main")) return std::string("main");
  return candidates.front();
}

void place_bottom_center(const AppHandle& app, shell::Window& window) {
  std::optional<shell::Monitor> monitor;
  if (app.host) {
    if (auto cursor = app.host->cursor_position()) monitor = app.host->monitor_at(*cursor);
  }
  if (!monitor) monitor = window.current_monitor();
  if (!monitor && app.host) monitor = app.host->primary_monitor();
  if (!monitor) return;  // shown where it last was
  const Placement p = bottom_center(*monitor);
  // Moved first so that the window is on the target monitor when it is sized (at
  // that monitor's scale), and again because a resize may shift it.
  (void)window.move_to(p.position);
  (void)window.set_inner_size(kWidth, kHeight);
  (void)window.move_to(p.position);
}

void present(const AppHandle& app, const shell::WindowPtr& window) {
  auto* st = state_of(app);
  if (!st || !window || !app.host) return;
  st->open_generation.fetch_add(1);
  st->visible = true;
  const std::optional<std::string> target = target_window(app);
  // Placement, showing, focus and the page's event go together on the main thread.
  app.host->post_main([app, window, target] {
    place_bottom_center(app, *window);
    (void)window->show();
    (void)window->set_focus();
    emit_to(app, kLabel, "quick-entry:open", paperloom_core::json::write(OpenPayload{target, true}));
  });
}

void hide(const AppHandle& app) {
  if (auto* st = state_of(app)) {
    st->visible = false;
    std::lock_guard lock(st->last_hidden_mu);
    st->last_hidden_at = st->scheduler->now();
  }
  if (auto w = panel_window(app)) (void)w->hide();
}

void dismiss(const AppHandle& app) {
  auto* st = state_of(app);
  if (!st || !st->visible) return;
  const std::uint64_t generation = st->open_generation.load();
  st->dismissed_generation = generation;
  emit_to(app, kLabel, "quick-entry:dismiss", Json(nullptr));
  // A present in between raises the generation, a hide clears `visible`: either
  // leaves the panel as it is.
  st->scheduler->after(kDismissDelay, [app, generation] {
    auto* s = state_of(app);
    if (s && s->visible && s->open_generation.load() == generation) hide(app);
  });
}

void toggle(const AppHandle& app) {
  auto* st = state_of(app);
  if (!st) return;
  if (st->visible) {
    dismiss(app);
    return;
  }
  {
    std::lock_guard lock(st->last_hidden_mu);
    if (st->last_hidden_at && st->scheduler->now() - *st->last_hidden_at < kReopenGuard) return;
  }
  auto window = panel_window(app);
  if (st->page_ready && window) {
    present(app, window);
    return;
  }
  st->open_requested = true;
  if (window) return;  // the page's ready call presents it
  if (st->window_building.exchange(true)) return;
  st->scheduler->spawn([app] { ensure_window(app); });
}

bool on_window_event(const AppHandle& app, shell::WindowEvent event) {
  switch (event) {
    case shell::WindowEvent::CloseRequested:
      // The panel is never closed, only dismissed: it keeps its page between showings.
      dismiss(app);
      return true;
    case shell::WindowEvent::FocusGained:
      if (auto* st = state_of(app)) st->focused = true;
      return false;
    case shell::WindowEvent::FocusLost:
      if (auto* st = state_of(app)) {
        st->focused = false;
        const std::uint64_t generation = st->open_generation.load();
        st->scheduler->after(kFocusSettle, [app, generation] {
          auto* s = state_of(app);
          // Not when the showing is already being dismissed: the tray's click takes
          // the focus and then asks for the toggle that dismisses the panel.
          if (s && !s->focused && s->open_generation.load() == generation && s->dismissed_generation.load() != generation)
            dismiss(app);
        });
      }
      return false;
    case shell::WindowEvent::Destroyed:
      if (auto* st = state_of(app)) {
        st->page_ready = false;
        st->visible = false;
      }
      return false;
    default:
      return false;
  }
}

void page_ready(const AppHandle& app) {
  auto* st = state_of(app);
  if (!st) return;
  st->page_ready = true;
  const bool requested = st->open_requested.exchange(false);
  // Also when shown: the page was reloaded under the user's eyes and starts closed.
  if (requested || st->visible) {
    if (auto w = panel_window(app)) present(app, w);
  }
}

void run(const AppHandle& app, const QuickEntryAction& action) {
  hide(app);
  const std::optional<std::string> target = target_window(app);
  const Json payload = paperloom_core::json::write(action);
  // An import runs in the background of its window: it is not brought forward.
  if (target && action.kind() == "import") {
    emit_to(app, *target, "quick-entry:run", payload);
    return;
  }
  show_window(app, target.value_or("main"));
  // Without a library open anywhere there is nobody to run the action.
  if (target) emit_to(app, *target, "quick-entry:run", payload);
}

void open_app(const AppHandle& app) {
  hide(app);
  show_window(app, target_window(app).value_or("main"));
}

void raise(const AppHandle& app, const std::string& caller) {
  // The panel itself comes forward only as a presentation: shown any other way it
  // would stand above every window with its state saying hidden, and no loss of
  // focus or toggle would ever dismiss it.
  if (caller == kLabel) {
    if (auto w = panel_window(app); w && state_of(app)) present(app, w);
    return;
  }
  show_window(app, caller);
}

}  // namespace paperloom_lib::quick_entry

// ---- the action's reader and writer ----

namespace paperloom_core::json {

namespace {

namespace qe = paperloom_lib::quick_entry;
using ActionResult = ReadResult<qe::QuickEntryAction>;

struct ActionVariant {
  std::string_view kind;
  std::string_view name;  // for the length messages of the array form
  std::array<std::string_view, 2> keys;
  std::size_t key_count;
  qe::QuickEntryAction (*make)(std::array<std::string, 2>&&);
};

constexpr std::array<ActionVariant, 4> kActionVariants = {{
    {"search", "Search", {"query", ""}, 1,
     [](std::array<std::string, 2>&& v) { return qe::QuickEntryAction{qe::SearchAction{std::move(v[0])}}; }},
    {"ask", "Ask", {"text", ""}, 1,
     [](std::array<std::string, 2>&& v) { return qe::QuickEntryAction{qe::AskAction{std::move(v[0])}}; }},
    {"import", "Import", {"text", ""}, 1,
     [](std::array<std::string, 2>&& v) { return qe::QuickEntryAction{qe::ImportAction{std::move(v[0])}}; }},
    {"openItem", "OpenItem", {"itemKind", "target"}, 2,
     [](std::array<std::string, 2>&& v) {
       return qe::QuickEntryAction{qe::OpenItemAction{std::move(v[0]), std::move(v[1])}};
     }},
}};

ReadResult<const ActionVariant*> find_action_variant(const Json& tag, const Ctx& ctx) {
  if (!tag.is_string()) return type_error(ctx, tag, "variant identifier");
  const auto& s = tag.get_ref<const std::string&>();
  for (const auto& v : kActionVariants) {
    if (v.kind == s) return &v;
  }
  std::array<std::string_view, kActionVariants.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kActionVariants[i].kind;
  return std::unexpected(ctx.error("unknown variant `" + s + "`, expected " + one_of(names.data(), names.size())));
}

ActionResult read_action_object(const Json& v, const Ctx& ctx) {
  auto tag = v.find("kind");
  if (tag == v.end()) return std::unexpected(ctx.error("missing field `kind`"));
  auto variant = find_action_variant(*tag, ctx);
  if (!variant) return std::unexpected(std::move(variant.error()));
  const ActionVariant& a = **variant;
  std::array<std::string, 2> values;
  std::array<bool, 2> seen{};
  // Members in the order the page wrote them, as a streaming reader meets them;
  // keys the variant does not know are passed over.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < a.key_count; ++i) {
      if (it.key() != a.keys[i]) continue;
      auto text = ValueReader<std::string>::read(it.value(), ctx);
      if (!text) return std::unexpected(std::move(text.error()));
      values[i] = std::move(*text);
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < a.key_count; ++i) {
    if (!seen[i]) return std::unexpected(ctx.error(fmt::format("missing field `{}`", a.keys[i])));
  }
  return a.make(std::move(values));
}

ActionResult read_action_array(const Json& v, const Ctx& ctx) {
  if (v.empty()) return std::unexpected(ctx.error("missing field `kind`"));
  auto variant = find_action_variant(v[0], ctx);
  if (!variant) return std::unexpected(std::move(variant.error()));
  const ActionVariant& a = **variant;
  const std::size_t given = v.size() - 1;
  const char* noun = a.key_count == 1 ? "element" : "elements";
  if (given < a.key_count) {
    return std::unexpected(ctx.error(fmt::format("invalid length {}, expected struct variant QuickEntryAction::{} with {} {}",
                                                 given, a.name, a.key_count, noun)));
  }
  if (given > a.key_count) {
    return std::unexpected(ctx.error(fmt::format("invalid length {}, expected {} {} in sequence", given, a.key_count, noun)));
  }
  std::array<std::string, 2> values;
  for (std::size_t i = 0; i < a.key_count; ++i) {
    auto text = ValueReader<std::string>::read(v[i + 1], ctx);
    if (!text) return std::unexpected(std::move(text.error()));
    values[i] = std::move(*text);
  }
  return a.make(std::move(values));
}

}  // namespace

ActionResult ValueReader<qe::QuickEntryAction>::read(const Json& v, const Ctx& ctx) {
  if (v.is_object()) return read_action_object(v, ctx);
  if (v.is_array()) return read_action_array(v, ctx);
  return type_error(ctx, v, expected());
}

Json ValueReader<qe::QuickEntryAction>::shape() {
  std::vector<Json> variants;
  for (const auto& a : kActionVariants) {
    std::vector<Json> fields;
    for (std::size_t i = 0; i < a.key_count; ++i) fields.push_back(field_shape(a.keys[i], "required", ::paperloom_core::json::shape<std::string>()));
    variants.push_back(tagged_variant("kind", a.kind, record_shape(fmt::format("QuickEntryAction{}", a.name), std::move(fields))));
  }
  return union_shape("QuickEntryAction", "kind", std::move(variants));
}

Json ValueWriter<qe::QuickEntryAction>::write(const qe::QuickEntryAction& action) {
  Json out = Json::object();
  out["kind"] = std::string(action.kind());
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, qe::SearchAction>) {
          out["query"] = a.query;
        } else if constexpr (std::is_same_v<A, qe::OpenItemAction>) {
          out["itemKind"] = a.item_kind;
          out["target"] = a.target;
        } else {
          out["text"] = a.text;
        }
      },
      action.value);
  return out;
}

}  // namespace paperloom_core::json

