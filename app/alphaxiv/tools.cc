// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
#include "app/alphaxiv/tools.h"

#include "app/alphaxiv/oauth.h"
#include "app/process/version.h"
#include "core/json/read.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::alphaxiv {

namespace http = mcp_client::http;
using paperloom_core::Error;

namespace {

// ConnectionError holds either a refusal or a message; only the refusal leads to a new token or
// the request to connect again.
bool is_refusal(const ConnectionError& e) { return std::holds_alternative<http::Refused>(e); }

constexpr auto kInitializeLimit = std::chrono::seconds(20);
constexpr auto kCallLimit = std::chrono::seconds(180);
constexpr auto kListLimit = std::chrono::seconds(20);

}  // namespace

// Takes the state lock in short spans and never across the handshake. Two callers that both miss
// the cache may therefore each open a session; both sessions are returned, and the one stored last
// stays cached.
std::expected<std::shared_ptr<http::HttpConnection>, ConnectionError> connection() {
  std::optional<Credentials> creds = loaded_state()->credentials;
  if (!creds) return std::unexpected(ConnectionError(std::string(kNotConnected)));
  // Refreshes a minute early, so a token doesn't run out mid-call: with an expiry of 1000000 ms,
  // from 940000 on. Without an expiry or a refresh token, the token is used as it is.
  if (const auto* o = std::get_if<Oauth>(&*creds);
      o != nullptr && o->expires_at_ms && o->refresh_token && now_ms() >= *o->expires_at_ms - 60000) {
    // A failed refresh is not fatal: the old token is still tried, and if it is refused, call_tool
    // forces a refresh.
    if (auto fresh = refresh(false)) creds = std::move(*fresh);
  }
  const std::string bearer = bearer_of(*creds);
  {
    // Comparing the bearer keeps a session opened with an earlier token from being reused after a
    // refresh or a new sign-in.
    auto state = loaded_state();
    if (state->connection && state->connection->bearer == bearer) return state->connection->session;
  }
  auto session = std::make_shared<http::HttpConnection>(mcp_endpoint(), bearer, http::client(),
                                                        std::string(kAppVersion));
  if (auto init = session->initialize(kInitializeLimit); !init) return std::unexpected(init.error());
  // Reached only after a successful handshake, so a failed session is never cached.
  auto state = loaded_state();
  state->connection = CachedConnection{bearer, session};
  return session;
}

Result<Json> call_tool(std::string_view tool, Json arguments) {
  const Json params{{"name", std::string(tool)}, {"arguments", std::move(arguments)}};
  // A refusal on the first pass followed by a successful refresh leads to a second pass, which
  // calls connection() again. A second refusal, or a failed refresh, falls through to the code
  // below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<ConnectionError> failure;
    if (auto session = connection()) {
      auto r = (*session)->request("tools/call", params, kCallLimit);
      if (r) return std::move(*r);
      failure = std::move(r.error());
    } else {
      failure = std::move(session.error());
    }
    // Other failures are not retried: the service may already have carried out the call, and
    // repeating create_folder, for instance, could act twice.
    if (!is_refusal(*failure)) {
      const std::string text = http::error_text(*failure);
      if (text == kNotConnected) return std::unexpected(Error::msg(text));
      return std::unexpected(Error::msg("alphaXiv: " + text));
    }
    // A refused token: one forced refresh may give one that is accepted.
    if (attempt == 0 && refresh(true)) continue;
    break;
  }
  {
    // The credentials stay, so the account is still shown, marked as refused; store_credentials
    // clears the mark.
    auto state = loaded_state();
    state->refused = true;
    state->connection.reset();
  }
  return std::unexpected(Error::msg(std::string(kRefused)));
}

