// Spreadsheet reading for the document text: the sheets of a workbook in order,
// each with the display texts of the cells that hold something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace paperloom_core::doctext::sheets {

struct Cell {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::string text;
  bool operator==(const Cell&) const = default;
};

struct Sheet {
  std::string name;
  // Cells with a text, by row and then column; nothing when the sheet could not be read.
  std::optional<std::vector<Cell>> cells;
};

// A workbook is small on disk whatever it claims: a cell far from the others, a
// cell or row repeated many times. Reading stops with an error past these.
struct Limits {
  std::size_t max_cells = 1'000'000;        // cells with a text, in the whole workbook
  std::size_t max_text_bytes = 64ull << 20;  // the text of the whole workbook
};

// The workbook format follows the extension (xlsx, xlsm, xlsb, xls, ods). Failure is
// the reader's own error (the caller adds "open spreadsheet").
Result<std::vector<Sheet>> read_workbook(const std::filesystem::path& path, const std::string& ext,
                                         const Limits& limits = {});

// The text of a workbook: per sheet its name, then one line per row that holds
// something, the row's cells from the sheet's first used column on, separated by
// TABs (an empty cell between two is an empty field), then a blank line.
Result<std::string> workbook_text(const std::vector<Sheet>& sheets, const Limits& limits = {});

// A number in its shortest faithful form: integral values without a fraction.
std::string number_text(double v);

}  // namespace paperloom_core::doctext::sheets
