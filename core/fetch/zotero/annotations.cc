/*
 * Turns a Zotero item's annotations into annotations.json records and, where they cannot be placed
 * on a page, into a marked block of notes.md. Import and sync share one path: choose splits the
 * annotations and picks the PDF to measure, convert yields records and fallback entries, and the
 * sidecar is written before the notes. That order matters, because after a sidecar failure the
 * conversion is repeated without page sizes so that the text reaches the notes instead. Import
 * only adds records; sync also replaces and removes them, guided by the previous run's hashes.
 * Records are matched by id, "zotero-" plus the annotation key.
 */
#include "core/fetch/zotero/annotations.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "core/fetch/zotero/files.h"
#include "core/fetch/zotero/item.h"
#include "core/fetch/zotero/link.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/pdf/pdf.h"
#include "core/pipeline/atomic.h"
#include "core/runtime.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::zotero::annotations {

namespace {

namespace uni = text::unicode;
using json::Json;
using Sorted = nlohmann::json;  // std::map objects: keys in byte order, as the file is written

constexpr std::string_view kTarget = "paperloom_core::fetch::zotero::annotations";

// Blank counts as absent: "  " and a missing value both give nullopt, so convert can test for
// content by presence alone.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = uni::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Both fields stay empty when the key is missing or null, so "{}" parses to a Position that
// convert then finds unplaceable.
struct Position {
  std::optional<std::uint32_t> page_index;
  std::optional<std::vector<std::array<double, 4>>> rects;
};

// A value of the wrong type rejects the whole position rather than the one field, so a half-read
// rectangle list never reaches convert. {"pageIndex":0,"rects":[[72,700,144,720]]} gives page 0
// and one rectangle.
std::optional<Position> parse_position(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = json::parse_value(*text, json::ParseOptions{json::Duplicates::AllRefused});
  if (!v || !v->is_object()) return std::nullopt;
  Position p;
  if (auto it = v->find("pageIndex"); it != v->end() && !it->is_null()) {
    // The range is checked before the cast below, which would otherwise turn -1 into a huge page
    // index.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > UINT32_MAX) return std::nullopt;
    p.page_index = static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  if (auto it = v->find("rects"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    std::vector<std::array<double, 4>> rects;
    for (const auto& r : *it) {
      if (!r.is_array() || r.size() != 4) return std::nullopt;
      std::array<double, 4> a{};
      for (std::size_t i = 0; i < 4; ++i) {
        if (!r[i].is_number()) return std::nullopt;
        a[i] = r[i].get<double>();
      }
      rects.push_back(a);
    }
    p.rects = std::move(rects);
  }
  return p;
}

// JSON has no notation for NaN or infinity, so such a value is stored as an explicit null.
Sorted num(double v) { return std::isfinite(v) ? Sorted(v) : Sorted(nullptr); }

// A NaN operand loses to the other one, whichever side it is on; std::min alone would give a
// result that depends on the operand order.
double min_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double max_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// Counts days from 1970-01-01 in the Gregorian calendar, negative before it. The year is taken to
// start in March, so the leap day falls at its end and needs no special case. For 2023-05-01: era
// 5, yoe 23, doy 61, doe 8461, and 5 * 146097 + 8461 - 719468 = 19478.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11; the 153/5 factor reproduces the 31 and 30 day
  // pattern of the months from March on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the number from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD?HH:MM:SS" at the start; the milliseconds of that UTC time and the rest.
std::optional<std::pair<std::int64_t, std::string_view>> parse_date_time(std::string_view s, char sep) {
  // Digits only, with no sign or space accepted; a field reaching past the end of the string gives
  // nullopt.
  auto num_at = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num_at(0, 4), mo = num_at(5, 2), d = num_at(8, 2), h = num_at(11, 2), mi = num_at(14, 2), se = num_at(17, 2);
  // The separators are indexed only after all six numbers were found. The last one ends at offset
  // 19, so every index used here and on the next line is in range.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
  if (sep == 'T' ? (s[10] != 'T' && s[10] != 't') : s[10] != sep) return std::nullopt;
  // Second 60 is let through for leap seconds and simply counts on into the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  std::int64_t ms = (days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 +
                     *mi * 60 + *se) * 1000;
  return std::make_pair(ms, s.substr(19));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Adds the records whose id is not in the array yet and leaves existing elements untouched, so the
// user's edits win over the imported version. A missing or non-array value under the key is first
// replaced by an empty array.
void merge_records(Sorted& obj, const char* key, const std::vector<Json>& records, std::uint64_t& added) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) obj[key] = Sorted::array();
  Sorted& arr = obj[key];
  std::set<std::string> ids;
  for (const auto& e : arr) {
    if (e.is_object()) {
      if (auto id = e.find("id"); id != e.end() && id->is_string()) ids.insert(id->get<std::string>());
    }
  }
  for (const auto& r : records) {
    const std::string id = r.value("id", "");
    if (ids.count(id)) continue;
    // The round trip through text converts the record to the sorted-key type, at every nesting
    // level.
    arr.push_back(Sorted::parse(r.dump()));
    // Remembering the new id also stops a second record with the same id within this batch.
    ids.insert(id);
    ++added;
  }
}

// Returns the number of records added. An existing file that cannot be read, parsed or used as an
// object is an error and stays as it is; the caller then moves everything to notes.md.
Result<std::uint64_t> merge_into_sidecar(const fs::path& folder, const std::vector<Json>& highlights,
                                         const std::vector<Json>& free_text) {
  const fs::path file = folder / "annotations.json";
  Sorted obj;
  auto bytes = paperloom_core::files::read_all(file);
  if (!bytes) {
    // Only a missing file may start from an empty object. Doing so after any other read error
    // would overwrite records that are still on disk.
    if (!bytes.error().is_not_found()) {
      return std::unexpected(Error::msg(fmt::format("read annotations.json: {}", bytes.error().display())));
    }
    obj = Sorted{{"freeText", Sorted::array()}, {"highlights", Sorted::array()}};
  } else {
    auto parsed = json::parse_value(*bytes, json::ParseOptions{json::Duplicates::LastWins});
    if (!parsed) return std::unexpected(Error::context("existing annotations.json is not valid JSON", parsed.error().to_error()));
    if (!parsed->is_object()) return std::unexpected(Error::msg("existing annotations.json is not a JSON object"));
    obj = Sorted::parse(parsed->dump());
  }
  std::uint64_t added = 0;
  merge_records(obj, "highlights", highlights, added);
  merge_records(obj, "freeText", free_text, added);
  // With nothing new the file is not written at all, so repeating an import leaves its formatting
  // alone.
  if (added == 0) return 0;
  // The replace handler writes invalid UTF-8 as the replacement character, where the default
  // handler would throw.
  if (auto st = pipeline::atomic::write_atomic(file, obj.dump(2, ' ', false, Sorted::error_handler_t::replace)); !st) {
    return std::unexpected(Error::context("write annotations.json", Error::io(std::move(st.error())), false));
  }
  return added;
}

// Puts a freshly rendered block in place of the old one, or appends it after a blank line when
// there is no old one. The block is replaced as a whole, so edits made between the markers are
// lost while the text outside them is kept.
Status upsert_notes_fallback(const fs::path& folder, const std::vector<FallbackEntry>& entries) {
  const fs::path file = folder / "notes.md";
  std::string text;
  auto bytes = paperloom_core::files::read_all(file);
  if (bytes) text = std::move(*bytes);
  else if (!bytes.error().is_not_found()) return std::unexpected(Error::msg(fmt::format("read notes.md: {}", bytes.error().display())));
  const std::string section = render_fallback_section(entries);
  auto s = text.find(kStart);
  auto e = text.find(kEnd);
  std::string next;
  if (s != std::string::npos && e != std::string::npos && e >= s) {
    // The rendered section ends exactly at kEnd, so resuming right after the old end marker keeps
    // the following text, newline included, unchanged.
    next = text.substr(0, s) + section + text.substr(e + kEnd.size());
  } else if (uni::trim(text).empty()) {
    next = section;
  } else {
    next = std::string(uni::trim_end(text)) + "\n\n" + section;
  }
  if (auto st = pipeline::atomic::write_atomic(file, next); !st) {
    return std::unexpected(Error::context("write notes.md", Error::io(std::move(st.error())), false));
  }
  return {};
}

}  // namespace

