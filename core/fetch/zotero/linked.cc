/*
 * Finds the local Zotero data folder and the files that linked attachments point to, by reading
 * the profile files under the home folder. profiles.ini lists the profiles and each one's prefs.js
 * may name a data folder and a base folder for attachments; both lookups start from that list of
 * candidates. For an attachment, base_dir_in picks the base folder and resolve joins a stored
 * `attachments:` path to it. Nothing is cached, so a changed setting is seen at the next call. A
 * file that cannot be read or is not valid UTF-8 counts as absent.
 */
#include "core/fetch/zotero/linked.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/fs/guard.h"
#include "core/fs/read.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_core::fetch::zotero::linked {

namespace {

namespace uni = text::unicode;

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the carriage
// return is cut off and a final line break adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::string> read_utf8(const fs::path& p) {
  auto bytes = paperloom_core::files::read_all(p);
  if (!bytes || !uni::is_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Splits at both kinds of slash and keeps empty pieces, so "/a//b" gives "", "a", "" and "b".
// Callers skip the empty ones. The loop runs one step past the end to emit the last piece.
std::vector<std::string_view> split_seps(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool named_section(std::string_view name, std::string_view prefix) {
  return name.size() > 6 && name.starts_with(prefix);
}

// `path` holds the `Path` of a profile section, or the `Default` of another section such as an
// Install one, where that key names a profile's folder.
struct Section {
  std::string name;
  std::optional<std::string> path;
  bool relative = true;
  bool is_default = false;
};

}  // namespace

std::optional<fs::path> profile_root() {
  auto home = paperloom_core::files::home_dir();
  if (!home) return std::nullopt;
  return *home / ".zotero" / "zotero";
}

// Decodes one double-quoted string after optional blanks and returns it with a view of what
// follows the closing quote, so that parse_prefs can read the name and go on to the value. Text
// that does not start with a quote, or has no closing one, gives nothing.
std::optional<std::pair<std::string, std::string_view>> js_string(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  ++i;
  std::string out;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      char e = text[i + 1];
      i += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Near the end of the text substr returns fewer than four characters; `i` moves by what
          // was really there, and the short escape adds nothing to the result.
          std::string_view hex = text.substr(i, 4);
          i += hex.size();
          char32_t cp = 0;
          bool ok = hex.size() == 4;
          for (char h : hex) {
            int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) ok = false;
            cp = cp * 16 + static_cast<char32_t>(d < 0 ? 0 : d);
          }
          if (ok && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF) uni::append(out, cp);
          break;
        }
        // A backslash before any other character stands for that character, which covers `\"` and
        // `\\`.
        default: out += e;
      }
      continue;
    }
    if (c == '"') return std::make_pair(std::move(out), text.substr(i + 1));
    // Bytes are copied one by one. UTF-8 stays whole, because the bytes of a multi-byte character
    // can equal neither a quote nor a backslash.
    out += c;
    ++i;
  }
  return std::nullopt;
}

// Works line by line on entries such as `user_pref("extensions.zotero.dataDir", "/data/z");`,
// where the first 10 characters are the call's opening. Values that are not strings, such as true
// or 5, are skipped. When a name is repeated, the last readable value counts.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_prefs(std::string_view text) {
  std::optional<std::string> data_dir, base;
  for (auto raw : lines_of(text)) {
    auto line = uni::trim(raw);
    if (line.size() < 10 || !line.starts_with("user_pref(")) continue;
    auto name = js_string(line.substr(10));
    if (!name) continue;
    std::string_view rest = name->second;
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i < rest.size() && rest[i] == ',') ++i;
    auto value = js_string(rest.substr(i));
    if (!value) continue;
    if (name->first == "extensions.zotero.dataDir") data_dir = value->first;
    else if (name->first == "extensions.zotero.baseAttachmentPath") base = value->first;
  }
  return {data_dir, base};
}

