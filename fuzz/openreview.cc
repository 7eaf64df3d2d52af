// OpenReview's answers: a note list into a paper's record (both API generations),
// an error answer, and a forum's notes and venue read as the page's view.
#include "core/fetch/openreview.h"
#include "core/fetch/openreview_api.h"
#include "core/fetch/openreview_forum.h"
#include "core/json/bounded.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ore = paperloom_core::fetch::openreview;
  namespace api = paperloom_core::fetch::openreview_api;
  namespace forum = paperloom_core::fetch::openreview_forum;
  const std::string body(paperloom_fuzz::bytes(data, size));
  for (auto parse : {&ore::parse_v2, &ore::parse_v1}) {
    if (auto meta = parse(body, "noteId"); meta && *meta) (void)ore::to_metadata_yaml(**meta, std::string("pid"));
  }
  (void)api::map_error(403, body, true, std::nullopt);
  auto value = paperloom_core::json::parse_outside<api::Json>(body);
  if (!value) return 0;
  (void)forum::read_forum_view(*value);
  (void)forum::read_forum_note(*value);
  (void)forum::venue_from_json(*value);
  if (value->is_object()) {
    if (auto notes = value->find("notes"); notes != value->end() && notes->is_array()) {
      for (const auto& n : *notes) (void)forum::read_forum_note(n);
    }
  }
  return 0;
}
