// The child web views as the zoom sees them: the menu's content zoom acts on
// the active view, and a change of the app zoom re-places every view.
#include "app/webviews/zoom_views.h"

#include "app/shell/host.h"
#include "app/webviews/child_views.h"

namespace paperloom_lib::webviews {

namespace {

class RegistryZoomViews final : public commands::zoom::ChildWebViews {
 public:
  explicit RegistryZoomViews(shell::ShellHost* host) : host_(host) {}
  bool is_child(const std::string& label) override {
    auto kind = find_webview(host_, label);
    return kind && *kind == ViewKind::Child;
  }
  std::optional<std::string> active_label() override { return active_webview_label(); }
  double stored_level(const std::string& label) override { return webview_zoom_level(label).value_or(0.0); }
  Result<double> apply_webview_zoom(const std::string& label, double level) override {
    return webviews::apply_webview_zoom(host_, label, level);
  }
  // The scale is the app zoom's, which the placement reads itself.
  void reapply_all_bounds(double) override {
    for (const auto& window : host_->window_labels()) webviews::reapply_all_bounds(host_, window);
  }

 private:
  shell::ShellHost* host_;
};

}  // namespace

std::shared_ptr<commands::zoom::ChildWebViews> zoom_views(shell::ShellHost* host) {
  return std::make_shared<RegistryZoomViews>(host);
}

}  // namespace paperloom_lib::webviews