// canonical follows symbolic links but fails on a path that does not exist. In that case the
// spellings are compared without trailing slashes, so "/data/z/" still equals "/data/z" when the
// folder is gone.
bool same_dir(const fs::path& a, const fs::path& b) {
  std::error_code e1, e2;
  auto ca = fs::canonical(a, e1);
  auto cb = fs::canonical(b, e2);
  if (!e1 && !e2) return ca == cb;
  auto strip = [](const fs::path& p) {
    std::string s = text::to_valid_utf8(p.string());
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
  };
  return strip(a) == strip(b);
}

namespace {

struct Candidate {
  bool is_default;
  std::optional<std::string> data_dir, base;
};

// Every profile of profiles.ini with the dataDir and baseAttachmentPath of its prefs.js.
std::optional<std::vector<Candidate>> profile_candidates(const fs::path& root) {
  auto ini = read_utf8(root / "profiles.ini");
  // Nothing means that profiles.ini could not be read; a readable file without usable profiles
  // gives an empty list instead. Callers must handle both.
  if (!ini) return std::nullopt;
  std::vector<Section> sections;
  for (auto raw : lines_of(*ini)) {
    auto line = uni::trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back(Section{std::string(line.substr(1, line.size() - 2))});
      continue;
    }
    if (sections.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = uni::trim(line.substr(0, eq));
    auto value = std::string(uni::trim(line.substr(eq + 1)));
    Section& s = sections.back();
    if (key == "IsRelative") {
      s.relative = value != "0";
    } else if (key == "Default") {
      // `Default` has two meanings: in a profile section it is a flag, elsewhere it is the path of
      // the preferred profile.
      if (named_section(s.name, "Profile")) s.is_default = value == "1";
      else s.path = value;
    } else if (key == "Path") {
      s.path = value;
    }
  }
  std::optional<std::string> install_default;
  // Only the first Install section is consulted, even if it names no profile.
  for (const auto& s : sections) {
    if (named_section(s.name, "Install")) {
      install_default = s.path;
      break;
    }
  }
  std::vector<Candidate> candidates;
  for (const auto& s : sections) {
    if (!named_section(s.name, "Profile") || !s.path) continue;
    fs::path folder;
    if (s.relative) {
      folder = root;
      for (auto piece : split_seps(*s.path)) {
        // No piece contains a slash, so appending one cannot replace `folder` with an absolute
        // path, and a doubled slash adds no empty component.
        if (!piece.empty()) folder /= std::string(piece);
      }
    } else {
      folder = *s.path;
    }
    // The Install path is compared as text with the profile's stored `Path`. This and the
    // profile's own flag can mark two different profiles as default; users of the list then take
    // the first in file order.
    Candidate c{s.is_default || (install_default && *install_default == *s.path), {}, {}};
    // A profile without a readable prefs.js stays in the list with both values unset, so it can
    // still be the chosen default.
    if (auto prefs = read_utf8(folder / "prefs.js")) std::tie(c.data_dir, c.base) = parse_prefs(*prefs);
    candidates.push_back(std::move(c));
  }
  return candidates;
}

// The chosen profile's (dataDir, baseAttachmentPath): the one whose dataDir is
// `data_dir` when given, else the default one, else the first.
std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> chosen_prefs(
    const fs::path& root, const std::optional<fs::path>& data_dir) {
  auto found = profile_candidates(root);
  if (!found) return std::nullopt;
  const auto& candidates = *found;
  const Candidate* chosen = nullptr;
  // A given folder that matches no profile is not an error; the choice falls through to the
  // default profile.
  if (data_dir) {
    for (const auto& c : candidates) {
      if (c.data_dir && same_dir(*c.data_dir, *data_dir)) {
        chosen = &c;
        break;
      }
    }
  }
  if (!chosen) {
    for (const auto& c : candidates) {
      if (c.is_default) {
        chosen = &c;
        break;
      }
    }
  }
  if (!chosen && !candidates.empty()) chosen = &candidates.front();
  if (!chosen) return std::nullopt;
  return std::pair{chosen->data_dir, chosen->base};
}

}  // namespace

// The base folder comes from the same profile as the data folder, so two profiles' settings are
// not mixed. An unset or blank setting gives nothing; whether the folder exists is not checked
// here.
std::optional<fs::path> base_dir_in(const fs::path& root, const std::optional<fs::path>& data_dir) {
  auto chosen = chosen_prefs(root, data_dir);
  if (!chosen || !chosen->second) return std::nullopt;
  auto base = uni::trim(*chosen->second);
  if (base.empty()) return std::nullopt;
  return fs::path(std::string(base));
}

