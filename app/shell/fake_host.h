// A small stand-in for the desktop shell, for tests that run without a display:
// windows are records of what was asked of them, events are recorded.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/shell/child_webviews.h"
#include "app/shell/host.h"

namespace paperloom_lib::shell {

// Most operations go through note(), which logs a name in `calls` and then applies the change, so
// the getters answer with what was last asked. The class has no lock: a test that uses one window
// from several threads must order the accesses itself.
class FakeWindow final : public Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  Status show() override { return note("show", [&] { visible = true; }); }
  Status hide() override { return note("hide", [&] { visible = false; }); }
  Status unminimize() override { return note("unminimize"); }
  Status minimize() override { return note("minimize"); }
  Status set_focus() override { return note("focus"); }
  // Only logged: the window stays in its FakeHost until the test calls remove() there.
  Status close() override { return note("close"); }
  Status toggle_maximize() override { return note("toggle_maximize"); }
  Status set_fullscreen(bool on) override { return note("fullscreen", [&] { fullscreen = on; }); }
  Status set_title(std::string) override { return note("title"); }
  Status start_dragging() override { return note("drag"); }
  Status move_to(Position p) override { return note("move", [&] { position = p; }); }
  Status set_inner_size(std::int32_t w, std::int32_t h) override {
    return note("size", [&] { inner_size = {w, h}; });
  }

  Result<bool> is_focused() const override { return focused; }
  Result<bool> is_fullscreen() const override { return fullscreen; }
  // Stays false after toggle_maximize(), which is only logged; a test looks for "toggle_maximize"
  // in `calls` instead.
  Result<bool> is_maximized() const override { return false; }
  Result<bool> is_visible() const override { return visible; }
  Result<Position> outer_position() const override { return position; }
  std::optional<Monitor> current_monitor() const override { return monitor; }

  std::vector<std::string> calls;
  bool focused = false;
  bool fullscreen = false;
  // Holds for windows made with add(); build_window() overwrites it with the config's value.
  bool visible = true;
  Position position{100, 50};
  std::pair<std::int32_t, std::int32_t> inner_size{0, 0};  // logical pixels, as last set
  std::optional<Monitor> monitor;  // the one the window is on, as the desktop would tell
  WindowConfig config;
  BuildOptions options;

 private:
  // The default type is needed because a default argument takes no part in deduction:
  // note("focus") gives no function, so F becomes a plain function pointer that the empty lambda
  // converts to.
  template <class F = void (*)()>
  Status note(const char* what, F f = [] {}) {
    calls.emplace_back(what);
    f();
    return {};
  }
  std::string label_;
};

// Child web views as records: what was asked of each, and the handlers the
// creator gave, which a test fires in place of a page.
class FakeChildWebViews final : public ChildWebViews {
 public:
  // The state of one view. `rect` and `visible` hold the latest value, while the vectors keep each
  // request in order.
  struct View {
    ChildViewSpec spec;
    ChildViewRect rect;
    bool visible = true;
    std::vector<std::string> loads;
    std::vector<std::string> scripts;
    std::vector<double> zooms;
    std::vector<bool> pastes;  // engine's own Paste or not
  };
  // Parent windows that exist (the FakeHost's windows).
  std::function<bool(const std::string&)> window_exists = [](const std::string&) { return true; };
  // Operations that fail: "create", "destroy", "move", "resize", "show", "hide",
  // "load", "zoom", "script", "eval", "paste".
  std::set<std::string> failing;
  // How an evaluation answers; nothing: the callback is kept (see held_evals).
  std::function<std::optional<Result<std::string>>(const std::string& label, const std::string& js)> on_eval;
  // Evaluations that on_eval left unanswered, oldest first. A test calls them itself later, which
  // lets it play a slow page or answer out of order.
  std::vector<std::function<void(Result<std::string>)>> held_evals;
  bool drop_evals = false;  // the callback is let go uncalled

