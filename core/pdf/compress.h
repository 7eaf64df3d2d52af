// Lossless PDF recompression: raster images stored as 8-bit samples under a plain
// Flate filter are re-encoded with PNG row predictors (the filtering chosen per
// image on a sample of its rows) and deflated by libdeflate. A
// rewrite is adopted only when it saves at least 64 KiB and verifies with both the
// object-model reader and the PDF engine; otherwise the bytes stay as they were.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace paperloom_core::pdf::compress {

struct CompressStats {
  std::uint64_t original = 0;   // bytes of the input
  std::uint64_t new_bytes = 0;  // bytes of the rewrite ("new" in logs)
  std::uint64_t images = 0;     // image streams re-encoded
};

struct Rewrite {
  std::string bytes;
  CompressStats stats;
};

// The core: nothing when there is no rewrite to adopt (encrypted, signed, nothing
// to re-encode, too little saved), the verified rewrite, or an error.
Result<std::optional<Rewrite>> optimize_pdf_bytes(std::string_view input);

// Always gives the bytes to store: the rewrite when there is one, else the input.
std::pair<std::string, std::optional<CompressStats>> optimize_or_keep(std::string input);

// Recompresses one file in place; the stats when it was replaced.
Result<std::optional<CompressStats>> optimize_pdf_file_blocking(const std::filesystem::path& path);
// The same on the blocking pool behind the process-wide gate.
Result<std::optional<CompressStats>> optimize_pdf_file(const std::filesystem::path& path);

// Stores a PDF about to be written, shrunk first when that pays off.
IoResult<void> write_pdf_atomic(const std::filesystem::path& path, std::string bytes);

namespace detail {

struct ImageCandidate {
  std::uint32_t object = 0;
  std::uint16_t generation = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint8_t components = 0;
};

// The image streams that qualify, in object order.
Result<std::vector<ImageCandidate>> list_candidates(std::string_view pdf);

// PNG-filters `height` rows of `row_len` bytes (bytes per pixel `bpp`): with
// kPerRowFilter choosing the cheapest filter per row, else filter `type` (0 None, 1 Sub,
// 2 Up, 3 Average, 4 Paeth) for every row; and the inverse.
constexpr int kPerRowFilter = -1;
std::string png_filter(std::string_view raw, std::size_t row_len, std::size_t height, std::size_t bpp,
                       int type = kPerRowFilter);
std::optional<std::string> png_unfilter(std::string_view filtered, std::size_t row_len, std::size_t height,
                                        std::size_t bpp);

// An image's samples filtered as the rewrite stores them (the filtering that
// deflates a sample of its rows smallest), and those rows deflated as stored.
std::string filter_for_deflate(std::string_view raw, std::size_t row_len, std::size_t height, std::size_t bpp);
std::optional<std::string> deflate_image(std::string_view filtered);

// optimize_pdf_file_blocking with a hook run between reading the file and the second stamp.
Result<std::optional<CompressStats>> optimize_file(const std::filesystem::path& path,
                                                   const std::function<void()>& before_second_stamp);

}  // namespace detail

}  // namespace paperloom_core::pdf::compress
