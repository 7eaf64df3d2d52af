// ai_list_models against the service stand-ins: fixed lists, each service's
// answer shape, sorting and the failure texts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/commands/command_test_util.h"
#include "testing/fake_http.h"
#include "testing/fake_llm.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::FakeLlm;

// A listener that takes one connection, reads the request and resets the
// connection: the server was reached, the exchange failed afterwards.
class ResettingServer {
 public:
  // The port is left at zero, so the system picks a free one and getsockname reads it back. The
  // thread starts last, once the listener and port_ are ready.
  ResettingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // One connection only: the thread ends after it, and later clients would wait in the backlog
      // unanswered.
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before any client came.
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // Linger switched on with a time of zero makes close send a reset instead of an orderly end,
      // which is the broken exchange the test wants.
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, so the join can't hang. The descriptor is
  // closed only after the join, since the thread uses fd_ until then.
  ~ResettingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Without a key the argument is left out rather than sent as null. A failed call is recorded as a
// test failure and gives a null Json, so r is never dereferenced without a value.
Json list(const std::string& provider, const std::string& base, std::optional<std::string> key = std::nullopt) {
  Json args{{"provider", provider}, {"baseUrl", base}};
  if (key) args["apiKey"] = *key;
  auto r = testing::call("ai_list_models", args);
  EXPECT_TRUE(r) << testing::error_text(r);
  return r ? *r : Json();
}

TEST(AiListModels, FixedLists) {
  // These providers need no base URL, and status 0 shows that no HTTP answer was behind the list.
  const Json codex = list("codex-cli", "");
  EXPECT_EQ(codex["ok"], true);
  EXPECT_EQ(codex["status"], 0);
  ASSERT_EQ(codex["models"].size(), 5u);
  EXPECT_EQ(codex["models"][0].dump(), R"j({"id":"default","label":"Account default (recommended)","description":null})j");
  EXPECT_EQ(list("apple-foundation", "")["models"][0]["id"], "system");
}

TEST(AiListModels, FromEachService) {
  FakeLlm llm("k1");
  auto s = llm.script();
  // Served out of order, so that the sorted result below can't come from passing the service's
  // order through.
  s.models = {"b", "A", "a"};
  llm.set_script(s);
  auto ids = [](const Json& answer) {
    std::vector<std::string> out;
    for (const auto& m : answer["models"]) out.push_back(m["id"]);
    return out;
  };
  const std::vector<std::string> sorted = {"A", "a", "b"};
  // The base already ends in "/api/", yet the request must go to /api/tags, without a doubled
  // slash or a second "api".
  const Json ollama = list("ollama", llm.ollama_url() + "/api/");
  EXPECT_EQ(ollama["status"], 200);
  EXPECT_EQ(ids(ollama), sorted);
  EXPECT_EQ(llm.server().requests().back().path, "/api/tags");
  // The fake was made with the key k1; the blanks around the key here must not keep the list from
  // coming back.
  EXPECT_EQ(ids(list("openai", llm.openai_url(), " k1 ")), sorted);
  const Json anthropic = list("anthropic", llm.anthropic_url(), "k1");
  EXPECT_EQ(anthropic["models"][0]["label"], "Display A");
  EXPECT_EQ(llm.server().requests().back().header("anthropic-version"), "2023-06-01");
  // A key of blanks counts as no key: the call still works for this provider, and no authorization
  // header is sent.
  const Json router = list("openrouter", llm.openrouter_url(), "  ");
  EXPECT_EQ(llm.server().requests().back().header("authorization"), "");
  EXPECT_EQ(router["models"][0].dump(),
            R"({"id":"A","label":"Name A","description":"A model.","contextLength":128000,"supportsTools":true,)"
            R"("supportsVision":true,"pricePrompt":"0.000001","priceCompletion":"0.000002"})");
}

TEST(AiListModels, OpenRouterFields) {
  FakeHttpServer server;
  // For x, the top provider's 64000 is taken over the fractional 128000.5, and the description is
  // null because its first line is empty. For y, the explicit input_modalities list outranks the
  // modality text, so vision is false, and the empty prompt price is dropped. The numeric id and
  // the bare string are skipped, leaving two models.
  server.respond("GET", "/models", FakeHttpServer::json(R"({"data":[
      {"id":"x","context_length":128000.5,"top_provider":{"context_length":64000},"architecture":{"modality":"text+image->text"},"description":"\nsecond"},
      {"id":"y","architecture":{"modality":"text+image->text","input_modalities":["text"]},"pricing":{"prompt":""}},
      {"id":5},"skip"]})"));
  const Json r = list("openrouter", server.base_url());
  ASSERT_EQ(r["models"].size(), 2u);
  EXPECT_EQ(r["models"][0].dump(), R"({"id":"x","label":null,"description":null,"contextLength":64000,"supportsVision":true})");
  EXPECT_EQ(r["models"][1].dump(), R"({"id":"y","label":null,"description":null,"supportsVision":false})");
}