// Any number outside 1 to 6 becomes Other, which convert can only send to the fallback block.
ZoteroAnnotationKind kind_from_number(std::int64_t n) {
  switch (n) {
    case 1: return ZoteroAnnotationKind::Highlight;
    case 5: return ZoteroAnnotationKind::Underline;
    case 2: return ZoteroAnnotationKind::Note;
    case 6: return ZoteroAnnotationKind::Text;
    case 3: return ZoteroAnnotationKind::Image;
    case 4: return ZoteroAnnotationKind::Ink;
    default: return ZoteroAnnotationKind::Other;
  }
}

// The match is exact and case-sensitive: "ink" gives Ink, "INK" gives Other.
ZoteroAnnotationKind kind_from_text(std::string_view t) {
  if (t == "highlight") return ZoteroAnnotationKind::Highlight;
  if (t == "underline") return ZoteroAnnotationKind::Underline;
  if (t == "note") return ZoteroAnnotationKind::Note;
  if (t == "text") return ZoteroAnnotationKind::Text;
  if (t == "image") return ZoteroAnnotationKind::Image;
  if (t == "ink") return ZoteroAnnotationKind::Ink;
  return ZoteroAnnotationKind::Other;
}

// These labels are shown in notes.md and also feed source_hash. Rewording one changes the hash of
// each annotation of that kind, and the next sync would then take them all for changed and replace
// their records.
std::string_view kind_label(ZoteroAnnotationKind k) {
  switch (k) {
    case ZoteroAnnotationKind::Highlight: return "Highlight";
    case ZoteroAnnotationKind::Underline: return "Underline";
    case ZoteroAnnotationKind::Note: return "Note";
    case ZoteroAnnotationKind::Text: return "Text";
    case ZoteroAnnotationKind::Image: return "Image";
    case ZoteroAnnotationKind::Ink: return "Ink";
    default: return "Annotation";
  }
}

