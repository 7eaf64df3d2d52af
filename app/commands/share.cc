// The local actions of the share menu: save a copy, e-mail, print, reveal in the
// file manager; the system share sheet this platform lacks; and the shares that
// other programs hand in, of which there are none here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <array>
#include <filesystem>

#include "app/commands/args.h"
#include "app/commands/shell_ops.h"
#include "app/share/linux.h"
#include "app/shell/host.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/log.h"
#include "core/net/http.h"

namespace paperloom_lib::commands::share {

namespace fs = std::filesystem;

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

struct CopyArgs {
  std::string source;
  std::string destination;
};

struct ShareAnchor {
  double x = 0, y = 0, width = 0, height = 0;
};

struct EmailRequest {
  std::optional<std::vector<std::string>> to;
  std::optional<std::string> subject;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> attachments;
};

enum class EmailBackend { Sheet, Email, Mailto };

struct EmailShareReply {
  bool ok = true;
  EmailBackend backend = EmailBackend::Mailto;
  std::uint32_t file_count = 0;
};

struct PrintRequest {
  std::string path;
  std::optional<std::string> title;
  std::optional<ShareAnchor> anchor;
};

struct ShareRequest {
  std::optional<std::vector<std::string>> files;
  std::optional<std::string> text;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<ShareAnchor> anchor;
};

struct EmailArgs {
  EmailRequest request;
};
struct PrintArgs {
  PrintRequest request;
};
struct NativeArgs {
  ShareRequest request;
};
struct RevealArgs {
  std::string path;
};

// The copy goes to a temporary sibling and is renamed over the destination, so
// a failure leaves the destination as it was and the source is never truncated.
Status copy_file(const std::string& source, const std::string& destination) {
  auto fail = [&](int err) { return std::unexpected(Error::msg("copy to " + destination + ": " + system_text(err))); };
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    return fail(e);
  }
  const fs::path dest(destination);
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::string templ = (folder / ("." + dest.filename().string() + ".copy-XXXXXX")).string();
  const int out = ::mkostemp(templ.data(), O_CLOEXEC);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return fail(e);
  }
  int err = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (!err && ::rename(templ.c_str(), destination.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(templ.c_str());
    return fail(err);
  }
  return {};
}

Result<std::nullptr_t> save_copy(CommandContext&, const CopyArgs& a) {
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
  if (auto g = paperloom_core::files::guard_path(a.source); !g) return std::unexpected(g.error());
  if (auto g = paperloom_core::files::guard_front_write(a.destination); !g) return std::unexpected(g.error());
  auto r = on_blocking_pool([&]() -> Status { return copy_file(a.source, a.destination); });
  if (!r) {
    if (r.error().display() == "background task failed") {
      return std::unexpected(Error::msg("copy to " + a.destination + ": background task failed"));
    }
    return std::unexpected(r.error());
  }
  return nullptr;
}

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

