// The language-model stand-ins checked by independent clients: the OpenAI,
// Anthropic and Ollama client libraries (testing/mcp_peer) stream from them and
// must see the text, tool calls, usage and model lists the script says.
#include "testing/fake_llm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(FakeLlm, ServiceClientLibrariesReadTheStreams) {
  const auto peer = source_dir() / "testing/mcp_peer";
  ASSERT_TRUE(std::filesystem::exists(peer / "node_modules/openai") && std::filesystem::exists(peer / "node_modules/@anthropic-ai/sdk") &&
              std::filesystem::exists(peer / "node_modules/ollama"))
      << "run scripts/install-deps (testing/mcp_peer's packages)";
  FakeLlm llm("sk-peer");
  LlmScript s;
  s.text = {"Hello", ", ", "wörld."};
  s.tool_calls = {{"call_1", "search_library", R"({"query":"graph"})"}};
  s.chunk_bytes = 11;  // events cut across pieces
  s.piece_delay_ms = 0;
  s.models = {"m-b", "m-a"};
  llm.set_script(s);
  auto run = run_process({"node", (peer / "llm_clients.mjs").string(), "--url", llm.base_url(), "--key", "sk-peer"}, {}, 60s);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const Json r = Json::parse(run.out);

  const Json& openai = r["openai"];
  EXPECT_EQ(openai.value("text", ""), "Hello, wörld.") << openai.dump();
  EXPECT_EQ(openai["calls"].dump(), R"([{"id":"call_1","name":"search_library","arguments":"{\"query\":\"graph\"}"}])");
  EXPECT_EQ(openai["usage"].value("prompt_tokens", 0), 12);
  EXPECT_EQ(openai["models"].dump(), R"(["m-b","m-a"])");
  EXPECT_NE(r["openai-wrong-key"].value("error", "").find("401"), std::string::npos) << r["openai-wrong-key"].dump();

  const Json& anthropic = r["anthropic"];
  EXPECT_EQ(anthropic.value("text", ""), "Hello, wörld.") << anthropic.dump();
  EXPECT_EQ(anthropic["calls"].dump(), R"([{"id":"call_1","name":"search_library","input":{"query":"graph"}}])");
  EXPECT_EQ(anthropic["usage"].value("output_tokens", 0), 3);
  EXPECT_EQ(anthropic.value("stop", ""), "tool_use");

  const Json& ollama = r["ollama"];
  // Ollama's models call tools in the text protocol: the call follows the text.
  EXPECT_EQ(ollama.value("text", ""), "Hello, wörld.\n<tool_call name=\"search_library\" id=\"call_1\">{\"query\":\"graph\"}</tool_call>")
      << ollama.dump();
  EXPECT_EQ(ollama["done"].dump(), R"({"prompt_eval_count":12,"eval_count":3})");
  EXPECT_EQ(ollama["models"].dump(), R"(["m-b","m-a"])");
  EXPECT_EQ(ollama["contextLength"], 131072);
}

}  // namespace
}  // namespace paperloom_testing