// Covers the fields whose change should make sync act. The key and date_added are left out, so a
// new date alone goes unnoticed, and a missing optional hashes like an empty string.
std::string source_hash(const ZoteroAnnotation& a) {
  return link::hash_hex({std::string(kind_label(a.kind)), a.text.value_or(""), a.comment.value_or(""), a.color.value_or(""),
                         a.page_label.value_or(""), a.sort_index, a.position.value_or("")});
}

// Accepts "YYYY-MM-DD HH:MM:SS", read as UTC, or the T form with a mandatory zone; everything else
// gives the current time. "2023-05-01T12:00:00+02:00" is 1682942400000 - 7200000 = 1682935200000.
std::int64_t created_at_ms(const std::optional<std::string>& date) {
  if (!date) return now_ms();
  auto t = uni::trim(*date);
  if (t.empty()) return now_ms();
  if (auto plain = parse_date_time(t, ' '); plain && plain->second.empty()) return plain->first;
  if (auto r = parse_date_time(t, 'T')) {
    std::int64_t ms = r->first;
    std::string_view rest = r->second;
    if (rest.starts_with('.')) {
      rest.remove_prefix(1);
      std::int64_t frac = 0;
      int digits = 0;
      while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
        // Digits past the third are consumed but not counted, so ".123456" adds 123 ms.
        if (digits < 3) frac = frac * 10 + (rest.front() - '0');
        ++digits;
        rest.remove_prefix(1);
      }
      if (digits == 0) return now_ms();
      // Scales short fractions up to milliseconds: ".5" has one digit and becomes 500.
      for (int i = digits; i < 3; ++i) frac *= 10;
      ms += frac;
    }
    if (rest == "Z" || rest == "z") return ms;
    if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
      // A non-digit yields -100, enough to make the two-digit sum negative whatever the other
      // digit is (at most 90 - 100), so the range test below rejects it.
      auto d = [&](std::size_t i) { return rest[i] >= '0' && rest[i] <= '9' ? rest[i] - '0' : -100; };
      int hh = d(1) * 10 + d(2), mm = d(4) * 10 + d(5);
      if (hh >= 0 && hh < 24 && mm >= 0 && mm < 60) {
        std::int64_t off = (hh * 60 + mm) * 60000LL;
        // A zone ahead of UTC shows a later clock, so its offset is subtracted to get back to UTC.
        return rest[0] == '+' ? ms - off : ms + off;
      }
    }
  }
  return now_ms();
}

// An annotation with neither text nor comment is dropped here, since the notes block would have
// nothing to show for it. Entries that are kept therefore have at least one of the two.
void ConvertedAnnotations::push_fallback_or_skip(const ZoteroAnnotation& a) {
  auto t = trimmed(a.text), c = trimmed(a.comment);
  if (!t && !c) return;
  fallback.push_back(FallbackEntry{t, c, trimmed(a.page_label), a.kind});
}

