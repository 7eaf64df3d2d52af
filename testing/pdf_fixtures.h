// Test PDFs drawn with cairo's PDF surface: known text at known sizes and places,
// an Info title, and images stored as 8-bit Flate streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace paperloom_testing::pdf {

struct TextLine {
  std::string text;
  double size = 12;  // points
  double x = 72;     // from the left edge
  double y = 100;    // baseline, from the top edge
};

struct Image {
  int width = 0;
  int height = 0;
  // RGB of pixel (x, y); the image is drawn opaque.
  std::function<std::uint32_t(int x, int y)> pixel;
  double x = 0, y = 0, scale = 1;  // placement on the page in points
};

struct Page {
  double width = 595;
  double height = 842;
  std::vector<TextLine> lines;
  std::vector<Image> images;
};

struct Layout {
  std::vector<Page> pages;
  std::optional<std::string> title;    // Info /Title
  std::optional<std::string> creator;  // Info /Creator
};

// Writes the PDF and returns its path.
std::filesystem::path write_pdf(const std::filesystem::path& path, const Layout& layout);

// A page with `lines` of body text in 10-point type.
Page text_page(const std::vector<std::string>& lines, double size = 10);

// A smooth, slightly noisy RGB picture: PNG row filters shrink it a lot, plain
// deflate much less.
std::uint32_t photo_pixel(int x, int y);

// A one-page PDF whose page tree is a chain of `depth` /Pages nodes, each the
// only kid of the one above (a crafted file; no writer makes such a tree).
std::string deep_page_tree_pdf(std::size_t depth);

}  // namespace paperloom_testing::pdf

namespace paperloom_testing {

// Runs an outside tool (argument vector, no shell) with a time limit and gives its
// exit status and standard output; standard error is discarded.
struct ToolResult {
  int status = -1;  // exit status; -1 when it could not run or was killed
  std::string out;
};
ToolResult run_tool(const std::vector<std::string>& argv, int timeout_seconds = 60);

}  // namespace paperloom_testing