  // The call is logged before any check, so a refused creation shows in `calls` too. The checks
  // run in a fixed order: a forced failure, the label's form, a duplicate, then the parent.
  Status create(const ChildViewSpec& spec) override {
    std::lock_guard lock(mu_);
    calls.push_back("create " + spec.label);
    if (auto f = refuse("create")) return *f;
    if (!is_valid_event_name(spec.label)) return std::unexpected(paperloom_core::Error::invalid("invalid webview label"));
    if (views_.count(spec.label)) return std::unexpected(paperloom_core::Error::msg("label in use"));
    // Runs with mu_ held, and the FakeHost's version takes the host's lock. The order is therefore
    // views first, host second; code holding the host's lock while another thread creates a view
    // must not wait for this one.
    if (!window_exists(spec.parent_window)) return std::unexpected(paperloom_core::Error::msg("no parent"));
    // The rectangle is copied out of the spec: move() and resize() change the copy, and spec.rect
    // keeps what was asked at creation.
    views_[spec.label] = View{spec, spec.rect};
    return {};
  }
  Status destroy(std::string_view label) override {
    // Erasing ends the life of the View that act() passed in, so neither this function nor act()
    // may touch it afterwards.
    return act(label, "destroy", [&](View&) { views_.erase(std::string(label)); });
  }
  bool exists(std::string_view label) const override {
    std::lock_guard lock(mu_);
    return views_.count(std::string(label)) > 0;
  }
  // Pairs of label and parent window, sorted by label because the map is.
  std::vector<std::pair<std::string, std::string>> list() const override {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [l, v] : views_) out.emplace_back(l, v.spec.parent_window);
    return out;
  }
  Status move(std::string_view label, double x, double y) override {
    return act(label, "move", [&](View& v) {
      v.rect.x = x;
      v.rect.y = y;
    });
  }
  Status resize(std::string_view label, double w, double h) override {
    return act(label, "resize", [&](View& v) {
      v.rect.width = w;
      v.rect.height = h;
    });
  }
  Status set_visible(std::string_view label, bool visible) override {
    // Showing and hiding are separate operations in `calls` and `failing`, so a test can make one
    // fail and leave the other working.
    return act(label, visible ? "show" : "hide", [&](View& v) { v.visible = visible; });
  }
  Status load(std::string_view label, std::string url) override {
    return act(label, "load", [&](View& v) { v.loads.push_back(url); });
  }
  Status set_zoom(std::string_view label, double factor) override {
    return act(label, "zoom", [&](View& v) { v.zooms.push_back(factor); });
  }
  Status run_script(std::string_view label, std::string script) override {
    return act(label, "script", [&](View& v) { v.scripts.push_back(script); });
  }
  // The script is recorded first; if that fails, the error is returned and `done` is not called.
  // Otherwise the callback is dropped, called at once on the asking thread, or held for the test.
  Status evaluate(std::string_view label, std::string script,
                  std::function<void(Result<std::string>)> done) override {
    std::optional<Result<std::string>> answer;
    auto st = act(label, "eval", [&](View& v) { v.scripts.push_back(script); });
    if (!st) return st;
    // Called after act() has released the lock, so a slow answer does not block other threads. It
    // runs even with drop_evals set; its answer is then ignored.
    if (on_eval) answer = on_eval(std::string(label), script);
    if (drop_evals) {
      // Letting go of the callable also releases this copy of what it captured, as when a view
      // goes away in mid-evaluation.
      done = nullptr;
    } else if (answer) {
      done(std::move(*answer));
    } else {
      std::lock_guard lock(mu_);
      held_evals.push_back(std::move(done));
    }
    return {};
  }
  Status focus_and_paste(std::string_view label, bool native_paste) override {
    return act(label, "paste", [&](View& v) { v.pastes.push_back(native_paste); });
  }

  // A copy made under the lock: it stays valid after the view is destroyed, but does not show
  // later changes.
  std::optional<View> view(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = views_.find(label);
    if (it == views_.end()) return std::nullopt;
    return it->second;
  }
  // The page's side: what the shell reports of the view.
  void page_title(const std::string& label, const std::string& t) { handlers(label).title_changed(t); }
  void page_loaded(const std::string& label, const std::string& url) { handlers(label).load_finished(url); }
  void page_failed(const std::string& label, const std::string& url, const std::string& why) {
    handlers(label).load_failed(url, why);
  }
  void page_opens(const std::string& label, const std::string& url) { handlers(label).new_window_requested(url); }

  std::vector<std::string> calls;  // "create x", "destroy x", "move x", ...

 private:
  // Returns a copy, so the page_ methods call the handler with the lock released, and a handler
  // may destroy its own view without freeing the function that is running. An unknown label makes
  // at() throw.
  ChildViewHandlers handlers(const std::string& label) {
    std::lock_guard lock(mu_);
    return views_.at(label).spec.handlers;
  }
  // An empty result means go on. With "load" in `failing`, the answer is the error "load failed in
  // the shell".
  std::optional<Status> refuse(const std::string& op) {
    if (!failing.count(op)) return std::nullopt;
    return Status(std::unexpected(paperloom_core::Error::msg(op + " failed in the shell")));
  }
  // The common path of operations on an existing view: log, look up, refuse if told to, then run f
  // under the lock. An unknown label gives "not found" even when the operation is listed in
  // `failing`; create() tests `failing` first.
  template <class F>
  Status act(std::string_view label, const std::string& op, F f) {
    std::lock_guard lock(mu_);
    calls.push_back(op + " " + std::string(label));
    auto it = views_.find(std::string(label));
    if (it == views_.end()) {
      return std::unexpected(paperloom_core::Error::msg("webview '" + std::string(label) + "' not found"));
    }
    if (auto r = refuse(op)) return *r;
    f(it->second);
    return {};
  }
  // Recursive, so that a callback run under the lock, such as window_exists, can ask this object
  // something on the same thread.
  mutable std::recursive_mutex mu_;
  std::map<std::string, View> views_;
};