// Without page sizes nothing is placeable, so passing nullopt is how callers send a whole list to
// the fallback. Each annotation ends up in exactly one of the three output lists, or in none if it
// has no content.
ConvertedAnnotations convert(const std::vector<ZoteroAnnotation>& input, const std::optional<PageSizes>& pages) {
  std::vector<const ZoteroAnnotation*> list;
  for (const auto& a : input) list.push_back(&a);
  // Sorts pointers, so the caller's list is neither copied nor reordered. sort_index is compared
  // as text, and equal values keep their input order.
  std::stable_sort(list.begin(), list.end(), [](const auto* x, const auto* y) { return x->sort_index < y->sort_index; });
  ConvertedAnnotations out;
  for (const auto* a : list) {
    // Gives the page, its size and the rectangles, or nothing if any of these cannot be
    // established. An empty rectangle list still passes, which is why both callers test for it.
    auto usable = [&]() -> std::optional<std::tuple<std::uint32_t, double, double, std::vector<std::array<double, 4>>>> {
      if (!pages) return std::nullopt;
      auto p = parse_position(a->position);
      if (!p || !p->page_index || *p->page_index >= pages->size() || !p->rects) return std::nullopt;
      auto [w, h] = (*pages)[*p->page_index];
      // Written as a negated comparison so that a NaN size is refused along with zero and negative
      // ones, before it is used as a divisor.
      if (!(w > 0) || !(h > 0)) return std::nullopt;
      return std::make_tuple(*p->page_index, w, h, *p->rects);
    };
    switch (a->kind) {
      case ZoteroAnnotationKind::Highlight:
      case ZoteroAnnotationKind::Underline: {
        auto text = trimmed(a->text);
        // A highlight needs a quote to become a record; one that has only a comment goes to the
        // fallback.
        auto pos = text ? usable() : std::nullopt;
        if (!pos || std::get<3>(*pos).empty()) {
          out.push_fallback_or_skip(*a);
          break;
        }
        auto [page, w, h, rects] = *pos;
        Sorted areas = Sorted::array();
        // PDF coordinates grow upward from the bottom of the page while "top" is measured
        // downward, hence h - hi_y. On a 612 x 792 page [72,700,144,720] gives left 11.76, top
        // 9.09, width 11.76 and height 2.53 percent. Sorting the corners first makes their order
        // irrelevant.
        for (const auto& r : rects) {
          double lo_x = min_num(r[0], r[2]), hi_x = max_num(r[0], r[2]);
          double lo_y = min_num(r[1], r[3]), hi_y = max_num(r[1], r[3]);
          areas.push_back(Sorted{{"pageIndex", page},
                                 {"left", num(lo_x / w * 100)},
                                 {"top", num((h - hi_y) / h * 100)},
                                 {"width", num((hi_x - lo_x) / w * 100)},
                                 {"height", num((hi_y - lo_y) / h * 100)}});
        }
        auto color = trimmed(a->color);
        // The id prefix must match the one sync_item_annotations builds for its changed and
        // removed sets, or existing records would no longer be found.
        Sorted rec{{"id", "zotero-" + a->key},
                   {"areas", areas},
                   {"quote", *text},
                   {"color", color ? uni::ascii_lower(*color) : std::string("#ffe066")},
                   {"createdAt", created_at_ms(a->date_added)}};
        // The key is left out, not stored empty, when the comment is blank.
        if (auto c = trimmed(a->comment)) rec["comment"] = *c;
        out.highlights.push_back(Json::parse(rec.dump()));
        break;
      }
      case ZoteroAnnotationKind::Note:
      case ZoteroAnnotationKind::Text: {
        auto content = trimmed(a->comment);
        // The comment takes precedence; the annotation's text serves only when the comment is
        // blank.
        if (!content) content = trimmed(a->text);
        auto pos = content ? usable() : std::nullopt;
        if (!pos || std::get<3>(*pos).empty()) {
          out.push_fallback_or_skip(*a);
          break;
        }
        auto [page, w, h, rects] = *pos;
        // Only the first rectangle counts, with its corners taken in the order given: r[0] is the
        // left edge and r[3] the upper one.
        const auto& r = rects.front();
        // Notes get a fixed width. Text boxes keep their own within 5 to 90 percent: on a 612 wide
        // page, 22 gives 3.6 and is raised to 5, 600 gives 98 and is lowered to 90.
        double width = a->kind == ZoteroAnnotationKind::Note ? 25.0 : std::clamp((r[2] - r[0]) / w * 100, 5.0, 90.0);
        Sorted rec{{"id", "zotero-" + a->key},
                   {"pageIndex", page},
                   {"x", num(std::clamp(r[0] / w * 100, 0.0, 100.0))},
                   {"y", num(std::clamp((h - r[3]) / h * 100, 0.0, 100.0))},
                   {"width", num(width)},
                   {"text", *content},
                   {"fontSize", 14.0},
                   {"color", "#1f1f23"},
                   {"align", "left"},
                   {"hasBorder", true},
                   {"borderColor", "#2563eb"},
                   {"createdAt", created_at_ms(a->date_added)}};
        out.free_text.push_back(Json::parse(rec.dump()));
        break;
      }
      // Image, ink and other kinds have no record form, so only their text or comment survives, in
      // notes.md.
      default:
        out.push_fallback_or_skip(*a);
    }
  }
  return out;
}

