// The author-supplied source of an arXiv paper, downloaded with retries and
// unpacked into the paper's `source` folder. Blocks the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/pipeline/archive.h"

namespace paperloom_core::net {
class Client;
}

namespace paperloom_core::pipeline::arxiv_source {

const net::Client& client(std::optional<std::string_view> contact);

// Trimmed; a leading "arXiv:" or "arxiv:" removed when more than five characters remain.
std::string strip_arxiv_prefix(std::string_view id);

// The archive's bytes, or nothing (no archive, or every attempt failed; each logged).
std::optional<std::string> fetch_archive_bytes(std::string_view id, std::optional<std::string_view> contact);

// Unpacks a gzip-compressed tar archive (or a single gzip-compressed file, as
// `main.tex`) into `dest`, which exists.
Status unpack(std::string_view bytes, const std::filesystem::path& dest);

// The path of the new `source` folder, or nothing when there is no archive. A
// download or unpacking that fails leaves an existing `source` as it was.
Result<std::optional<std::string>> fetch_and_unpack(const std::filesystem::path& paper_folder, std::string_view arxiv_id,
                                                    std::optional<std::string_view> contact);

// Scales the waits between download attempts (tests); one second per step by default.
void set_retry_unit(std::chrono::milliseconds unit);
// The largest archive that is downloaded (bytes).
inline constexpr std::uint64_t kMaxArchiveBytes = 1ull << 30;

}  // namespace paperloom_core::pipeline::arxiv_source