Result<std::string> result_text(const Json& result) {
  std::string joined;
  bool first = true;
  if (result.is_object()) {
    if (auto it = result.find("content"); it != result.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        auto text = item.find("text");
        if (type == item.end() || !type->is_string() || *type != "text" || text == item.end() || !text->is_string()) {
          continue;
        }
        // The flag, not an empty string, decides on the separator, so an empty first item still
        // counts: "" and "b" give "\nb".
        if (!first) joined += '\n';
        joined += text->get_ref<const std::string&>();
        first = false;
      }
    }
    // Checked after joining because the text serves as the error message, cut to 400 characters.
    // Only a JSON true counts, not the string "true".
    if (auto err = result.find("isError"); err != result.end() && err->is_boolean() && err->get<bool>()) {
      namespace u = paperloom_core::text::unicode;
      return std::unexpected(Error::msg("alphaXiv: " + std::string(u::trim(u::first_chars(joined, 400)))));
    }
  }
  return joined;
}

Result<std::string> call_text(std::string_view tool, Json arguments) {
  PL_ASSIGN_OR_RETURN(Json result, call_tool(tool, std::move(arguments)));
  return result_text(result);
}

Result<Json> call_json(std::string_view tool, Json arguments) {
  PL_ASSIGN_OR_RETURN(std::string text, call_text(tool, std::move(arguments)));
  auto value = paperloom_core::json::parse_value(text);
  if (!value) return std::unexpected(Error::msg("alphaXiv sent an unexpected reply to " + std::string(tool) + "."));
  return std::move(*value);
}

Result<std::vector<mcp_client::McpClientTool>> list_tools() {
  {
    auto state = loaded_state();
    // The steady clock keeps the age right when the system time is changed.
    if (state->tools && std::chrono::steady_clock::now() - state->tools->fetched < std::chrono::seconds(3600)) {
      return state->tools->tools;
    }
  }
  auto session = connection();
  if (!session) {
    // Unlike call_tool, a refusal here neither forces a refresh nor marks the state as refused.
    if (is_refusal(session.error())) return std::unexpected(Error::msg(std::string(kRefused)));
    return std::unexpected(Error::msg(http::error_text(session.error())));
  }
  std::vector<mcp_client::McpClientTool> tools;
  Json params = Json::object();
  // The cap ends the loop even if the service keeps sending cursors; the tools gathered by then
  // are returned and cached.
  for (int page = 0; page < 20; ++page) {
    auto r = (*session)->request("tools/list", params, kListLimit);
    if (!r) {
      if (is_refusal(r.error())) return std::unexpected(Error::msg(std::string(kRefused)));
      return std::unexpected(Error::msg("alphaXiv: " + http::error_text(r.error())));
    }
    if (r->is_object()) {
      if (auto it = r->find("tools"); it != r->end() && it->is_array()) {
        for (const auto& e : *it) {
          if (auto t = mcp_client::read_tool(e)) tools.push_back(std::move(*t));
        }
      }
    }
    // For a reply that isn't an object, end() is only a placeholder; the next line tests the type
    // first and never dereferences it.
    auto next = r->is_object() ? r->find("nextCursor") : r->end();
    if (!r->is_object() || next == r->end() || !next->is_string()) break;
    params = Json{{"cursor", *next}};
  }
  // Stored only once the paging is over, so a failing page leaves the cache untouched.
  auto state = loaded_state();
  state->tools = CachedTools{std::chrono::steady_clock::now(), tools};
  return tools;
}

// A failed call returns early and keeps the feeds. A result flagged with isError is not a failure
// here: it is passed on as it is, and the feeds are dropped too.
Result<Json> call_for_page(std::string_view tool, Json arguments) {
  PL_ASSIGN_OR_RETURN(Json result, call_tool(tool, std::move(arguments)));
  static constexpr std::string_view kFolderTools[] = {"create_folder",         "rename_folder",
                                                       "delete_folder",         "save_papers_to_folder",
                                                       "remove_papers_from_folder", "move_papers_between_folders"};
  for (auto name : kFolderTools) {
    if (tool == name) forget_feeds("alphaxiv:folder:");
  }
  if (tool == "follow_researcher" || tool == "unfollow_researcher") forget_feeds("alphaxiv:following:");
  return result;
}

}  // namespace paperloom_lib::commands::alphaxiv