// Starts with kStart and ends with kEnd, by which later runs find the block again. Entries with
// text become block quotes; those without get a single labelled line.
std::string render_fallback_section(const std::vector<FallbackEntry>& entries) {
  std::string out = std::string(kStart) + "\n\n## Zotero annotations\n";
  for (const auto& e : entries) {
    out += '\n';
    const auto label = kind_label(e.kind);
    if (!e.text) {
      if (e.page_label) out += fmt::format("**{} (p. {}):** {}\n", label, *e.page_label, e.comment.value_or(""));
      else out += fmt::format("**{}:** {}\n", label, e.comment.value_or(""));
      continue;
    }
    std::string_view t = *e.text;
    std::size_t start = 0;
    // Prefixes each line, blank ones included, so that a multi-line text stays one quote: "a\r\nb"
    // gives "> a" and "> b". The exit is at the bottom because the last line has no newline after
    // it.
    while (true) {
      auto nl = t.find('\n', start);
      std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = uni::trim_end(line);
      out += "> ";
      out.append(line);
      out += '\n';
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    // The leading blank line ends the quote; without it Markdown would take the page and comment
    // as its continuation.
    if (e.comment && e.page_label) out += fmt::format("\np. {} - {}\n", *e.page_label, *e.comment);
    else if (e.comment) out += fmt::format("\n{}\n", *e.comment);
    else if (e.page_label) out += fmt::format("\np. {}\n", *e.page_label);
  }
  out += '\n';
  out += kEnd;
  return out;
}

// No path, a failed measurement and a document without pages all give nullopt, so convert has a
// single case to handle. Only the failure is logged.
std::optional<PageSizes> page_sizes_for(const std::optional<fs::path>& pdf) {
  if (!pdf) return std::nullopt;
  auto r = runtime::run_blocking([p = *pdf] { return pdf::page_sizes_blocking(p); });
  // run_blocking can fail on its own account, apart from the measurement; folding both into one
  // Result lets the branch below report either.
  Result<PageSizes> sizes = r ? std::move(*r) : Result<PageSizes>(std::unexpected(std::move(r.error())));
  if (!sizes) {
    log::warn(kTarget, "zotero: could not measure PDF pages; annotations fall back to notes.md",
              {{"pdf", pdf->string()}, {"error", sizes.error().display()}});
    return std::nullopt;
  }
  if (sizes->empty()) return std::nullopt;
  return std::move(*sizes);
}

// Uses the same dump arguments as the two sidecar writers; keep them alike so that the text comes
// out the same.
std::string render_sidecar(const Json& object) {
  return Sorted::parse(object.dump()).dump(2, ' ', false, Sorted::error_handler_t::replace);
}

namespace {

// convert may place the annotations in mine, while those in others always go to the fallback. An
// empty measure means that no file is at hand to size the pages.
struct Choice {
  std::vector<ZoteroAnnotation> mine, others;
  std::optional<fs::path> measure;
};

// The attachment whose annotations are drawn on the PDF, the rest, and the file
// their rectangles are measured against: the chosen attachment's own file when it
// is at hand, since the rectangles were drawn on that file.
Choice choose(const ZoteroItem& item, const std::optional<fs::path>& pdf, const std::optional<std::string>& preferred_key) {
  const ZoteroAttachment* chosen = nullptr;
  if (preferred_key) {
    for (const auto& a : item.attachments) {
      if (a.key == *preferred_key) {
        chosen = &a;
        break;
      }
    }
  }
  // Also reached when preferred_key matches no attachment; the first PDF with a file source is
  // then taken.
  if (!chosen) {
    for (const auto& a : item.attachments) {
      if (is_file_source(a.source) && files::is_pdf(a)) {
        chosen = &a;
        break;
      }
    }
  }
  Choice c;
  if (chosen) c.mine = chosen->annotations;
  for (const auto& a : item.attachments) {
    // Compares addresses, not keys, so only the chosen object itself is skipped. With nothing
    // chosen, mine stays empty and all annotations land in others.
    if (&a == chosen) continue;
    c.others.insert(c.others.end(), a.annotations.begin(), a.annotations.end());
  }
  c.others.insert(c.others.end(), item.annotations.begin(), item.annotations.end());
  // With an error_code, exists does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  if (chosen) {
    if (const auto* l = std::get_if<SourceLocal>(&chosen->source); l && fs::exists(l->path, ec)) c.measure = l->path;
  }
  if (!c.measure && pdf && fs::exists(*pdf, ec)) c.measure = *pdf;
  return c;
}

// The sidecar as read: nothing when the file is missing, an error when it cannot be used.
Result<std::optional<Sorted>> load_sidecar(const fs::path& file) {
  auto bytes = paperloom_core::files::read_all(file);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::optional<Sorted>{};
    return std::unexpected(Error::msg(fmt::format("read annotations.json: {}", bytes.error().display())));
  }
  auto parsed = json::parse_value(*bytes, json::ParseOptions{json::Duplicates::LastWins});
  if (!parsed) return std::unexpected(Error::context("existing annotations.json is not valid JSON", parsed.error().to_error()));
  if (!parsed->is_object()) return std::unexpected(Error::msg("existing annotations.json is not a JSON object"));
  return std::optional<Sorted>(Sorted::parse(parsed->dump()));
}

