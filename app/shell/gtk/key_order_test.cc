// Input in the order given: the ordering on its own; and on the real GTK shell
// over a virtual display, a sign-in form typed into and clicked at once while
// the page takes far longer for the keys than any limit, through the display's
// keyboard and pointer and through the toolkit's own event queue.
#include "app/shell/gtk/key_order.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/gtk/gtk_shell.h"
#include "app/shell/gtk/main_loop_test_util.h"
#include "app/shell/gtk/one_page_assets.h"
#include "core/log.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::shell::gtk {
namespace {

using paperloom_testing::run_process;

// Each case is a script of steps: "kX" a key, "pX" a button press or release,
// "mX" a move, "wX" a wheel step (X names the event), "aN" the page's process
// answering request N, "o" a dialog of the engine's own opening, "n" a new
// page. The trace repeats the steps, with "+X" where event X went into the
// engine and "?N" where answer N was asked for.
struct OrderCase {
  // Becomes the test's name once spaces turn into underscores and punctuation is dropped, so two
  // cases must still differ after that.
  const char* name;
  // Split at white space. An event's name is a single character, as just the one after the lane
  // letter is read.
  const char* steps;
  // Compared character for character. Callbacks run inside the step that causes them, so "+X" and
  // "?N" stand right after that step.
  const char* trace;
};

// The click case traced: b goes in behind a, so request 1 is made. A is held because b is unsent,
// and c because A is queued. Answer 1 removes a and marks b sent, so A goes, then c; c lies behind
// b, which no request covers yet, hence "?2".
const OrderCase kOrderCases[] = {
    {"with nothing on its way every event goes at once", "ka a1 pA", "ka +a a1 pA +A"},
    {"keys follow each other into the engine, which orders them itself", "ka kb kc", "ka +a kb +b ?1 kc +c"},
    {"a click waits until the keys before it reached the page, keys after it wait behind it",
     "ka kb pA kc a1 a2", "ka +a kb +b ?1 pA kc a1 +A +c ?2 a2"},
    {"no time limit: a page slower than any limit gets its input in order", "ka kb kc pA kd a1 a2 a3",
     "ka +a kb +b ?1 kc +c pA kd a1 ?2 a2 +A +d ?3 a3"},
    {"keys wait for a click still behind a move in the engine", "mM pA ka a1", "mM +M pA +A ?1 ka a1 +a"},
    {"a move waits behind a held click like everything else", "ka kb pA mM a1", "ka +a kb +b ?1 pA mM a1 +A +M ?2"},
    {"a wheel step waits for the keys before it", "ka kb wW a1", "ka +a kb +b ?1 wW a1 +W"},
    {"an answer of a page gone is ignored", "ka kb pA a9 a1", "ka +a kb +b ?1 pA a9 a1 +A"},
    {"a new page gets what waited, in order, with nothing on its way", "ka kb pA kc n", "ka +a kb +b ?1 pA kc n +A +c"},
    {"an engine's dialog takes everything at once while it is open", "ka kb pA kc o kd", "ka +a kb +b ?1 pA kc o +A +c kd +d"},
    {"nobody asks about an event with nothing behind it in its queue", "ka mM wW kb", "ka +a mM +M wW +W kb +b ?1"},
    {"one request covers the events of every queue sent before it", "ka mM mN kb a1", "ka +a mM +M mN +N ?1 kb a1 +b"},
    {"a key behind one nobody asked about has it asked about, and a click waits for it", "ka kb a1 kc pA a2",
     "ka +a kb +b ?1 a1 kc +c ?2 pA a2 +A"},
};

class InputOrderCases : public ::testing::TestWithParam<OrderCase> {};

TEST_P(InputOrderCases, DeliversInOrder) {
  std::ostringstream trace;
  // One fixed time serves every call: the ordering stores times for its report on waiting and
  // decides nothing by them.
  const InputOrder::Clock::time_point now{};
  // Called synchronously from within handed() or answered(), so the request shows up in the trace
  // at the very point where it was made.
  InputOrder order([&](std::uint64_t seq) { trace << " ?" << seq; });
  std::istringstream steps(GetParam().steps);
  std::string step;
  bool first = true;
  while (steps >> step) {
    trace << (first ? "" : " ") << step;
    first = false;
    const char c = step[0];
    // The number need not belong to an open request: "a9" finds none, and answered() returns
    // without changing anything.
    if (c == 'a') order.answered(std::stoull(step.substr(1)), now);
    else if (c == 'o') order.open();
    else if (c == 'n') order.reset();
    else {
      // Both "p" and "m" fall through to Pointer, so a move and a click share a queue and can lie
      // behind one another.
      const InputLane lane = c == 'k' ? InputLane::Keys : c == 'w' ? InputLane::Wheel : InputLane::Pointer;
      const char name = step[1];
      // As the view does: the engine takes the event, then the order hears of it.
      const auto hand = [&trace, &order, lane, name, now] {
        // A held event runs this in a later turn of the loop, from answered(), open() or reset().
        // That is why lane and name are captured by value, while trace and order outlive the loop.
        trace << " +" << name;
        order.handed(lane, now);
      };
      // arrive() receives a copy of the closure. On true it has not kept it and the event must be
      // handed over here; on false the copy runs later, so calling it here as well would deliver
      // the event twice.
      if (order.arrive(lane, hand, now)) hand();
    }
  }
  EXPECT_EQ(trace.str(), GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(InputOrder, InputOrderCases, ::testing::ValuesIn(kOrderCases),
                         [](const ::testing::TestParamInfo<OrderCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names:
                           // "an engine's dialog" becomes "an_engines_dialog".
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             // std::isalnum is undefined for negative values, which a plain char
                             // may hold, hence the cast.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             else if (*p == ' ' && p[1]) name += '_';
                           }
                           return name;
                         });

// Times are made up and passed in, so the test needs no sleeping. Keys at 0, 5 and 7 ms give
// request 1 at 5 ms; its answer at 300 ms leads to request 2, and the answer to that at 400 ms
// frees the click.
TEST(InputOrder, SaysSinceWhenThePageLeavesInputUnanswered) {
  std::vector<std::uint64_t> asked;
  InputOrder order([&](std::uint64_t seq) { asked.push_back(seq); });
  const InputOrder::Clock::time_point t0{};
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  const auto key = [&](int at) {
    // Keys do not block their own lane, so each goes on at once while nothing is queued. A failed
    // assertion leaves just this lambda, not the test.
    ASSERT_TRUE(order.arrive(InputLane::Keys, [] {}, t0 + ms(at)));
    order.handed(InputLane::Keys, t0 + ms(at));
  };
  key(0);
  EXPECT_FALSE(order.waiting_since()) << "a key with nothing behind it waits for no answer";
  key(5);
  key(7);
  bool clicked = false;
  // The keys of 5 and 7 ms are still behind the first one in the engine, so a pointer event could
  // overtake them and is held.
  EXPECT_FALSE(order.arrive(InputLane::Pointer, [&] { clicked = true; }, t0 + ms(9)));
  EXPECT_EQ(order.held(), 1u);
  ASSERT_EQ(asked.size(), 1u);
  // The key at 7 ms made no second request, because request 1 already covers the one sent key; the
  // waiting time therefore counts from 5 ms.
  EXPECT_EQ(order.waiting_since(), t0 + ms(5));
  order.answered(asked.at(0), t0 + ms(300));
  // Answer 1 takes the first key away and marks the second as sent. The third still lies behind
  // it, so a new request is made, stamped with the time of that answer.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(order.waiting_since(), t0 + ms(300));
  // The third key has not reached the page's process yet, so the click still has something to
  // overtake.
  EXPECT_FALSE(clicked);
  order.answered(asked.at(1), t0 + ms(400));
  EXPECT_TRUE(clicked);
  EXPECT_FALSE(order.waiting_since());
}

// A sign-in form whose every key keeps the page busy 300 ms (over the whole
// address, several times the shell's limit), as a long list drawn again on
// each key would. The page tells the test where its controls are, and on
// request what the fields hold and what the button saw when it was clicked.
constexpr const char* kSignInPage = R"(<!doctype html><html><body style="margin:0">
<input id="email" type="email" style="position:absolute;left:20px;top:20px;width:240px;height:30px">
<input id="password" type="password" style="position:absolute;left:20px;top:120px;width:240px;height:30px">
<button id="submit" style="position:absolute;left:20px;top:220px;width:120px;height:30px">Sign in</button>
<script>
var n = 0;
function call(cmd, args) {
  n += 1;
  document.dispatchEvent(new CustomEvent("pl:bridge-call", {detail: JSON.stringify({id: n, cmd: cmd, args: args})}));
}
var email = document.getElementById("email"), password = document.getElementById("password");
document.addEventListener("keydown", function () { var t = performance.now(); while (performance.now() - t < 300) {} }, true);
var submitted = [];
document.getElementById("submit").addEventListener("click", function () { submitted.push([email.value, password.value]); });
email.addEventListener("focus", function () { call("focused", {}); });
function report() { call("fields", {email: email.value, password: password.value, submitted: submitted}); }
function at(el) { var r = el.getBoundingClientRect(); return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)]; }
window.addEventListener("load", function () {
  call("ready", {email: at(email), password: at(password), submit: at(document.getElementById("submit"))});
});
</script></body></html>)";