// Holds the windows by label and records what is asked of the shell in public fields, which a test
// reads; other public fields let it choose failures and answers. The copying getters take the
// lock, so they suit tests whose other threads are still at work; reading a field directly does
// not.
class FakeHost final : public ShellHost {
 public:
  struct Emitted {
    std::string target;  // empty: every window
    std::string event;
    Json payload;
  };

  FakeHost() {
    // Ties the child views to this host's windows: a view can be created only while its parent is
    // in windows_.
    children.window_exists = [this](const std::string& l) { return fake(l) != nullptr; };
  }

  // Replaces a window already under this label. Whoever holds the old one can still use it, but
  // lookups find the new one.
  std::shared_ptr<FakeWindow> add(const std::string& label) {
    std::lock_guard lock(mu_);
    auto w = std::make_shared<FakeWindow>(label);
    windows_[label] = w;
    return w;
  }
  // Drops only the host's own reference. Child views whose parent it was stay in `children`.
  void remove(const std::string& label) {
    std::lock_guard lock(mu_);
    windows_.erase(label);
  }
  std::shared_ptr<FakeWindow> fake(const std::string& label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, w] : windows_) out.push_back(l);
    return out;
  }
  WindowPtr window(std::string_view label) const override { return fake(std::string(label)); }
  // A label in fail_builds fails first, and a label in use is refused, since add() alone would
  // replace the window. Failed builds leave no trace in `built`.
  Result<WindowPtr> build_window(const WindowConfig& config, const BuildOptions& options) override {
    std::lock_guard lock(mu_);
    if (fail_builds.count(config.label)) return std::unexpected(paperloom_core::Error::msg("cannot build " + config.label));
    if (windows_.count(config.label)) {
      return std::unexpected(paperloom_core::Error::msg("a webview with label `" + config.label + "` already exists"));
    }
    // Takes mu_ a second time on this thread, which the recursive mutex allows.
    auto w = add(config.label);
    w->config = config;
    w->options = options;
    w->visible = config.visible;
    w->fullscreen = config.fullscreen;
    built.push_back(config.label);
    return WindowPtr(w);
  }
  // Recorded without looking the window up, so an unknown label succeeds too.
  Status restore_window_state(std::string_view label, unsigned flags) override {
    std::lock_guard lock(mu_);
    restored.emplace_back(std::string(label), flags);
    return {};
  }
  // A bad event name is refused before anything is recorded.
  Status emit_all(std::string_view event, const Json& payload) override {
    if (!is_valid_event_name(event)) return std::unexpected(paperloom_core::Error::invalid("invalid event name"));
    std::lock_guard lock(mu_);
    emitted.push_back({"", std::string(event), payload});
    // The hook runs under the lock, so it sees events in the order of `emitted`. It must not wait
    // for a thread that needs this host, and its reference points into the vector, so it holds
    // only until the next event is recorded.
    if (on_emit) on_emit(emitted.back());
    return {};
  }
  // The target need not exist: an event for an unknown label is recorded and succeeds.
  Status emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    if (!is_valid_event_name(event)) return std::unexpected(paperloom_core::Error::invalid("invalid event name"));
    std::lock_guard lock(mu_);
    emitted.push_back({std::string(label), std::string(event), payload});
    if (on_emit) on_emit(emitted.back());
    return {};
  }
  // Keeps only the channel id and the message; the other arguments are ignored.
  Status send_channel(std::string_view, std::uint64_t channel_id, std::uint64_t, const Json& message,
                      bool) override {
    {
      std::lock_guard lock(mu_);
      channel_messages.emplace_back(channel_id, message);
    }
    // Called after the lock is released, so a slow hook does not hold up other threads. With
    // several senders, the hook may therefore see messages in another order than the log.
    if (on_channel) on_channel(channel_id, message);
    return {};
  }
  // Main-thread jobs run at once, or, with `queue_main`, wait until the test runs
  // them on its own thread (the main thread then) with run_main_jobs().
  void post_main(std::function<void()> job) override {
    // A job posted from the main thread runs inside this call, ahead of those already waiting.
    if (!queue_main || on_main_thread()) return job();
    std::lock_guard lock(mu_);
    main_jobs_.push_back(std::move(job));
  }
  // Without `queue_main`, every thread counts as the main one.
  bool on_main_thread() const override { return !queue_main || std::this_thread::get_id() == main_thread_; }
  // Runs waiting jobs, oldest first, and returns how many ran. The lock is let go before each job,
  // so other threads can post meanwhile, and what they add before the queue is found empty runs in
  // this same call. Call it on the thread that made the host, or on_main_thread() is false inside
  // the jobs.
  std::size_t run_main_jobs() {
    std::size_t n = 0;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mu_);
        if (main_jobs_.empty()) return n;
        job = std::move(main_jobs_.front());
        main_jobs_.erase(main_jobs_.begin());
      }
      job();
      ++n;
    }
  }
  // Read without the lock, so set it before other threads start posting.
  bool queue_main = false;
  bool request_exit(int code) override {
    // Recorded even when accept_exit makes the request fail.
    exit_code = code;
    return accept_exit;
  }
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  // The request of the last dialog a page asked for, and every one in order.
  const std::optional<DialogRequest>& last_dialog() const { return dialogs_.last; }
  std::vector<DialogRequest> dialog_requests() {
    std::lock_guard lock(dialogs_.mu);
    return dialogs_.requests;
  }
  // The questions asked in the window so far, in order, and how the researcher
  // answers them (called on the asking thread); unset: cancelled.
  std::vector<ConfirmRequest> confirm_requests() {
    std::lock_guard lock(dialogs_.mu);
    return dialogs_.confirms;
  }
  // Counts from the next question on; one already being answered goes on with the function it
  // copied.
  void answer_confirms(std::function<Result<bool>(const ConfirmRequest&)> f) {
    std::lock_guard lock(dialogs_.mu);
    dialogs_.on_confirm = std::move(f);
  }
  // How the user answers the dialogs (called on the asking thread); unset: cancelled.
  void answer_dialogs(std::function<Result<DialogAnswer>(const DialogRequest&)> f) {
    std::lock_guard lock(dialogs_.mu);
    dialogs_.on_dialog = std::move(f);
  }
  KeyValueStore& store() override { return store_; }
  // Web views that take pastes and scripts: every window's, recorded.
  Status focus_and_paste(std::string_view label, bool native_paste) override {
    std::lock_guard lock(mu_);
    // A label without a window gets the base class's "not found" error and is not recorded. Child
    // views are not looked up here; they are reached through `children`.
    if (!windows_.count(std::string(label))) return ShellHost::focus_and_paste(label, native_paste);
    pastes.emplace_back(std::string(label), native_paste);
    return {};
  }
  Status run_script(std::string_view label, std::string script) override {
    std::lock_guard lock(mu_);
    if (!windows_.count(std::string(label))) return ShellHost::run_script(label, script);
    scripts.emplace_back(std::string(label), std::move(script));
    return {};
  }
  Status set_page_zoom(std::string_view label, double factor) override {
    std::lock_guard lock(mu_);
    if (!windows_.count(std::string(label))) return ShellHost::set_page_zoom(label, factor);
    page_zooms.emplace_back(std::string(label), factor);
    return {};
  }
  MenuSurface* menu_surface() override { return menu_for_test; }
  // Not owned, like the other `_for_test` pointers: the test keeps the object alive while the host
  // may be asked for it.
  MenuSurface* menu_for_test = nullptr;

  // The pointer and the monitors (physical pixels) as the desktop would tell them;
  // the primary one is `primary`, else the first of `monitors`.
  std::optional<Position> cursor_position() const override {
    std::lock_guard lock(mu_);
    return cursor;
  }
  std::optional<Monitor> monitor_at(Position p) const override {
    std::lock_guard lock(mu_);
    for (const auto& m : monitors) {
      // The right and bottom edges are outside: a monitor at x 0 with width 1920 holds 1919, and
      // 1920 belongs to a neighbour that starts there. Where monitors overlap, the first in the
      // list wins.
      if (p.x >= m.position.x && p.y >= m.position.y && p.x - m.position.x < m.width && p.y - m.position.y < m.height) {
        return m;
      }
    }
    return std::nullopt;
  }
  std::optional<Monitor> primary_monitor() const override {
    std::lock_guard lock(mu_);
    if (primary) return primary;
    if (!monitors.empty()) return monitors.front();
    return std::nullopt;
  }
  std::optional<Position> cursor;
  std::vector<Monitor> monitors;
  std::optional<Monitor> primary;
  std::vector<std::pair<std::string, double>> page_zooms;
  std::vector<std::pair<std::string, bool>> pastes;  // (label, engine's own Paste)
  std::vector<std::pair<std::string, std::string>> scripts;

  ChildWebViews* child_webviews() override { return child_webviews_for_test ? child_webviews_for_test : &children; }
  FakeChildWebViews children;
  ChildWebViews* child_webviews_for_test = nullptr;  // real views of a test in place of the records

  // A clipboard of the test's own (none unless set).
  Clipboard* clipboard() override { return clipboard_for_test; }
  Clipboard* clipboard_for_test = nullptr;

  // Windows made by build_window(), in order; those a test put in with add() are not listed.
  std::vector<std::string> built_labels() const {
    std::lock_guard lock(mu_);
    return built;
  }
  std::vector<Emitted> emitted_events() const {
    std::lock_guard lock(mu_);
    return emitted;
  }
  // (channel id, message) of every channel message, in the order sent.
  std::vector<std::pair<std::uint64_t, Json>> channel_log() const {
    std::lock_guard lock(mu_);
    return channel_messages;
  }

  std::vector<std::string> built;
  std::vector<std::pair<std::string, unsigned>> restored;
  std::set<std::string> fail_builds;
  std::vector<Emitted> emitted;
  // Sees each event as it is sent, for tests that check what had happened by then.
  std::function<void(const Emitted&)> on_emit;
  // Sees each channel message as it is sent (a benchmark's clock).
  std::function<void(std::uint64_t, const Json&)> on_channel;
  std::vector<std::pair<std::uint64_t, Json>> channel_messages;
  // Empty until an exit is requested, which tells "not asked" from an exit with code 0.
  std::optional<int> exit_code;
  bool accept_exit = true;
  // What opening a URL or path does; nothing unless a test says.
  std::function<Status(std::string_view)> on_open;
  // What revealing a path does; nothing unless a test says.
  std::function<Status(std::string_view)> on_reveal;

 private:
  // Refers to the host and reads its hooks at each call, so a test can set or change them at any
  // point between calls.
  struct TestOpener final : Opener {
    explicit TestOpener(const FakeHost& h) : host(h) {}
    Status open(std::string_view url_or_path) override { return host.on_open ? host.on_open(url_or_path) : Status{}; }
    Status reveal(std::string_view path) override { return host.on_reveal ? host.on_reveal(path) : Status{}; }
    const FakeHost& host;
  } opener_{*this};
  // Has its own mutex, so asking a question does not take the host's lock.
  struct RecordingDialogs final : Dialogs {
    Result<DialogAnswer> run(const DialogRequest& request) override {
      std::function<Result<DialogAnswer>(const DialogRequest&)> answer;
      {
        std::lock_guard lock(mu);
        last = request;
        requests.push_back(request);
        // Copied under the lock and called after it: the answer may take long, or call
        // dialog_requests(), which would deadlock on this plain mutex if it were still held.
        answer = on_dialog;
      }
      return answer ? answer(request) : DialogAnswer();
    }
    Result<bool> confirm(const ConfirmRequest& request) override {
      std::function<Result<bool>(const ConfirmRequest&)> answer;
      {
        std::lock_guard lock(mu);
        confirms.push_back(request);
        answer = on_confirm;
      }
      // With no answer set, the question succeeds with false, which is how a cancelled one looks,
      // and not with an error.
      return answer ? answer(request) : Result<bool>(false);
    }
    std::vector<ConfirmRequest> confirms;
    std::function<Result<bool>(const ConfirmRequest&)> on_confirm;
    std::mutex mu;
    std::optional<DialogRequest> last;
    std::vector<DialogRequest> requests;
    std::function<Result<DialogAnswer>(const DialogRequest&)> on_dialog;
  } dialogs_;
  // Accepts writes and forgets them: a get() after a set() still succeeds with an empty value, so
  // a test cannot read back a setting through it.
  struct NoStore final : KeyValueStore {
    Result<std::optional<Json>> get(std::string_view, std::string_view) override { return std::optional<Json>(); }
    Status set(std::string_view, std::string_view, const Json&) override { return {}; }
    Status remove(std::string_view, std::string_view) override { return {}; }
  } store_;
  // Recursive because build_window() calls add() under the lock, and on_emit hooks may call the
  // host back.
  mutable std::recursive_mutex mu_;
  // Whichever thread constructs the host is the main thread from then on.
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::vector<std::function<void()>> main_jobs_;
  // Shared ownership lets a test go on checking a window's `calls` after remove().
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace paperloom_lib::shell
