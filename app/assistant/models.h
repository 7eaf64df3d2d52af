// Namespace paperloom_lib::commands::ai_models, the path its callers name; it lives in app/assistant/.
// The models a chat provider offers: fixed for the agent tools and the on-device
// model, fetched from the service's model list for the HTTP ones. Always one list
// record, also when the list cannot be had.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_core::net {
class Client;
}

namespace paperloom_lib::commands::ai_models {

struct AiModelEntry {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> description;
  std::optional<std::uint64_t> context_length;
  std::optional<bool> supports_tools;
  std::optional<bool> supports_vision;
  std::optional<std::string> price_prompt;
  std::optional<std::string> price_completion;
};

struct AiModelList {
  bool ok = false;
  std::uint16_t status = 0;
  std::optional<std::string> error;
  std::vector<AiModelEntry> models;
};

// The text of an answer's body read in the charset its content type names: the
// command layer's reading, lent with its HTTP client so that every answer the
// commands fetch is read alike.
using DecodeBody = std::string (*)(std::string_view content_type, std::string_view body);

AiModelList list_models(const std::string& provider, std::string_view base_url,
                        const std::optional<std::string>& api_key, const paperloom_core::net::Client& client,
                        DecodeBody decode);

}  // namespace paperloom_lib::commands::ai_models
