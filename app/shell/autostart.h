// Launching at log-in: an XDG autostart entry that starts the program with the
// single argument --start-hidden.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace paperloom_lib::shell {

class Autostart {
 public:
  // `dir` is the user's autostart folder (<config>/autostart).
  Autostart(std::filesystem::path dir, std::string app_name, std::filesystem::path program)
      : dir_(std::move(dir)), app_name_(std::move(app_name)), program_(std::move(program)) {}

  paperloom_core::Status enable() const;
  paperloom_core::Status disable() const;
  paperloom_core::Result<bool> is_enabled() const;

  std::filesystem::path entry_path() const { return dir_ / (app_name_ + ".desktop"); }
  std::string entry_text() const;

 private:
  std::filesystem::path dir_;
  std::string app_name_;
  std::filesystem::path program_;
};

}  // namespace paperloom_lib::shell
