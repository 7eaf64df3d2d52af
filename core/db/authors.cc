/*
 * Resolves a paper's author names and ids to stored author profiles and maintains those profiles
 * in SQLite. Input lists come from plain names or an OpenAlex work, can be merged, and are
 * resolved by ORCID, then OpenAlex id, then folded name key. Replacing a paper's authors drops its
 * old rows before resolving, an order that the upgrade of name-only profiles depends on, and
 * orphans are removed last. Functions ending in _tx work on the Db they are given and open no
 * transaction themselves; the writers that take an IndexConnection open one around all their
 * statements. Merging, deletion, listings and the anomaly report use the same tables.
 */
#include "core/db/authors.h"
#include "core/db/authors_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/db/index.h"
#include "core/db/sqlite.h"
#include "core/text/unicode.h"

namespace paperloom_core::db {
namespace unicode = paperloom_core::text::unicode;
}
#include "core/log.h"
#include "core/json/bounded.h"

namespace paperloom_core::db::authors {

namespace {
constexpr std::string_view kTarget = "paperloom_core::db::authors";

// Process-wide: profiles of every library draw from one sequence.
std::atomic<std::uint64_t> g_short_uuid_counter{1};

// The time part separates runs, since the counter restarts at 1 with the process, and the counter
// separates profiles created within one millisecond. Both are written in hex: tier "name", now
// 1000 and counter 5 give "au_name_3e85".
std::string new_profile_id(std::string_view tier, std::int64_t now) {
  std::uint64_t n = g_short_uuid_counter.fetch_add(1);
  return fmt::format("au_{}_{:x}{:x}", tier, static_cast<std::uint64_t>(now), n);
}

// Serialises on one line. The strict handler makes dump throw on invalid UTF-8, which becomes an
// empty result here so that each caller can choose its own fallback text.
std::optional<std::string> compact(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// All or nothing: text that isn't JSON, isn't an array or holds one element that isn't a string
// yields an empty list, so ["a", 1] gives nothing and not "a". An empty array is valid and sets ok
// to true, which is how the two empty results can be told apart.
std::vector<std::string> parse_string_array(std::string_view text, bool* ok = nullptr) {
  auto v = json::parse_outside_or_discarded<Json>(text);
  std::vector<std::string> out;
  if (v.is_discarded() || !v.is_array()) {
    if (ok) *ok = false;
    return out;
  }
  for (const auto& e : v) {
    if (!e.is_string()) {
      if (ok) *ok = false;
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  if (ok) *ok = true;
  return out;
}

// Folds A to Z and nothing else. Bytes of accented letters must match exactly, so "É" and "é"
// count as different here, unlike in the name key.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return false;
  }
  return true;
}

// The pointer refers into obj and is good only while obj lives unchanged. A key that is present
// with a JSON null still gives a non-null pointer, so callers test the type as well.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

// Steps a statement to its end and turns each row into a T through read_row. Strict mode fails on
// the first error. Lenient mode skips a row that can't be read, but ends at a failed step and
// returns the rows gathered so far, so a listing can be shorter than the table without an error.
template <class T>
Result<std::vector<T>> collect(Stmt& st, auto&& read_row, bool lenient) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) {
      if (lenient) break;
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) break;
    Result<T> r = read_row(st);
    if (!r) {
      if (lenient) continue;
      return std::unexpected(std::move(r.error()));
    }
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// Text stored in the source column of the authors table; a value other than Openalex is written as
// "arxiv".
std::string_view source_text(AuthorSource s) { return s == AuthorSource::Openalex ? "openalex" : "arxiv"; }

// A clock set before 1970 is clamped to 0, which also keeps the unsigned cast in new_profile_id
// from producing a huge number.
std::int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// ---- names ----

char32_t ascii_fold_char_lower(char32_t c) {
  char32_t l;
  // Below 0xC0 plain ASCII lowering is enough. From there on the Unicode lowering runs first, so
  // the table needs lowercase forms alone: "Ø" (0xD8) becomes 0xF8 and then "o".
  if (c < 0xC0) {
    l = (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
  } else {
    l = unicode::simple_lower(c);
  }
  switch (l) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: case 0x101: case 0x103: case 0x105:
      return U'a';
    case 0xE7: case 0x107: case 0x10D:
      return U'c';
    case 0xE8: case 0xE9: case 0xEA: case 0xEB: case 0x113: case 0x119: case 0x11B:
      return U'e';
    case 0xEC: case 0xED: case 0xEE: case 0xEF: case 0x12B:
      return U'i';
    case 0xF1: case 0x144:
      return U'n';
    case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: case 0xF8: case 0x14D: case 0x151:
      return U'o';
    case 0x159:
      return U'r';
    case 0xDF: case 0x15B: case 0x15F: case 0x161:
      return U's';
    case 0x165:
      return U't';
    case 0xF9: case 0xFA: case 0xFB: case 0xFC: case 0x16B: case 0x16F: case 0x171:
      return U'u';
    case 0xFD: case 0xFF:
      return U'y';
    case 0x17A: case 0x17C: case 0x17E:
      return U'z';
    // Characters outside the table keep their lowercase form, so names in other scripts still get
    // keys that tell them apart.
    default:
      return l;
  }
}

// next_char moves i past the character it decodes, which is why the loop header has no increment.
std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) unicode::append(out, ascii_fold_char_lower(unicode::next_char(text, i)));
  return out;
}

