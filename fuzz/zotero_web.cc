// The Zotero web API's answers: a page of item records taken apart into items,
// attachments and annotations, a single record, and the list of deleted keys.
#include "core/fetch/zotero/web.h"
#include "core/json/read.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace web = paperloom_core::fetch::zotero::web;
  const auto text = paperloom_fuzz::bytes(data, size);
  if (auto items = web::parse_items(text, "items")) {
    const std::optional<std::filesystem::path> base = std::filesystem::path("/nonexistent/zotero-base");
    std::vector<web::RawItem> children;
    for (const auto& raw : *items) {
      (void)web::to_attachment(raw, base);
      (void)web::to_zotero_annotation(raw);
      (void)web::standalone_item(raw, "users/1", base);
      if (raw.parent_item()) children.push_back(raw);
    }
    if (!items->empty()) {
      auto parent = web::to_zotero_item(items->front(), "users/1");
      web::attach_children(parent, std::move(children), base);
    }
  }
  if (auto value = paperloom_core::json::parse_value(text)) (void)web::item_from_api_json(*value, "1");
  (void)web::parse_deleted(text);
  return 0;
}
