// Opening URLs and paths with the desktop's default handlers (GIO's choice, from
// the user's mimeapps.list and the installed .desktop files).
#pragma once

#include <string>
#include <string_view>

#include "app/shell/host.h"

namespace paperloom_lib::shell::gtk {

// What a failure says when the desktop has no program for the address.
std::string no_handler_text(std::string_view uri);

class GioOpener final : public Opener {
 public:
  // An absolute path is opened as its file URL; anything else is taken as a URL.
  Status open(std::string_view url_or_path) override;
  Status reveal(std::string_view path) override;
};

}  // namespace paperloom_lib::shell::gtk
