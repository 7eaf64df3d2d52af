#include "app/git_cli/sources.h"

#include <sys/stat.h>

#include <pwd.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "app/git_cli/run.h"
#include "core/fs/scope.h"
#include "core/text/unicode.h"

namespace paperloom_lib::git_cli {
namespace {

namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;

// Transports that reach another machine; "file" and the remote helpers
// ("ext::", "fd::", "<helper>::") are not among them.
constexpr std::array<std::string_view, 6> kNetworkSchemes = {"https", "http", "ssh", "git", "git+ssh", "ssh+git"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// git decodes %XX in the path of a URL before it opens it.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
    if (lo < 0) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool exists_here(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path against(const fs::path& p, const fs::path& base) { return p.is_absolute() ? p : base / p; }

// git's own reading of a leading "~" or "~user" in a local path (its
// interpolation of a repository's path): the home folder of the user named,
// or of the running one ($HOME, as git reads it).
std::optional<std::string> tilde_expanded(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  const auto slash = path.find('/');
  const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  std::string home;
  if (user.empty()) {
    const char* h = std::getenv("HOME");
    if (h == nullptr || *h == '\0') return std::nullopt;
    home = h;
  } else {
    std::vector<char> buf(16384);
    struct passwd pw{};
    struct passwd* found = nullptr;
    if (::getpwnam_r(std::string(user).c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return std::nullopt;
    }
    home = found->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + std::string(rest);
}

// The places git may open for a local path: the folder (or a bundle file) as
// named, its ".git", and the same with ".git" added to the name.
std::vector<fs::path> with_suffixes(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return {fs::path(s), fs::path(s + "/.git"), fs::path(s + ".git"), fs::path(s + ".git/.git")};
}

}  // namespace

LocalSource local_candidates(std::string_view address, const fs::path& base) {
  LocalSource out;
  const std::string_view a = unicode::trim(address);
  std::vector<std::string> paths;  // as git may read them, before "~" and the base
  if (const auto sep = a.find("://"); sep != std::string_view::npos) {
    const std::string scheme = unicode::ascii_lower(a.substr(0, sep));
    if (scheme != "file") return out;
    const std::string rest = percent_decoded(a.substr(sep + 3));
    paths.push_back(rest);
    // "file://host/path": the path after the host part is read as well.
    if (!rest.starts_with('/')) {
      const auto slash = rest.find('/');
      if (slash != std::string::npos) paths.push_back(rest.substr(slash));
    }
  } else {
    // git takes "host:path" as an SSH address when no "/" comes before the
    // first ":", unless a folder of that name is there (clone looks first).
    const auto colon = a.find(':');
    const auto slash = a.find('/');
    const bool scp_like =
        colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || slash > colon);
    if (scp_like && !exists_here(against(fs::path(std::string(a)), base))) return out;
    paths.emplace_back(a);
  }
  out.local = true;
  for (const auto& named : paths) {
    if (named.starts_with('~')) out.tilde = true;
    const auto expanded = tilde_expanded(named);
    if (!expanded) {
      out.unresolved = true;
      continue;
    }
    for (auto& c : with_suffixes(against(fs::path(*expanded), base))) out.places.push_back(std::move(c));
  }
  return out;
}

std::optional<fs::path> local_source(std::string_view address, const fs::path& base) {
  auto c = local_candidates(address, base);
  if (!c.local || c.places.empty()) return std::nullopt;
  return c.places.front();
}

std::optional<std::string> source_refusal(std::string_view address, const fs::path& base) {
  const std::string_view a = unicode::trim(address);
  const std::string lower = unicode::ascii_lower(a);
  if (const auto sep = a.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = std::string_view(lower).substr(0, sep);
    bool network = false;
    for (auto s : kNetworkSchemes) network = network || s == scheme;
    if (!network && scheme != "file") {
      return "the address " + std::string(a) + " uses a transport git does not fetch from here: give an https:// or ssh:// address";
    }
  } else if (lower.find("::") != std::string::npos) {
    return "the address " + std::string(a) + " names a git helper program: give an https:// or ssh:// address";
  }
  const auto local = local_candidates(a, base);
  if (!local.local) return std::nullopt;
  if (local.unresolved) {
    return "the address " + std::string(a) + " names a home folder that cannot be found: give a library's full path";
  }
  // Each place git may open, as it reads the address: the folder named, with
  // ".git" added, after "~" is expanded.
  for (std::size_t i = 0; i < local.places.size(); ++i) {
    const auto& place = local.places[i];
    // The folder itself is judged even when absent: git may find it later.
    if (i % 4 != 0 && !exists_here(place)) continue;
    if (auto g = paperloom_core::files::guard_local_repository(place); !g) return g.error().display();
  }
  return std::nullopt;
}

std::vector<RemoteAddress> remote_addresses(const fs::path& cwd) {
  std::vector<RemoteAddress> out;
  auto r = run_with(cwd, {"config", "--null", "--get-regexp", R"(^remote\..*\.(url|pushurl)$)"}, {}, std::nullopt,
                    Limits{std::chrono::seconds(10), {}});
  if (!r || r->code != 0) return out;
  // Each entry: "remote.<name>.url" or ".pushurl", a line feed, the value, a NUL.
  std::size_t pos = 0;
  while (pos < r->out.size()) {
    const auto end = r->out.find('\0', pos);
    const std::string_view entry = std::string_view(r->out).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const auto nl = entry.find('\n');
    if (nl != std::string_view::npos) {
      const std::string_view key = entry.substr(0, nl);
      const auto last = key.rfind('.');
      if (key.starts_with("remote.") && last != std::string_view::npos && last > 7) {
        out.push_back({std::string(key.substr(7, last - 7)), std::string(entry.substr(nl + 1))});
      }
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

std::optional<std::string> remotes_refusal(const fs::path& cwd, const std::optional<std::string>& name) {
  for (const auto& remote : remote_addresses(cwd)) {
    if (name && remote.name != *name) continue;
    if (auto r = source_refusal(remote.address, cwd)) return "the remote " + remote.name + ": " + *r;
  }
  return std::nullopt;
}

}  // namespace paperloom_lib::git_cli