// Drops the removed ids, then goes through the records: one already present is replaced only if
// its id is in changed, and an absent one is appended. Elements without a string id are always
// kept.
void upsert_records(Sorted& obj, const char* key, const std::vector<Json>& records, const std::set<std::string>& changed,
                    const std::set<std::string>& removed) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) obj[key] = Sorted::array();
  Sorted& arr = obj[key];
  auto id_of = [](const Sorted& e) -> std::optional<std::string> {
    if (!e.is_object()) return std::nullopt;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  };
  Sorted kept = Sorted::array();
  for (auto& e : arr) {
    auto id = id_of(e);
    if (id && removed.contains(*id)) continue;
    kept.push_back(std::move(e));
  }
  arr = std::move(kept);
  for (const auto& r : records) {
    const std::string id = r.value("id", "");
    bool found = false;
    for (auto& e : arr) {
      if (id_of(e) == id) {
        // Replacing in place keeps the array order; an unchanged id keeps whatever the user made
        // of its record.
        if (changed.contains(id)) e = Sorted::parse(r.dump());
        found = true;
        break;
      }
    }
    if (!found) arr.push_back(Sorted::parse(r.dump()));
  }
}

// Returns true only if the file was written.
Result<bool> upsert_sidecar(const fs::path& folder, const std::vector<Json>& highlights, const std::vector<Json>& free_text,
                            const std::set<std::string>& changed, const std::set<std::string>& removed) {
  const fs::path file = folder / "annotations.json";
  PL_ASSIGN_OR_RETURN(auto read, load_sidecar(file));
  // No file and nothing to place: avoid creating a sidecar with two empty arrays.
  if (!read && highlights.empty() && free_text.empty()) return false;
  Sorted obj = read ? *read : Sorted{{"freeText", Sorted::array()}, {"highlights", Sorted::array()}};
  const Sorted before = obj;
  upsert_records(obj, "highlights", highlights, changed, removed);
  upsert_records(obj, "freeText", free_text, changed, removed);
  // Compares content, not text, so formatting alone causes no rewrite. A file lacking one of the
  // two arrays gains it in the step above and does count as different.
  if (read && obj == before) return false;
  if (auto st = pipeline::atomic::write_atomic(file, obj.dump(2, ' ', false, Sorted::error_handler_t::replace)); !st) {
    return std::unexpected(Error::context("write annotations.json", Error::io(std::move(st.error())), false));
  }
  return true;
}

}  // namespace

