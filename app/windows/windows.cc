/*
 * Opens extra main windows and answers questions about their labels, addresses and focus. Both
 * openers run through open_main_window, which copies the "main" template, picks a free label,
 * builds through the host, offsets the window from an anchor and then rewrites the session file
 * from the labels the host reports. A missing host or template comes back as an error before
 * anything is changed. The process arguments sit in one slot behind a mutex and decide whether the
 * window labelled "main" starts hidden.
 */
#include "app/windows/windows.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "app/shell/url.h"
#include "app/windows/session.h"
#include "core/log.h"

namespace paperloom_lib {

using paperloom_core::Error;

namespace {
std::mutex args_mu;
// Unset until set_process_args runs. A stored empty list still counts as set, so it does not lead
// to the /proc fallback.
std::optional<std::vector<std::string>> process_args_;

// Splits at the NUL bytes that end each argument: "a\0--x\0" gives {"a", "--x"}. Empty arguments
// are kept, and an unreadable file gives an empty list.
std::vector<std::string> read_proc_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is cleared before the next argument is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Error missing_main() { return Error::msg("main window config missing"); }
}  // namespace

void set_process_args(std::vector<std::string> args) {
  std::lock_guard lock(args_mu);
  process_args_ = std::move(args);
}

std::vector<std::string> process_args() {
  {
    // The lock covers only the copy and is released before the file is read.
    std::lock_guard lock(args_mu);
    if (process_args_) return *process_args_;
  }
  return read_proc_cmdline();
}

bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--start-hidden") return true;
  }
  return false;
}

bool started_hidden() {
  return started_hidden(process_args());
}

bool is_internal_main_url(std::string_view url, std::string_view own_scheme) {
  const auto u = shell::parse_url(url);
  if (!u) return false;
  // An about: address may have no host, so it has to pass before the host check below.
  if (u->scheme == "about") return true;
  if (!u->host) return false;
  const std::string& host = *u->host;
  if (u->scheme == own_scheme) return host == "localhost";
  if (u->scheme == "http" || u->scheme == "https") {
    // The dot in the suffix keeps out names that merely end in the same letters, such as
    // "notlocalhost".
    return host == "localhost" || host == "127.0.0.1" || (host.size() > 9 && host.ends_with(".localhost"));
  }
  return false;
}

std::string next_window_label(const std::vector<std::string>& open_labels) {
  std::set<std::string> taken;
  for (const auto& l : open_labels) {
    if (l != "quick-entry") taken.insert(l);
  }
  // Gaps are filled first: with main, main-2 and main-4 open the result is main-3, so a closed
  // window's number is used again.
  for (unsigned long n = 2;; ++n) {
    std::string label = "main-" + std::to_string(n);
    if (!taken.count(label)) return label;
  }
}

// Label and seeds enter the script as JSON literals, which escapes quotes and backslashes. If the
// seeds cannot be dumped the script gets an empty array and stores nothing. The inner try lets the
// remaining seeds through when one setItem throws.
std::string seed_script(const std::string& label, const std::vector<SeedEntry>& seeds) {
  std::string l, s;
  try {
    l = paperloom_core::json::dump_compact(paperloom_core::json::Json(label));
  } catch (...) {
    l = "\"\"";
  }
  try {
    s = paperloom_core::json::dump_compact(paperloom_core::json::write(seeds));
  } catch (...) {
    s = "[]";
  }
  return "(function(){try{\nvar L=" + l + ";\nvar S=" + s +
         ";\nfor(var i=0;i<S.length;i++){try{var k=S[i].appendLabel?S[i].key+L:S[i].key;localStorage.setItem(k,S[i]."
         "value);}catch(e){}}\n}catch(e){}})();";
}

paperloom_core::Result<shell::WindowPtr> build_orvanta_window(const AppHandle& app, shell::WindowConfig config,
                                              std::optional<std::string> init_script) {
  if (!app.host) return std::unexpected(Error::msg("no desktop shell in this process"));
  // Only "main" obeys the hidden start; extra windows keep the visibility of their configuration.
  if (config.label == "main" && started_hidden()) config.visible = false;
  config.decorations = false;  // the front end draws its own title bar
  shell::BuildOptions options;
  options.init_script = std::move(init_script);
  return app.host->build_window(config, options);
}

