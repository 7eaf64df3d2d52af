// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
#include "app/alphaxiv/library.h"

#include <future>

#include "app/alphaxiv/parsers.h"
#include "app/alphaxiv/tools.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::alphaxiv {

using paperloom_core::Error;

// Turns alphaXiv tool answers about the user's library into records, and sends folder changes
// back. The JSON listing goes through folders_of, which skips malformed entries instead of
// failing, so folders and paper can share it. Saving and removing return the tool's own text and,
// once the call has succeeded, drop the cached folder feeds. The paper lookup runs two tool calls
// side by side and merges them.
std::vector<AlphaxivFolder> folders_of(const Json& answer) {
  std::vector<AlphaxivFolder> out;
  if (!answer.is_object()) return out;
  auto it = answer.find("folders");
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    auto id = f.find("folder_id");
    auto name = f.find("name");
    if (id == f.end() || !id->is_string() || name == f.end() || !name->is_string()) continue;
    AlphaxivFolder folder;
    folder.id = id->get<std::string>();
    folder.name = name->get<std::string>();
    auto type = f.find("type");
    // A missing or non-text type counts as "custom", so kind is filled for every folder returned.
    folder.kind = type != f.end() && type->is_string() ? type->get<std::string>() : "custom";
    if (auto p = f.find("parent_id"); p != f.end() && p->is_string()) folder.parent_id = p->get<std::string>();
    // Counts are capped at the 32-bit maximum rather than wrapped: 5000000000 becomes 4294967295.
    // A negative, fractional or non-numeric count leaves the default 0.
    if (auto c = f.find("paper_count"); c != f.end()) {
      if (c->is_number_unsigned()) {
        folder.paper_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(c->get<std::uint64_t>(), 4294967295u));
      } else if (c->is_number_integer() && c->get<std::int64_t>() >= 0) {
        folder.paper_count = static_cast<std::uint32_t>(std::min<std::int64_t>(c->get<std::int64_t>(), 4294967295));
      }
    }
    out.push_back(std::move(folder));
  }
  return out;
}

Result<std::vector<AlphaxivFolder>> folders() {
  PL_ASSIGN_OR_RETURN(Json answer, call_json("list_library", Json::object()));
  return folders_of(answer);
}

Result<std::string> save_papers(const AlphaxivFolderChange& change) {
  Json args{{"paper_ids_or_urls", change.paper_ids}};
  // Without a folder the key is left out altogether instead of being sent as null.
  if (change.folder_id) args["folder_id"] = *change.folder_id;
  PL_ASSIGN_OR_RETURN(std::string text, call_text("save_papers_to_folder", std::move(args)));
  // Reached only after a successful call, since the macro returns early on an error. The prefix
  // carries no folder id, so it isn't tied to the folder that changed.
  forget_feeds("alphaxiv:folder:");
  return text;
}

Result<std::string> remove_papers(const AlphaxivFolderChange& change) {
  // Unlike saving, removing needs a folder; this check also makes the dereference of folder_id
  // below valid.
  if (!change.folder_id) return std::unexpected(Error::msg("Say which folder to remove them from."));
  PL_ASSIGN_OR_RETURN(std::string text, call_text("remove_papers_from_folder",
                                                   Json{{"paper_ids_or_urls", change.paper_ids},
                                                        {"folder_id", *change.folder_id}}));
  forget_feeds("alphaxiv:folder:");
  return text;
}

Result<AlphaxivPaperDetails> paper(std::string_view raw_id) {
  const std::string id(paperloom_core::text::unicode::trim(raw_id));
  // The notes are fetched on another thread while this one asks for the library. The lambda copies
  // id, so it doesn't depend on the caller's view.
  auto notes = std::async(std::launch::async, [id] {
    return call_text("get_paper_notes", Json{{"paper_id_or_url", id}});
  });
  auto library = call_json("list_library", Json{{"paper_ids_or_urls", Json::array({id})}});
  // The notes call is waited for before the library error is looked at, so both calls have ended
  // on either path.
  auto notes_answer = notes.get();
  if (!library) return std::unexpected(library.error());
  AlphaxivPaperDetails d;
  d.paper_id = id;
  d.url = paper_page(id);
  d.folders = folders_of(*library);
  if (library->is_object()) {
    auto m = library->find("paper_membership");
    if (m != library->end() && m->is_array() && !m->empty() && (*m)[0].is_object()) {
      // One id was asked about, so just the first membership entry is read.
      const Json& first = (*m)[0];
      if (auto in = first.find("in_folders"); in != first.end() && in->is_array()) {
        for (const auto& e : *in) {
          if (!e.is_object()) continue;
          if (auto f = e.find("folder_id"); f != e.end() && f->is_string()) d.saved_in.push_back(f->get<std::string>());
        }
      }
    }
  }
  // Failed notes don't fail the lookup: notes stays empty, just as when there are none. A library
  // error, by contrast, ends it above.
  if (notes_answer) d.notes = notes_body(*notes_answer);
  return d;
}

}  // namespace paperloom_lib::commands::alphaxiv
