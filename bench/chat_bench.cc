// 2,000 server-sent events of an Anthropic answer from the local stand-in, read
// two ways in the same run:
//
//   chat:  ai_chat_start through the command table, every event turned into a
//          chat event on the turn's channel (a stand-in desktop that only
//          records the messages);
//   floor: the same request through core/net/http.h alone, its body split into
//          events as it arrives and nothing more.
//
// Each is the median of repeated runs, alternating. Ends with one line:
//   chat_bench: stream_ratio=R first_event_ms=F
// where R is chat's whole-stream time over the floor's and F is how much later
// chat's first event reached its channel than the floor's first event arrived.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/commands/command.h"
#include "app/shell/fake_host.h"
#include "core/net/http.h"
#include "testing/fake_llm.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = paperloom_core::json::Json;
constexpr int kEvents = 2000;
constexpr int kRuns = 15;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timing {
  double first = 0;
  double total = 0;
  int events = 0;
};

Timing floor_run(const paperloom_testing::FakeLlm& llm, const std::string& body) {
  paperloom_core::net::Client client({});
  paperloom_core::net::Request req;
  req.method = "POST";
  req.url = llm.anthropic_url() + "/messages";
  req.headers = {{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}};
  req.body = body;
  Timing t;
  std::string buffer;
  const auto start = Clock::now();
  req.on_body = [&](std::string_view piece, std::optional<std::uint64_t>) {
    buffer.append(piece);
    std::size_t at;
    while ((at = buffer.find("\n\n")) != std::string::npos) {
      if (t.events++ == 0) t.first = ms(Clock::now() - start);
      buffer.erase(0, at + 2);
    }
    return true;
  };
  auto r = client.send(req);
  t.total = ms(Clock::now() - start);
  if (!r || !r->ok()) std::fprintf(stderr, "floor request failed\n");
  return t;
}

Timing chat_run(const paperloom_testing::FakeLlm& llm, int n) {
  paperloom_lib::shell::FakeHost host;
  paperloom_lib::commands::CommandContext ctx;
  ctx.host = &host;
  ctx.events = paperloom_core::events::null_sink();
  Timing t;
  std::atomic<bool> first{true};
  const auto start = Clock::now();
  host.on_channel = [&](std::uint64_t, const Json&) {
    if (first.exchange(false)) t.first = ms(Clock::now() - start);
    ++t.events;
  };
  Json args = Json::parse(R"({"provider":"anthropic","apiKey":"k","model":"m","messages":[{"role":"user","parts":[{"kind":"text","text":"Go"}]}]})");
  args["streamId"] = fmt::format("bench-{}", n);
  args["baseUrl"] = llm.anthropic_url();
  ctx.command = "ai_chat_start";
  auto r = paperloom_lib::commands::find_command("ai_chat_start")->call(ctx, Json{{"args", args}, {"channel", "__CHANNEL__:1"}});
  t.total = ms(Clock::now() - start);
  if (!r) std::fprintf(stderr, "chat turn failed: %s\n", r.error().display().c_str());
  return t;
}

}  // namespace

int main() {
  paperloom_testing::FakeLlm llm("k");
  paperloom_testing::LlmScript script;
  script.text.clear();
  for (int i = 0; i < kEvents; ++i) script.text.push_back(fmt::format("word{} ", i));
  script.piece_delay_ms = 0;
  llm.set_script(script);
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"Go"}]}],"stream":true,"max_tokens":8192})";

  std::vector<double> floor_total, floor_first, chat_total, chat_first;
  (void)floor_run(llm, body);  // warm both paths once
  (void)chat_run(llm, -1);
  int chat_events = 0, floor_events = 0;
  for (int i = 0; i < kRuns; ++i) {
    const Timing f = floor_run(llm, body);
    const Timing c = chat_run(llm, i);
    floor_total.push_back(f.total);
    floor_first.push_back(f.first);
    chat_total.push_back(c.total);
    chat_first.push_back(c.first);
    floor_events = f.events;
    chat_events = c.events;
  }
  const double ft = median(floor_total), ct = median(chat_total);
  const double ff = median(floor_first), cf = median(chat_first);
  std::printf("floor: %d events, whole stream %.2f ms, first event %.3f ms\n", floor_events, ft, ff);
  std::printf("chat:  %d channel messages, whole stream %.2f ms, first event %.3f ms\n", chat_events, ct, cf);
  std::printf("chat_bench: stream_ratio=%.2f first_event_ms=%.2f\n", ct / ft, cf - ff);
  return 0;
}
