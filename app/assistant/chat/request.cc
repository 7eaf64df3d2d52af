// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
#include "app/assistant/chat/request.h"

#include <array>

#include "core/json/shape.h"

namespace paperloom_lib::commands::ai_chat {

// Moves chat requests between JSON and their records. A part's reader takes its tag from an
// object's `kind` or an array's first element, then hands the fields to the record reader of the
// matching struct; its writer goes the other way, in object form. The request reader leaves the
// work to the ChatStartArgs record and rewrites just the error of an array that is too short.
// Parsed messages can then be flattened to plain text, which skips parts that are not text.
std::string joined_text(const ChatMessage& message, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : message.parts) {
    if (const auto* t = part.as<TextPart>()) {
      // Keyed on a flag rather than on `out` being empty, so an empty first text still counts: ""
      // and "a" give "\na".
      if (!first) out += separator;
      out += t->text;
      first = false;
    }
  }
  return out;
}

}  // namespace paperloom_lib::commands::ai_chat

namespace paperloom_core::json {

namespace {
namespace ac = paperloom_lib::commands::ai_chat;

// Same order as the alternatives of ChatPart::value, because the writer picks a tag by the
// variant's index. A new kind needs the same place in both, plus a branch in chat_part_variant and
// an entry in shape().
constexpr std::array<std::string_view, 4> kPartTags = {"text", "image", "tool_call", "tool_result"};

template <class P>
ReadResult<ac::ChatPart> chat_part_as(const Json& fields, const Ctx& ctx) {
  auto r = ValueReader<P>::read(fields, ctx);
  if (!r) return std::unexpected(std::move(r.error()));
  return ac::ChatPart{std::move(*r)};
}

// Two contexts, so that a bad tag is reported where the tag stands and a bad field where the
// fields stand.
ReadResult<ac::ChatPart> chat_part_variant(const Json& tag, const Json& fields, const Ctx& tag_ctx, const Ctx& ctx) {
  // Has to come before get_ref, which needs the value to be a string.
  if (!tag.is_string()) return type_error(tag_ctx, tag, "variant identifier");
  const auto& t = tag.get_ref<const std::string&>();
  if (t == kPartTags[0]) return chat_part_as<ac::TextPart>(fields, ctx);
  if (t == kPartTags[1]) return chat_part_as<ac::ImagePart>(fields, ctx);
  if (t == kPartTags[2]) return chat_part_as<ac::ToolCallPart>(fields, ctx);
  if (t == kPartTags[3]) return chat_part_as<ac::ToolResultPart>(fields, ctx);
  return std::unexpected(
      tag_ctx.error("unknown variant `" + t + "`, expected " + one_of(kPartTags.data(), kPartTags.size())));
}

}  // namespace

ReadResult<ac::ChatPart> ValueReader<ac::ChatPart>::read(const Json& v, const Ctx& ctx) {
  if (v.is_object()) {
    auto tag = v.find("kind");
    if (tag == v.end()) return std::unexpected(ctx.error("missing field `kind`"));
    // The variant reads the same object; "kind" is a key it does not know.
    return chat_part_variant(*tag, v, ctx, ctx);
  }
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(ctx.error("invalid length 0, expected " + expected()));
    // Drops the tag so that the record counts positions from its own first field:
    // ["text","hi",true] is read as ["hi",true].
    Json rest = Json::array();
    for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
    return chat_part_variant(v[0], rest, ctx.child(0), Ctx{nullptr, ctx.duplicates});
  }
  return type_error(ctx, v, expected());
}

Json ValueReader<ac::ChatPart>::shape() {
  return union_shape("ChatPart", "kind",
                     {tagged_variant("kind", kPartTags[0], ::paperloom_core::json::shape<ac::TextPart>()),
                      tagged_variant("kind", kPartTags[1], ::paperloom_core::json::shape<ac::ImagePart>()),
                      tagged_variant("kind", kPartTags[2], ::paperloom_core::json::shape<ac::ToolCallPart>()),
                      tagged_variant("kind", kPartTags[3], ::paperloom_core::json::shape<ac::ToolResultPart>())});
}

Json ValueWriter<ac::ChatPart>::write(const ac::ChatPart& p) {
  Json fields = std::visit([](const auto& part) { return ::paperloom_core::json::write(part); }, p.value);
  Json out = Json::object();
  // Set before the fields are copied in, which puts the tag first in the written text.
  out["kind"] = std::string(kPartTags[p.value.index()]);
  for (auto& [k, val] : fields.items()) out[k] = std::move(val);
  return out;
}

ReadResult<ac::ChatRequestIn> ValueReader<ac::ChatRequestIn>::read(const Json& v, const Ctx& ctx) {
  auto r = ValueReader<ac::ChatStartArgs>::read(v, ctx);
  if (r) return ac::ChatRequestIn{std::move(*r)};
  // In the array form every field up to `messages` but `fallbackModels` must be
  // there, optional ones included (as null); a short array names the position of
  // the first one missing.
  constexpr std::array<bool, 11> positional = {true, true, true, true, true, false, true, true, true, false, false};
  if (v.is_array() && v.size() < positional.size() && r.error().message.starts_with("invalid length")) {
    std::size_t i = v.size();
    while (i < positional.size() && !positional[i]) ++i;
    // With 9 or 10 elements `i` runs on to 11 and nothing required is missing. The length error
    // then came from a nested value, such as the message ["user"], and keeps its own text.
    if (i < positional.size()) {
      return std::unexpected(ctx.error("invalid length " + std::to_string(i) + ", expected struct ChatStartArgs with 11 elements"));
    }
  }
  return std::unexpected(std::move(r.error()));
}

Json ValueReader<ac::ChatRequestIn>::shape() { return ::paperloom_core::json::shape<ac::ChatStartArgs>(); }

}  // namespace paperloom_core::json