// 15 characters at 300 ms each keep the page busy for at least 4.5 s, against a limit of 1 s for
// the log's warning.
constexpr const char* kEmail = "ana@example.org";
constexpr const char* kPassword = "secret";

// How the input comes: one action after another, sent at once.
struct Typist {
  // Virtual because the typist is destroyed through a std::unique_ptr to this base.
  virtual ~Typist() = default;
  virtual void click(int x, int y) = 0;
  virtual void type(const std::string& text) = 0;
};

// Through the display's keyboard and pointer, as a person's come.
struct XdotoolTypist : Typist {
  std::string wid;
  // Exit codes are collected, not asserted on the spot, since most of these calls run on a second
  // thread; the scenario checks them after joining it.
  std::vector<int> codes;
  void click(int x, int y) override {
    // The position is relative to the window, and one xdotool run both moves and clicks, so no
    // other action of the typist comes between.
    codes.push_back(run_process({"xdotool", "mousemove", "--window", wid, std::to_string(x), std::to_string(y), "click", "1"},
                                {}, std::chrono::seconds(10))
                        .exit_code);
  }
  void type(const std::string& text) override {
    // No window is named, so the keys go to whichever has the focus. At 30 ms apart they come
    // about ten times faster than the page takes them.
    codes.push_back(run_process({"xdotool", "type", "--delay", "30", text}, {}, std::chrono::seconds(20)).exit_code);
  }
};

