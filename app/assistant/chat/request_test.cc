// The chat request as the page sends it: both forms, the defaults, and the
// texts of a refused request.
#include "app/assistant/chat/request.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"

namespace paperloom_lib::commands::ai_chat {
namespace {

using paperloom_core::json::read;

// Tests reading a chat request, mostly by changing a copy of one small valid request and looking
// at the record or the error text that results. Messages are compared as whole strings, so
// rewording one in a reader means changing it here as well. The array form is built by hand, since
// there the position of a value decides its field. The last test goes through the command table to
// see what the command puts in front of the reader's text.
Json minimal() {
  return Json::parse(R"({"streamId":"s1","provider":"ollama","baseUrl":"http://127.0.0.1:11434","model":"m",
                         "messages":[{"role":"user","parts":[{"kind":"text","text":"hi"}]}]})");
}

// Gives "accepted" for a request that reads, which equals none of the expected messages, so a
// wrongly accepted case fails as an ordinary mismatch.
std::string refusal(const Json& v) {
  auto r = read<ChatRequestIn>(v);
  return r ? std::string("accepted") : r.error().message;
}

TEST(ChatRequest, DefaultsOfAMinimalRequest) {
  auto r = read<ChatRequestIn>(minimal());
  ASSERT_TRUE(r) << r.error().message;
  const ChatStartArgs& a = r->value;
  EXPECT_EQ(a.stream_id, "s1");
  EXPECT_TRUE(a.tools.empty());
  EXPECT_TRUE(a.fallback_models.empty());
  // Asks whether the optionals hold a value, not what it is: a temperature of 0 would count as
  // set.
  EXPECT_FALSE(a.api_key || a.system || a.temperature || a.root_path);
  ASSERT_EQ(a.messages.size(), 1u);
  const auto* t = a.messages[0].parts[0].as<TextPart>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->text, "hi");
  EXPECT_FALSE(t->turn_context);
}

TEST(ChatRequest, FieldValuesAndExtraKeys) {
  Json v = minimal();
  // For an optional field null reads the same as leaving the key out.
  v["apiKey"] = nullptr;
  v["rootPath"] = nullptr;
  v["mode"] = "agent";  // unknown keys are passed over
  // An integer is taken for the float field.
  v["temperature"] = 1;
  // One list may mix both forms. The array tool has three of its four values and gets the default
  // for the last, `read_only`.
  v["tools"] = Json::parse(R"([["search","finds",{"type":"object"}],
                               {"name":"edit","description":"d","inputSchema":{},"readOnly":true}])");
  // The third part has its `kind` after another key, so the tag is found by name and not by place.
  // `args` takes any JSON, here a string, and a null `content` counts as present.
  v["messages"][0]["parts"] = Json::parse(R"([
      ["text","ctx",true],
      {"kind":"image","mediaType":"image/png","url":"data:image/png;base64,AA=="},
      {"toolName":"search","kind":"tool_call","toolCallId":"c1","args":"not an object"},
      {"kind":"tool_result","toolCallId":"c1","content":null}])");
  auto r = read<ChatRequestIn>(v);
  ASSERT_TRUE(r) << r.error().message;
  const ChatStartArgs& a = r->value;
  EXPECT_FALSE(a.api_key);
  ASSERT_TRUE(a.temperature);
  EXPECT_FLOAT_EQ(*a.temperature, 1.0f);
  ASSERT_EQ(a.tools.size(), 2u);
  EXPECT_FALSE(a.tools[0].read_only);
  EXPECT_TRUE(a.tools[1].read_only);
  const auto& parts = a.messages[0].parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_TRUE(parts[0].as<TextPart>()->turn_context);
  EXPECT_EQ(parts[1].as<ImagePart>()->media_type, "image/png");
  EXPECT_EQ(parts[2].as<ToolCallPart>()->args, Json("not an object"));
  EXPECT_TRUE(parts[3].as<ToolResultPart>()->content.is_null());
  EXPECT_FALSE(parts[3].as<ToolResultPart>()->is_error);

  v["temperature"] = 0.7;
  // Assigning to `r` also changes what `a` refers to, so the part written back below comes from
  // this second read.
  r = read<ChatRequestIn>(v);
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(*r->value.temperature, 0.7f);
  // The part written back carries its tag first.
  EXPECT_EQ(paperloom_core::json::write(a.messages[0].parts[0]).dump(),
            R"({"kind":"text","text":"ctx","turnContext":true})");
}

