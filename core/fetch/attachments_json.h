// The field tables of the attachment records, for code that reads or writes them
// as JSON (the stored file, command arguments naming a kind, the page's answers).
#pragma once

#include <array>
#include <utility>

#include "core/fetch/attachments.h"
#include "core/json/read.h"

namespace paperloom_core::fetch::attachments::detail {
inline constexpr std::array<std::pair<std::string_view, AttachmentKind>, 11> kKinds{{
    {"pdf", AttachmentKind::Pdf},
    {"web_url", AttachmentKind::WebUrl},
    {"image", AttachmentKind::Image},
    {"docx", AttachmentKind::Docx},
    {"spreadsheet", AttachmentKind::Spreadsheet},
    {"epub", AttachmentKind::Epub},
    {"pptx", AttachmentKind::Pptx},
    {"text", AttachmentKind::Text},
    {"markdown", AttachmentKind::Markdown},
    {"latex", AttachmentKind::Latex},
    {"other", AttachmentKind::Other},
}};
}  // namespace paperloom_core::fetch::attachments::detail

namespace paperloom_core::json {
template <>
struct Variants<fetch::attachments::AttachmentKind> {
  static constexpr std::string_view name = "AttachmentKind";
  static constexpr auto values = fetch::attachments::detail::kKinds;
};

// One entry, in the stored file and in answers alike: every key, absent values as null.
template <>
struct Record<fetch::attachments::Attachment> {
  using T = fetch::attachments::Attachment;
  static constexpr std::string_view name = "Attachment";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("kind", &T::kind), field("path", &T::path), field("url", &T::url),
      field("title", &T::title), field("isMain", &T::is_main), field("order", &T::order),
      field("mimeType", &T::mime_type), field("addedAt", &T::added_at));
};

template <>
struct Record<fetch::attachments::AttachmentFile> {
  using T = fetch::attachments::AttachmentFile;
  static constexpr std::string_view name = "AttachmentFile";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(field("version", &T::version), field("items", &T::items));
};
}  // namespace paperloom_core::json
