/*
 * Reads xlsx, xlsm, ods, xls and xlsb workbooks into lists of non-empty cells and prints those as
 * tab-separated lines. read_workbook picks the reader and creates one Budget, which the reader
 * charges for the cells of all its sheets; once it is exceeded the whole workbook fails. The
 * readers collect cells in a sorted map, and to_cells turns that into a vector in row and column
 * order, on which workbook_text relies. A sheet whose data could not be read keeps no cell list at
 * all and is left out of the text, while a sheet that is merely empty still prints its name.
 */
#include "core/doctext/sheets.h"

#include <freexl.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/doctext/doctext.h"
#include "core/text/unicode.h"
#include "core/text/xml_events.h"

namespace paperloom_core::doctext::sheets {

namespace xml = paperloom_core::text::xml;
namespace uni = paperloom_core::text::unicode;

namespace {

// Sparse cells of one sheet: (row, column) -> text, empty cells left out.
using Cells = std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>;

// Limits just the copies that are stored. Row and column positions still advance by the full
// repeat count, so later cells keep their place.
constexpr std::uint32_t kMaxRepeat = 10000;  // repeated rows or cells expanded per run
// Past the largest sheets any program writes; cells placed beyond are dropped.
constexpr std::uint64_t kMaxRow = 1u << 24;
constexpr std::uint64_t kMaxColumn = 1u << 20;

// The cells a workbook may still hold; shared by all its sheets.
struct Budget {
  // used never exceeds max, so max - used below cannot wrap.
  std::size_t max;
  std::size_t used = 0;
  bool over = false;

  bool take(std::size_t n = 1) {
    // Compares with what is left instead of adding, which could overflow. A refusal is final: with
    // max 10 and used 8, take(3) fails, and a later take(1) fails too although it would fit.
    if (over || n > max - used) {
      over = true;
      return false;
    }
    used += n;
    return true;
  }
  Error error() const { return Error::msg(fmt::format("workbook holds more than {} cells", max)); }
};

// False once the budget is spent (the cell is not kept).
bool place(Cells& cells, Budget& budget, std::uint32_t row, std::uint32_t col, std::string text) {
  auto [it, added] = cells.try_emplace({row, col});
  // Only a new position costs budget; writing the same cell again replaces its text for free. The
  // blank entry made by try_emplace is removed when the budget refuses it.
  if (added && !budget.take()) {
    cells.erase(it);
    return false;
  }
  it->second = std::move(text);
  return true;
}

std::vector<Cell> to_cells(Cells&& cells) {
  std::vector<Cell> out;
  out.reserve(cells.size());
  // The map runs by row and then by column, which gives the order workbook_text needs. The texts
  // are moved, so the map is of no use afterwards.
  for (auto& [rc, text] : cells) out.push_back({rc.first, rc.second, std::move(text)});
  return out;
}

// Looks for the full name with its prefix and returns null if it is absent. The pointer leads into
// the event's own attributes, so it must not be kept beyond the event.
const std::string* attr(const xml::Event& e, std::string_view qname) {
  if (!e.attributes) return nullptr;
  for (const auto& [k, v] : *e.attributes) {
    if (k == qname) return &v;
  }
  return nullptr;
}
// Ignores the prefix, for attributes whose prefix a file may choose freely. The rest must match in
// full: "id" finds "r:id" but not "sheetId".
const std::string* attr_local(const xml::Event& e, std::string_view local) {
  if (!e.attributes) return nullptr;
  for (const auto& [k, v] : *e.attributes) {
    if (xml::local_name(k) == local) return &v;
  }
  return nullptr;
}

// "BC12" -> column 54 (0-based 54), row 11 (0-based).
bool parse_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::uint64_t c = 0;
  size_t i = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') {
    // Base 26 with A as 1: for "BC", 2 * 26 + 3 is 55, and taking one off at the end gives 54. The
    // limit is tested at each letter, so a long run of letters cannot overflow.
    c = c * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
    if (c > 1u << 20) return false;
    ++i;
  }
  // Letters alone or digits alone are not a cell reference. row and col are written only when the
  // whole reference is valid.
  if (i == 0 || i == ref.size()) return false;
  std::uint64_t r = 0;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<std::uint64_t>(ref[i] - '0');
    if (r > 1u << 24) return false;
  }
  // Rows count from 1 in the file; a zero would wrap around when one is subtracted.
  if (r == 0) return false;
  row = static_cast<std::uint32_t>(r - 1);
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

