// OpenReview notes: the metadata of a note as the API gives it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/fetch/openreview_api.h"

namespace paperloom_core::fetch::openreview {

struct Attachment {
  std::string name;      // the content field, e.g. "supplementary_material"
  std::string url;       // on the web site
  std::string api_path;  // "/attachment?id=...&name=..."
};

struct OpenReviewMeta {
  std::string id;
  std::string title;
  std::vector<std::string> authors;
  std::vector<Attachment> attachments;  // in the order of the note's content
  bool api_v2 = true;                   // which API generation served the note
  openreview_api::ApiVersion version() const {
    return api_v2 ? openreview_api::ApiVersion::V2 : openreview_api::ApiVersion::V1;
  }
};

// Generation 2 first, then generation 1.
std::expected<OpenReviewMeta, openreview_api::ApiError> fetch_meta_from_api(std::string_view id);

}  // namespace paperloom_core::fetch::openreview
