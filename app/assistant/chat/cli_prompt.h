// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// What an agent command-line tool receives of a chat turn: one prompt text (the
// conversation flattened, or a transcript), pictures saved as files in the run's
// private folder, and the small steps every agent provider shares.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/assistant/chat/agent_cli.h"
#include "app/assistant/chat/chat_tool.h"

namespace paperloom_lib::commands::ai_chat {

struct CliImages {
  struct Written {
    std::filesystem::path path;
  };
  struct Reference {
    std::string url;
  };
  struct Unusable {};
  using Entry = std::variant<Written, Reference, Unusable>;
  std::vector<Entry> entries;

  CliImages() = default;
  CliImages(CliImages&&) = default;
  CliImages& operator=(CliImages&&) = default;
  ~CliImages();  // removes the written files
  bool any_written() const;
  std::vector<std::string> written_paths() const;
  // One line per entry, standing in the prompt where the picture was; `attached`:
  // the files are handed over by a command-line option.
  std::vector<std::string> lines(bool attached) const;
};

// The image extension for a data URL's media type.
std::string cli_image_extension(std::string_view media_type);
CliImages collect_cli_images(const std::vector<ChatMessage>& messages, const CliRunFolder& folder);
std::string build_cli_prompt(const std::vector<ChatMessage>& messages, const std::vector<std::string>& image_lines);

// At most one "usage" event from a usage object of the tool's output.
void emit_cli_usage(const EmitFn& emit, const Json& usage);
CliError cli_mcp_unavailable(std::string_view tool_name);

// The shared provider steps: the binary (the settings' path or name, else the
// default), the trimmed model, and the system text put in front of the prompt.
std::string cli_binary(const ChatStartArgs& req, std::string_view fallback);
std::string cli_model(const ChatStartArgs& req);
std::string with_system_preamble(const ChatStartArgs& req, std::string prompt);
std::string cli_trim(std::string_view s);

}  // namespace paperloom_lib::commands::ai_chat
