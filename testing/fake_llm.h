// Stand-ins for the language-model services the assistant talks to, on one
// FakeHttpServer: Ollama at the root (/api/chat as JSON lines, /api/show,
// /api/tags), Anthropic's Messages API under /anthropic/v1, an OpenAI-compatible
// service under /openai/v1 and OpenRouter under /openrouter/api/v1 (server-sent
// events, model lists). Answers stream in small delayed pieces as the script
// says; they can stall, fail with a status, or fail mid-stream. The hosted ones
// check their key and headers the way the services do.
//
// POST /__fake/script with a script's JSON sets the script over HTTP (for the
// program form, tests of other languages and the end-to-end run).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_http.h"

namespace paperloom_testing {

struct LlmScript {
  using Json = nlohmann::ordered_json;
  std::vector<std::string> text = {"Hello", ", ", "world."};  // one streamed event each
  std::vector<std::string> reasoning;                     // sent before the text
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text, streamed in two halves
  };
  std::vector<ToolCall> tool_calls;
  std::uint64_t input_tokens = 12;
  std::uint64_t output_tokens = 3;
  int piece_delay_ms = 5;
  std::size_t chunk_bytes = 0;  // cut the stream into pieces of this size (0: one piece per event)
  bool stall = false;           // after the text, stay silent with the connection open
  bool cut = false;             // after the text, close the answer without its end marker
  int stream_status = 200;      // the success status a streamed answer comes with
  std::optional<int> fail_status;
  std::string fail_body;
  std::optional<std::string> stream_error;  // a message sent as an error event after the text
  std::string answered_model;               // the model a hosted fake names (default: the one asked for)
  std::optional<std::uint64_t> context_length = 131072;  // Ollama's /api/show
  std::vector<std::string> models = {"llama3.2:latest", "Qwen2.5:7b", "mistral:latest"};

  static LlmScript from_json(const Json& v);
};

class FakeLlm {
 public:
  using Json = nlohmann::ordered_json;
  explicit FakeLlm(std::string key = "test-key");

  FakeHttpServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }
  std::string ollama_url() const { return base_url(); }
  std::string anthropic_url() const { return base_url() + "/anthropic/v1"; }
  std::string openai_url() const { return base_url() + "/openai/v1"; }
  std::string openrouter_url() const { return base_url() + "/openrouter/api/v1"; }

  void set_script(LlmScript script);
  LlmScript script() const;
  // Called after each piece of a streamed answer went out.
  void on_piece_sent(std::function<void(std::size_t)> f);
  // The JSON bodies the chat endpoints received, in order.
  std::vector<Json> chat_bodies() const;

 private:
  void install();
  FakeHttpServer server_;
  std::string key_;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace paperloom_testing
