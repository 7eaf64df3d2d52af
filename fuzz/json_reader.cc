// The typed JSON reader: parsing under each duplicate-key rule, reading a record
// and writing the value back. Whatever it accepts nlohmann must accept too, and
// every error position lies inside the text.
#include "core/json/read.h"
#include "fuzz/fuzz.h"

namespace {

// Parses the input once under each duplicate-key rule. A refused text only has its error position
// checked; an accepted one is read as an Item, a list and a map, with the results dropped, then
// dumped and parsed again.
struct Item {
  std::string id;
  std::optional<std::int32_t> year;
  std::vector<std::string> tags;
  double score = 0;
  paperloom_core::json::Json extra;
};

}  // namespace

template <>
struct paperloom_core::json::Record<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::make_tuple(field("id", &Item::id), field("year", &Item::year),
                                                 opt_field("tags", &Item::tags), opt_field("score", &Item::score),
                                                 opt_field("extra", &Item::extra));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pj = paperloom_core::json;
  const auto text = paperloom_fuzz::bytes(data, size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  for (auto dup : {pj::Duplicates::FieldsRefused, pj::Duplicates::AllRefused, pj::Duplicates::LastWins}) {
    auto doc = pj::parse(text, {dup});
    if (!doc) {
      if (doc.error().line == 0 || doc.error().line > lines) paperloom_fuzz::broken("error line outside the text");
      // A loose bound: the column is held against the whole input's size, not its own line's
      // length.
      if (doc.error().column > size) paperloom_fuzz::broken("error column outside the text");
      continue;
    }
    // Checked one way only: refusing a text that nlohmann accepts is no failure.
    if (!nlohmann::json::accept(text)) paperloom_fuzz::broken("accepted a text nlohmann refuses");
    (void)pj::read<Item>(*doc);
    (void)pj::read<std::vector<Item>>(*doc);
    (void)pj::read<std::map<std::string, std::optional<std::int64_t>>>(*doc);
    const std::string out = pj::dump_compact(pj::sorted(doc->value()));
    if (!pj::parse(out, {pj::Duplicates::LastWins})) paperloom_fuzz::broken("written text does not read back");
  }
  return 0;
}