// Builds the key on which name-only matching rests: the folded family name, a bar, and the folded
// first letter of the given names. "José García" and "Garcia, J." both give "garcia|j", and a
// single word such as "Plato" gives "plato|". Different people can share a key, so a key match is
// weaker evidence than an id. A blank name returns an empty key, which callers must not match on.
NormalizedName normalize_name(std::string_view name) {
  std::string_view t = unicode::trim(name);
  if (t.empty()) return {};
  std::string family, given;
  // A comma means the family name comes first. Only the first comma splits, so later ones stay in
  // the given names.
  if (auto comma = t.find(','); comma != std::string_view::npos) {
    family = std::string(unicode::trim(t.substr(0, comma)));
    given = std::string(unicode::trim(t.substr(comma + 1)));
  } else {
    std::vector<std::string> words;
    std::string cur;
    // Without a comma the last word is the family name and the rest are the given names, joined by
    // single spaces. Whole characters are copied by their byte range, so multi-byte letters stay
    // intact.
    for (std::size_t i = 0; i < t.size();) {
      std::size_t start = i;
      char32_t c = unicode::next_char(t, i);
      if (unicode::is_whitespace(c)) {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.append(t.substr(start, i - start));
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    // Needs at least one word, which holds because t was trimmed and found non-empty above.
    family = words.back();
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
      if (w) given += ' ';
      given += words[w];
    }
  }
  NormalizedName out;
  // Reached by a name that starts with a comma, such as ", Ann". The whole text is folded to ",
  // ann", so the key is still not empty and carries no bar.
  if (family.empty()) {
    out.key = fold(t);
  } else {
    out.key = fold(family) + "|";
    // Takes the first alphabetic character and skips leading punctuation, so "(J.) Ann" gives "j".
    // If there is none, the key ends with the bar.
    for (std::size_t i = 0; i < given.size();) {
      char32_t c = unicode::next_char(given, i);
      if (unicode::is_alphabetic(c)) {
        unicode::append(out.key, ascii_fold_char_lower(c));
        break;
      }
    }
  }
  if (!family.empty()) out.family_name = family;
  if (!given.empty()) out.given_names = given;
  return out;
}

// Accepts the bare form or a URL and keeps what follows the last slash, after trailing slashes are
// dropped. The shape test is length 19 with three hyphens: four groups of four plus the hyphens.
// Upper-casing gives a final "x" one spelling, so "0000-0000-0000-000x/" is stored as
// "0000-0000-0000-000X" and equality in SQL works.
std::optional<std::string> normalize_orcid(std::string_view text) {
  std::string_view t = unicode::trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  if (auto slash = t.rfind('/'); slash != std::string_view::npos) t = unicode::trim(t.substr(slash + 1));
  std::string up = unicode::to_upper(t);
  if (up.size() == 19 && std::count(up.begin(), up.end(), '-') == 3) return up;
  return std::nullopt;
}

// Keeps the last path segment and requires a capital A followed by digits only. "A12/" gives
// "A12", while "a12", "A" and "W12" are refused, so an id of another kind can't end up in the
// author column.
std::optional<std::string> normalize_openalex_author_id(std::string_view text) {
  std::string_view t = unicode::trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  if (auto slash = t.rfind('/'); slash != std::string_view::npos) t = t.substr(slash + 1);
  if (t.size() < 2 || t[0] != 'A') return std::nullopt;
  for (char c : t.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(t);
}

// An unknown tier ranks 0, below the name tier, so it loses to each known tier in strongest_tier.
int tier_strength(std::string_view tier) {
  if (tier == kTierOrcid) return 3;
  if (tier == kTierOpenalex) return 2;
  if (tier == kTierName) return 1;
  return 0;
}

// ---- profiles ----

Result<std::string> create_profile(Db& db, std::string_view raw_name, std::string_view key, std::string_view tier,
                                   const std::optional<std::string>& orcid,
                                   const std::optional<std::string>& openalex_id,
                                   const std::optional<std::string>& family_name,
                                   const std::optional<std::string>& given_names, std::int64_t now) {
  std::string id = new_profile_id(tier, now);
  // The first alias is the raw name. If that isn't valid UTF-8, compact fails and the profile
  // starts with an empty alias list.
  std::string aliases = compact(Json::array({std::string(raw_name)})).value_or("[]");
  auto r = db.execute(
      "INSERT INTO author_profiles (id, display_name, name_key, identity_tier, orcid, openalex_id, family_name, "
      "given_names, aliases_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, raw_name, key, tier, orcid, openalex_id, family_name, given_names, aliases, now, now);
  if (!r) return std::unexpected(std::move(r.error()));
  return id;
}

// Appends the trimmed name unless an alias equal to it apart from ASCII case is present, so "J.
// Silva" after "j. silva" changes nothing. Nothing is written for a blank or known name, and
// updated_at isn't touched; callers set it themselves.
Status add_alias(Db& db, std::string_view id, std::string_view raw_name) {
  std::string old = "[]";
  if (auto v = db.query_value<std::string>("SELECT aliases_json FROM author_profiles WHERE id = ?", id); v && *v) {
    old = **v;
  }
  auto list = parse_string_array(old);
  std::string_view name = unicode::trim(raw_name);
  if (name.empty()) return {};
  for (const auto& a : list) {
    if (ascii_iequal(a, name)) return {};
  }
  list.emplace_back(name);
  Json arr = Json::array();
  for (auto& a : list) arr.push_back(a);
  // When the new list can't be serialised, the old text is written back, so the aliases already
  // stored survive.
  std::string text = compact(arr).value_or(old);
  auto r = db.execute("UPDATE author_profiles SET aliases_json = ? WHERE id = ?", text, id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Records one more sighting of a known profile: time, alias and, if given, an OpenAlex id.
// COALESCE has the stored id first, so the new one fills a gap and never replaces an id. Name, key
// and tier stay as they are.
Status update_existing(Db& db, std::string_view id, const std::optional<std::string>& openalex_id,
                       std::string_view raw_name, std::int64_t now) {
  Result<int> r = openalex_id
                      ? db.execute("UPDATE author_profiles SET openalex_id = COALESCE(openalex_id, ?), updated_at = ? "
                                   "WHERE id = ?",
                                   *openalex_id, now, id)
                      : db.execute("UPDATE author_profiles SET updated_at = ? WHERE id = ?", now, id);
  if (!r) return std::unexpected(std::move(r.error()));
  return add_alias(db, id, raw_name);
}

namespace {

struct Holder {
  std::string id;
  std::optional<std::string> orcid;
};

// An empty optional inside a success means nobody holds the id. The holder's ORCID comes along
// because resolve_strong decides by it whether both ids can belong to one person.
Result<std::optional<Holder>> holder_of_openalex(Db& db, const std::string& openalex_id) {
  auto st = db.query("SELECT id, orcid FROM author_profiles WHERE openalex_id = ? LIMIT 1", openalex_id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<Holder>{};
  Holder h;
  if (auto r = st->get(0, h.id); !r) return std::unexpected(std::move(r.error()));
  if (auto r = st->get(1, h.orcid); !r) return std::unexpected(std::move(r.error()));
  return std::optional<Holder>(std::move(h));
}

// The strong-id path shared by ORCID and OpenAlex evidence: reuse the holder
// of the id, else upgrade an unused name-only profile of the key, else create.
Result<std::string> resolve_strong(Db& db, bool by_orcid, const std::string& strong_id,
                                   std::optional<std::string> openalex_id, const std::string& raw,
                                   const NormalizedName& nn, std::int64_t now) {
  // strong_id is the ORCID or the OpenAlex id, depending on by_orcid, and openalex_id is extra
  // evidence used on the ORCID path alone. Suppose a paper gives an ORCID held by P together with
  // A12 held by Q: P is returned, A12 stays with Q and a warning is logged.
  std::string_view tier = by_orcid ? kTierOrcid : kTierOpenalex;
  auto found = by_orcid
                   ? db.query_value<std::string>("SELECT id FROM author_profiles WHERE orcid = ? LIMIT 1", strong_id)
                   : db.query_value<std::string>("SELECT id FROM author_profiles WHERE openalex_id = ? LIMIT 1",
                                                 strong_id);
  if (!found) return std::unexpected(std::move(found.error()));

  // An OpenAlex id that already belongs to another profile must not fail the
  // paper on the unique index: it is left off and the conflict stays visible
  // as two strong profiles of one name (see list_anomalies).
  std::optional<Holder> openalex_holder;
  if (by_orcid && openalex_id) {
    auto h = holder_of_openalex(db, *openalex_id);
    if (!h) return std::unexpected(std::move(h.error()));
    openalex_holder = std::move(*h);
  }

  if (*found) {
    const std::string& id = **found;
    // On the OpenAlex path the profile was found by that very id, so there is nothing left to fill
    // in.
    std::optional<std::string> touch_with = by_orcid ? openalex_id : std::nullopt;
    if (openalex_holder && openalex_holder->id != id) {
      log::warn(kTarget, "OpenAlex author id already belongs to another profile; left off",
                {{"profile", id}, {"openalex_id", *openalex_id}, {"holder", openalex_holder->id}});
      // Without this, update_existing would write an id that Q already holds into a profile whose
      // own id is empty.
      touch_with.reset();
    }
    if (auto r = update_existing(db, id, touch_with, raw, now); !r) return std::unexpected(std::move(r.error()));
    return id;
  }

  // From here on no profile has the strong id yet, and a holder exists only on the ORCID path.
  if (openalex_holder) {
    if (!openalex_holder->orcid) {
      // The OpenAlex profile of this person has no ORCID yet: it is the same
      // person, so the ORCID pins that profile.
      const std::string& id = openalex_holder->id;
      // Raises the tier and adds the ORCID but keeps the display name, since this profile already
      // stands for an identified person. The new spelling is kept as an alias.
      auto r = db.execute("UPDATE author_profiles SET identity_tier = 'orcid', orcid = ?, updated_at = ? WHERE id = ?",
                          strong_id, now, id);
      if (!r) return std::unexpected(std::move(r.error()));
      if (auto a = add_alias(db, id, raw); !a) return std::unexpected(std::move(a.error()));
      return id;
    }
    // Two different ORCIDs are treated as two people. The id stays with its holder, and the
    // profile upgraded or created below goes on without it.
    log::warn(kTarget, "OpenAlex author id belongs to a profile with another ORCID; left off",
              {{"openalex_id", *openalex_id}, {"holder", openalex_holder->id}});
    openalex_id.reset();
  }

  // Looks at the oldest name-only profile of the key that lacks the id in question. Strong
  // profiles are excluded, so a shared name alone never joins two identified people.
  auto cand = by_orcid ? db.query_value<std::string>(
                             "SELECT id FROM author_profiles WHERE name_key = ? AND identity_tier = 'name' AND orcid IS "
                             "NULL ORDER BY created_at ASC LIMIT 1",
                             nn.key)
                       : db.query_value<std::string>(
                             "SELECT id FROM author_profiles WHERE name_key = ? AND identity_tier = 'name' AND "
                             "openalex_id IS NULL ORDER BY created_at ASC LIMIT 1",
                             nn.key);
  if (!cand) return std::unexpected(std::move(cand.error()));
  if (*cand) {
    const std::string& id = **cand;
    // A name-only profile that papers still use may stand for someone else with the same key, so
    // it is upgraded only when no authors row points to it. When a paper is reprocessed, its own
    // rows are already deleted at this point, so a profile used by that paper alone counts as free
    // and keeps its id.
    auto used = db.query_value<std::int64_t>("SELECT COUNT(*) FROM authors WHERE author_id = ?", id);
    if (!used) return std::unexpected(std::move(used.error()));
    if (used->value_or(0) == 0) {
      // Here the display name is replaced by the raw name, because the profile now belongs to the
      // identified author. On the ORCID path COALESCE keeps an OpenAlex id the profile already
      // has.
      Result<int> r = by_orcid ? db.execute(
                                     "UPDATE author_profiles SET identity_tier = 'orcid', orcid = ?, openalex_id = "
                                     "COALESCE(openalex_id, ?), display_name = ?, updated_at = ? WHERE id = ?",
                                     strong_id, openalex_id, raw, now, id)
                               : db.execute(
                                     "UPDATE author_profiles SET identity_tier = 'openalex', openalex_id = ?, "
                                     "display_name = ?, updated_at = ? WHERE id = ?",
                                     strong_id, raw, now, id);
      if (!r) return std::unexpected(std::move(r.error()));
      if (auto a = add_alias(db, id, raw); !a) return std::unexpected(std::move(a.error()));
      return id;
    }
  }
  // The strong id goes into the column of its own tier. openalex_id may have been emptied above,
  // in which case the new ORCID profile starts without one.
  return by_orcid ? create_profile(db, raw, nn.key, tier, strong_id, openalex_id, nn.family_name, nn.given_names, now)
                  : create_profile(db, raw, nn.key, tier, std::nullopt, strong_id, nn.family_name, nn.given_names, now);
}

}  // namespace

// Returns one entry per accepted input, in input order, and stops at the first database error.
// Rows written for earlier inputs are visible to later ones, so the same new name twice in a list
// creates one profile and then reuses it. The shared time stamps everything written by one call
// alike.
Result<std::vector<ResolvedAuthor>> resolve_authors_tx(Db& db, const std::vector<AuthorInput>& inputs) {
  const std::int64_t now = now_ms();
  std::vector<ResolvedAuthor> out;
  out.reserve(inputs.size());
  for (const auto& in : inputs) {
    std::string raw(unicode::trim(in.name));
    // Counts characters, not bytes, so a lone initial is dropped whatever its script. The result
    // can therefore be shorter than the input.
    if (unicode::char_count(raw) < 2) continue;
    NormalizedName nn = normalize_name(raw);
    // Malformed ids become empty here, so an author with a broken ORCID falls back to the OpenAlex
    // id and then to the name.
    auto orcid = in.orcid ? normalize_orcid(*in.orcid) : std::nullopt;
    auto openalex = in.openalex_id ? normalize_openalex_author_id(*in.openalex_id) : std::nullopt;
    Result<std::string> id;
    if (orcid) {
      id = resolve_strong(db, true, *orcid, openalex, raw, nn, now);
    } else if (openalex) {
      id = resolve_strong(db, false, *openalex, std::nullopt, raw, nn, now);
    } else {
      // A bare name is matched against name-only profiles and never against a strong one, even if
      // its key is the same. That is how a name-only profile can come to stand beside a strong
      // one, which list_anomalies reports as ambiguous.
      auto found = db.query_value<std::string>(
          "SELECT id FROM author_profiles WHERE name_key = ? AND identity_tier = 'name' ORDER BY created_at ASC LIMIT 1",
          nn.key);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) {
        if (auto r = update_existing(db, **found, std::nullopt, raw, now); !r) return std::unexpected(std::move(r.error()));
        id = **found;
      } else {
        id = create_profile(db, raw, nn.key, kTierName, std::nullopt, std::nullopt, nn.family_name, nn.given_names, now);
      }
    }
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(ResolvedAuthor{std::move(*id), std::move(raw), in.source});
  }
  return out;
}

// Sweeps the whole table, but touches the name tier only; unused ORCID and OpenAlex profiles are
// kept and reported by list_anomalies. The NULL filter is essential: in SQL, NOT IN over a list
// that contains NULL is never true, so one detached authors row would stop all deletions. Returns
// the number of profiles removed.
Result<std::size_t> cleanup_orphans_tx(Db& db) {
  auto r = db.execute(
      "DELETE FROM author_profiles WHERE identity_tier = 'name' AND id NOT IN (SELECT DISTINCT author_id FROM authors "
      "WHERE author_id IS NOT NULL)");
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::size_t>(*r);
}

// The narrow form of the sweep, for the profiles a paper has just let go. A candidate that is
// strong or still used is passed over without an error.
Result<std::size_t> cleanup_orphans_among_tx(Db& db, const std::vector<std::string>& candidates) {
  // The views point into candidates, which outlives the set. A repeated id is skipped, so it costs
  // no second statement.
  std::unordered_set<std::string_view> seen;
  std::size_t removed = 0;
  for (const auto& id : candidates) {
    if (!seen.insert(id).second) continue;
    // ?1 appears twice but is bound once, so a single id argument serves both places.
    auto r = db.execute(
        "DELETE FROM author_profiles WHERE id = ?1 AND identity_tier = 'name' AND NOT EXISTS (SELECT 1 FROM authors "
        "WHERE author_id = ?1)",
        id);
    if (!r) return std::unexpected(std::move(r.error()));
    removed += static_cast<std::size_t>(*r);
  }
  return removed;
}

namespace {
// Rows detached by delete_author have a NULL author_id and are left out. An id can occur twice if
// two rows of the paper share a profile.
Result<std::vector<std::string>> paper_author_ids(Db& db, std::string_view paper_id) {
  auto st = db.query("SELECT author_id FROM authors WHERE paper_id = ? AND author_id IS NOT NULL", paper_id);
  if (!st) return std::unexpected(std::move(st.error()));
  return collect<std::string>(*st, [](Stmt& s) { return s.text(0); }, false);
}
}  // namespace

// The order of steps matters. The previous ids are read before the delete, since they can't be
// recovered afterwards, and the rows are deleted before resolving, so that resolve_strong sees a
// name-only profile used by this paper alone as unused and can upgrade it. The previous ids are
// handed back because orphan removal has to wait for the new rows.
Result<ReplacedAuthors> replace_paper_authors_tx(Db& db, std::string_view paper_id,
                                                 const std::vector<AuthorInput>& inputs) {
  ReplacedAuthors out;
  auto previous = paper_author_ids(db, paper_id);
  if (!previous) return std::unexpected(std::move(previous.error()));
  out.previous_ids = std::move(*previous);
  if (auto r = db.execute("DELETE FROM authors WHERE paper_id = ?", paper_id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto resolved = resolve_authors_tx(db, inputs);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  out.resolved = std::move(*resolved);
  // Positions count accepted authors from 0. Inputs dropped by the resolver leave no gap, so "A.
  // Silva", "B", "C. Reis" are stored at 0 and 1.
  std::int64_t pos = 0;
  for (const auto& a : out.resolved) {
    auto r = db.execute("INSERT INTO authors(paper_id, position, name, author_id, source) VALUES (?, ?, ?, ?, ?)",
                        paper_id, pos++, a.name, a.author_id, source_text(a.source));
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

// Plain names carry no ids, so these inputs take the name path in resolve_authors_tx. Blank
// entries are left out, and the text is kept untrimmed for the resolver to trim.
std::vector<AuthorInput> inputs_from_names(const std::vector<std::string>& names) {
  std::vector<AuthorInput> out;
  for (const auto& n : names) {
    if (unicode::trim(n).empty()) continue;
    out.push_back(AuthorInput{n, std::nullopt, std::nullopt, AuthorSource::Arxiv});
  }
  return out;
}

Status set_paper_authors(const IndexConnection& conn, std::string paper_id, std::vector<std::string> names) {
  return conn.call([paper_id = std::move(paper_id), names = std::move(names)](Db& db) -> Status {
    return transaction(db, [&]() -> Status {
      auto r = replace_paper_authors_tx(db, paper_id, inputs_from_names(names));
      if (!r) return std::unexpected(std::move(r.error()));
      // Runs after the new rows exist. Done earlier, it would delete profiles that the paper is
      // about to keep using.
      if (auto c = cleanup_orphans_among_tx(db, r->previous_ids); !c) return std::unexpected(std::move(c.error()));
      return {};
    });
  });
}

// ---- affiliations ----

Json to_json(const Affiliation& a) { return json::write(a); }

Json to_json(const std::vector<Affiliation>& list) { return json::write(list); }

// Text that doesn't parse gives an empty optional, which callers treat like having no
// affiliations.
std::optional<std::vector<Affiliation>> parse_affiliations(std::string_view text) {
  auto r = json::read_text<std::vector<Affiliation>>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

namespace {
// Latest last year first, with an unknown year counted as 0 and so placed at the end; equal years
// are ordered by name. The stable sort leaves entries that tie on both in their incoming order.
void canonical_order(std::vector<Affiliation>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Affiliation& a, const Affiliation& b) {
    int ya = a.year_last.value_or(0), yb = b.year_last.value_or(0);
    if (ya != yb) return ya > yb;
    return a.name < b.name;
  });
}
}  // namespace

// Sorts a copy, so the stored text doesn't depend on the order in which affiliations were
// collected, and the caller's list keeps its order.
std::string affiliations_text(const std::vector<Affiliation>& list) {
  std::vector<Affiliation> sorted = list;
  canonical_order(sorted);
  return compact(to_json(sorted)).value_or("[]");
}

// Joins two lists by trimmed, lowercased name and widens the year range: 2010 to 2014 and 2012 to
// 2019 become 2010 to 2019. The spelling and country met first win, so the list passed as first
// has priority. A year known on one side only is taken over, and entries without a name are
// dropped. Duplicates within one list are joined too.
std::vector<Affiliation> union_affiliations(const std::vector<Affiliation>& first,
                                            const std::vector<Affiliation>& second) {
  std::vector<Affiliation> out;
  std::unordered_map<std::string, std::size_t> by_key;
  auto take = [&](const Affiliation& a) {
    std::string key = unicode::to_lower(unicode::trim(a.name));
    if (key.empty()) return;
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      // The index is taken before push_back, when the size still equals the position the new entry
      // will get.
      by_key.emplace(std::move(key), out.size());
      out.push_back(a);
      return;
    }
    Affiliation& kept = out[it->second];
    if (!kept.country && a.country) kept.country = a.country;
    if (a.year_first) kept.year_first = kept.year_first ? std::min(*kept.year_first, *a.year_first) : *a.year_first;
    if (a.year_last) kept.year_last = kept.year_last ? std::max(*kept.year_last, *a.year_last) : *a.year_last;
  };
  for (const auto& a : first) take(a);
  for (const auto& a : second) take(a);
  canonical_order(out);
  return out;
}

// ---- OpenAlex ----

std::vector<AuthorInput> inputs_from_openalex_work(const Json& work) {
  std::vector<AuthorInput> out;
  const Json* ships = member(work, "authorships");
  if (!ships || !ships->is_array()) return out;
  for (const auto& a : *ships) {
    AuthorInput in;
    in.source = AuthorSource::Openalex;
    const Json* author = member(a, "author");
    // The name as printed on the paper is preferred to the display name of the OpenAlex author.
    // Ids are copied as found and normalised in resolve_authors_tx.
    if (auto raw = string_member(a, "raw_author_name")) {
      in.name = std::move(*raw);
    } else if (author && author->is_object()) {
      in.name = string_member(*author, "display_name").value_or("");
    }
    if (author && author->is_object()) {
      in.orcid = string_member(*author, "orcid");
      in.openalex_id = string_member(*author, "id");
    }
    out.push_back(std::move(in));
  }
  return out;
}

// Fills gaps only, so an id the target already has is never replaced.
void apply_openalex_ids(AuthorInput& target, const AuthorInput& source) {
  if (!target.orcid && source.orcid) target.orcid = source.orcid;
  if (!target.openalex_id && source.openalex_id) target.openalex_id = source.openalex_id;
}

// The arXiv list sets order and spelling, and OpenAlex adds ids and missing authors. The first
// pass pairs equal keys at equal positions, the second pairs the remaining ones by key alone, and
// what is left is appended. With arXiv "A. Silva", "B. Costa" and OpenAlex "B. Costa", "A. Silva",
// "C. Reis", no position matches, the second pass finds both, and "C. Reis" becomes the third
// author.
std::vector<AuthorInput> merge_openalex_into_arxiv(const std::vector<AuthorInput>& arxiv,
                                                   const std::vector<AuthorInput>& openalex) {
  std::vector<AuthorInput> out = arxiv;
  std::vector<std::string> keys;
  keys.reserve(arxiv.size());
  for (const auto& a : arxiv) keys.push_back(normalize_name(a.name).key);
  std::vector<bool> used(openalex.size(), false);
  std::size_t shorter = std::min(arxiv.size(), openalex.size());
  for (std::size_t i = 0; i < shorter; ++i) {
    auto k = normalize_name(openalex[i].name).key;
    // An empty key must not match, or two blank names would be paired. Comparing by position first
    // settles which is which when two authors of a paper share a key.
    if (!k.empty() && k == keys[i]) {
      apply_openalex_ids(out[i], openalex[i]);
      used[i] = true;
    }
  }
  // Maps each key to the indexes of unpaired OpenAlex authors, so that several people with one key
  // can each be used once.
  std::unordered_map<std::string, std::vector<std::size_t>> candidates;
  for (std::size_t j = 0; j < openalex.size(); ++j) {
    if (used[j]) continue;
    auto k = normalize_name(openalex[j].name).key;
    if (!k.empty()) candidates[k].push_back(j);
  }
  // Until the last loop appends, out has the length of arxiv, so keys[i] belongs to out[i].
  // Entries that already have both ids are passed over.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].orcid && out[i].openalex_id) continue;
    if (keys[i].empty()) continue;
    auto it = candidates.find(keys[i]);
    if (it == candidates.end() || it->second.empty()) continue;
    // Taking the index off the list keeps one OpenAlex author from lending ids to two arXiv
    // authors. The last of several equal keys is used first.
    std::size_t j = it->second.back();
    it->second.pop_back();
    apply_openalex_ids(out[i], openalex[j]);
    used[j] = true;
  }
  for (std::size_t j = 0; j < openalex.size(); ++j) {
    if (used[j] || unicode::trim(openalex[j].name).empty()) continue;
    AuthorInput copy = openalex[j];
    copy.source = AuthorSource::Openalex;
    out.push_back(std::move(copy));
  }
  return out;
}

// Adds what one OpenAlex authorship tells about a profile that has already been resolved: ids,
// affiliations and the year of the work. The tier and the names are left alone.
Status enrich_profile_from_openalex(Db& db, std::string_view profile_id, const Json& authorship,
                                    std::optional<std::int32_t> year) {
  const std::int64_t updated_at = now_ms();
  std::optional<std::string> openalex_id, orcid;
  if (const Json* author = member(authorship, "author"); author && author->is_object()) {
    if (auto id = string_member(*author, "id")) openalex_id = normalize_openalex_author_id(*id);
    if (auto o = string_member(*author, "orcid")) orcid = normalize_orcid(*o);
  }
  std::vector<Affiliation> fresh;
  if (const Json* inst = member(authorship, "institutions"); inst && inst->is_array()) {
    for (const auto& i : *inst) {
      auto name = string_member(i, "display_name");
      if (!name) continue;
      // A single work is evidence for its own year only, so the range starts and ends there; the
      // merge below widens it. If the year is unknown, both ends stay empty.
      fresh.push_back(Affiliation{std::move(*name), string_member(i, "country_code"), year, year});
    }
  }
  std::vector<Affiliation> stored;
  // The result has three layers: the query succeeded, the row exists, and the column isn't NULL.
  // Each is tested before the text is read, hence the triple dereference.
  if (auto t = db.query_value<std::optional<std::string>>("SELECT affiliations_json FROM author_profiles WHERE id = ?",
                                                          profile_id);
      t && *t && **t) {
    if (auto list = parse_affiliations(***t)) stored = std::move(*list);
  }
  std::vector<Affiliation> merged;
  std::unordered_map<std::string, std::size_t> by_key;
  // If stored entries differ only in case, the later one takes the place of the earlier, so the
  // merged list has one entry per lowercased name.
  for (auto& s : stored) {
    auto key = unicode::to_lower(s.name);
    if (auto it = by_key.find(key); it != by_key.end()) {
      merged[it->second] = std::move(s);
    } else {
      by_key.emplace(std::move(key), merged.size());
      merged.push_back(std::move(s));
    }
  }
  for (auto& n : fresh) {
    auto key = unicode::to_lower(n.name);
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      by_key.emplace(std::move(key), merged.size());
      merged.push_back(std::move(n));
      continue;
    }
    Affiliation& kept = merged[it->second];
    // The range widens only where both sides have a year: a stored 2015 to 2018 with a work of
    // 2020 becomes 2015 to 2020. A stored entry without years stays without them, unlike in
    // union_affiliations.
    if (kept.year_first && n.year_first && *n.year_first < *kept.year_first) kept.year_first = n.year_first;
    if (kept.year_last && n.year_last && *n.year_last > *kept.year_last) kept.year_last = n.year_last;
    if (!kept.country && n.country) kept.country = n.country;
  }
  std::string text = affiliations_text(merged);
  // Here the new ids stand first in COALESCE, the reverse of update_existing: an id from the
  // authorship replaces the stored one, and a missing one leaves it. MAX keeps the last known year
  // from moving back when an older work is processed later.
  auto r = db.execute(
      "UPDATE author_profiles SET orcid = COALESCE(?, orcid), openalex_id = COALESCE(?, openalex_id), "
      "affiliations_json = ?, last_known_year = MAX(COALESCE(last_known_year, 0), COALESCE(?, 0)), updated_at = ? "
      "WHERE id = ?",
      orcid, openalex_id, text, year, updated_at, profile_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// ---- merge and removal ----

std::string strongest_tier(std::string_view first, std::string_view second) {
  return tier_strength(second) > tier_strength(first) ? std::string(second) : std::string(first);
}

// Both display names go in before the aliases, so the name of the profile that disappears stays on
// record. Entries are compared after trimming and lowercasing, and the first spelling is the one
// kept: "J. Silva" followed by "j. silva" leaves "J. Silva".
std::vector<std::string> union_aliases(const std::vector<std::string>& first, const std::vector<std::string>& second,
                                       std::string_view first_name, std::string_view second_name) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto take = [&](std::string_view text) {
    std::string_view t = unicode::trim(text);
    if (t.empty()) return;
    if (seen.insert(unicode::to_lower(t)).second) out.emplace_back(t);
  };
  take(first_name);
  take(second_name);
  for (const auto& a : first) take(a);
  for (const auto& a : second) take(a);
  return out;
}

// An unknown id is a success with an empty optional, which lets merge_authors tell a missing
// author from a failed query.
Result<std::optional<ProfileSnapshot>> load_profile_tx(Db& db, std::string_view id) {
  auto st = db.query(
      "SELECT display_name, identity_tier, orcid, openalex_id, family_name, given_names, homepage, works_count, "
      "cited_by_count, last_known_year, aliases_json, affiliations_json FROM author_profiles WHERE id = ?",
      id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<ProfileSnapshot>{};
  ProfileSnapshot p;
  // Each read runs only while the previous ones succeeded, so ok holds the first error. The
  // indexes follow the column order of the SELECT and must change with it.
  Status ok = st->get(0, p.display_name);
  if (ok) ok = st->get(1, p.tier);
  if (ok) ok = st->get(2, p.orcid);
  if (ok) ok = st->get(3, p.openalex_id);
  if (ok) ok = st->get(4, p.family_name);
  if (ok) ok = st->get(5, p.given_names);
  if (ok) ok = st->get(6, p.homepage);
  if (ok) ok = st->get(7, p.works_count);
  if (ok) ok = st->get(8, p.cited_by_count);
  if (ok) ok = st->get(9, p.last_known_year);
  if (!ok) return std::unexpected(std::move(ok.error()));
  // The two JSON columns are read leniently: text that can't be parsed leaves an empty list
  // instead of failing the load.
  p.aliases = parse_string_array(st->text(10).value_or("[]"));
  if (auto aff = st->opt_text(11); aff && *aff) {
    if (auto list = parse_affiliations(**aff)) p.affiliations = std::move(*list);
  }
  return std::optional<ProfileSnapshot>(std::move(p));
}

Status merge_authors(const IndexConnection& conn, std::string keep_id, std::string merge_id) {
  // Merging a profile into itself would delete the row that is to be kept, so it is refused before
  // the database is touched.
  if (keep_id == merge_id) return std::unexpected(Error::invalid("Cannot merge an author into itself."));
  return conn.call([keep_id = std::move(keep_id), merge_id = std::move(merge_id)](Db& db) -> Status {
    return transaction(db, [&]() -> Status {
      auto keep = load_profile_tx(db, keep_id);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) return std::unexpected(Error::msg("Author " + keep_id + " not found"));
      auto merge = load_profile_tx(db, merge_id);
      if (!merge) return std::unexpected(std::move(merge.error()));
      if (!*merge) return std::unexpected(Error::msg("Author " + merge_id + " not found"));
      const ProfileSnapshot& k = **keep;
      const ProfileSnapshot& m = **merge;
      // The kept profile's value wins and the other one fills gaps. Counts are picked in the same
      // way and not added together.
      auto pick = [](const auto& a, const auto& b) { return a ? a : b; };
      std::string tier = strongest_tier(k.tier, m.tier);
      auto orcid = pick(k.orcid, m.orcid);
      auto openalex = pick(k.openalex_id, m.openalex_id);
      auto family = pick(k.family_name, m.family_name);
      auto given = pick(k.given_names, m.given_names);
      auto homepage = pick(k.homepage, m.homepage);
      auto works = pick(k.works_count, m.works_count);
      auto cited = pick(k.cited_by_count, m.cited_by_count);
      // The later year wins when both are known. With one known, pick returns that one.
      std::optional<std::int32_t> last_year =
          (k.last_known_year && m.last_known_year) ? std::max(*k.last_known_year, *m.last_known_year)
                                                   : pick(k.last_known_year, m.last_known_year);
      auto aliases = union_aliases(k.aliases, m.aliases, k.display_name, m.display_name);
      auto affiliations = union_affiliations(k.affiliations, m.affiliations);

      // Both profiles are already in memory, so the merged row can go first. The authors rows are
      // repointed before it is deleted, and it is deleted before the kept row is updated: OpenAlex
      // ids are unique, and the kept profile may take over the id the other one held.
      if (auto r = db.execute("UPDATE authors SET author_id = ? WHERE author_id = ?", keep_id, merge_id); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (auto r = db.execute("DELETE FROM author_profiles WHERE id = ?", merge_id); !r) {
        return std::unexpected(std::move(r.error()));
      }
      Json arr = Json::array();
      for (auto& a : aliases) arr.push_back(a);
      std::string aliases_text = compact(arr).value_or("[]");
      std::string aff_text = compact(to_json(affiliations)).value_or("[]");
      auto r = db.execute(
          "UPDATE author_profiles SET identity_tier = ?, orcid = ?, openalex_id = ?, family_name = ?, given_names = ?, "
          "homepage = ?, works_count = ?, cited_by_count = ?, last_known_year = ?, aliases_json = ?, "
          "affiliations_json = ?, updated_at = ? WHERE id = ?",
          tier, orcid, openalex, family, given, homepage, works, cited, last_year, aliases_text, aff_text, now_ms(),
          keep_id);
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    });
  });
}

// The author's rows on papers stay, with their printed names, and only lose the link to the
// profile. They then show up in the queries as rows with a NULL author_id.
Status delete_author(const IndexConnection& conn, std::string id) {
  return conn.call([id = std::move(id)](Db& db) -> Status {
    return transaction(db, [&]() -> Status {
      if (auto r = db.execute("UPDATE authors SET author_id = NULL WHERE author_id = ?", id); !r) {
        return std::unexpected(std::move(r.error()));
      }
      auto r = db.execute("DELETE FROM author_profiles WHERE id = ?", id);
      if (!r) return std::unexpected(std::move(r.error()));
      // An unknown id is noticed by the delete count. The update before it has then matched
      // nothing unless rows pointed to a profile that doesn't exist.
      if (*r == 0) return std::unexpected(Error::msg("Author " + id + " not found"));
      return {};
    });
  });
}

// ---- queries ----

Result<std::vector<AuthorListRow>> list_authors(const IndexConnection& conn) {
  // The left joins keep profiles without papers, with a count of 0 and no year. DISTINCT counts a
  // paper once even if two of its rows point to the same profile. last_known_year is filled from
  // the papers in the library, not from the profile column that get_author reads.
  return conn.call([](Db& db) -> Result<std::vector<AuthorListRow>> {
    auto st = db.prepare(
        "SELECT ap.id, ap.display_name, ap.identity_tier, ap.orcid, ap.openalex_id, "
        "COUNT(DISTINCT a.paper_id) AS paper_count, MAX(p.year) AS last_year "
        "FROM author_profiles ap LEFT JOIN authors a ON a.author_id = ap.id LEFT JOIN papers p ON p.id = a.paper_id "
        "GROUP BY ap.id ORDER BY paper_count DESC, ap.display_name ASC");
    if (!st) return std::unexpected(std::move(st.error()));
    return collect<AuthorListRow>(
        *st,
        [](Stmt& s) -> Result<AuthorListRow> {
          AuthorListRow r;
          Status ok = s.get(0, r.id);
          if (ok) ok = s.get(1, r.display_name);
          if (ok) ok = s.get(2, r.identity_tier);
          if (ok) ok = s.get(3, r.orcid);
          if (ok) ok = s.get(4, r.openalex_id);
          if (ok) ok = s.get(5, r.paper_count);
          if (ok) ok = s.get(6, r.last_known_year);
          if (!ok) return std::unexpected(std::move(ok.error()));
          return r;
        },
        true);
  });
}

Result<std::optional<AuthorProfileRow>> get_author(const IndexConnection& conn, std::string id) {
  // Reads the whole profile; an unknown id gives an empty optional, not an error.
  return conn.call([id = std::move(id)](Db& db) -> Result<std::optional<AuthorProfileRow>> {
    auto st = db.query(
        "SELECT ap.id, ap.display_name, ap.name_key, ap.identity_tier, ap.orcid, ap.openalex_id, ap.family_name, "
        "ap.given_names, ap.aliases_json, ap.affiliations_json, ap.homepage, ap.works_count, ap.cited_by_count, "
        "ap.last_known_year, (SELECT COUNT(DISTINCT paper_id) FROM authors WHERE author_id = ap.id) AS paper_count "
        "FROM author_profiles ap WHERE ap.id = ?",
        id);
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<AuthorProfileRow>{};
    AuthorProfileRow r;
    Status ok = st->get(0, r.id);
    if (ok) ok = st->get(1, r.display_name);
    if (ok) ok = st->get(2, r.name_key);
    if (ok) ok = st->get(3, r.identity_tier);
    if (ok) ok = st->get(4, r.orcid);
    if (ok) ok = st->get(5, r.openalex_id);
    if (ok) ok = st->get(6, r.family_name);
    if (ok) ok = st->get(7, r.given_names);
    // Columns 8 and 9 hold JSON and are skipped in this chain. They are read below, where text
    // that can't be parsed leaves an empty list.
    if (ok) ok = st->get(10, r.homepage);
    if (ok) ok = st->get(11, r.works_count);
    if (ok) ok = st->get(12, r.cited_by_count);
    if (ok) ok = st->get(13, r.last_known_year);
    if (ok) ok = st->get(14, r.paper_count);
    if (!ok) return std::unexpected(std::move(ok.error()));
    r.aliases = parse_string_array(st->text(8).value_or("[]"));
    if (auto aff = st->text(9)) {
      if (auto list = parse_affiliations(*aff)) r.affiliations = std::move(*list);
    }
    return std::optional<AuthorProfileRow>(std::move(r));
  });
}

Result<std::vector<AuthorPaperRow>> list_papers_for_author(const IndexConnection& conn, std::string id) {
  // Returns one row per authors entry, so a paper that lists the profile twice appears twice, each
  // time with its own position and printed name. Newest papers come first, undated ones count as
  // year 0 and come last, and the title orders equal years.
  return conn.call([id = std::move(id)](Db& db) -> Result<std::vector<AuthorPaperRow>> {
    auto st = db.query(
        "SELECT a.paper_id, p.title, p.year, p.arxiv_id, p.doi, a.position, a.name FROM authors a "
        "JOIN papers p ON p.id = a.paper_id WHERE a.author_id = ? ORDER BY COALESCE(p.year, 0) DESC, p.title",
        id);
    if (!st) return std::unexpected(std::move(st.error()));
    return collect<AuthorPaperRow>(
        *st,
        [](Stmt& s) -> Result<AuthorPaperRow> {
          AuthorPaperRow r;
          Status ok = s.get(0, r.paper_id);
          if (ok) ok = s.get(1, r.title);
          if (ok) ok = s.get(2, r.year);
          if (ok) ok = s.get(3, r.arxiv_id);
          if (ok) ok = s.get(4, r.doi);
          if (ok) ok = s.get(5, r.position);
          if (ok) ok = s.get(6, r.raw_name);
          if (!ok) return std::unexpected(std::move(ok.error()));
          return r;
        },
        true);
  });
}

namespace {
// Keeps empty pieces: "a,,b" gives three entries and empty text gives one empty entry. The result
// is therefore never empty, which grouped_anomalies relies on when it takes the front.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Rows of a grouped name-key statement: (key, ids, names, count...).
Status grouped_anomalies(Db& db, std::string_view sql, std::string_view kind, std::vector<AuthorAnomaly>& out,
                         const std::function<std::string(Stmt&, std::size_t names)>& detail) {
  // A statement that can't be prepared is an error, but a failed step ends the loop with success,
  // so the findings gathered so far are still shown.
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    auto ids = st->text(1);
    auto names = st->text(2);
    if (!ids || !names) continue;
    auto name_list = split(*names, '|');
    // Commas split the ids because GROUP_CONCAT uses them by default, while names need the bar
    // since they may contain commas. detail runs while the statement is still on this row, so it
    // can read the extra columns from index 3 on.
    out.push_back(AuthorAnomaly{std::string(kind), split(*ids, ','), name_list.front(), detail(*st, name_list.size())});
  }
  return {};
}
}  // namespace

Result<std::vector<AuthorAnomaly>> list_anomalies(const IndexConnection& conn) {
  return conn.call([](Db& db) -> Result<std::vector<AuthorAnomaly>> {
    std::vector<AuthorAnomaly> out;
    // Finds keys that have at least one name-only and one strong profile. Empty keys are left out
    // here and in the other grouped checks, as they would lump unrelated profiles together.
    auto ambiguous = grouped_anomalies(
        db,
        "SELECT name_key, GROUP_CONCAT(id), GROUP_CONCAT(display_name, '|'), "
        "SUM(CASE WHEN identity_tier = 'name' THEN 1 ELSE 0 END) AS name_only_count, "
        "SUM(CASE WHEN identity_tier IN ('orcid','openalex') THEN 1 ELSE 0 END) AS strong_count "
        "FROM author_profiles WHERE name_key != '' GROUP BY name_key "
        "HAVING name_only_count > 0 AND strong_count > 0",
        "ambiguous-name", out, [](Stmt&, std::size_t n) {
          std::size_t m = n > 1 ? n - 1 : 1;
          return fmt::format("{} records share this name; {} have ORCID/OpenAlex, the rest are name-only.", n, m);
        });
    if (!ambiguous) return std::unexpected(std::move(ambiguous.error()));

    // Profiles without an ORCID are filtered out before grouping, so a key is reported only if two
    // or more of its profiles have one. Column 3 carries the count for the message.
    auto orcids = grouped_anomalies(
        db,
        "SELECT name_key, GROUP_CONCAT(id), GROUP_CONCAT(display_name, '|'), COUNT(*) AS cnt "
        "FROM author_profiles WHERE orcid IS NOT NULL AND name_key != '' GROUP BY name_key HAVING cnt > 1",
        "multiple-orcids-same-name", out, [](Stmt& s, std::size_t) {
          return fmt::format("{} distinct ORCIDs share this name. Likely separate people; verify if uncertain.",
                             s.i64(3).value_or(0));
        });
    if (!orcids) return std::unexpected(std::move(orcids.error()));

    {
      // Orphan cleanup spares strong profiles, so unused ones gather here for the user to judge.
      // The NULL filter is needed for the same reason as in cleanup_orphans_tx.
      auto st = db.prepare(
          "SELECT id, display_name FROM author_profiles WHERE identity_tier IN ('orcid','openalex') "
          "AND id NOT IN (SELECT DISTINCT author_id FROM authors WHERE author_id IS NOT NULL)");
      if (!st) return std::unexpected(std::move(st.error()));
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        auto id = st->text(0);
        auto name = st->text(1);
        if (!id || !name) continue;
        out.push_back(AuthorAnomaly{"orphan-orcid", {std::move(*id)}, std::move(*name),
                                    "ORCID/OpenAlex record with no attached papers."});
      }
    }

    {
      // This check is per paper, so the id list of the finding holds a paper id and not a profile
      // id. Authors without a profile count neither as strong nor as weak, because the CASE falls
      // to 0 on a NULL tier. The report stops at 200 papers.
      auto st = db.prepare(
          "SELECT a.paper_id, p.title, "
          "SUM(CASE WHEN ap.identity_tier IN ('orcid','openalex') THEN 1 ELSE 0 END) AS strong, "
          "SUM(CASE WHEN ap.identity_tier = 'name' THEN 1 ELSE 0 END) AS weak "
          "FROM authors a LEFT JOIN author_profiles ap ON ap.id = a.author_id LEFT JOIN papers p ON p.id = a.paper_id "
          "GROUP BY a.paper_id HAVING strong > 0 AND weak > 0 LIMIT 200");
      if (!st) return std::unexpected(std::move(st.error()));
      for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        auto id = st->text(0);
        // opt_text separates a NULL title from a failed read: the first falls back to the paper id
        // as the name, the second skips the row.
        auto title = st->opt_text(1);
        auto strong = st->i64(2);
        auto weak = st->i64(3);
        if (!id || !title || !strong || !weak) continue;
        std::string name = title->value_or(*id);
        out.push_back(AuthorAnomaly{
            "mixed-sources", {*id}, std::move(name),
            fmt::format("{} authors have ORCID/OpenAlex, {} are name-only. Reprocess OpenAlex to resolve.", *strong,
                        *weak)});
      }
    }

    // An OpenAlex id that resolution had to leave off (it belonged to another
    // profile) leaves one person as an ORCID profile without OpenAlex id beside
    // an OpenAlex profile without ORCID.
    auto split_identity = grouped_anomalies(
        db,
        "SELECT name_key, GROUP_CONCAT(id), GROUP_CONCAT(display_name, '|'), "
        "SUM(CASE WHEN identity_tier = 'orcid' AND openalex_id IS NULL THEN 1 ELSE 0 END) AS orcid_only, "
        "SUM(CASE WHEN identity_tier = 'openalex' AND orcid IS NULL THEN 1 ELSE 0 END) AS openalex_only "
        "FROM author_profiles WHERE name_key != '' AND identity_tier IN ('orcid','openalex') GROUP BY name_key "
        "HAVING orcid_only > 0 AND openalex_only > 0",
        "split-identity", out, [](Stmt&, std::size_t n) {
          return fmt::format(
              "{} records share this name, one pinned by ORCID and one by OpenAlex only. Likely one person; merge "
              "them if so.",
              n);
        });
    if (!split_identity) return std::unexpected(std::move(split_identity.error()));
    return out;
  });
}

}  // namespace paperloom_core::db::authors
