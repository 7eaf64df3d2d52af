// Namespace paperloom_lib::commands::share, the path its callers name; it lives in app/share/.
// The local actions of the share menu: save a copy, e-mail, print, reveal in the
// file manager, and the system share sheet this platform lacks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <array>
#include <filesystem>

#include "app/share/share.h"

#include "app/share/linux.h"
#include "app/shell/host.h"
#include "core/fs/beneath.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/log.h"
#include "core/net/http.h"
#include "core/pipeline/atomic.h"
#include "core/runtime.h"

namespace paperloom_lib::commands::share {

namespace fs = std::filesystem;
using paperloom_core::Error;
using paperloom_core::Status;

namespace {

std::string system_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Component by component, ignoring doubled and trailing separators and "."
// components; ".." is kept, as it may pass through a link.
std::vector<std::string> lexical_parts(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    const auto seg = p.substr(start, slash - start);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    start = slash + 1;
  }
  return out;
}








// The copy goes to a temporary sibling and is renamed over the destination, so
// a failure leaves the destination as it was and the source is never truncated.
// Both stay in the destination's folder as it was judged, through its descriptor.
Status copy_file(const std::string& source, const paperloom_core::files::Beneath& destination) {
  auto fail = [&](int err) { return std::unexpected(Error::msg("copy to " + destination.shown.string() + ": " + system_text(err))); };
  // Opened once inside the allowed places; the copy reads that descriptor, so
  // a link swapped in meanwhile is not followed.
  auto opened = paperloom_core::files::open_front_file(source);
  if (!opened) {
    if (opened.error().kind() == paperloom_core::error::Kind::Io) return fail(opened.error().io_code().value());
    return std::unexpected(opened.error());
  }
  auto folder = paperloom_core::files::open_parent(destination, false);
  if (!folder) {
    if (folder.error().kind() == paperloom_core::error::Kind::Io) return fail(folder.error().io_code().value());
    return std::unexpected(folder.error());
  }
  auto copied = paperloom_core::pipeline::atomic::copy_fd_atomic_at(opened->fd(), folder->folder.fd(), folder->name);
  if (!copied) return fail(copied.error().code.value());
  return {};
}

}  // namespace

Result<std::nullptr_t> save_copy(const CopyArgs& a) {
  for (const auto* p : {&a.source, &a.destination}) {
    if (p->find('\0') != std::string::npos) return std::unexpected(Error::invalid(paperloom_core::files::nul_refusal(*p)));
  }
  if (!is_regular(a.source)) return std::unexpected(Error::invalid(a.source + " is not a file"));
  const Error same = Error::invalid("source and destination are the same file");
  if (a.source == a.destination || lexical_parts(a.source) == lexical_parts(a.destination)) {
    return std::unexpected(same);
  }
  // The same file by another name (a link, a hard link, "..") is the same file too:
  // replacing it would leave nothing to copy from.
  struct stat s {}, d {};
  if (::stat(a.source.c_str(), &s) == 0 && ::stat(a.destination.c_str(), &d) == 0 && s.st_dev == d.st_dev &&
      s.st_ino == d.st_ino) {
    return std::unexpected(same);
  }
  if (auto g = paperloom_core::files::guard_front_read(a.source); !g) return std::unexpected(g.error());
  auto at = paperloom_core::files::judge_beneath(a.destination, paperloom_core::files::Reach::Write);
  if (!at) return std::unexpected(at.error());
  auto r = paperloom_core::runtime::run_blocking([&]() -> Status { return copy_file(a.source, *at); });
  if (!r) return std::unexpected(Error::msg("copy to " + a.destination + ": background task failed"));
  if (!*r) return std::unexpected(r->error());
  return nullptr;
}

namespace {

// A recipient in the link's address part: every byte but the unreserved ones
// and "@" is percent-encoded, so no recipient can add "?bcc=", a body or another address.
std::string encode_recipient(std::string_view r) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : r) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '@' || c == '+';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

constexpr std::string_view kNoMailProgram = "No mail program is set up on this computer.";

}  // namespace

Result<EmailShareReply> email(const EmailRequest& req, const std::function<Status(const std::string&)>& open_link) {
  const auto to = req.to.value_or(std::vector<std::string>{});
  const auto subject = req.subject.value_or("");
  const auto body = req.body.value_or("");
  for (const auto& r : to) {
    if (!paperloom_lib::share::linux::valid_recipient(r)) return std::unexpected(Error::invalid("not an e-mail address: " + r));
  }
  std::vector<std::string> files;
  for (const auto& a : req.attachments.value_or(std::vector<std::string>{})) {
    if (!is_regular(a)) continue;
    if (auto g = paperloom_core::files::guard_front_read(a); !g) return std::unexpected(g.error());
    files.push_back(a);
  }
  const auto n = static_cast<std::uint32_t>(files.size());
  if (n > 0) {
    auto started = paperloom_lib::share::linux::compose_email(subject, body, to, files);
    if (started) return EmailShareReply{true, EmailBackend::Email, n};
    paperloom_core::log::warn("share", started.error().display() + "; using mailto");
  }
  std::string link = "mailto:";
  for (std::size_t i = 0; i < to.size(); ++i) {
    if (i) link.push_back(',');
    link += encode_recipient(to[i]);
  }
  link += "?" + paperloom_core::net::form_query({{"subject", subject}, {"body", body}});
  auto opened = open_link(link);
  if (!opened) {
    // The desktop has nothing that takes a mailto: link either.
    paperloom_core::log::warn("share", "mailto: " + opened.error().display());
    return std::unexpected(Error::msg(std::string(kNoMailProgram)));
  }
  return EmailShareReply{true, EmailBackend::Mailto, n};
}

Result<std::nullptr_t> print(shell::ShellHost* host, const PrintRequest& request) {
  const auto& path = request.path;
  if (path.find('\0') != std::string::npos) return std::unexpected(Error::invalid(paperloom_core::files::nul_refusal(path)));
  // The printer's program reads the file: only one the page may read itself.
  PL_TRY(paperloom_core::files::guard_front_read(path));
  if (!is_regular(path)) return std::unexpected(Error::invalid(path + " is not a file"));
  if (host == nullptr) return std::unexpected(Error::msg("opening links and files needs the desktop"));
  if (auto r = host->opener().open(path); !r) return std::unexpected(r.error());
  return nullptr;
}

Result<std::nullptr_t> native(const ShareRequest& r) {
  bool any_file = false;
  for (const auto& f : r.files.value_or(std::vector<std::string>{})) any_file = any_file || is_regular(f);
  const bool text = r.text && !r.text->empty();
  const bool url = r.url && !r.url->empty();
  if (!any_file && !text && !url) return std::unexpected(Error::invalid("nothing to share"));
  return std::unexpected(Error::msg("no OS share sheet on this platform"));
}

Result<std::nullptr_t> reveal(shell::ShellHost* host, const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(Error::invalid(paperloom_core::files::nul_refusal(path)));
  // The file manager shows the place and its neighbours: only a place the
  // page may read itself.
  PL_TRY(paperloom_core::files::guard_front_read(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::msg(path + " no longer exists"));
  if (host == nullptr) return std::unexpected(Error::msg("opening links and files needs the desktop"));
  if (auto r = host->opener().reveal(path); !r) return std::unexpected(r.error());
  return nullptr;
}


}  // namespace paperloom_lib::commands::share
