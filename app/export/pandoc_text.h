// Namespace paperloom_lib::commands::export_pandoc, the path its callers name; it lives in app/export/.
// The text judgements around a Pandoc run: which reader a file needs, which of
// Pandoc's messages become warnings and in which words, the failure text, the
// TikZ drawings of a LaTeX project, and the numbering of display equations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paperloom_lib::commands::export_pandoc {

inline constexpr std::string_view kMarkdownReader = "markdown+mark+wikilinks_title_after_pipe-citations";

std::expected<std::string, std::string> reader_for(const std::filesystem::path& file);
// The extension after the last dot that is not the name's first character; none otherwise.
std::optional<std::string> extension_of(const std::filesystem::path& file);
std::vector<std::string> pandoc_warnings(std::string_view stderr_text);
std::string failure_message(std::string_view stderr_text);
std::uint32_t count_tikz(const std::filesystem::path& main_tex);
// The files Pandoc's LaTeX reader would read besides the main file: those that
// \input, \include, \subfile, \lstinputlisting, \verbatiminput and
// \inputminted name, followed into the included files.
std::vector<std::filesystem::path> latex_inputs(const std::filesystem::path& main_tex);

// The text with every complete \name{...} removed, and the arguments in order.
std::pair<std::string, std::vector<std::string>> take_command(std::string_view text, std::string_view name);
std::pair<std::string, bool> without_word(std::string_view text, std::string_view word);

class EquationNumbers {
 public:
  // The new math text of one display formula, or nothing when it stays as it is.
  std::optional<std::string> display(std::string_view tex);
  std::string row(std::string_view row, bool numbered);
  const std::map<std::string, std::string>& labels() const { return labels_; }

 private:
  std::map<std::string, std::string> labels_;
  std::uint32_t count_ = 0;
};

std::vector<std::string> split_rows(std::string_view body);

}  // namespace paperloom_lib::commands::export_pandoc
