// A second start of the program hands its arguments to the running process, which
// offers them to the deep links and then opens a new main window ("--new-window")
// or brings the window "main" forward.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"

namespace paperloom_lib {

using DeepLinkSink = std::function<void(const std::vector<std::string>& urls)>;

void handle_second_start(const AppHandle& app, const std::vector<std::string>& args, const DeepLinkSink& deep_links);
void open_new_window_from_launcher(const AppHandle& app);

// The arguments that are links of one of the schemes ("paperloom:..."), in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace paperloom_lib
