// assistant_read_file: a text file of the library for the assistant's file tool.
// The path is taken relative to the library; links are resolved and the file
// must still lie inside it, and the credential guard stands before the read.
#include <system_error>

#include "app/commands/args.h"
#include "core/fs/guard.h"
#include "core/fs/read.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::assistant_files {
namespace {

namespace fs = std::filesystem;

// The assistant reads at most this much of one file; the rest is cut off.
constexpr std::size_t kMaxChars = 200'000;

struct ReadFileArgs {
  std::string root_path;
  std::string path;
};

struct FileText {
  std::string path;  // relative to the library, as resolved
  std::string text;
  bool truncated = false;
};

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return q != p.end();
}

Result<FileText> assistant_read_file(CommandContext&, const ReadFileArgs& a) {
  std::error_code ec;
  const fs::path root = fs::canonical(a.root_path, ec);
  if (ec) return std::unexpected(Error::msg("The library's folder cannot be read: " + ec.message()));
  if (a.path.empty() || a.path.find('\0') != std::string::npos) return std::unexpected(Error::invalid("No file was named."));
  const fs::path named = fs::path(a.path).is_absolute() ? fs::path(a.path) : root / a.path;
  const fs::path real = fs::canonical(named, ec);
  if (ec) return std::unexpected(Error::msg("No such file in the library: " + a.path));
  if (!inside(root, real)) return std::unexpected(Error::msg("The file is outside the library: " + a.path));
  for (const auto& part : fs::relative(real, root)) {
    if (part == ".paperloom" || part == ".git") return std::unexpected(Error::msg("The library's own files are not readable here: " + a.path));
  }
  if (auto g = paperloom_core::files::guard_path(real); !g) return std::unexpected(g.error());
  if (!fs::is_regular_file(real, ec)) return std::unexpected(Error::msg("Not a file: " + a.path));
  auto bytes = paperloom_core::files::read_all(real);
  if (!bytes) return std::unexpected(Error::msg("The file cannot be read: " + bytes.error().display()));
  FileText out{fs::relative(real, root).generic_string(), paperloom_core::text::to_valid_utf8(*bytes), false};
  if (out.text.size() > kMaxChars) {
    std::size_t cut = kMaxChars;
    while (cut > 0 && (static_cast<unsigned char>(out.text[cut]) & 0xC0) == 0x80) --cut;
    out.text.resize(cut);
    out.truncated = true;
  }
  return out;
}

}  // namespace
}  // namespace paperloom_lib::commands::assistant_files

PL_ARGS_RECORD(paperloom_lib::commands::assistant_files::ReadFileArgs, field("rootPath", &T::root_path), field("path", &T::path));
PL_ANSWER_RECORD(paperloom_lib::commands::assistant_files::FileText, field("path", &T::path), field("text", &T::text),
                 field("truncated", &T::truncated));

namespace paperloom_lib::commands::assistant_files {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"assistant_read_file", Mode::Async, blocking_command<&assistant_read_file>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::assistant_files
