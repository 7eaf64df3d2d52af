// Namespace paperloom_lib::commands::share, the path its callers name; it lives in app/share/.
// The local actions of the share menu: save a copy, e-mail, print, reveal in the
// file manager, and the system share sheet this platform lacks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::shell {
class ShellHost;
}

namespace paperloom_lib::commands::share {

using paperloom_core::Result;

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

// Copies a regular file over `destination` through a temporary sibling (on the blocking pool).
Result<std::nullptr_t> save_copy(const CopyArgs& a);
// The desktop's mail composer with the attachments, else a mailto: link through `open_link`.
Result<EmailShareReply> email(const EmailRequest& request,
                              const std::function<paperloom_core::Status(const std::string&)>& open_link);
// Opens the file in its program, where it can be printed.
Result<std::nullptr_t> print(shell::ShellHost* host, const PrintRequest& request);
// There is no share sheet here: refuses, after checking that there is something to share.
Result<std::nullptr_t> native(const ShareRequest& request);
Result<std::nullptr_t> reveal(shell::ShellHost* host, const std::string& path);

}  // namespace paperloom_lib::commands::share