std::string display_number(std::string_view raw) {
  double v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Text that is not a number from start to end is shown unchanged. Otherwise the spelling is
  // evened out: "42.0" becomes "42" and "1E3" becomes "1000".
  if (ec != std::errc() || p != raw.data() + raw.size()) return std::string(raw);
  return number_text(v);
}

// ---- xlsx / xlsm -------------------------------------------------------------------------

std::string resolve_target(const std::string& target) {
  // A leading slash means the root of the package. ZIP entry names carry no such slash, so it is
  // dropped; other targets are relative to xl/.
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::string t = "xl/" + target;
  // Collapse "xl/../x" forms.
  for (size_t p; (p = t.find("/../")) != std::string::npos;) {
    // Removes the folder before "/../" together with it. In "xl/a/../b", p is 4 and q is 2, so
    // five characters from position 3 go and "xl/b" remains. In "xl/../x" there is no earlier
    // slash, and erasing starts at 0. Each pass shortens t, so the loop ends.
    size_t q = t.rfind('/', p == 0 ? 0 : p - 1);
    t.erase(q == std::string::npos ? 0 : q + 1, p + 4 - (q == std::string::npos ? 0 : q + 1));
  }
  return t;
}

std::vector<std::string> shared_strings(const ZipArchive& zip) {
  std::vector<std::string> out;
  auto text = read_zip_entry(zip, "xl/sharedStrings.xml");
  // A workbook may have no shared strings. Cells that refer to one then show nothing.
  if (!text) return out;
  bool in_si = false, in_t = false;
  // Text inside rPh is a reading aid for the string beside it; including it would print the same
  // word twice.
  int phonetic = 0;
  std::string cur;
  xml::scan(*text, [&](const xml::Event& e) {
    auto n = xml::local_name(e.name);
    switch (e.kind) {
      case xml::Event::Kind::Start:
        if (n == "si") {
          in_si = true;
          cur.clear();
        } else if (n == "rPh") {
          ++phonetic;
        } else if (n == "t") {
          in_t = true;
        }
        break;
      case xml::Event::Kind::End:
        if (n == "si") {
          // Each si adds exactly one entry, even when blank, because cells refer to strings by
          // position. The Empty case below does the same for <si/>.
          out.push_back(cur);
          in_si = false;
        } else if (n == "rPh") {
          --phonetic;
        } else if (n == "t") {
          in_t = false;
        }
        break;
      case xml::Event::Kind::Empty:
        if (n == "si") out.emplace_back();
        break;
      case xml::Event::Kind::Text:
      case xml::Event::Kind::CData:
        // Formatted strings are split over several t elements, which are joined here because cur
        // is cleared only at the next si.
        if (in_si && in_t && phonetic == 0) cur.append(e.text);
        break;
    }
    return true;
  });
  return out;
}

