// The desktop's clipboard through GTK (X11's CLIPBOARD selection). Toolkit-free.
#pragma once

#include <functional>

#include "app/shell/host.h"

namespace paperloom_lib::shell::gtk {

class GtkClipboardService final : public Clipboard {
 public:
  // Every operation is carried out on the main thread, where the toolkit serves
  // the selection to other programs; a caller elsewhere waits for it.
  GtkClipboardService(std::function<void(std::function<void()>)> post_main, std::function<bool()> on_main);

  Status write_text(std::string_view text) override;
  Status write_png(std::string_view png) override;
  Status write_uri_list(std::string_view uri_list) override;
  Result<std::optional<std::string>> read_text() override;
  Result<std::optional<std::string>> read_png() override;

 private:
  template <class R, class F>
  R on_main(F f);
  std::function<void(std::function<void()>)> post_main_;
  std::function<bool()> on_main_;
};

}  // namespace paperloom_lib::shell::gtk