// Through the toolkit's own event queue, as an input method or a test driver
// hands events to it; the whole sequence is queued at once.
struct ToolkitTypist : Typist {
  GtkWidget* view = nullptr;
  // Moves on with every event. The view recognises a press handed back by the engine by time, key
  // code, key value and state; with a constant time, the second "a" of the address could be
  // mistaken for the first and skip the ordering.
  guint32 time = 1000;
  void put(GdkEvent* e) {
    // gdk_event_put() queues a copy, so the event made here is still ours to free.
    gdk_event_put(e);
    gdk_event_free(e);
  }
  void click(int x, int y) override {
    GdkWindow* w = gtk_widget_get_window(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(w)));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* e = gdk_event_new(type);
      // Freeing an event drops a reference to its window, so each event needs one of its own.
      e->button.window = GDK_WINDOW(g_object_ref(w));
      e->button.time = time += 20;
      e->button.x = x;
      e->button.y = y;
      e->button.button = 1;
      // The state tells what was held before the event: no button at the press, button 1 at the
      // release.
      e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
      gdk_event_set_device(e, pointer);
      put(e);
    }
  }
  void type(const std::string& text) override {
    // Keys are addressed to the top-level window, which passes them to its focused widget; clicks
    // go straight to the view's own window.
    GdkWindow* w = gtk_widget_get_window(gtk_widget_get_toplevel(view));
    GdkDisplay* display = gdk_window_get_display(w);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymap* map = gdk_keymap_get_for_display(display);
    for (const char ch : text) {
      const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(ch));
      GdkKeymapKey* keys = nullptr;
      gint n = 0;
      ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(map, keyval, &keys, &n) && n > 0) << ch;
      // Level 1 is the shifted one on a usual layout: where "@" sits on a digit key, the press
      // must carry Shift to match its key value.
      const guint state = keys[0].level == 1 ? GDK_SHIFT_MASK : 0;
      const auto code = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
      for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->key.window = GDK_WINDOW(g_object_ref(w));
        e->key.time = time += 15;
        e->key.keyval = keyval;
        e->key.state = state;
        e->key.hardware_keycode = code;
        gdk_event_set_device(e, keyboard);
        put(e);
      }
    }
  }
};

