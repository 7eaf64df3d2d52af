// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
#include "app/assistant/chat/cli_prompt.h"

#include <nlohmann/json.hpp>

#include "core/text/base64.h"

namespace paperloom_lib::commands::ai_chat {

// Prepares one chat turn for an agent command-line tool: pictures saved as files, one prompt
// string and trimmed settings. collect_cli_images makes one entry per image part, CliImages::lines
// makes one line per entry, and build_cli_prompt uses those lines up by position. The two walks
// over the messages must therefore skip the same roles and visit the parts in the same order. The
// CliImages object owns the written files, so it has to live until the tool has read them.
std::string cli_trim(std::string_view s) {
  const auto a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string_view::npos) return {};
  // No second npos check is needed: a first kept character implies a last one. " hi " gives a = 1,
  // b = 2 and a length of 2.
  const auto b = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(a, b - a + 1));
}

// A failed removal lands in ec and is ignored, as a destructor must not throw. A moved-from object
// has no entries left, so returning one by move deletes nothing.
CliImages::~CliImages() {
  for (const auto& e : entries) {
    if (const auto* w = std::get_if<Written>(&e)) {
      std::error_code ec;
      std::filesystem::remove(w->path, ec);
    }
  }
}

bool CliImages::any_written() const {
  for (const auto& e : entries) {
    if (std::holds_alternative<Written>(e)) return true;
  }
  return false;
}

std::vector<std::string> CliImages::written_paths() const {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (const auto* w = std::get_if<Written>(&e)) out.push_back(w->path.string());
  }
  return out;
}

// Unusable pictures get a line too; dropping one would shift the line of each later picture in the
// prompt.
std::vector<std::string> CliImages::lines(bool attached) const {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (const auto* w = std::get_if<Written>(&e)) {
      out.push_back(attached ? std::string("[image]")
                             : "[image attachment - read this file to view it: " + w->path.string() + "]");
    } else if (const auto* r = std::get_if<Reference>(&e)) {
      out.push_back("[image: " + r->url + "]");
    } else {
      out.emplace_back("[image]");
    }
  }
  return out;
}

// Matches are exact; any other media type, an empty one included, is saved as png.
std::string cli_image_extension(std::string_view media_type) {
  if (media_type == "image/jpeg" || media_type == "image/jpg") return "jpg";
  if (media_type == "image/webp") return "webp";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/bmp") return "bmp";
  if (media_type == "image/svg+xml") return "svg";
  return "png";
}

CliImages collect_cli_images(const std::vector<ChatMessage>& messages, const CliRunFolder& folder) {
  CliImages out;
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    for (const auto& part : m.parts) {
      const ImagePart* image = part.as<ImagePart>();
      if (image == nullptr) continue;
      const ImagePart& p = *image;
      // Other URLs are not downloaded; the prompt just quotes them.
      if (!p.url.starts_with("data:")) {
        out.entries.emplace_back(CliImages::Reference{p.url});
        continue;
      }
      const auto comma = p.url.find(',');
      if (comma == std::string::npos) {
        out.entries.emplace_back(CliImages::Unusable{});
        continue;
      }
      // In "data:image/jpeg;base64,AAAA" the comma is at 22, so the header is the 17 characters
      // "image/jpeg;base64" and the media type "image/jpeg". Without a semicolon the whole header
      // is the type.
      const std::string header = p.url.substr(5, comma - 5);
      const std::string media = header.substr(0, header.find(';'));
      auto bytes = paperloom_core::text::base64::decode_padded(cli_trim(std::string_view(p.url).substr(comma + 1)));
      if (!bytes) {
        out.entries.emplace_back(CliImages::Unusable{});
        continue;
      }
      auto written = write_private_file(
          folder, "orvanta-img", cli_image_extension(media),
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (!written) {
        out.entries.emplace_back(CliImages::Unusable{});
      } else {
        out.entries.emplace_back(CliImages::Written{std::move(*written)});
      }
    }
  }
  return out;
}

std::string build_cli_prompt(const std::vector<ChatMessage>& messages, const std::vector<std::string>& image_lines) {
  std::size_t next_image = 0;
  std::vector<std::pair<const ChatMessage*, std::string>> flat;
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    std::string text;
    for (const auto& p : m.parts) {
      if (const TextPart* t = p.as<TextPart>()) {
        text += t->text;
      } else if (p.as<ImagePart>() != nullptr) {
        // Fewer lines than pictures is allowed: the rest read "[image]".
        text += next_image < image_lines.size() ? image_lines[next_image] : std::string("[image]");
        ++next_image;
      }
    }
    flat.emplace_back(&m, std::move(text));
  }
  // A lone user message goes out unlabelled, even when blank, so callers check the result. Longer
  // talks become "User: Hi", "Assistant: Hello" and so on, parted by blank lines; blank messages
  // are dropped.
  if (flat.size() == 1 && flat[0].first->role == "user") return flat[0].second;
  std::string out;
  for (const auto& [m, text] : flat) {
    if (cli_trim(text).empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += m->role == "assistant" ? "Assistant" : "User";
    out += ": ";
    out += text;
  }
  return out;
}

void emit_cli_usage(const EmitFn& emit, const Json& usage) {
  if (!usage.is_object()) return;
  auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = usage.find(key);
    if (it == usage.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A non-negative number can still be stored as signed when the JSON value was built in code
    // and not parsed.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;  // negative, fractional or not a number
  };
  const auto in = count("input_tokens");
  const auto out = count("output_tokens");
  // One count is enough for an event; the other stays unset, not zero.
  if (!in && !out) return;
  if (emit) emit(ChatEvent::Usage{in, out});
}

CliError cli_mcp_unavailable(std::string_view tool_name) {
  return ChatError::cli_mcp_unavailable(tool_name);
}

std::string cli_binary(const ChatStartArgs& req, std::string_view fallback) {
  std::string b = cli_trim(req.base_url);
  return b.empty() ? std::string(fallback) : b;
}

std::string cli_model(const ChatStartArgs& req) { return cli_trim(req.model); }

// "Be brief" and "Hi" give "Be brief", a "---" line and "Hi". Callers test the prompt for
// blankness first, since the system text would hide an empty one.
std::string with_system_preamble(const ChatStartArgs& req, std::string prompt) {
  if (!req.system) return prompt;
  const std::string sys = cli_trim(*req.system);
  if (sys.empty()) return prompt;
  return sys + "\n\n---\n\n" + prompt;
}

}  // namespace paperloom_lib::commands::ai_chat