Cells xlsx_sheet(const std::string& xml_text, const std::vector<std::string>& strings, Budget& budget) {
  Cells cells;
  // row and col say where the next cell goes if it has no reference of its own.
  std::uint32_t row = 0, col = 0;
  bool have_row = false;
  std::string type;
  bool in_v = false, in_is = false, in_t = false, in_cell = false;
  std::string value;
  std::uint32_t cell_row = 0, cell_col = 0;
  std::uint32_t next_row = 0;
  // Runs at the closing c tag, when both the type and the full value are known.
  auto finish_cell = [&] {
    std::string shown;
    if (type == "s") {
      std::uint64_t idx = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), idx);
      // For type "s" the value is a position in the string table. One that is no whole number or
      // lies past the end leaves the cell empty.
      if (ec == std::errc() && p == value.data() + value.size() && idx < strings.size()) shown = strings[idx];
    } else if (type == "b") {
      shown = value == "1" ? "true" : value == "0" ? "false" : value;
    } else if (type == "str" || type == "inlineStr" || type == "e" || type == "d") {
      // Formula strings, inline strings, error codes and ISO dates are shown as the file spells
      // them.
      shown = value;
    } else {
      shown = value.empty() ? "" : display_number(value);
    }
    // The result of place is not needed here: a refusal sets budget.over, and the scan callback
    // returns that.
    if (!shown.empty()) place(cells, budget, cell_row, cell_col, std::move(shown));
  };
  xml::scan(xml_text, [&](const xml::Event& e) {
    auto n = xml::local_name(e.name);
    const bool start = e.kind == xml::Event::Kind::Start, empty = e.kind == xml::Event::Kind::Empty;
    if ((start || empty) && n == "row") {
      // A row without a usable number follows the one before it.
      std::uint32_t r = next_row;
      if (const std::string* rr = attr(e, "r")) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(rr->data(), rr->data() + rr->size(), v);
        // Stored rows count from 0, so row number 1 becomes 0. A number that is zero or too large
        // is ignored.
        if (ec == std::errc() && v > 0 && v < (1u << 24)) r = static_cast<std::uint32_t>(v - 1);
      }
      row = r;
      next_row = r + 1;
      col = 0;
      have_row = true;
    } else if ((start || empty) && n == "c") {
      cell_row = row;
      cell_col = col;
      if (const std::string* ref = attr(e, "r")) {
        std::uint32_t rr, cc;
        // The cell's own reference wins over the enclosing row. A malformed one leaves the running
        // position in force.
        if (parse_ref(*ref, rr, cc)) {
          cell_row = rr;
          cell_col = cc;
        }
      }
      // The next cell without a reference goes directly to the right of this one: after C1 that is
      // D1.
      col = cell_col + 1;
      const std::string* t = attr(e, "t");
      type = t ? *t : "";
      value.clear();
      // <c/> has no End event, so treating it as open would let later content run into it.
      in_cell = start;
    } else if (start && in_cell && n == "v") {
      in_v = true;
    } else if (start && in_cell && n == "is") {
      in_is = true;
    } else if (start && in_is && n == "t") {
      in_t = true;
    } else if (e.kind == xml::Event::Kind::End) {
      if (n == "v") in_v = false;
      if (n == "t") in_t = false;
      if (n == "is") in_is = false;
      if (n == "c" && in_cell) {
        finish_cell();
        in_cell = false;
      }
    } else if (e.kind == xml::Event::Kind::Text || e.kind == xml::Event::Kind::CData) {
      // Takes v, or t within is. Formula source text lies outside both and is left out.
      if (in_v || (in_is && in_t)) value.append(e.text);
    }
    // Stops the scan once the budget is spent. The cells gathered so far are then incomplete, and
    // read_xlsx discards them.
    return !budget.over;
  });
  (void)have_row;
  return cells;
}

