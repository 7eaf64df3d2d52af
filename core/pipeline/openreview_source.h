// The source archive of an OpenReview submission (its "submission_full"
// attachment first, then the others), unpacked into the paper's `source`
// folder. Blocks the calling thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fetch/openreview.h"

namespace paperloom_core::pipeline::openreview_source {

struct Candidate {
  std::string name;
  std::string api_path;
};

// "submission_full" first, then the other attachments in order.
std::vector<Candidate> candidates(const fetch::openreview::OpenReviewMeta& meta);

enum class Attempt { Unpacked, NotUsable };
Result<Attempt> try_one(const Candidate& candidate, fetch::openreview_api::ApiVersion version,
                        const std::filesystem::path& dest);

// True when something was unpacked, false when the bytes are no archive this knows.
Result<bool> unpack(std::string_view bytes, const std::filesystem::path& dest);

// The path of the new `source` folder, or nothing. Never fails: every problem is logged.
std::optional<std::string> fetch_and_unpack(const std::filesystem::path& paper_folder, std::string_view openreview_id);

}  // namespace paperloom_core::pipeline::openreview_source