TEST(AiListModels, BodyDecodedByItsDeclaredCharset) {
  FakeHttpServer server;
  // The byte E9 alone is é in ISO-8859-1 but invalid in UTF-8, so this passes only if the declared
  // charset is used. The second answer declares none and must be read as UTF-8, where é is C3 A9.
  server.respond("GET", "/latin/models",
                 FakeHttpServer::Response{200, "{\"data\":[{\"id\":\"caf\xe9\"}]}", "application/json; charset=ISO-8859-1"});
  server.respond("GET", "/plain/models", FakeHttpServer::Response{200, "{\"data\":[{\"id\":\"caf\xc3\xa9\"}]}", "application/json"});
  EXPECT_EQ(list("openrouter", server.base_url() + "/latin")["models"][0]["id"], "caf\u00e9");
  EXPECT_EQ(list("openrouter", server.base_url() + "/plain")["models"][0]["id"], "caf\u00e9");
}

TEST(AiListModels, Failures) {
  FakeHttpServer server;
  // The body has a second line, "more"; the expected error keeps just the first line after the
  // status.
  server.respond("GET", "/v1/models", FakeHttpServer::json(R"({"error":{"message":"bad key"}})" "\nmore", 401));
  // With an empty body the error is the bare "HTTP 502", with no dash after it.
  server.respond("GET", "/bad/models", FakeHttpServer::json("", 502));
  server.respond("GET", "/html/models", FakeHttpServer::Response{200, "<html></html>", "text/html"});
  server.respond("GET", "/num/models", FakeHttpServer::json(R"({"data":5})"));
  struct Case {
    std::string provider, base;
    std::optional<std::string> key;
    std::string error;
    int status;
  };
  // The rows also pin the order of the checks: "Ollama" with an empty base reports the base URL,
  // and only with a base given does its capital letter make it an unknown provider. A base of
  // slashes counts as empty, and a key of blanks as missing. Plain http with a key is refused for
  // the remote address but accepted for the local test server.
  const Case cases[] = {
      {"ollama", "///", std::nullopt, "Base URL is empty.", 0},
      {"Ollama", "", std::nullopt, "Base URL is empty.", 0},
      {"Ollama", "http://x", std::nullopt, "Unknown provider 'Ollama'.", 0},
      {"openai", "http://x", "  ", "API key required to list OpenAI models.", 0},
      {"anthropic", "http://x", std::nullopt, "API key required to list Anthropic models.", 0},
      {"ollama", "http://127.0.0.1:1", std::nullopt, "Connection refused - is `ollama serve` running?", 0},
      {"openai", server.base_url() + "/v1", "k", R"(HTTP 401 - {"error":{"message":"bad key"}})", 401},
      {"openai", server.base_url() + "/bad", "k", "HTTP 502", 502},
      {"openai", "http://192.0.2.1/v1", "k",
       "This address would send the API key unencrypted over the network. Use an https:// address, or a server on this computer.", 0},
  };
  for (const auto& c : cases) {
    const Json r = list(c.provider, c.base, c.key);
    EXPECT_EQ(r["ok"], false) << c.provider << " " << c.base;
    EXPECT_EQ(r["error"], c.error) << c.provider << " " << c.base;
    EXPECT_EQ(r["status"], c.status) << c.provider << " " << c.base;
    EXPECT_TRUE(r["models"].empty());
  }
  // The exchange itself succeeded, so the status stays 200 although the page can't be read as
  // JSON.
  const Json html = list("openai", server.base_url() + "/html", "k");
  EXPECT_TRUE(html["error"].get<std::string>().starts_with("Invalid JSON: ")) << html.dump();
  EXPECT_EQ(html["status"], 200);
  // Reached, then the exchange broke: a network error, not a connection error,
  // although the library's text speaks of the connection.
  {
    // Its own block, so the server's thread is joined before the next case begins. The provider is
    // one that lists without a key, which lets the request go out.
    ResettingServer reset;
    const Json r = list("openrouter", reset.base_url());
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("Network error: ")) << r.dump();
  }
  {
    // Here no connection is made at all, so the text differs from the reset above. It also lacks
    // the hint about the server that ollama gives for the same address.
    const Json r = list("openrouter", "http://127.0.0.1:1");
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("Connection error: ")) << r.dump();
  }
  // Valid JSON whose data isn't an array is an empty list, not a failure.
  const Json num = list("openai", server.base_url() + "/num", "k");
  EXPECT_EQ(num["ok"], true);
  EXPECT_TRUE(num["models"].empty());
}

}  // namespace
}  // namespace paperloom_lib::commands
