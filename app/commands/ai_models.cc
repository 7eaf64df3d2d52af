// ai_list_models: the models a provider offers (app/assistant/models.h), fetched
// with the command layer's HTTP client and read in the answer's charset.
#include "app/assistant/models.h"

#include "app/commands/args.h"
#include "app/commands/http.h"
#include "app/files/fs.h"

namespace paperloom_lib::commands::ai_models {
namespace {

// The base URL and key go to list_models as the page sent them; trimming and the empty checks
// happen there.
struct ListModelsArgs {
  std::string provider;
  std::string base_url;
  std::optional<std::string> api_key;
};

// Handed to list_models as a function pointer, so the charset follows the answer's own
// Content-Type. With charset=ISO-8859-1 the single byte E9 comes out as é in UTF-8.
std::string decode_body(std::string_view content_type, std::string_view body) {
  return fs::decode_charset(http::charset_of(content_type), body);
}

// A provider that refuses or can't be reached is still a successful call: the page reads ok,
// status and error from the list.
Result<AiModelList> ai_list_models(CommandContext&, const ListModelsArgs& a) {
  return list_models(a.provider, a.base_url, a.api_key, http::client(), &decode_body);
}

}  // namespace
}  // namespace paperloom_lib::commands::ai_models

PL_ARGS_RECORD(paperloom_lib::commands::ai_models::ListModelsArgs, field("provider", &T::provider),
               field("baseUrl", &T::base_url), field("apiKey", &T::api_key));
// An absent label or description is written as null, while the fields marked omit_if_absent leave
// their key out altogether.
PL_ANSWER_RECORD(paperloom_lib::commands::ai_models::AiModelEntry, field("id", &T::id), field("label", &T::label),
                 field("description", &T::description), field("contextLength", &T::context_length).omit_if_absent(),
                 field("supportsTools", &T::supports_tools).omit_if_absent(),
                 field("supportsVision", &T::supports_vision).omit_if_absent(),
                 field("pricePrompt", &T::price_prompt).omit_if_absent(),
                 field("priceCompletion", &T::price_completion).omit_if_absent());
// The status stays 0 when no HTTP answer was involved, as with a fixed list or a refused
// connection.
PL_ANSWER_RECORD(paperloom_lib::commands::ai_models::AiModelList, field("ok", &T::ok), field("status", &T::status),
                 field("error", &T::error), field("models", &T::models));

namespace paperloom_lib::commands::ai_models {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"ai_list_models", Mode::Async, blocking_command<&ai_list_models>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::ai_models