std::pair<std::map<std::string, std::string>, bool> sync_item_annotations(
    const std::optional<fs::path>& pdf, const std::optional<std::string>& preferred_key, const fs::path& folder,
    const ZoteroItem& item, const std::map<std::string, std::string>& previous, bool force) {
  Choice c = choose(item, pdf, preferred_key);
  std::map<std::string, std::string> now;
  for (const auto& a : c.mine) now[a.key] = source_hash(a);
  for (const auto& a : c.others) now[a.key] = source_hash(a);
  // Maps are ordered by key, so reordering annotations in Zotero makes no difference here. Hashing
  // others as well lets a change to any fallback entry get past this test.
  if (now == previous && !force) return {now, false};
  std::set<std::string> changed, removed;
  // From previous {A:1, B:2} and now {A:9, C:3} come changed {zotero-A} and removed {zotero-B}; C
  // is in neither and gets appended as an absent id. With force, changed stays empty, so no
  // existing record is replaced.
  if (!force) {
    for (const auto& [k, h] : now) {
      if (auto it = previous.find(k); it != previous.end() && it->second != h) changed.insert("zotero-" + k);
    }
  }
  for (const auto& [k, h] : previous) {
    if (!now.contains(k)) removed.insert("zotero-" + k);
  }
  // The PDF is not opened when there is nothing to place on it.
  auto converted = convert(c.mine, c.mine.empty() ? std::nullopt : page_sizes_for(c.measure));
  bool any = false;
  if (auto up = upsert_sidecar(folder, converted.highlights, converted.free_text, changed, removed)) {
    any = *up;
  } else {
    log::warn(kTarget, "zotero sync: sidecar update failed; annotations fall back to notes.md",
              {{"folder", folder.string()}, {"error", up.error().display()}});
    converted = convert(c.mine, std::nullopt);
  }
  auto entries = converted.fallback;
  auto rest = convert(c.others, std::nullopt);
  entries.insert(entries.end(), rest.fallback.begin(), rest.fallback.end());
  std::optional<std::string> section;
  // With no entries the section stays empty, which makes set_marked_section take an old block out
  // instead of leaving deleted annotations listed.
  if (!entries.empty()) section = render_fallback_section(entries);
  if (auto st = set_marked_section(folder / "notes.md", kStart, kEnd, section)) {
    if (*st) any = true;
  } else {
    log::warn(kTarget, "zotero sync: failed to update annotation fallback notes",
              {{"folder", folder.string()}, {"error", st.error().display()}});
  }
  return {now, any};
}

// Unlike sync, this never replaces or removes a record, and it leaves an existing notes block
// alone when there are no fallback entries.
std::pair<std::uint64_t, std::uint64_t> import_item_annotations(const fs::path& folder, const ZoteroItem& item,
                                                                const std::optional<fs::path>& pdf,
                                                                const std::optional<std::string>& preferred_key) {
  Choice c = choose(item, pdf, preferred_key);
  const auto& mine = c.mine;
  const auto& others = c.others;
  if (mine.empty() && others.empty()) return {0, 0};
  const auto& measure = c.measure;

  auto converted = convert(mine, page_sizes_for(measure));
  std::uint64_t added = 0;
  if (!converted.highlights.empty() || !converted.free_text.empty()) {
    auto merged = merge_into_sidecar(folder, converted.highlights, converted.free_text);
    if (merged) {
      added = *merged;
    } else {
      log::warn(kTarget, "zotero: sidecar merge failed; annotations fall back to notes.md",
                {{"folder", folder.string()}, {"error", merged.error().display()}});
      // The first conversion's records were not stored, so its result is discarded and all of mine
      // is converted into fallback entries.
      converted = convert(mine, std::nullopt);
    }
  }
  auto entries = converted.fallback;
  auto rest = convert(others, std::nullopt);
  entries.insert(entries.end(), rest.fallback.begin(), rest.fallback.end());
  std::uint64_t noted = 0;
  if (!entries.empty()) {
    if (auto st = upsert_notes_fallback(folder, entries); st) {
      // Counted only after a successful write; a failure is logged and reported as 0.
      noted = entries.size();
    } else {
      log::warn(kTarget, "zotero: failed to write annotation fallback notes",
                {{"folder", folder.string()}, {"error", st.error().display()}});
    }
  }
  return {added, noted};
}

}  // namespace paperloom_core::fetch::zotero::annotations
