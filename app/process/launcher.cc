/*
 * Goes through the arguments of a second start in two passes. Links are handed over together in
 * one call, and the window step follows whether or not there were any; there, "--new-window" takes
 * precedence over raising "main".
 */
#include "app/process/launcher.h"

#include "app/windows/windows.h"
#include "core/log.h"
#include "core/runtime.h"

namespace paperloom_lib {

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    for (const auto& s : schemes) {
      // The strict size test makes the index of the colon valid. With the scheme "paperloom",
      // "paperloom:x" matches, while "paperloom" and "paperloomx:y" do not.
      if (a.size() > s.size() && a.compare(0, s.size(), s) == 0 && a[s.size()] == ':') {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

void open_new_window_from_launcher(const AppHandle& app) {
  if (auto label = focused_window_label(app)) {
    if (app.host) (void)app.host->emit_all("app:new-window", paperloom_core::json::Json(*label));
    return;
  }
  // The task holds its own copy of app, so it does not depend on the caller's reference. A failure
  // can only be logged here.
  paperloom_core::runtime::post([app] {
    if (auto st = open_new_orvanta_window(app); !st) {
      paperloom_core::log::warn("paperloom_lib", "failed to open a launcher New Window: " + st.error().display());
    }
  });
}

void handle_second_start(const AppHandle& app, const std::vector<std::string>& args, const DeepLinkSink& deep_links) {
  if (deep_links && app.config) {
    auto urls = deep_links_in(args, app.config->deep_link_schemes);
    if (!urls.empty()) deep_links(urls);
  }
  for (const auto& a : args) {
    if (a == "--new-window") {
      open_new_window_from_launcher(app);
      return;
    }
  }
  if (!app.host) return;
  if (auto main = app.host->window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
}

}  // namespace paperloom_lib