Result<EmailShareReply> email(CommandContext& ctx, const EmailArgs& in) {
  const auto& req = in.request;
  const auto to = req.to.value_or(std::vector<std::string>{});
  const auto subject = req.subject.value_or("");
  const auto body = req.body.value_or("");
  for (const auto& r : to) {
    if (!paperloom_lib::share::linux::valid_recipient(r)) return std::unexpected(Error::invalid("not an e-mail address: " + r));
  }
  std::vector<std::string> files;
  for (const auto& a : req.attachments.value_or(std::vector<std::string>{})) {
    if (!is_regular(a)) continue;
    if (auto g = paperloom_core::files::guard_path(a); !g) return std::unexpected(g.error());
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
  auto opened = shell_ops::shell_open_external(ctx.host, link);
  if (!opened) {
    // The desktop has nothing that takes a mailto: link either.
    paperloom_core::log::warn("share", "mailto: " + opened.error().display());
    return std::unexpected(Error::msg(std::string(kNoMailProgram)));
  }
  return EmailShareReply{true, EmailBackend::Mailto, n};
}

Result<std::nullptr_t> print(CommandContext& ctx, const PrintArgs& in) {
  const auto& path = in.request.path;
  if (path.find('\0') != std::string::npos) return std::unexpected(Error::invalid(paperloom_core::files::nul_refusal(path)));
  if (!is_regular(path)) return std::unexpected(Error::invalid(path + " is not a file"));
  if (ctx.host == nullptr) return std::unexpected(Error::msg("opening links and files needs the desktop"));
  if (auto r = ctx.host->opener().open(path); !r) return std::unexpected(r.error());
  return nullptr;
}

Result<std::nullptr_t> native(CommandContext&, const NativeArgs& in) {
  const auto& r = in.request;
  bool any_file = false;
  for (const auto& f : r.files.value_or(std::vector<std::string>{})) any_file = any_file || is_regular(f);
  const bool text = r.text && !r.text->empty();
  const bool url = r.url && !r.url->empty();
  if (!any_file && !text && !url) return std::unexpected(Error::invalid("nothing to share"));
  return std::unexpected(Error::msg("no OS share sheet on this platform"));
}

Result<std::nullptr_t> reveal(CommandContext& ctx, const RevealArgs& a) {
  if (a.path.find('\0') != std::string::npos) return std::unexpected(Error::invalid(paperloom_core::files::nul_refusal(a.path)));
  struct stat st {};
  if (::stat(a.path.c_str(), &st) != 0) return std::unexpected(Error::msg(a.path + " no longer exists"));
  if (ctx.host == nullptr) return std::unexpected(Error::msg("opening links and files needs the desktop"));
  if (auto r = ctx.host->opener().reveal(a.path); !r) return std::unexpected(r.error());
  return nullptr;
}

struct IncomingShareDto {
  std::string kind;
};

Result<std::vector<IncomingShareDto>> take_pending(CommandContext&, const NoArgs&) { return std::vector<IncomingShareDto>{}; }

}  // namespace

}  // namespace paperloom_lib::commands::share

namespace paperloom_core::json {
template <>
struct Variants<paperloom_lib::commands::share::EmailBackend> {
  static constexpr std::string_view name = "EmailBackend";
  using E = paperloom_lib::commands::share::EmailBackend;
  static constexpr std::array<std::pair<std::string_view, E>, 3> values{
      {{"sheet", E::Sheet}, {"email", E::Email}, {"mailto", E::Mailto}}};
};
}  // namespace paperloom_core::json

PL_ARGS_RECORD(paperloom_lib::commands::share::CopyArgs, field("source", &T::source),
               field("destination", &T::destination));
PL_ARGS_RECORD(paperloom_lib::commands::share::ShareAnchor, field("x", &T::x), field("y", &T::y),
               field("width", &T::width), field("height", &T::height));
PL_ARGS_RECORD(paperloom_lib::commands::share::EmailRequest, field("to", &T::to), field("subject", &T::subject),
               field("body", &T::body), field("attachments", &T::attachments));
PL_ANSWER_RECORD(paperloom_lib::commands::share::EmailShareReply, field("ok", &T::ok), field("backend", &T::backend),
                 field("fileCount", &T::file_count));
PL_ARGS_RECORD(paperloom_lib::commands::share::PrintRequest, field("path", &T::path), field("title", &T::title),
               field("anchor", &T::anchor));
PL_ARGS_RECORD(paperloom_lib::commands::share::ShareRequest, field("files", &T::files), field("text", &T::text),
               field("url", &T::url), field("title", &T::title), field("anchor", &T::anchor));
PL_ARGS_RECORD(paperloom_lib::commands::share::EmailArgs, field("request", &T::request));
PL_ARGS_RECORD(paperloom_lib::commands::share::PrintArgs, field("request", &T::request));
PL_ARGS_RECORD(paperloom_lib::commands::share::NativeArgs, field("request", &T::request));
PL_ARGS_RECORD(paperloom_lib::commands::share::RevealArgs, field("path", &T::path));
PL_ANSWER_RECORD(paperloom_lib::commands::share::IncomingShareDto, field("kind", &T::kind));

namespace paperloom_lib::commands::share {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"incoming_share_take_pending", Mode::Async, command<&take_pending>},
      {"share_email", Mode::Async, command<&email>},
      {"share_native", Mode::Async, command<&native>},
      {"share_print", Mode::Async, command<&print>},
      {"share_reveal", Mode::Async, command<&reveal>},
      {"share_save_copy", Mode::Async, command<&save_copy>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::share