TEST(ChatRequest, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;
  };
  // The second case erases `model` before `baseUrl`, yet `baseUrl` is named because it stands
  // earlier in the record. "null tools" shows that a field with a default may be left out but not
  // be null, unlike an optional one such as `apiKey`.
  const Case cases[] = {
      {"no stream id", [](Json& v) { v.erase("streamId"); }, "missing field `streamId`"},
      {"first missing in field order", [](Json& v) { v.erase("model"); v.erase("baseUrl"); }, "missing field `baseUrl`"},
      {"null tools", [](Json& v) { v["tools"] = nullptr; }, "invalid type: null, expected a sequence"},
      {"temperature as text", [](Json& v) { v["temperature"] = "0.7"; }, "invalid type: string \"0.7\", expected f32"},
      {"tool under another key",
       [](Json& v) { v["messages"][0]["parts"][0] = Json::parse(R"({"kind":"tool_call","toolCallId":"c","tool":"x","args":{}})"); },
       "missing field `toolName`"},
      {"image data instead of url",
       [](Json& v) { v["messages"][0]["parts"][0] = Json::parse(R"({"kind":"image","mediaType":"image/png","data":"AA"})"); },
       "missing field `url`"},
      {"unknown part kind", [](Json& v) { v["messages"][0]["parts"][0]["kind"] = "audio"; },
       "unknown variant `audio`, expected one of `text`, `image`, `tool_call`, `tool_result`"},
      {"part without kind", [](Json& v) { v["messages"][0]["parts"][0].erase("kind"); }, "missing field `kind`"},
      {"part that is a number", [](Json& v) { v["messages"][0]["parts"][0] = 5; },
       "invalid type: integer `5`, expected internally tagged enum ChatPart"},
      {"short message array", [](Json& v) { v["messages"][0] = Json::array({"user"}); },
       "invalid length 1, expected struct ChatMessage with 2 elements"},
      {"short tool array", [](Json& v) { v["tools"] = Json::parse(R"([["a","b"]])"); },
       "invalid length 2, expected struct ChatTool with 4 elements"},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so that one change does not carry over into the next.
    Json v = minimal();
    c.change(v);
    EXPECT_EQ(refusal(v), c.message) << c.what;
  }
}

TEST(ChatRequest, ArrayForm) {
  // Three levels of array form: the list of messages, a message as role and parts, and a part as
  // tag and text.
  const Json messages = Json::parse(R"([["user",[["text","hi"]]]])");
  // Ends at `messages`, the last value that must be there. The nulls stand for `apiKey`, `system`
  // and `temperature`, and the empty array for `fallbackModels`.
  Json nine = Json::array({"s", "ollama", "http://x", nullptr, "m", Json::array(), nullptr, nullptr, messages});
  auto r = read<ChatRequestIn>(nine);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->value.tools.empty());
  EXPECT_EQ(r->value.messages[0].parts[0].as<TextPart>()->text, "hi");

  Json eleven = nine;
  eleven.push_back(Json::array());
  eleven.push_back("/lib");
  r = read<ChatRequestIn>(eleven);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.root_path, "/lib");

  Json eight = nine;
  // Takes out `messages` at index 8. The eight values left make index 8 the first one missing, and
  // it is required, so the length reported is 8.
  eight.erase(8);
  EXPECT_EQ(refusal(eight), "invalid length 8, expected struct ChatStartArgs with 11 elements");
  // `fallbackModels` has a default, so `system` is the first one missing.
  Json five = Json::array({"s", "ollama", "http://x", nullptr, "m"});
  // Five values end before index 5, `fallbackModels`; the search steps over it and reports 6.
  EXPECT_EQ(refusal(five), "invalid length 6, expected struct ChatStartArgs with 11 elements");
  Json two = Json::array({"s", "ollama"});
  // Index 2 is `baseUrl`, which is required, so here the number equals the array's real length.
  EXPECT_EQ(refusal(two), "invalid length 2, expected struct ChatStartArgs with 11 elements");
  Json twelve = eleven;
  twelve.push_back(1);
  // Twelve is not below the eleven fields, so the record reader's own message comes through
  // unchanged.
  EXPECT_EQ(refusal(twelve), "invalid length 12, expected fewer elements in array");
  // A wrong type before the end is reported as such, not as a short array.
  Json bad = Json::array({"s", 3});
  EXPECT_EQ(refusal(bad), "invalid type: integer `3`, expected a string");
}

TEST(ChatRequest, CommandTextsOfARefusedRequest) {
  // Without an `args` key the command itself refuses, before any field of the request is looked
  // at.
  auto r = testing::call("ai_chat_start", Json::object());
  EXPECT_EQ(testing::error_text(r), "invalid args `args` for command `ai_chat_start`: command ai_chat_start missing required key args");
  Json v = minimal();
  v.erase("messages");
  // Now `args` is there, and the reader's message follows the same prefix.
  r = testing::call("ai_chat_start", Json{{"args", v}, {"channel", "__CHANNEL__:1"}});
  EXPECT_EQ(testing::error_text(r), "invalid args `args` for command `ai_chat_start`: missing field `messages`");
}

}  // namespace
}  // namespace paperloom_lib::commands::ai_chat
