// Namespace paperloom_lib::commands::shell_ops, the path its callers name; it lives in app/shell/.
// Opening links, files and folders, and pages prepared for printing, with the
// desktop's default handlers. The opener starts the handler and does not wait.
#include "app/shell/desktop_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/shell/host.h"
#include "core/fs/os_error.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::shell_ops {

namespace fs = std::filesystem;

using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;

Result<shell::Opener*> opener_of(shell::ShellHost* host) {
  if (host == nullptr) return std::unexpected(Error::msg("opening links and files needs the desktop"));
  return &host->opener();
}

std::string link_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = url[i];
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

Status shell_open_external(shell::ShellHost* host, std::string_view url) {
  static constexpr std::array<std::string_view, 5> kAllowed = {"http", "https", "mailto", "tel", "sms"};
  const std::string scheme = link_scheme(url);
  if (scheme.empty()) return std::unexpected(Error::invalid("not a link: it names no scheme"));
  if (std::find(kAllowed.begin(), kAllowed.end(), scheme) == kAllowed.end()) {
    return std::unexpected(Error::invalid("links of the scheme \"" + scheme +
                                          "\" are not opened; only http, https, mailto, tel and sms are"));
  }
  // The opener is asked for only after the scheme has passed, so a refused link gets the same
  // error with or without a desktop.
  auto opener = opener_of(host);
  if (!opener) return std::unexpected(opener.error());
  return (*opener)->open(url);
}

std::string sanitize_title(std::string_view title) {
  std::string out;
  for (std::size_t i = 0; i < title.size();) {
    const auto seq = paperloom_core::text::utf8_sequence_at(title, i);
    // A byte that starts no valid sequence counts as one character of length 1, so the loop always
    // advances and the byte ends up as "-".
    const std::size_t n = seq.length == 0 ? 1 : seq.length;
    const char32_t c = seq.length == 0 ? U'\uFFFD' : seq.code_point;
    if (c == U' ' || c == U'-' || c == U'_' || paperloom_core::text::unicode::is_alphanumeric(c)) out.append(title.substr(i, n));
    else out.push_back('-');
    i += n;
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "export";
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  if (out.size() > 80) {
    // If the byte at the cut continues a character, the cut moves back to that character's first
    // byte. With 79 letters followed by "é", bytes 79 and 80 belong to "é", so the cut goes from
    // 80 to 79 and the whole character is dropped.
    std::size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

namespace {

// The process's own print folder: made once by mkdtemp in the system's temporary
// folder, so its name cannot be guessed beforehand, it is ours alone (0700) and
// nobody else can place a file or a link in it.
Result<fs::path> print_folder() {
  // The lock covers both the check and the creation, so two threads printing at once end up with
  // the same folder.
  static std::mutex mu;
  static std::optional<fs::path> made;
  std::lock_guard lock(mu);
  if (made) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link standing at the remembered path is not
    // accepted as the folder. It must also be a directory owned by the effective user.
    if (::lstat(made->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return *made;
    made.reset();  // swept away meanwhile: make another
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / "paperloom-print-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so templ must be a writable string and holds
  // the real folder name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected(Error::msg(std::string("write temp html: ") + std::strerror(errno)));
  }
  made = fs::path(templ);
  return *made;
}

}  // namespace

std::string print_file_name(std::string_view title) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count; it is held at 0.
  const long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return sanitize_title(title) + "-" + std::to_string(ms) + ".html";
}

Result<fs::path> write_print_file(std::string_view name, std::string_view html) {
  auto dir = print_folder();
  if (!dir) return std::unexpected(dir.error());
  // The name has to be a bare file name: joining an absolute path would replace the folder. Names
  // from print_file_name qualify, because sanitize_title turns "/" into "-".
  const fs::path path = *dir / name;
  auto w = paperloom_core::pipeline::atomic::write_atomic_sync(path, html, {.mode = 0600});
  if (!w) return std::unexpected(Error::msg("write temp html: " + paperloom_core::files::os_error_text(w.error())));
  return path;
}

}  // namespace paperloom_lib::commands::shell_ops
