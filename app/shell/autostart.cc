/*
 * Turns launch at log-in on and off by writing or removing one desktop entry file. The file's
 * presence is the whole state: is_enabled only tests for it and does not read its content.
 */
#include "app/shell/autostart.h"

#include "core/pipeline/atomic.h"

namespace paperloom_lib::shell {

using paperloom_core::Error;

std::string Autostart::entry_text() const {
  // Exec keys quote with double quotes; the characters that need it are escaped.
  std::string quoted = "\"";
  for (char c : program_.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + app_name_ + "\nComment=" + app_name_ +
         " start-up script\nExec=" + quoted + " --start-hidden\nStartupNotify=false\nTerminal=false\n";
}

paperloom_core::Status Autostart::enable() const {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(Error::io(ec));
  // The folder is made first since it may not exist yet; an existing entry is replaced with
  // freshly built text.
  auto r = paperloom_core::pipeline::atomic::write_atomic_sync(entry_path(), entry_text());
  if (!r) return std::unexpected(Error::io(r.error()));
  return {};
}

paperloom_core::Status Autostart::disable() const {
  std::error_code ec;
  // Removing an entry that is not there is no error, so disabling twice succeeds.
  std::filesystem::remove(entry_path(), ec);
  if (ec) return std::unexpected(Error::io(ec));
  return {};
}

paperloom_core::Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  const bool exists = std::filesystem::exists(entry_path(), ec);
  if (ec) return std::unexpected(Error::io(ec));
  return exists;
}

}  // namespace paperloom_lib::shell
