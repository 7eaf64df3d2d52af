// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
#include "app/updater/feed.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "core/json/read.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::updater {

namespace fs = std::filesystem;
using paperloom_core::Error;
using paperloom_core::json::Json;

namespace {

// Moves past the inserted text, so a replacement that contains the pattern is not expanded again.
// The pattern must not be empty, as it would match at each position without end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

struct Version {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<Version> parse_version(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Build data is cut first, so a dash inside it does not start a pre-release: 1.2.3+a-b is read
  // as 1.2.3.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    // Eighteen digits always fit in an unsigned long long, so std::stoull cannot overflow and
    // throw here.
    if (n == 0 || n > 18) return std::nullopt;
    *parts[i] = std::stoull(std::string(s.substr(0, n)));
    s.remove_prefix(n);
    if (i < 2) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  while (!pre.empty()) {
    auto dot = pre.find('.');
    v.pre.emplace_back(pre.substr(0, dot));
    if (v.pre.back().empty()) return std::nullopt;
    pre = dot == std::string_view::npos ? std::string_view() : pre.substr(dot + 1);
  }
  return v;
}

bool numeric(const std::string& s) { return !s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos; }

// Gives an empty view for a missing value and a non-string one alike. The view points into the
// Json, so it must not outlive it.
std::string_view json_text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

std::string expand_endpoint_template(std::string_view tmpl, std::string_view current_version) {
  std::string s(tmpl);
  replace_all(s, "{{target}}", "linux");
  replace_all(s, "{{arch}}", "x86_64");
  // Replaced last, so placeholders within the version text itself are left as they are.
  replace_all(s, "{{current_version}}", current_version);
  return s;
}

// Gives -1, 0 or 1, or nullopt when either text is no version, so test the optional before the
// number.
std::optional<int> compare_versions(std::string_view a_text, std::string_view b_text) {
  auto a = parse_version(a_text), b = parse_version(b_text);
  if (!a || !b) return std::nullopt;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a->major, b->major)) return c;
  if (int c = cmp(a->minor, b->minor)) return c;
  if (int c = cmp(a->patch, b->patch)) return c;
  // A version without a pre-release ranks above one with it: for 1.0.0 against 1.0.0-rc.1 this
  // compares true with false and gives 1.
  if (a->pre.empty() || b->pre.empty()) return cmp(a->pre.empty(), b->pre.empty());
  for (std::size_t i = 0; i < a->pre.size() && i < b->pre.size(); ++i) {
    const auto &x = a->pre[i], &y = b->pre[i];
    int c;
    // Numbers compare by value, so rc.10 is above rc.9, where plain text would put it below. A
    // number ranks below a word.
    if (numeric(x) && numeric(y)) c = cmp(std::stoull(x), std::stoull(y));
    else if (numeric(x) != numeric(y)) c = numeric(x) ? -1 : 1;
    else c = cmp(x, y);
    if (c) return c;
  }
  // All shared parts are equal here, so the longer list is higher: rc.1 is above rc.
  return cmp(a->pre.size(), b->pre.size());
}

