// Spreadsheet reading for the document text: the sheets of a workbook in order,
// each with the display texts of its used cell range.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace paperloom_core::doctext::sheets {

struct Sheet {
  std::string name;
  // Rows of the used range, each as wide as the range; nothing when the sheet could not be read.
  std::optional<std::vector<std::vector<std::string>>> rows;
};

// The workbook format follows the extension (xlsx, xlsm, xlsb, xls, ods). Failure is
// the reader's own error (the caller adds "open spreadsheet").
Result<std::vector<Sheet>> read_workbook(const std::filesystem::path& path, const std::string& ext);

// A number in its shortest faithful form: integral values without a fraction.
std::string number_text(double v);

}  // namespace paperloom_core::doctext::sheets
