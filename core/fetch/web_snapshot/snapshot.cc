#include "core/fetch/web_snapshot/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fetch/web_snapshot/chrome.h"
#include "core/log.h"
#include "core/pdf/pdf.h"

namespace paperloom_core::fetch::web_snapshot {

namespace {
constexpr std::string_view kTarget = "paperloom_core::fetch::web_snapshot";

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}
}  // namespace

std::string SnapshotError::detail() const {
  if (const auto* r = std::get_if<Render>(&value)) return r->text;
  return "no PDF rendering engine is available on this system \xE2\x80\x94 install Chrome, Edge, Chromium, or Brave to "
         "enable web\xE2\x86\x92PDF snapshots";
}

IoResult<std::string> read_first_bytes(const fs::path& path, std::size_t count) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::string buf(count, '\0');
  ssize_t n = ::read(fd, buf.data(), count);
  int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(IoError::from_errno(err));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Status validate_pdf(const fs::path& output) {
  std::error_code ec;
  auto status = fs::status(output, ec);
  if (ec || !fs::exists(status)) return fail(Error::msg("renderer produced no output file"));
  auto size = fs::file_size(output, ec);
  if (ec) return fail(Error::msg("renderer produced no output file"));
  if (size == 0) {
    remove_quietly(output);
    return fail(Error::msg("renderer produced an empty PDF"));
  }
  auto head = read_first_bytes(output, 5);
  if (!head || *head != "%PDF-") {
    remove_quietly(output);
    return fail(Error::msg("rendered output is not a valid PDF"));
  }
  if (!pdf::is_loadable(output)) {
    remove_quietly(output);
    return fail(Error::msg("rendered PDF failed structural validation"));
  }
  return {};
}

std::expected<void, SnapshotError> capture_to_pdf(const std::string& url, const fs::path& output,
                                                  std::chrono::milliseconds limit) {
  log::info(kTarget, "web snapshot: starting render", {{"url", url}});
  SnapshotError remembered{NoEngine{}};
  log::info(kTarget, "web snapshot: trying native (WebKitGTK) backend", {{"url", url}});
  // The web-view backend would need the desktop shell's toolkit, which the core
  // library never links; it always defers to the browser.
  log::debug(kTarget, "web snapshot (webkitgtk): not yet implemented, deferring to Chrome fallback");
  log::info(kTarget, "web snapshot: native unavailable or failed, trying Chrome backend", {{"url", url}});
  auto outcome = chrome::try_capture(url, output, limit);
  if (std::holds_alternative<chrome::Captured>(outcome)) return {};
  if (auto* r = std::get_if<Render>(&outcome)) return std::unexpected(SnapshotError{*r});
  return std::unexpected(remembered);
}

}  // namespace paperloom_core::fetch::web_snapshot