// Turns 2024-05-01T09:20:30.500+02:00 into 2024-05-01 9:20:30.5 +02:00:00: the hour loses its
// padding, the fraction its trailing zeros, and the offset gains seconds.
std::optional<std::string> release_date_text(std::string_view t) {
  auto two = [&](std::size_t at, int& out) {
    if (at + 2 > t.size() || t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return false;
    out = (t[at] - '0') * 10 + (t[at + 1] - '0');
    return true;
  };
  int y1, y2, mo, d, h, mi, s;
  // The length test comes first because it covers the direct indexing up to t[16]; 20 is the 19
  // characters through the seconds plus at least a one-letter zone. A second of 60 is accepted
  // because a leap second is written that way.
  if (t.size() < 20 || !two(0, y1) || !two(2, y2) || t[4] != '-' || !two(5, mo) || t[7] != '-' || !two(8, d) ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !two(11, h) || t[13] != ':' || !two(14, mi) || t[16] != ':' ||
      !two(17, s) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::string frac;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') frac.push_back(t[i++]);
    if (frac.empty()) return std::nullopt;
  }
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  if (frac.empty()) frac = "0";
  char sign = '+';
  int oh = 0, om = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    sign = t[i];
    // The lambda two checks its own bounds, but the colon is indexed directly and needs the length
    // test before it.
    if (!two(i + 1, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !two(i + 4, om)) return std::nullopt;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02d%02d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", y1, y2, mo, d, h, mi, s,
                frac.c_str(), sign, oh, om);
  return std::string(buf);
}

paperloom_core::Result<std::optional<Release>> parse_feed(std::string_view body, std::string_view current) {
  auto doc = paperloom_core::json::parse_value(body, {paperloom_core::json::Duplicates::LastWins});
  if (!doc) return std::unexpected(Error::msg("the update feed is not JSON: " + doc.error().display()));
  if (!doc->is_object()) return std::unexpected(Error::msg("the update feed is not a JSON object"));
  const Json& j = *doc;
  std::string_view version = json_text(j, "version");
  if (version.empty()) version = json_text(j, "name");
  if (version.empty()) return std::unexpected(Error::msg("the update feed has no `version`"));
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  auto cmp = compare_versions(version, current);
  if (!cmp) {
    return std::unexpected(Error::msg("the update feed's version is not a version: " +
                                      paperloom_core::text::unicode::excerpt(version)));
  }
  Release r;
  r.version = std::string(version);
  r.current_version = std::string(current);
  if (auto n = j.find("notes"); n != j.end() && n->is_string()) r.notes = n->get<std::string>();
  if (auto p = j.find("pub_date"); p != j.end() && p->is_string()) {
    r.date = release_date_text(p->get<std::string>());
    if (!r.date) return std::unexpected(Error::msg("invalid value for `pub_date`: not an RFC 3339 date-time"));
  }
  // A release whose entry has an address but no signature is unsigned, which
  // is not the same as a feed without a build for this platform.
  bool unsigned_entry = false;
  if (auto plats = j.find("platforms"); plats != j.end() && plats->is_object()) {
    // Tried in this order, and an entry without a signature does not end the search, so a signed
    // linux-x86_64 entry is used even when the appimage one is unsigned.
    for (const char* key : {"linux-x86_64-appimage", "linux-x86_64"}) {
      auto e = plats->find(key);
      if (e == plats->end() || !e->is_object() || json_text(*e, "url").empty()) continue;
      if (json_text(*e, "signature").empty()) {
        unsigned_entry = true;
        continue;
      }
      r.url = std::string(json_text(*e, "url"));
      r.signature = std::string(json_text(*e, "signature"));
      break;
    }
    if (r.url.empty() && !unsigned_entry) return std::unexpected(Error::msg("the update feed has no entry for linux-x86_64"));
  } else {
    r.url = std::string(json_text(j, "url"));
    r.signature = std::string(json_text(j, "signature"));
    if (r.url.empty()) return std::unexpected(Error::msg("the `url` field was not set on the updater response"));
  }
  // Comes after the checks above, so a broken feed is an error even when its version is not newer,
  // and before the signature test, so a missing signature matters only for a release that would be
  // offered.
  if (*cmp <= 0) return std::nullopt;
  if (r.url.empty() || r.signature.empty()) {
    return std::unexpected(Error::msg(
        fmt::format("Version {} is not offered: it is not signed", paperloom_core::text::unicode::excerpt(r.version))));
  }
  return r;
}

std::string cache_file_name(const Release& r) {
  std::string path;
  {
    // Drops the scheme, host, query and fragment so that the path names the file. An address with
    // a scheme but no slash after the host leaves nothing, and the name is then built from the
    // version.
    std::string_view u = r.url;
    auto scheme = u.find("://");
    if (scheme != std::string_view::npos) {
      u.remove_prefix(scheme + 3);
      auto slash = u.find('/');
      u = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
    }
    u = u.substr(0, u.find_first_of("?#"));
    path = std::string(u);
  }
  std::string name;
  // A path that ends in a slash gives an empty name and takes the fallback below: for version
  // 1.2.3 that is installer-1.2.3-linux-x86_64.
  if (path.starts_with("/")) name = path.substr(path.rfind('/') + 1);
  if (name.empty()) name = "installer-" + r.version + "-linux-x86_64";
  std::string cleaned;
  for (std::size_t i = 0; i < name.size();) {
    auto seq = paperloom_core::text::utf8_sequence_at(name, i);
    // A byte that starts no valid sequence counts as one long, so the loop always advances.
    const std::size_t len = seq.length ? seq.length : 1;
    const char32_t cp = seq.length ? seq.code_point : 0xFFFD;
    const bool bad = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' || cp == '/' || cp == ':' ||
                     cp == '<' || cp == '>' || cp == '?' || cp == '\\' || cp == '|';
    if (bad) cleaned.push_back('_');
    else cleaned.append(name, i, len);
    i += len;
  }
  std::size_t a = 0, b = cleaned.size();
  while (a < b && (cleaned[a] == ' ' || cleaned[a] == '.')) ++a;
  while (b > a && (cleaned[b - 1] == ' ' || cleaned[b - 1] == '.')) --b;
  cleaned = cleaned.substr(a, b - a);
  // A name such as .. is trimmed to nothing and ends here, so the result is not a directory
  // reference.
  if (cleaned.empty()) return "update-installer";
  std::size_t chars = 0, cut = cleaned.size();
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    // Continuation bytes are not counted, so the limit is 180 characters, not bytes, and the cut
    // falls at the start of a character.
    if ((static_cast<unsigned char>(cleaned[i]) & 0xC0) == 0x80) continue;
    if (chars == 180) {
      cut = i;
      break;
    }
    ++chars;
  }
  return cleaned.substr(0, cut);
}

// With no name to keep, everything removable goes. Failures are passed over: a directory that
// cannot be opened ends the call, and a file or non-empty folder that cannot be removed stays
// while the loop goes on.
void prune_cache_except(const fs::path& dir, const std::optional<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = paperloom_core::text::to_valid_utf8(it->path().filename().string());
    if (keep && (name == *keep || name == *keep + ".partial")) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

}  // namespace paperloom_lib::commands::updater