// Follows the chain from workbook.xml (names and order) through the relationships (id to part) to
// each sheet. Without the archive or workbook.xml there is no result; a missing relationship list,
// string table or sheet part just leaves content out.
Result<std::vector<Sheet>> read_xlsx(const std::filesystem::path& path, Budget& budget) {
  auto zip = open_zip(path);
  if (!zip) return fail(std::move(zip.error()));
  auto wb = read_zip_entry(*zip, "xl/workbook.xml");
  if (!wb) return fail(std::move(wb.error()));
  struct Entry {
    std::string name, rid;
  };
  std::vector<Entry> entries;
  xml::scan(*wb, [&](const xml::Event& e) {
    if ((e.kind == xml::Event::Kind::Start || e.kind == xml::Event::Kind::Empty) && xml::local_name(e.name) == "sheet") {
      const std::string* name = attr(e, "name");
      // The prefix of the relationship id is bound by the file, so the name is matched without it.
      const std::string* rid = attr_local(e, "id");
      entries.push_back({name ? *name : "", rid ? *rid : ""});
    }
    return true;
  });
  std::map<std::string, std::string> targets;
  if (auto rels = read_zip_entry(*zip, "xl/_rels/workbook.xml.rels")) {
    xml::scan(*rels, [&](const xml::Event& e) {
      if ((e.kind == xml::Event::Kind::Start || e.kind == xml::Event::Kind::Empty) &&
          xml::local_name(e.name) == "Relationship") {
        const std::string* id = attr(e, "Id");
        const std::string* target = attr(e, "Target");
        if (id && target) targets[*id] = resolve_target(*target);
      }
      return true;
    });
  }
  const auto strings = shared_strings(*zip);
  std::vector<Sheet> out;
  for (const auto& en : entries) {
    // The cell list starts out absent and is set only after the sheet's part was read, which is
    // how workbook_text tells unreadable from empty.
    Sheet s{en.name, std::nullopt};
    auto t = targets.find(en.rid);
    if (t != targets.end()) {
      if (auto text = read_zip_entry(*zip, t->second)) {
        auto cells = xlsx_sheet(*text, strings, budget);
        // Checked after each sheet so that a cut-off sheet is never returned as if it were whole.
        if (budget.over) return fail(budget.error());
        s.cells = to_cells(std::move(cells));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- ods ---------------------------------------------------------------------------------

Result<std::vector<Sheet>> read_ods(const std::filesystem::path& path, Budget& budget) {
  auto zip = open_zip(path);
  if (!zip) return fail(std::move(zip.error()));
  auto content = read_zip_entry(*zip, "content.xml");
  if (!content) return fail(std::move(content.error()));
  std::vector<Sheet> out;
  Cells cells;
  bool in_table = false;
  // 64 bits wide, because a single repeat may add about a million and many of them would overflow
  // 32 bits.
  std::uint64_t row = 0, col = 0;
  std::uint32_t row_repeat = 1, cell_repeat = 1;
  int in_cell = 0;
  int para = 0;
  std::string value, text;
  bool has_value = false;
  // Repeats are expanded only for cells that hold something, and only as far as
  // the budget reaches: a row of one cell repeated 10,000 times, itself repeated
  // 10,000 times, fails at once instead of placing 10^8 cells.
  auto place_run = [&](std::uint64_t r, std::uint64_t c, std::uint32_t count, const std::string& v) {
    // Cells past the sheet limits are dropped, but the scan goes on, hence true. False is kept for
    // a spent budget.
    if (r >= kMaxRow || c >= kMaxColumn) return true;
    // Cuts the run at the last column: starting 5 columns before the limit, a count of 100 becomes
    // 5.
    count = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, kMaxColumn - c));
    if (!budget.take(count)) return false;
    for (std::uint32_t k = 0; k < count; ++k) cells[{static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c + k)}] = v;
    return true;
  };
  xml::scan(*content, [&](const xml::Event& e) {
    // Names are compared with their prefix here, unlike in the xlsx reader.
    const auto n = e.name;
    const bool start = e.kind == xml::Event::Kind::Start, empty = e.kind == xml::Event::Kind::Empty;
    if (start && n == "table:table") {
      const std::string* name = attr(e, "table:name");
      // The cell list is filled in at the closing tag, so a table that never closes has none.
      out.push_back({name ? *name : "", std::nullopt});
      cells.clear();
      in_table = true;
      row = 0;
    } else if (e.kind == xml::Event::Kind::End && n == "table:table") {
      if (!out.empty()) out.back().cells = to_cells(std::move(cells));
      cells.clear();
      in_table = false;
    } else if (in_table && (start || empty) && n == "table:table-row") {
      col = 0;
      // std::from_chars leaves the variable alone when it fails, so a malformed count means 1. The
      // clamp turns 0 into 1 as well.
      row_repeat = 1;
      if (const std::string* rep = attr(e, "table:number-rows-repeated")) {
        std::from_chars(rep->data(), rep->data() + rep->size(), row_repeat);
        row_repeat = std::clamp<std::uint32_t>(row_repeat, 1, 1u << 20);
      }
      if (empty) row += row_repeat;
    } else if (in_table && e.kind == xml::Event::Kind::End && n == "table:table-row") {
      // Copy the row's cells into the repeated rows (only rows that hold something).
      if (row_repeat > 1 && row < kMaxRow) {
        // The row is collected first, so its size is known and the budget can be charged for all
        // copies before one is written.
        std::vector<std::pair<std::uint32_t, std::string>> first;
        const auto r = static_cast<std::uint32_t>(row);
        for (auto it = cells.lower_bound({r, 0}); it != cells.end() && it->first.first == r; ++it) {
          first.emplace_back(it->first.second, it->second);
        }
        // The row itself is already stored, so a repeat of 3 needs 2 copies. The count is further
        // held to 9,999 and to the rows left below kMaxRow; row is below that limit here, so the
        // subtraction cannot wrap.
        const std::uint64_t copies = std::min<std::uint64_t>(std::min(row_repeat, kMaxRepeat) - 1, kMaxRow - 1 - row);
        if (!first.empty() && copies > 0) {
          // For 5 cells and 9,999 copies this asks for 49,995 at once.
          if (!budget.take(first.size() * copies)) return false;
          for (std::uint64_t k = 1; k <= copies; ++k) {
            for (const auto& [c, v] : first) cells[{static_cast<std::uint32_t>(row + k), c}] = v;
          }
        }
      }
      // Moves on by the full count even if fewer copies were stored.
      row += row_repeat;
    } else if (in_table && (start || empty) && (n == "table:table-cell" || n == "table:covered-table-cell")) {
      cell_repeat = 1;
      if (const std::string* rep = attr(e, "table:number-columns-repeated")) {
        std::from_chars(rep->data(), rep->data() + rep->size(), cell_repeat);
        cell_repeat = std::clamp<std::uint32_t>(cell_repeat, 1, 1u << 20);
      }
      value.clear();
      text.clear();
      has_value = false;
      // A typed value takes precedence over the displayed paragraphs. Strings have no such
      // attribute read here and fall back to their text.
      const std::string* type = attr(e, "office:value-type");
      if (type) {
        const std::string* v = nullptr;
        if (*type == "float" || *type == "percentage" || *type == "currency") {
          v = attr(e, "office:value");
          if (v) {
            value = display_number(*v);
            has_value = true;
          }
        } else if (*type == "date") {
          v = attr(e, "office:date-value");
        } else if (*type == "time") {
          v = attr(e, "office:time-value");
        } else if (*type == "boolean") {
          v = attr(e, "office:boolean-value");
        }
        // Dates, times and booleans are taken as written; numbers were already formatted above.
        if (v && !has_value) {
          value = *v;
          has_value = true;
        }
      }
      if (empty) {
        col += cell_repeat;
      } else {
        in_cell = 1;
      }
    } else if (in_cell && e.kind == xml::Event::Kind::End && (n == "table:table-cell" || n == "table:covered-table-cell")) {
      // The paragraphs matter only if no typed value was found.
      const std::string shown = has_value ? value : text;
      if (!shown.empty() && !place_run(row, col, std::min(cell_repeat, kMaxRepeat), shown)) return false;
      // Uses the uncapped count, so the cells that follow keep their true column.
      col += cell_repeat;
      in_cell = 0;
    } else if (in_cell && start && n == "text:p") {
      // The line feed is written when a further paragraph opens, not when one closes: two
      // paragraphs "a" and "b" give "a\nb" with nothing at the end.
      if (para++ > 0 || !text.empty()) text.push_back('\n');
    } else if (in_cell && e.kind == xml::Event::Kind::End && n == "text:p") {
      // paragraphs are separated when the next opens
    } else if (in_cell && (start || empty) && n == "text:s") {
      // This element stands for a run of spaces, one if no count is given. At most 1000 are
      // written, however large the count.
      std::uint32_t c = 1;
      if (const std::string* cs = attr(e, "text:c")) std::from_chars(cs->data(), cs->data() + cs->size(), c);
      text.append(std::min<std::uint32_t>(c, 1000), ' ');
    } else if (in_cell && (e.kind == xml::Event::Kind::Text || e.kind == xml::Event::Kind::CData)) {
      text.append(e.text);
    }
    // Resets the count so that the first paragraph of the next cell gets no line feed.
    if (e.kind == xml::Event::Kind::End && (n == "table:table-cell" || n == "table:covered-table-cell")) para = 0;
    return true;
  });
  // The scan may have been stopped from inside, so the flag shows whether out is complete.
  if (budget.over) return fail(budget.error());
  return out;
}

// ---- xls ---------------------------------------------------------------------------------

Result<std::vector<Sheet>> read_xls(const std::filesystem::path& path, Budget& budget) {
  const void* h = nullptr;
  int rc = freexl_open(path.c_str(), &h);
  if (rc != FREEXL_OK) {
    // The handle can be set even when opening failed, and then it still has to be closed.
    if (h) freexl_close(h);
    return fail(Error::msg(fmt::format("the .xls reader failed (code {})", rc)));
  }
  std::vector<Sheet> out;
  // Stays 0 if the query below fails, which gives a workbook without sheets.
  unsigned int count = 0;
  freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &count);
  for (unsigned short i = 0; i < count; ++i) {
    const char* name = nullptr;
    Sheet s;
    if (freexl_get_worksheet_name(h, i, &name) == FREEXL_OK && name) s.name = name;
    unsigned int rows = 0;
    unsigned short cols = 0;
    // Dimensions and cell values refer to the active worksheet, so the selection has to come
    // first. If either call fails, the sheet is listed without a cell list.
    if (freexl_select_active_worksheet(h, i) == FREEXL_OK && freexl_worksheet_dimensions(h, &rows, &cols) == FREEXL_OK) {
      Cells cells;
      for (unsigned int r = 0; r < rows; ++r) {
        for (unsigned short c = 0; c < cols; ++c) {
          FreeXL_CellValue v;
          // One unreadable cell is skipped and does not end the sheet.
          if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK) continue;
          std::string shown;
          switch (v.type) {
            case FREEXL_CELL_INT: shown = std::to_string(v.value.int_value); break;
            case FREEXL_CELL_DOUBLE: shown = number_text(v.value.double_value); break;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
            // FreeXL hands dates and times over as text already, so they share the branch for
            // strings.
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME:
              if (v.value.text_value) shown = v.value.text_value;
              break;
            default: break;
          }
          if (!shown.empty() && !place(cells, budget, r, c, std::move(shown))) {
            // This return leaves the loops early, so the handle must be closed here as well.
            freexl_close(h);
            return fail(budget.error());
          }
        }
      }
      s.cells = to_cells(std::move(cells));
    }
    out.push_back(std::move(s));
  }
  freexl_close(h);
  return out;
}