namespace {

struct Anchor {
  shell::WindowPtr window;
};

// Takes the first focused window in host order, then "main". The host must not be null here.
std::optional<Anchor> find_anchor(const AppHandle& app) {
  for (const auto& label : app.host->window_labels()) {
    auto w = app.host->window(label);
    if (!w) continue;
    auto f = w->is_focused();
    if (f && *f) return Anchor{w};
  }
  if (auto main = app.host->window("main")) return Anchor{main};
  return std::nullopt;
}

paperloom_core::Result<std::string> open_main_window(const AppHandle& app, const std::vector<SeedEntry>* seeds) {
  if (!app.host) return std::unexpected(Error::msg("no desktop shell in this process"));
  const shell::WindowConfig* tmpl = app.config ? app.config->main_window() : nullptr;
  if (!tmpl) return std::unexpected(missing_main());
  shell::WindowConfig config = *tmpl;
  std::vector<std::string> labels = app.host->window_labels();
  std::size_t count = 0;
  // Counted before the build, so the new window is not included; the offset below depends on it.
  for (const auto& l : labels) count += l != "quick-entry";
  const std::string label = next_window_label(labels);
  config.label = label;
  if (!seeds && app.state) app.state->fresh.insert(label);

  // Chosen before the build, so the new window cannot become its own anchor.
  auto anchor = find_anchor(app);
  bool inherit_fullscreen = false;
  if (anchor) {
    auto fs = anchor->window->is_fullscreen();
    if (fs && *fs) {
      config.fullscreen = true;
      inherit_fullscreen = true;
    }
  }
  std::optional<std::string> script;
  if (seeds) script = seed_script(label, *seeds);
  auto built = build_orvanta_window(app, std::move(config), std::move(script));
  if (!built) return std::unexpected(Error::msg(built.error().display()));
  if (anchor && !inherit_fullscreen) {
    if (auto pos = anchor->window->outer_position()) {
      // With one window open and the anchor at (100, 50) the new one goes to (140, 90); with two
      // open, to (180, 130). A seeded window moves at least one step.
      const std::int32_t step = 40 * static_cast<std::int32_t>(seeds ? std::max<std::size_t>(count, 1) : count);
      (void)(*built)->move_to(shell::Position{pos->x + step, pos->y + step});
    }
  }
  (void)(*built)->set_focus();
  std::vector<std::string> extra;
  // The labels are read again so that the new window is among them; "main" lacks the hyphen and
  // stays out.
  for (const auto& l : app.host->window_labels()) {
    if (l.starts_with("main-")) extra.push_back(l);
  }
  write_session_labels(app.paths, extra);
  return label;
}

}  // namespace

paperloom_core::Status open_new_orvanta_window(const AppHandle& app) {
  auto r = open_main_window(app, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

paperloom_core::Result<std::string> open_seeded_orvanta_window(const AppHandle& app, const std::vector<SeedEntry>& seeds) {
  return open_main_window(app, &seeds);
}

std::optional<std::string> focused_window_label(const AppHandle& app) {
  if (!app.host) return std::nullopt;
  const auto labels = app.host->window_labels();
  for (const auto& label : labels) {
    if (label == "quick-entry") continue;
    auto w = app.host->window(label);
    if (!w) continue;
    auto f = w->is_focused();
    if (f && *f) return label;
  }
  if (app.state) {
    // The remembered label counts only while its window still exists.
    if (auto last = app.state->last_focused.get(); last && app.host->window(*last)) return last;
  }
  if (app.host->window("main")) return std::string("main");
  return std::nullopt;
}

void emit_close_tab(const AppHandle& app, const std::string& label) {
  if (app.host) (void)app.host->emit_all("app:close-tab", paperloom_core::json::Json(label));
}

}  // namespace paperloom_lib