// With the base "/lib", "attachments:ml/a.pdf" becomes "/lib/ml/a.pdf". Without the prefix only an
// absolute path is accepted, since there is no folder a relative one could start from. The result
// is built from text alone and need not exist.
std::optional<fs::path> resolve(std::string_view stored, const std::optional<fs::path>& base) {
  auto t = uni::trim(stored);
  if (t.empty()) return std::nullopt;
  constexpr std::string_view kPrefix = "attachments:";
  if (t.starts_with(kPrefix)) {
    if (!base) return std::nullopt;
    fs::path out = *base;
    for (auto piece : split_seps(t.substr(kPrefix.size()))) {
      if (piece.empty() || piece == ".") continue;
      // A parent step refuses the whole path, so the joined text cannot climb out of the base
      // folder.
      if (piece == "..") return std::nullopt;
      out /= std::string(piece);
    }
    return out;
  }
  if (t.starts_with('/')) return fs::path(std::string(t));
  return std::nullopt;
}

// Needs no base folder, so it can name a file that resolve cannot place. "attachments:ml/a.pdf"
// and "C:\ml\a.pdf" both give "a.pdf"; a path ending in a slash gives nothing.
std::optional<std::string> file_name(std::string_view stored) {
  auto t = uni::trim(stored);
  // The prefix is 12 characters long, so a size above 11 lets remove_prefix cut it whole, even
  // when nothing follows.
  if (t.size() > 11 && t.starts_with("attachments:")) t.remove_prefix(12);
  auto sep = t.find_last_of("/\\");
  auto last = uni::trim(sep == std::string_view::npos ? t : t.substr(sep + 1));
  if (last.empty() || last == "attachments:") return std::nullopt;
  return std::string(last);
}

std::optional<fs::path> data_dir_in(const fs::path& root) {
  auto candidates = profile_candidates(root);
  if (!candidates || candidates->empty()) return std::nullopt;
  // A blank or relative setting is treated as if the profile named no folder.
  auto absolute = [](const Candidate& c) -> std::optional<fs::path> {
    if (!c.data_dir) return std::nullopt;
    auto dir = uni::trim(*c.data_dir);
    if (dir.empty() || !dir.starts_with('/')) return std::nullopt;
    return fs::path(std::string(dir));
  };
  // The default profile (else the first) names the folder, but a profile left
  // behind can name one that is gone while another profile's folder holds the
  // library: a folder that exists is offered before one that does not.
  std::stable_partition(candidates->begin(), candidates->end(), [](const Candidate& c) { return c.is_default; });
  // The partition above kept the file's order within both groups, so among several existing
  // folders the default profile's comes first. The error code keeps an unreadable path from
  // throwing.
  for (const auto& c : *candidates) {
    std::error_code ec;
    if (auto dir = absolute(c); dir && fs::is_directory(*dir, ec)) return dir;
  }
  // No named folder exists, so the first candidate's setting is returned although it is missing,
  // or nothing if it has none. Callers must check the folder themselves.
  return absolute(candidates->front());
}

std::string default_data_dir() {
  // A data folder moved in Zotero's settings is named in the profile's prefs.js.
  auto home = paperloom_core::files::home_dir();
  std::optional<fs::path> in_home;
  if (home) in_home = *home / "Zotero";
  if (auto root = profile_root()) {
    if (auto dir = data_dir_in(*root)) {
      std::error_code ec;
      // A moved folder that is gone is not offered over the one in the home folder.
      if (fs::is_directory(*dir, ec) || !in_home || !fs::is_directory(*in_home, ec)) {
        return text::to_valid_utf8(dir->string());
      }
    }
  }
  // An empty string means that no home folder is known. Otherwise the usual folder is returned
  // even if it does not exist.
  if (!in_home) return {};
  return text::to_valid_utf8(in_home->string());
}

}  // namespace paperloom_core::fetch::zotero::linked
