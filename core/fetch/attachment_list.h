// The attachment list of one paper folder (`attachments.json`, see
// core/fetch/attachments.h) as the page changes it: listing, adding a file or a
// link, removing, retitling, reordering, swapping the file behind an entry and
// choosing the main entry. Every change reads the whole list, edits it and
// writes it back, under a lock per folder so that two changes at once never
// lose one. Folders and local files named by the caller are checked: a folder
// must be a paper folder of a library, a source file no credential store.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fetch/attachments.h"

namespace paperloom_core::fetch::attachment_list {

using attachments::Attachment;
using attachments::AttachmentKind;
using Items = std::vector<Attachment>;

struct Listed {
  Items items;
  bool synthesized = false;  // made from a folder of the older layout, not stored
};

Result<Listed> list(const std::string& folder_path);

struct AddRequest {
  std::string folder_path;
  AttachmentKind kind = AttachmentKind::Pdf;
  std::optional<std::string> url;         // for a link
  std::optional<std::string> local_path;  // for a file, copied into the folder
  std::optional<std::string> title;
  std::optional<bool> make_main;
};
// The new entry as written.
Result<Attachment> add(const AddRequest& request);

// The changes below give the whole list as written.
Result<Items> remove(const std::string& folder_path, const std::string& id);
Result<Items> rename(const std::string& folder_path, const std::string& id, const std::optional<std::string>& title);
Result<Items> reorder(const std::string& folder_path, const std::vector<std::string>& ordered_ids);
Result<Items> set_main(const std::string& folder_path, const std::string& id);
// The changed entry as written.
Result<Attachment> replace_file(const std::string& folder_path, const std::string& id, const std::string& local_path);

}  // namespace paperloom_core::fetch::attachment_list