// ---- xlsb (BIFF12 records) ----------------------------------------------------------------

// One record: its type and body. Record header: a type and a size, each a little
// varint (7 bits per byte; the type takes at most 2 bytes, the size at most 4).
struct Biff12 {
  // A view, not a copy: the bytes must outlive the reader and the bodies it hands out. pos never
  // passes the end of data.
  std::string_view data;
  size_t pos = 0;
  bool next(std::uint32_t& type, std::string_view& body) {
    auto varint = [&](int max_bytes, std::uint32_t& out) {
      out = 0;
      for (int i = 0; i < max_bytes; ++i) {
        if (pos >= data.size()) return false;
        const auto b = static_cast<unsigned char>(data[pos++]);
        // The low seven bits come first. The bytes 0x9C 0x01 give 28 + (1 << 7), which is 156.
        out |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return true;
      }
      // After the last permitted byte the number is complete, whatever its top bit says.
      return true;
    };
    std::uint32_t size = 0;
    if (!varint(2, type) || !varint(4, size)) return false;
    // A body that claims to reach past the end stops the reading. Comparing with the remainder
    // avoids an overflow in pos + size.
    if (size > data.size() - pos) return false;
    body = data.substr(pos, size);
    pos += size;
    return true;
  }
};

std::uint32_t u32le(std::string_view b, size_t at) {
  // Too few bytes give 0, so a short record reads as zero and not as an error.
  if (at + 4 > b.size()) return 0;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// An XLWideString at `at`: a 32-bit count of UTF-16 units, then the units. Advances `at`.
std::optional<std::string> wide_string(std::string_view b, size_t& at) {
  // When nothing is returned, `at` has not moved.
  if (at + 4 > b.size()) return std::nullopt;
  const std::uint32_t n = u32le(b, at);
  if (n == 0xFFFFFFFFu) {  // the nullable form's "no string"
    at += 4;
    return std::string();
  }
  // Dividing the remaining bytes by 2 avoids overflowing 2 * n for a huge count.
  if (n > (b.size() - at - 4) / 2) return std::nullopt;
  at += 4;
  std::string out;
  for (std::uint32_t i = 0; i < n; ++i) {
    char32_t c = static_cast<unsigned char>(b[at + 2 * i]) | (static_cast<unsigned char>(b[at + 2 * i + 1]) << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      char32_t d = static_cast<unsigned char>(b[at + 2 * i + 2]) | (static_cast<unsigned char>(b[at + 2 * i + 3]) << 8);
      if (d >= 0xDC00 && d < 0xE000) {
        // Joins a surrogate pair. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is
        // 0x1F600. The extra step of i skips the second half.
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    // Half a pair on its own is no character and becomes the replacement character.
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    text::unicode::append(out, c);
  }
  at += 2 * static_cast<size_t>(n);
  return out;
}

// Unpacks a number stored in 32 bits. Bit 1 marks an integer in the upper 30 bits, and bit 0 asks
// for a division by 100: 30 gives 7, and 31 gives 0.07.
double rk_number(std::uint32_t rk) {
  double v;
  if (rk & 0x2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // Otherwise the upper 30 bits are the top of a double whose other bits are zero: 0x3FF00000
    // gives 1.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 0x1) ? v / 100 : v;
}

double f64le(std::string_view b, size_t at) {
  double v = 0;
  if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

std::string error_text(unsigned char code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#ERR";
  }
}

// Cell records carry a column but no row, so each belongs to the latest row header. The order of
// the records therefore matters.
Cells xlsb_sheet(std::string_view bin, const std::vector<std::string>& strings, Budget& budget) {
  Cells cells;
  Biff12 r{bin};
  std::uint32_t type;
  std::string_view body;
  std::uint32_t row = 0;
  while (r.next(type, body)) {
    if (type == 0) {  // BrtRowHdr
      row = u32le(body, 0);
      continue;
    }
    // Types 1 to 11 are cells: a 32-bit column, four more bytes, then the value from offset 8.
    // Other records and shorter bodies are skipped.
    if (type < 1 || type > 11 || body.size() < 8) continue;
    const std::uint32_t col = u32le(body, 0);
    std::string shown;
    switch (type) {
      case 2: shown = number_text(rk_number(u32le(body, 8))); break;                               // BrtCellRk
      // Two numbers share a case where a plain cell and a formula result store the same kind of
      // value: 3 and 11, 4 and 10, 5 and 9, 6 and 8.
      case 3: case 11: shown = body.size() > 8 ? error_text(static_cast<unsigned char>(body[8])) : ""; break;
      case 4: case 10: shown = body.size() > 8 && body[8] ? "true" : "false"; break;                // bool
      case 5: case 9: shown = number_text(f64le(body, 8)); break;                                  // real
      case 6: case 8: {                                                                            // string
        size_t at = 8;
        shown = wide_string(body, at).value_or("");
        break;
      }
      case 7: {  // BrtCellIsst: shared string index
        const std::uint32_t idx = u32le(body, 8);
        // A position past the end of the table leaves the cell empty.
        if (idx < strings.size()) shown = strings[idx];
        break;
      }
      default: break;
    }
    // The limits are tested before place, so a cell out of range costs no budget. The break leaves
    // the record loop with budget.over set, which read_xlsb checks.
    if (!shown.empty() && row < kMaxRow && col < (1u << 16) && !place(cells, budget, row, col, std::move(shown))) break;
  }
  return cells;
}

Result<std::vector<Sheet>> read_xlsb(const std::filesystem::path& path, Budget& budget) {
  auto zip = open_zip(path);
  if (!zip) return fail(std::move(zip.error()));
  // The workbook, string and sheet parts are binary, so they are read raw; decoding them as text
  // would alter them.
  auto wb = read_zip_bytes(*zip, "xl/workbook.bin", kMaxEntryBytes);
  if (!wb) return fail(std::move(wb.error()));
  struct Entry {
    std::string name, rid;
  };
  std::vector<Entry> entries;
  {
    Biff12 r{*wb};
    std::uint32_t type;
    std::string_view body;
    while (r.next(type, body)) {
      if (type != 156) continue;  // BrtBundleSh: state, tab id, relationship id, name
      size_t at = 8;
      // wide_string moves `at` past what it read, so the id has to be read before the name. A
      // record in which either is malformed is skipped.
      auto rid = wide_string(body, at);
      auto name = rid ? wide_string(body, at) : std::nullopt;
      if (rid && name) entries.push_back({*name, *rid});
    }
  }
  std::map<std::string, std::string> targets;
  // The relationships are XML even in this format and go through the text path.
  if (auto rels = read_zip_entry(*zip, "xl/_rels/workbook.bin.rels")) {
    xml::scan(*rels, [&](const xml::Event& e) {
      if ((e.kind == xml::Event::Kind::Start || e.kind == xml::Event::Kind::Empty) &&
          xml::local_name(e.name) == "Relationship") {
        const std::string* id = attr(e, "Id");
        const std::string* target = attr(e, "Target");
        if (id && target) targets[*id] = resolve_target(*target);
      }
      return true;
    });
  }
  std::vector<std::string> strings;
  if (auto sst = read_zip_bytes(*zip, "xl/sharedStrings.bin", kMaxEntryBytes)) {
    Biff12 r{*sst};
    std::uint32_t type;
    std::string_view body;
    while (r.next(type, body)) {
      if (type != 19) continue;  // BrtSSTItem: flags, then the string
      size_t at = 1;
      // A malformed string still takes its place as an empty one, or the positions of those after
      // it would shift.
      strings.push_back(wide_string(body, at).value_or(""));
    }
  }
  std::vector<Sheet> out;
  for (const auto& en : entries) {
    Sheet s{en.name, std::nullopt};
    auto t = targets.find(en.rid);
    if (t != targets.end()) {
      if (auto bin = read_zip_bytes(*zip, t->second, kMaxEntryBytes)) {
        auto cells = xlsb_sheet(*bin, strings, budget);
        // As with xlsx, a sheet cut short by the budget fails the workbook.
        if (budget.over) return fail(budget.error());
        s.cells = to_cells(std::move(cells));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string number_text(double v) {
  // Whole numbers below 1e15 are printed without a fraction or exponent, so 42.0 gives "42" while
  // 3.5 stays "3.5". The finite test and the size limit also keep the cast to long long within
  // range.
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) {
    return fmt::format("{}", static_cast<long long>(v));
  }
  return fmt::format("{}", v);
}

Result<std::vector<Sheet>> read_workbook(const std::filesystem::path& path, const std::string& ext, const Limits& limits) {
  // A new budget per call, so the limit applies to one workbook and not to several together.
  Budget budget{limits.max_cells};
  if (ext == "xlsx" || ext == "xlsm") return read_xlsx(path, budget);
  if (ext == "ods") return read_ods(path, budget);
  if (ext == "xls") return read_xls(path, budget);
  if (ext == "xlsb") return read_xlsb(path, budget);
  return fail(Error::msg("unknown workbook format ." + ext));
}

// Needs the cells of each sheet sorted by row and then by column, as to_cells delivers them;
// otherwise the column differences below would wrap around.
Result<std::string> workbook_text(const std::vector<Sheet>& sheets, const Limits& limits) {
  std::string out;
  for (const auto& sheet : sheets) {
    if (!sheet.cells) continue;
    out += sheet.name;
    out += '\n';
    const auto& cells = *sheet.cells;
    // The leftmost used column of the sheet becomes the left edge, so a table starting in column C
    // gets no leading tabs. With no cells the value stays unused.
    std::uint32_t first_column = UINT32_MAX;
    for (const auto& c : cells) first_column = std::min(first_column, c.column);
    std::string joined;
    for (std::size_t i = 0; i < cells.size();) {
      joined.clear();
      // Each row starts again from the shared left edge, which keeps the columns aligned between
      // rows.
      std::uint32_t at = first_column;
      std::size_t j = i;
      for (; j < cells.size() && cells[j].row == cells[i].row; ++j) {
        // One TAB per column step: a cell far right of the others costs its
        // TABs, so the limit is checked before they are written.
        const std::size_t tabs = cells[j].column - at;
        if (out.size() + joined.size() + tabs + cells[j].text.size() > limits.max_text_bytes) {
          return fail(Error::msg(fmt::format("workbook text is longer than {} bytes", limits.max_text_bytes)));
        }
        joined.append(tabs, '\t');
        joined += cells[j].text;
        at = cells[j].column;
      }
      i = j;
      // A row of nothing but blanks leaves no line.
      if (uni::trim(joined).empty()) continue;
      // Only the end is trimmed, since the leading tabs show in which column the row begins.
      out += uni::trim_end(joined);
      out += '\n';
    }
    // An empty line closes each printed sheet, the last one included.
    out += '\n';
  }
  return out;
}

}  // namespace paperloom_core::doctext::sheets
