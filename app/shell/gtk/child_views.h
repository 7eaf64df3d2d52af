// Child web views on WebKitGTK: each is a WebKitWebView laid over a main window's
// page as a child of the window's GtkOverlay. Toolkit-free header.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/child_webviews.h"

struct _GtkOverlay;
struct _WebKitWebContext;
struct _GError;

namespace paperloom_lib::shell::gtk {

// What a child view tells of a page it could not load, in the program's words;
// nothing for a load ended on purpose (a new address, a click, a download).
std::optional<std::string> load_failure_text(const std::string& url, const _GError* error);

class GtkChildViews final : public ChildWebViews {
 public:
  struct Deps {
    std::function<void(std::function<void()>)> post_main;
    std::function<bool()> on_main;
    // Main thread: the overlay of the window with this label, or null.
    std::function<_GtkOverlay*(const std::string& window_label)> overlay_of;
    // Main thread: the web context the views share with the application's own
    // pages (sign-ins of a site stay); null: the toolkit's default.
    std::function<_WebKitWebContext*()> context;
  };
  explicit GtkChildViews(Deps deps);
  ~GtkChildViews() override;

  paperloom_core::Status create(const ChildViewSpec& spec) override;
  paperloom_core::Status destroy(std::string_view label) override;
  bool exists(std::string_view label) const override;
  std::vector<std::pair<std::string, std::string>> list() const override;
  paperloom_core::Status move(std::string_view label, double x, double y) override;
  paperloom_core::Status resize(std::string_view label, double width, double height) override;
  paperloom_core::Status set_visible(std::string_view label, bool visible) override;
  paperloom_core::Status load(std::string_view label, std::string url) override;
  paperloom_core::Status set_zoom(std::string_view label, double factor) override;
  paperloom_core::Status run_script(std::string_view label, std::string script) override;
  paperloom_core::Status evaluate(std::string_view label, std::string script,
                                  std::function<void(paperloom_core::Result<std::string>)> done) override;
  paperloom_core::Status focus_and_paste(std::string_view label, bool native_paste) override;

  struct View;  // main thread only, apart from the label and parent

 private:
  template <class R, class F>
  R on_main(F f);
  // Runs `f` with the living view of `label` on the main thread and waits.
  template <class F>
  paperloom_core::Status with_view(std::string_view label, F f);
  paperloom_core::Status create_on_main(const ChildViewSpec& spec);
  void forget(const std::string& label, View* view);

  Deps deps_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<View>> views_;
};

}  // namespace paperloom_lib::shell::gtk
