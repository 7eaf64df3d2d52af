// Child web views: further browser surfaces that the shell lays over a main
// window's own page, at a rectangle of that window, for outside pages (a web site
// or an AI chat in a space). They run no application bridge: their pages cannot
// call commands and receive no events; what they do reaches the program only
// through the three handlers given at creation. Only app/shell/gtk/ implements
// this on the toolkit; commands and their tests see this interface.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::shell {

// Logical pixels of the parent window's content area.
struct ChildViewRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ChildViewRect&) const = default;
};

// Called on the main thread while the view lives; they must not call back into
// the view synchronously.
struct ChildViewHandlers {
  std::function<void(const std::string& title)> title_changed;
  std::function<void(const std::string& url)> load_finished;
  // The page at `url` could not be loaded (no answer, refused, an untrusted
  // certificate, ...): `why` says so in the program's words. Not called for a
  // load the user or the page cancelled by going elsewhere.
  std::function<void(const std::string& url, const std::string& why)> load_failed;
  // The page asked for a window of its own: never granted, always reported.
  std::function<void(const std::string& url)> new_window_requested;
};

struct ChildViewSpec {
  std::string label;
  std::string parent_window;
  std::string url;
  // Run at the start of every document of the top frame, before the page's scripts.
  std::string init_script;
  ChildViewRect rect;
  ChildViewHandlers handlers;
};

// Every operation may be called from any thread: it is carried out on the main
// thread in the order posted, and the caller waits for it there. An operation on
// a label that names no child view fails with "webview '<label>' not found".
class ChildWebViews {
 public:
  virtual ~ChildWebViews() = default;

  // Refuses a label already in use or not made of letters, digits and "-", "/",
  // ":", "_", and a parent window that does not exist.
  virtual paperloom_core::Status create(const ChildViewSpec& spec) = 0;
  virtual paperloom_core::Status destroy(std::string_view label) = 0;
  virtual bool exists(std::string_view label) const = 0;
  // (label, parent window label) of every living child view.
  virtual std::vector<std::pair<std::string, std::string>> list() const = 0;

  virtual paperloom_core::Status move(std::string_view label, double x, double y) = 0;
  virtual paperloom_core::Status resize(std::string_view label, double width, double height) = 0;
  virtual paperloom_core::Status set_visible(std::string_view label, bool visible) = 0;
  virtual paperloom_core::Status load(std::string_view label, std::string url) = 0;
  virtual paperloom_core::Status set_zoom(std::string_view label, double factor) = 0;

  // Starts `script` in the page without waiting for it.
  virtual paperloom_core::Status run_script(std::string_view label, std::string script) = 0;
  // Starts `script` and hands its completion value, as JSON text, to `done` (on
  // the main thread). `done` is dropped uncalled when the view goes away first.
  virtual paperloom_core::Status evaluate(std::string_view label, std::string script,
                                          std::function<void(paperloom_core::Result<std::string>)> done) = 0;
  // Gives the view the keyboard focus and, when `native_paste`, runs the browser
  // engine's editing command "Paste" in it.
  virtual paperloom_core::Status focus_and_paste(std::string_view label, bool native_paste) = 0;
};

}  // namespace paperloom_lib::shell