enum class Source { Display, Toolkit };

class InputOrderInDesktop : public ::testing::TestWithParam<Source> {};

TEST_P(InputOrderInDesktop, AFormTypedAndClickedAtOnceHoldsEveryCharacterWhereItWasTyped) {
  PL_REQUIRE_DESKTOP_SESSION();
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  // The braces keep the assertion macro's own if/else from pairing with this if.
  if (GetParam() == Source::Display) { ASSERT_EQ(run_process({"sh", "-c", "command -v xdotool"}).exit_code, 0) << "xdotool"; }
  paperloom_testing::TempDir dir;
  OnePageAssets assets(kSignInPage);
  // The process number sets this window apart from that of another run on the same display, as the
  // window is looked up by title.
  const std::string title = "Orvanta input order test " + std::to_string(::getpid());

  std::optional<Json> ready, fields;
  int focused = 0;

  Options options;
  options.app_id = "com.paperloom.InputOrderTest.p" + std::to_string(::getpid());
  options.scheme = "paperloom-keys-test";
  options.assets = assets.table();
  options.data_dir = dir / "data";
  options.cache_dir = dir / "cache";
  options.window_state_file = dir / "window-state.json";
  options.store_dir = dir / "store";
  options.navigation_allowed = [](const std::string& url) { return url.starts_with("paperloom-keys-test://"); };

  Hooks hooks;
  hooks.command = [&](IncomingCall call) -> bool {
    // These names are the page script's own. The arguments are copied out before the call is
    // answered.
    if (call.command == "ready") ready = *call.args;
    else if (call.command == "focused") ++focused;
    else if (call.command == "fields") fields = *call.args;
    else return false;
    call.answer(true, Json(nullptr));
    return true;
  };

  // Declared ahead of the scenario, which captures it by reference, and filled further down; the
  // scenario first runs inside run(), when the shell exists.
  std::unique_ptr<GtkShell> shell;
  bool scenario_done = false;
  const auto scenario = [&] {
    struct Done {
      bool& flag;
      GtkShell& shell;
      // A failed assertion returns from the scenario early. Asking for the exit in a destructor
      // ends the event loop on that path too, so run() can return.
      ~Done() {
        flag = true;
        shell.request_exit(0);
      }
    } done{scenario_done, *shell};
    WindowConfig config;
    config.title = title;
    config.width = 400;
    config.height = 300;
    ASSERT_TRUE(shell->build_window(config, BuildOptions{}));
    ASSERT_TRUE(testing::serve_main_loop_until([&] { return ready.has_value(); })) << "the page did not load";

    std::unique_ptr<Typist> typist;
    std::string wid;
    // The window may take a moment to appear on the display, so the search is repeated until it
    // prints an id.
    ASSERT_TRUE(testing::serve_main_loop_until(
        [&] {
          auto found = run_process({"xdotool", "search", "--name", title}, {}, std::chrono::seconds(10));
          std::istringstream(found.out) >> wid;
          return !wid.empty();
        },
        std::chrono::seconds(10)))
        << "no window named " << title;
    // Typed keys follow the display's focus, so the window must have it before the first one is
    // sent.
    ASSERT_EQ(run_process({"xdotool", "windowfocus", "--sync", wid}, {}, std::chrono::seconds(10)).exit_code, 0);
    if (GetParam() == Source::Display) {
      auto x = std::make_unique<XdotoolTypist>();
      x->wid = wid;
      typist = std::move(x);
    } else {
      auto t = std::make_unique<ToolkitTypist>();
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        // An untitled window gives a null title, which must not reach the string comparison.
        if (GTK_IS_WINDOW(l->data) && title == (gtk_window_get_title(GTK_WINDOW(l->data)) ?: "")) {
          // The view sits two single-child containers deep in the window; a change to the shell's
          // widget nesting has to be followed here.
          t->view = gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(l->data))));
        }
      }
      // Frees the list alone; the windows in it are not owned by the caller.
      g_list_free(tops);
      ASSERT_TRUE(t->view && gtk_widget_get_window(t->view)) << "the window's view";
      typist = std::move(t);
    }
    const auto at = [&](const char* name) {
      const auto& p = ready->at(name);
      return std::pair<int, int>{p.at(0).get<int>(), p.at(1).get<int>()};
    };
    const auto [ex, ey] = at("email");
    const auto [px, py] = at("password");
    const auto [sx, sy] = at("submit");
    // This first click is made and waited for while the page is idle, so that the address has a
    // focused field to land in.
    typist->click(ex, ey);
    ASSERT_TRUE(testing::serve_main_loop_until([&] { return focused > 0; }, std::chrono::seconds(10)))
        << "the e-mail field never had the focus";

    // The address, the password field clicked at once, the password, and Sign
    // in clicked at once, while the page is still busy with the first keys.
    std::atomic<bool> sent{false};
    // xdotool is waited for while it runs, so it is kept off the main thread, whose loop must go
    // on passing input to the page. For the toolkit source this thread just sets the flag.
    std::thread input([&] {
      if (GetParam() == Source::Display) {
        typist->type(kEmail);
        typist->click(px, py);
        typist->type(kPassword);
        typist->click(sx, sy);
      }
      sent = true;
    });
    // GTK and GDK calls belong on the main thread. The loop does not run between these calls, so
    // the whole sequence is queued before any of it is handled.
    if (GetParam() == Source::Toolkit) {
      typist->type(kEmail);
      typist->click(px, py);
      typist->type(kPassword);
      typist->click(sx, sy);
    }
    testing::serve_main_loop_until([&] { return sent.load(); }, std::chrono::seconds(60));
    // Joined before the codes are read, so both threads do not touch them at once, and before the
    // thread object goes, which would end the program if still joinable.
    input.join();
    if (auto* x = dynamic_cast<XdotoolTypist*>(typist.get())) {
      // Five actions: the click on the e-mail field, then address, click, password and click.
      ASSERT_EQ(x->codes, (std::vector<int>{0, 0, 0, 0, 0}));
    }
    const auto asked = [&] {
      // Cleared so that an earlier report cannot pass for the answer to this request.
      fields.reset();
      (void)shell->run_script("main", "report()");
      // A busy page may exceed these 5 s; the outer wait then asks again. A report without a
      // submission also counts as not yet finished, since the last click is still to come.
      return testing::serve_main_loop_until([&] { return fields.has_value(); }, std::chrono::seconds(5)) &&
             !fields->at("submitted").empty();
    };
    testing::serve_main_loop_until(asked, std::chrono::seconds(60));
    // A report may exist even if the wait ran out, and the checks below then show where the
    // characters ended up.
    ASSERT_TRUE(fields.has_value()) << "the page did not report its fields";
    EXPECT_EQ(fields->value("email", ""), kEmail) << "the keys typed before the password field was clicked";
    EXPECT_EQ(fields->value("password", ""), kPassword) << "the keys typed after it";
    // The page stores both values at the moment of the click, so a click that overtook the last
    // keys fails here even if the fields fill up correctly afterwards.
    EXPECT_EQ(fields->at("submitted"), Json::array({Json::array({kEmail, kPassword})}))
        << "Sign in was clicked once, after every key typed before it";
  };
  hooks.setup = [&]() -> Status {
    // Set-up runs before the event loop, and the scenario needs that loop to load the page, so it
    // is posted to run once the loop does.
    testing::post_to_main_loop(scenario);
    return {};
  };

  shell = create_shell(std::move(options), std::move(hooks));
  const int status = shell->run({"paperloom-input-order-test"});
  // Shows that the scenario was entered, not that it passed: the flag is also set when an
  // assertion cuts it short.
  EXPECT_TRUE(scenario_done);
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, InputOrderInDesktop, ::testing::Values(Source::Display, Source::Toolkit),
                         [](const ::testing::TestParamInfo<Source>& info) {
                           return std::string(info.param == Source::Display ? "ThroughTheDisplay" : "ThroughTheToolkit");
                         });

}  // namespace
}  // namespace paperloom_lib::shell::gtk
