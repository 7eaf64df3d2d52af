// The quick-entry panel: a small borderless window at the bottom centre of the
// screen, above all others, in which the user types a search, a question or
// links to import and hands the chosen action to one main window. The panel's
// page draws it; this side owns the window's life (built once, hidden, shown and
// hidden many times), its placement, the hand-over of actions and the timing of
// its dismissal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app.h"
#include "app/shell/host.h"
#include "core/json/read.h"

namespace paperloom_lib::quick_entry {

inline constexpr std::string_view kLabel = "quick-entry";
// The panel's content size in logical pixels.
inline constexpr std::int32_t kWidth = 640;
inline constexpr std::int32_t kHeight = 580;
// A toggle this soon after a hide is the same click that hid the panel (the tray
// icon's click takes the focus away first, which dismisses it): it does nothing.
inline constexpr std::chrono::milliseconds kReopenGuard{350};
// The page's closing animation runs this long before the window is hidden.
inline constexpr std::chrono::milliseconds kDismissDelay{600};
// A lost focus dismisses the panel only if the focus has not come back this soon:
// while a window maps, X may take its focus away and give it back within a
// millisecond, and the panel would close as it opened.
inline constexpr std::chrono::milliseconds kFocusSettle{100};

// Where the panel's delayed work runs: the program's asynchronous runtime, or a
// test's hand-driven stand-in.
class Scheduler {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Scheduler() = default;
  virtual time_point now() const = 0;
  // Runs `job` once `delay` has passed, not waiting for it.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> job) = 0;
  // Runs `job` as a task of its own, not waiting for it.
  virtual void spawn(std::function<void()> job) = 0;
};

// The steady clock with timers and tasks on the asynchronous runtime.
std::shared_ptr<Scheduler> runtime_scheduler();

// The panel's shared state, one per process. Every field is atomic or behind its
// own lock, so any thread reads and changes it without a lock around the whole.
struct QuickEntryState {
  explicit QuickEntryState(std::shared_ptr<Scheduler> s = runtime_scheduler()) : scheduler(std::move(s)) {}

  std::atomic<std::uint64_t> open_generation{0};  // raised each time the panel is presented
  std::mutex last_hidden_mu;
  std::optional<Scheduler::time_point> last_hidden_at;
  std::atomic<bool> page_ready{false};      // the page said it is loaded since the window was built
  std::atomic<bool> open_requested{false};  // an open waits for the page
  std::atomic<bool> window_building{false};
  std::atomic<bool> visible{false};         // presented and not hidden since
  std::atomic<bool> focused{false};         // the panel holds the keyboard focus
  std::atomic<std::uint64_t> dismissed_generation{0};  // the showing last dismissed
  std::shared_ptr<Scheduler> scheduler;
};

// The payload of "quick-entry:open".
struct OpenPayload {
  std::optional<std::string> target;  // the main window an action would go to now
  bool software_rendered = true;
};

// What the page asks a main window to do. Read from an object tagged by "kind"
// (or an array whose first element is the kind), written back in the same form:
// "kind" first, then the variant's keys in their order.
struct SearchAction {
  std::string query;
};
struct AskAction {
  std::string text;
};
struct ImportAction {
  std::string text;  // identifiers or links, one per line
};
struct OpenItemAction {
  std::string item_kind;
  std::string target;
};
struct QuickEntryAction {
  std::variant<SearchAction, AskAction, ImportAction, OpenItemAction> value;
  std::string_view kind() const;
};

// The panel's placement on a monitor: flush on its bottom edge, centred, at
// 640 x 580 logical pixels; physical pixels throughout.
struct Placement {
  shell::Position position;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Placement&) const = default;
};
Placement bottom_center(const shell::Monitor& monitor);

// The main windows as the rest of the program knows them, plugged in by the
// commands; until then there is no window with a library and none is brought
// forward.
struct MainWindows {
  // Labels of the main windows whose page reported an open library and that
  // still exist.
  std::function<std::vector<std::string>(const AppHandle&)> with_library;
  // Shows, unminimises and focuses a window; failures are ignored.
  std::function<void(const AppHandle&, const std::string&)> show;
};
void set_main_windows(MainWindows windows);

// The process's state (null before start-up registers it).
QuickEntryState* state_of(const AppHandle& app);

// Builds the hidden window once at set-up; failures are logged.
void prepare(const AppHandle& app);
// Builds the hidden window with its page.
paperloom_core::Result<shell::WindowPtr> build_window(const AppHandle& app);
// The task that builds a missing window, then clears `window_building`.
void ensure_window(const AppHandle& app);
// The label of the main window that receives actions: the focused one when it has
// a library open, else "main" when it has one, else any that has; none without.
std::optional<std::string> target_window(const AppHandle& app);
// Moves and sizes the window onto the monitor under the pointer (else the
// window's own, else the primary); leaves it where it is without any monitor.
void place_bottom_center(const AppHandle& app, shell::Window& window);
// Shows the panel and tells its page.
void present(const AppHandle& app, const shell::WindowPtr& window);
// Hides the panel at once.
void hide(const AppHandle& app);
// Dismisses a shown panel, else opens it.
void toggle(const AppHandle& app);
// Tells the page to close and hides the window a moment later.
void dismiss(const AppHandle& app);

// The page has loaded: an open asked for meanwhile (or a reload while shown)
// presents the panel.
void page_ready(const AppHandle& app);
// Hides the panel and hands the action to the target window: an import without
// raising it, anything else after showing it ("main" alone without a target).
void run(const AppHandle& app, const QuickEntryAction& action);
// Hides the panel and shows the target window, or "main".
void open_app(const AppHandle& app);
// Brings the calling window forward; the panel itself only as a presentation.
void raise(const AppHandle& app, const std::string& caller);

// The shell's window events of the panel: a close request becomes a dismissal
// (true: refuse the close), a lost focus dismisses, destruction forgets the page.
bool on_window_event(const AppHandle& app, shell::WindowEvent event);

}  // namespace paperloom_lib::quick_entry

namespace paperloom_core::json {
template <>
struct ValueReader<paperloom_lib::quick_entry::QuickEntryAction> {
  static ReadResult<paperloom_lib::quick_entry::QuickEntryAction> read(const Json& v, const Ctx& ctx);
  static std::string expected() { return "internally tagged enum QuickEntryAction"; }
  static Json shape();
};
template <>
struct ValueWriter<paperloom_lib::quick_entry::QuickEntryAction> {
  static Json write(const paperloom_lib::quick_entry::QuickEntryAction& v);
  static Json shape() { return ValueReader<paperloom_lib::quick_entry::QuickEntryAction>::shape(); }
};
}  // namespace paperloom_core::json
