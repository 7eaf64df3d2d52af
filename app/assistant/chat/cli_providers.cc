// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
#include "app/assistant/chat/cli_providers.h"

#include <map>

#include <nlohmann/json.hpp>

#include "app/assistant/cli_mcp/server.h"
#include "core/log.h"
#include "core/json/bounded.h"

namespace paperloom_lib::commands::ai_chat {

namespace {

// Runs one chat turn through an external agent tool, with a runner for each tool. A runner builds
// prompt, arguments and environment, spawns the process with its run folder and reads output lines
// until the stream ends or a closing event arrives. Four runners turn each JSON line into chat
// events as it comes; the OpenClaw one collects all output and parses it once. Where chat tools
// are offered, a local tool server is opened before the spawn, because its port and token go into
// the tool's configuration. At the end process->finish is told whether an answer was sent and
// gives the status.
constexpr std::string_view kLog = "ai_chat";

// Blank lines, plain text, broken JSON and JSON that is not an object all give nullopt, so the
// read loops can skip whatever a tool prints between its events.
std::optional<Json> parse_object(std::string_view line) {
  const std::string t = cli_trim(line);
  if (t.empty() || t.front() != '{') return std::nullopt;
  Json v = paperloom_core::json::parse_outside_or_discarded<Json>(t);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// A missing key, a value that is not a string and a parent that is not an object look the same to
// the caller. An empty string still counts as a value, so value_or does not replace it.
std::optional<std::string> text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointer leads into obj and is valid only while obj lives unchanged. A key holding JSON null
// gives a non-null pointer, so callers still check the type.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Successive answer texts of one run stand as separate paragraphs.
struct Answers {
  const EmitFn& emit;
  bool answered = false;
  // Sending "A" and then "B" emits "A" and then a blank line with "B". Empty text neither emits
  // nor counts as an answer, which keeps the fallback to the result event open.
  void send(const std::string& text) {
    if (text.empty()) return;
    if (emit) emit(ChatEvent::Delta{answered ? "\n\n" + text : text});
    answered = true;
  }
};

void emit_reasoning(const EmitFn& emit, const std::string& text) {
  if (!text.empty() && emit) emit(ChatEvent::Reasoning{text});
}

// There are three outcomes: an error, a null pointer when the turn offers no tools, and an open
// session. Callers therefore test the expected first and then the pointer inside it.
std::expected<std::unique_ptr<cli_mcp::TurnTools>, CliError> open_tools(const ChatStartArgs& req) {
  if (req.tools.empty()) return std::unique_ptr<cli_mcp::TurnTools>();
  auto t = cli_mcp::open_turn(req.tools, cli_settings().app_version);
  if (!t) return std::unexpected(ChatError::msg(t.error()));
  return std::move(*t);
}

// The key is a parameter because the OpenClaw runner logs its model setting as "agent".
void start_log(std::string_view message, std::string_view provider, std::string_view model_key,
               std::string_view model, std::string_view bin) {
  paperloom_core::log::info(kLog, message,
                            {{"provider", std::string(provider)}, {std::string(model_key), std::string(model)},
                             {"bin", std::string(bin)}});
}

// The server is addressed over loopback, so the tool has to run on this machine.
std::string mcp_url(const cli_mcp::TurnTools& t) { return "http://127.0.0.1:" + std::to_string(t.port()) + "/mcp"; }

}  // namespace

// ---- Claude Code ----------------------------------------------------------------------

CliStatus run_claude_code_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel) {
  // The order of the locals matters, as they are destroyed in reverse: the process handle goes
  // first, then the temporary files and the tool session, then the pictures, and the run folder
  // last.
  auto folder = CliRunFolder::create();
  if (!folder) return std::unexpected(folder.error());
  CliImages images = collect_cli_images(req.messages, **folder);
  // This tool gets no picture option, so lines(false) puts each saved path into the prompt with a
  // request to read the file.
  const std::string prompt = build_cli_prompt(req.messages, images.lines(false));
  // Checked before the tool server and the process start, so an empty turn costs neither.
  if (cli_trim(prompt).empty()) return std::unexpected(ChatError::msg("Nothing to send to Claude Code."));
  const std::string bin = cli_binary(req, "claude");
  const std::string model = cli_model(req);

  // Read is named only when a picture was saved, since the prompt then asks the tool to open that
  // file.
  std::vector<std::string> args{"-p", "--output-format", "stream-json", "--verbose",
                                "--tools", images.any_written() ? "Read" : ""};
  auto tools = open_tools(req);
  if (!tools) return std::unexpected(tools.error());
  // Declared outside the block below so that the handle lasts through the whole run; inside it,
  // the handle would be gone before the spawn.
  std::optional<CliTempFile> mcp_file;
  if (*tools) {
    const Json config{{"mcpServers",
                       {{"orvanta",
                         {{"type", "http"},
                          {"url", mcp_url(**tools)},
                          {"headers", {{"Authorization", "Bearer " + (*tools)->turn_token()}}}}}}}};
    auto f = CliTempFile::write(**folder, "orvanta-mcp", "json", config.dump());
    if (!f) return std::unexpected(f.error());
    mcp_file.emplace(std::move(*f));
    args.insert(args.end(), {"--mcp-config", mcp_file->arg()});
  }
  // Added with or without chat tools: it makes the tool ignore MCP servers from the user's own
  // configuration.
  args.emplace_back("--strict-mcp-config");
  // The tool runs without a terminal to ask for permission, so what it may use is approved up
  // front. With a picture and chat tools the option reads "Read,mcp__orvanta"; the second name
  // covers the tools of that server.
  std::vector<std::string> allowed;
  if (images.any_written()) allowed.emplace_back("Read");
  if (*tools) allowed.emplace_back("mcp__orvanta");
  if (!allowed.empty()) {
    std::string joined;
    for (const auto& a : allowed) joined += (joined.empty() ? "" : ",") + a;
    args.insert(args.end(), {"--allowedTools", joined});
  }
  if (!model.empty()) args.insert(args.end(), {"--model", model});
  std::optional<CliTempFile> system_file;
  // The system text travels in a file of its own here and is not put in front of the prompt as in
  // the other runners. Blank text adds no option.
  if (req.system && !cli_trim(*req.system).empty()) {
    auto f = CliTempFile::write(**folder, "orvanta-system", "md", cli_trim(*req.system));
    if (!f) return std::unexpected(f.error());
    system_file.emplace(std::move(*f));
    args.insert(args.end(), {"--append-system-prompt-file", system_file->arg()});
  }

  start_log("spawn claude -p", "claude-code-cli", "model", model, bin);
  // The tool timeout is in milliseconds: 600000 is 600 s, the same wait the Codex and opencode
  // runners set, so that a call can wait for the user's approval.
  auto process = spawn_agent_cli(
      {bin, args, prompt,
       {{"ANTHROPIC_API_KEY", req.api_key.value_or("")}, {"MCP_TOOL_TIMEOUT", "600000"},
        {"ENABLE_CLAUDEAI_MCP_SERVERS", "false"}},
       "Couldn't find the `claude` binary (tried `" + bin +
           "`). Install Claude Code and run `claude login`, or set the CLI path in the provider's settings.",
       false},
      **folder);
  if (!process) return std::unexpected(process.error());

  Answers answers{emit};
  // Points into the session held by tools, so it must not be used after tools is gone. It is null
  // when the turn has no tools.
  cli_mcp::CallQueue* queue = *tools ? &(*tools)->call_receiver() : nullptr;
  for (;;) {
    auto line = next_cli_line(*process, queue, emit, cancel);
    // An error ends the run, an empty optional means the output has ended, and anything else is a
    // line.
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    auto ev = parse_object(**line);
    if (!ev) continue;
    const std::string type = text_at(*ev, "type").value_or("");
    if (type == "system") {
      // The init event reports the state of the MCP servers. It matters only if this turn opened a
      // session; other system events are skipped.
      if (!*tools || text_at(*ev, "subtype").value_or("") != "init") continue;
      bool connected = false;
      if (const Json* servers = member(*ev, "mcp_servers"); servers != nullptr && servers->is_array()) {
        for (const auto& s : *servers) {
          if (text_at(s, "name").value_or("") == "orvanta" && text_at(s, "status").value_or("") == "connected") {
            connected = true;
          }
        }
      }
      // A missing server list counts as not connected. Stopping here keeps the model from
      // answering as if it had no tools.
      if (!connected) {
        process->kill();
        return std::unexpected(cli_mcp_unavailable("Claude Code"));
      }
    } else if (type == "assistant") {
      const Json* message = member(*ev, "message");
      if (message == nullptr) continue;
      // Text blocks of one message are joined without a separator, while separate messages become
      // paragraphs through Answers. Thinking blocks are emitted at once, so they come before the
      // text of their message.
      std::string text;
      if (const Json* content = member(*message, "content"); content != nullptr && content->is_array()) {
        for (const auto& c : *content) {
          const std::string ct = text_at(c, "type").value_or("");
          if (ct == "thinking") emit_reasoning(emit, text_at(c, "thinking").value_or(""));
          if (ct == "text") text += text_at(c, "text").value_or("");
        }
      }
      answers.send(text);
      if (const Json* usage = member(*message, "usage")) emit_cli_usage(emit, *usage);
    } else if (type == "result") {
      if (const Json* usage = member(*ev, "usage")) emit_cli_usage(emit, *usage);
      const Json* is_error = member(*ev, "is_error");
      if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) {
        // The message is the result text, else the subtype, else the fixed sentence. An empty
        // result string is still taken as it is.
        std::string msg = text_at(*ev, "result").value_or(text_at(*ev, "subtype").value_or("Claude Code returned an error"));
        return std::unexpected(ChatError::msg(msg));
      }
      // The result event repeats the final answer, so it is used only if no assistant text was
      // sent; otherwise the user would see the answer twice.
      if (!answers.answered) answers.send(text_at(*ev, "result").value_or(""));
      break;
    }
  }
  return process->finish(answers.answered, "Claude Code", {},
                         "Claude Code exited without a response. Make sure you've run `claude login`.");
}

// ---- Codex ----------------------------------------------------------------------------

std::string codex_clean_error(std::string_view text) {
  // The error text may itself be JSON. {"error":{"message":"Bad key"}} gives "Bad key", a
  // top-level message comes next, and anything else is returned as text limited by cli_first_chars
  // to 400.
  Json v = paperloom_core::json::parse_outside_or_discarded<Json>(text);
  if (!v.is_discarded() && v.is_object()) {
    if (const Json* e = member(v, "error"); e != nullptr && e->is_object()) {
      if (auto m = text_at(*e, "message")) return *m;
    }
    if (auto m = text_at(v, "message")) return *m;
  }
  return cli_first_chars(text, 400);
}

CliStatus run_codex_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel) {
  auto folder = CliRunFolder::create();
  if (!folder) return std::unexpected(folder.error());
  CliImages images = collect_cli_images(req.messages, **folder);
  // The pictures are handed over with --image below, so the prompt only marks their places with
  // "[image]".
  std::string prompt = build_cli_prompt(req.messages, images.lines(true));
  if (cli_trim(prompt).empty()) return std::unexpected(ChatError::msg("Nothing to send to Codex."));
  // Must follow the blank check: with the system text in front, an empty conversation would no
  // longer look empty.
  prompt = with_system_preamble(req, std::move(prompt));
  const std::string bin = cli_binary(req, "codex");
  const std::string model = cli_model(req);

  std::vector<std::string> args{"exec", "--json"};
  for (const auto& p : images.written_paths()) args.insert(args.end(), {"--image", p});
  args.insert(args.end(), {"--sandbox", "read-only", "--skip-git-repo-check"});
  // The model name "default" is treated like a blank one, leaving the choice to the tool's own
  // configuration.
  if (!model.empty() && model != "default") args.insert(args.end(), {"-m", model});
  auto tools = open_tools(req);
  if (!tools) return std::unexpected(tools.error());
  if (*tools) {
    const std::string port = std::to_string((*tools)->port());
    for (const std::string& o : {
             "mcp_servers.orvanta.url=\"http://127.0.0.1:" + port + "/mcp\"",
             std::string("mcp_servers.orvanta.bearer_token_env_var=\"ORVANTA_MCP_TOKEN\""),
             // The tool's own approval is left to the page: every write tool's call
             // waits on the tool server until the page has asked and answered.
             std::string("mcp_servers.orvanta.default_tools_approval_mode=\"approve\""),
             std::string("mcp_servers.orvanta.required=true"),
             std::string("mcp_servers.orvanta.tool_timeout_sec=600"),
             std::string("features.shell_tool=false"),
             std::string("web_search=\"disabled\""),
         }) {
      args.insert(args.end(), {"-c", o});
    }
  }
  // A lone dash makes the tool read its prompt from standard input.
  args.emplace_back("-");
  start_log("spawn codex exec --json", "codex-cli", "model", model, bin);
  auto process = spawn_agent_cli(
      {bin, args, prompt,
       {{"OPENAI_API_KEY", req.api_key.value_or("")}, {"ORVANTA_MCP_TOKEN", *tools ? (*tools)->turn_token() : ""}},
       "Couldn't find the `codex` binary (tried `" + bin +
           "`). Install Codex and run `codex login`, or set the CLI path in the provider's settings.",
       false},
      **folder);
  if (!process) return std::unexpected(process.error());

  Answers answers{emit};
  cli_mcp::CallQueue* queue = *tools ? &(*tools)->call_receiver() : nullptr;
  // False when the turn has no tools, so such a run keeps its own error messages.
  auto never_connected = [&] { return *tools && !(*tools)->connected(); };
  // A run that fails before any answer and without the tool ever reaching the tool server is
  // reported as that connection problem, which explains more than the tool's own error. A
  // cancelled run keeps its error, since the user stopped it before a connection could be
  // expected.
  auto fail = [&](CliError e) -> CliStatus {
    if (!answers.answered && !cancel.load() && never_connected()) return std::unexpected(cli_mcp_unavailable("Codex"));
    return std::unexpected(std::move(e));
  };
  for (;;) {
    auto line = next_cli_line(*process, queue, emit, cancel);
    if (!line) return fail(line.error());
    if (!*line) break;
    auto ev = parse_object(**line);
    if (!ev) continue;
    const std::string type = text_at(*ev, "type").value_or("");
    if (type == "item.completed") {
      const Json* item = member(*ev, "item");
      if (item == nullptr) continue;
      const std::string it = text_at(*item, "type").value_or("");
      if (it == "reasoning") {
        // The text is preferred and the summary is used only if the text key is absent. A value
        // that is not a string is dropped.
        const Json* v = member(*item, "text") != nullptr ? member(*item, "text") : member(*item, "summary");
        if (v != nullptr && v->is_string()) emit_reasoning(emit, v->get<std::string>());
      } else if (it == "agent_message") {
        answers.send(text_at(*item, "text").value_or(""));
      }
    } else if (type == "turn.completed") {
      if (const Json* usage = member(*ev, "usage")) emit_cli_usage(emit, *usage);
      // The turn is over here, so reading stops without waiting for the end of the output.
      break;
    } else if (type == "error") {
      auto m = text_at(*ev, "message");
      return fail(ChatError::msg(m ? codex_clean_error(*m) : "Codex error"));
    } else if (type == "turn.failed") {
      std::optional<std::string> m;
      if (const Json* e = member(*ev, "error")) m = text_at(*e, "message");
      // The error object may lack a message; the fixed sentence then stands in, so the user never
      // gets an empty error.
      return fail(ChatError::msg(m ? codex_clean_error(*m) : "Codex turn failed"));
    }
  }
  auto done = process->finish(answers.answered, "Codex", {"Reading additional input from stdin"},
                              "Codex exited without a response. Make sure you've run `codex login`.");
  // The server is marked as required in the overrides, so a lost connection can make the tool
  // itself exit with an error. This names the cause in that case; a successful finish is left
  // alone.
  if (!done && never_connected()) return std::unexpected(cli_mcp_unavailable("Codex"));
  return done;
}

// ---- Cursor agent and OpenClaw ----------------------------------------------------------

CliStatus run_cursor_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel) {
  auto folder = CliRunFolder::create();
  if (!folder) return std::unexpected(folder.error());
  CliImages images = collect_cli_images(req.messages, **folder);
  // Saved paths go into the prompt text, as no picture option is passed to this tool.
  std::string prompt = build_cli_prompt(req.messages, images.lines(false));
  if (cli_trim(prompt).empty()) return std::unexpected(ChatError::msg("Nothing to send to Cursor."));
  prompt = with_system_preamble(req, std::move(prompt));
  const std::string bin = cli_binary(req, "cursor-agent");
  const std::string model = cli_model(req);
  std::vector<std::string> args{"-p", "--output-format", "stream-json"};
  if (!model.empty()) args.insert(args.end(), {"--model", model});
  start_log("spawn cursor-agent -p", "cursor-agent", "model", model, bin);
  auto process = spawn_agent_cli(
      {bin, args, prompt, {{"CURSOR_API_KEY", req.api_key.value_or("")}},
       "Couldn't find the `cursor-agent` binary (tried `" + bin +
           "`). Install the Cursor CLI and run `cursor-agent login` (or set CURSOR_API_KEY), or set the CLI path in "
           "the provider's settings.",
       false},
      **folder);
  if (!process) return std::unexpected(process.error());
  Answers answers{emit};
  for (;;) {
    // No tool session: the same reader, so a cancel is seen while the tool is silent too.
    auto line = next_cli_line(*process, nullptr, emit, cancel);
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    auto ev = parse_object(**line);
    if (!ev) continue;
    const std::string type = text_at(*ev, "type").value_or("");
    if (type == "assistant") {
      std::string text;
      if (const Json* message = member(*ev, "message")) {
        if (const Json* content = member(*message, "content"); content != nullptr && content->is_array()) {
          // Blocks are not filtered by type: any block with a text string adds to the answer, and
          // one without adds nothing. This runner emits no reasoning or usage events.
          for (const auto& c : *content) text += text_at(c, "text").value_or("");
        }
      }
      answers.send(text);
    } else if (type == "result") {
      const Json* is_error = member(*ev, "is_error");
      if (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) {
        // Here an empty result is replaced too, unlike in the Claude Code runner, and long text is
        // limited by the same 400 as Codex errors.
        std::string r = text_at(*ev, "result").value_or("");
        return std::unexpected(ChatError::msg(cli_first_chars(r.empty() ? "Cursor Agent reported an error" : r, 400)));
      }
      if (!answers.answered) answers.send(text_at(*ev, "result").value_or(""));
      break;
    }
  }
  return process->finish(answers.answered, "Cursor Agent", {},
                         "Cursor Agent exited without a response. Make sure you've run `cursor-agent login` or set "
                         "CURSOR_API_KEY.");
}

std::string openclaw_reply_text(const Json& value) {
  // Payloads are tried first, then a few top-level keys.
  // {"payloads":["A",{"text":"B"},{"parts":[{"text":"C"}]}]} gives A, B and C on three lines. An
  // empty return means that no reply text was found.
  if (!value.is_object()) return {};
  if (const Json* payloads = member(value, "payloads"); payloads != nullptr && payloads->is_array() && !payloads->empty()) {
    std::vector<std::string> texts;
    for (const auto& p : *payloads) {
      if (p.is_string() && !p.get<std::string>().empty()) {
        texts.push_back(p.get<std::string>());
      } else if (p.is_object()) {
        // The parts are read only if the payload has no text of its own, so a payload carrying
        // both is not repeated.
        if (auto t = text_at(p, "text"); t && !t->empty()) {
          texts.push_back(*t);
        } else if (const Json* parts = member(p, "parts"); parts != nullptr && parts->is_array()) {
          for (const auto& part : *parts) {
            if (auto pt = text_at(part, "text"); pt && !pt->empty()) texts.push_back(*pt);
          }
        }
      }
    }
    // Payloads without any text fall through to the keys below instead of ending the search.
    if (!texts.empty()) {
      std::string out;
      for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "\n" : "") + texts[i];
      return out;
    }
  }
  // The order is the priority, and empty strings are passed over: {"text":"","reply":"Ok"} gives
  // "Ok".
  for (const char* key : {"text", "reply", "message", "content", "result"}) {
    if (auto t = text_at(value, key); t && !t->empty()) return *t;
  }
  return {};
}

CliStatus run_openclaw_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel) {
  // No pictures are collected for this tool. The empty list makes build_cli_prompt write "[image]"
  // for each one.
  std::string prompt = build_cli_prompt(req.messages, {});
  if (cli_trim(prompt).empty()) return std::unexpected(ChatError::msg("Nothing to send to OpenClaw."));
  prompt = with_system_preamble(req, std::move(prompt));
  auto folder = CliRunFolder::create();
  if (!folder) return std::unexpected(folder.error());
  const std::string bin = cli_binary(req, "openclaw");
  // The model setting carries an agent name for this tool; blank or "default" adds no --agent
  // option.
  const std::string agent = cli_model(req);
  std::vector<std::string> args{"agent", "--local", "--json", "--message-file", "-"};
  if (!agent.empty() && agent != "default") args.insert(args.end(), {"--agent", agent});
  start_log("spawn openclaw agent --local --json", "openclaw", "agent", agent, bin);
  auto process = spawn_agent_cli(
      {bin, args, prompt, {},
       "Couldn't find the `openclaw` binary (tried `" + bin +
           "`). Install OpenClaw and configure a model with `openclaw models auth`, or set the CLI path in the "
           "provider's settings.",
       false},
      **folder);
  if (!process) return std::unexpected(process.error());
  // The reply is one JSON document that may span several lines, so the lines are joined again and
  // nothing is shown before the output ends.
  std::string collected;
  for (;;) {
    auto line = next_cli_line(*process, nullptr, emit, cancel);
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    collected += **line + "\n";
  }
  bool answered = false;
  Json parsed = paperloom_core::json::parse_outside_or_discarded<Json>(cli_trim(collected));
  if (parsed.is_discarded()) {
    // Second try for JSON with other text around it: in note {"text":"Hi"} done the braces are at
    // 5 and 17, so 13 characters are parsed. The b > a test rules out a closing brace that comes
    // before the first opening one.
    const auto a = collected.find('{');
    const auto b = collected.rfind('}');
    if (a != std::string::npos && b != std::string::npos && b > a) {
      parsed = paperloom_core::json::parse_outside_or_discarded<Json>(collected.substr(a, b - a + 1));
    }
  }
  if (!parsed.is_discarded()) {
    const std::string reply = openclaw_reply_text(parsed);
    // A blank reply is not shown and leaves answered false, so finish treats the run as one
    // without an answer.
    if (!cli_trim(reply).empty()) {
      if (emit) emit(ChatEvent::Delta{reply});
      answered = true;
    }
  }
  return process->finish(answered, "OpenClaw", {},
                         "OpenClaw returned no reply. Configure a model with `openclaw models auth` and ensure "
                         "`openclaw agent --local` has provider credentials.");
}

// ---- opencode -------------------------------------------------------------------------

Json opencode_config(std::uint16_t port, std::string_view token) {
  // Everything is denied by the wildcard and the built-in tools once more by name; only the
  // orvanta_ tools are allowed. That prefix comes from the server's key under "mcp" below, so the
  // two names have to change together.
  Json permission = Json::object();
  permission["*"] = "deny";
  for (const char* name : {"bash", "edit", "write", "patch", "read", "list", "glob", "grep", "webfetch", "websearch",
                           "codesearch", "task", "skill", "todowrite", "todoread", "lsp", "question"}) {
    permission[name] = "deny";
  }
  permission["orvanta_*"] = "allow";
  return Json{{"mcp",
               {{"orvanta",
                 {{"type", "remote"},
                  {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                  {"headers", {{"Authorization", "Bearer " + std::string(token)}}},
                  {"oauth", false},
                  // As long as the tool server waits for the page (600 s): a shorter
                  // wait would give up on a call the user is still approving.
                  {"timeout", 600000}}}}},
              {"permission", permission}};
}

CliStatus run_opencode_cli(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel) {
  auto folder = CliRunFolder::create();
  if (!folder) return std::unexpected(folder.error());
  CliImages images = collect_cli_images(req.messages, **folder);
  std::string prompt = build_cli_prompt(req.messages, images.lines(true));
  if (cli_trim(prompt).empty()) return std::unexpected(ChatError::msg("Nothing to send to opencode."));
  prompt = with_system_preamble(req, std::move(prompt));
  const std::string bin = cli_binary(req, "opencode");
  const std::string model = cli_model(req);
  std::vector<std::string> args{"run", "--format", "json"};
  if (!model.empty()) args.insert(args.end(), {"-m", model});
  // One -f option per saved file; references and unusable pictures have no path and appear in the
  // prompt only.
  for (const auto& p : images.written_paths()) args.insert(args.end(), {"-f", p});
  start_log("spawn opencode run --format json", "opencode", "model", model, bin);
  auto tools = open_tools(req);
  if (!tools) return std::unexpected(tools.error());
  // Built after open_tools, as port and token exist only once the session is open. The
  // configuration is passed in the environment, which keeps the token off the command line.
  const std::string config = *tools ? opencode_config((*tools)->port(), (*tools)->turn_token()).dump() : "";
  auto process = spawn_agent_cli(
      {bin, args, prompt, {{"OPENCODE_CONFIG_CONTENT", config}},
       "Couldn't find the `opencode` binary (tried `" + bin +
           "`). Install opencode and run `opencode auth login`, or set the CLI path in the provider's settings.",
       false},
      **folder);
  if (!process) return std::unexpected(process.error());

  bool answered = false;
  // Holds the last text seen for each part id, because a part can arrive again with its text
  // grown. Answers and reasoning are kept apart so that an id used for both cannot mix them.
  std::map<std::string, std::string> answer_parts, reasoning_parts;
  cli_mcp::CallQueue* queue = *tools ? &(*tools)->call_receiver() : nullptr;
  for (;;) {
    auto line = next_cli_line(*process, queue, emit, cancel);
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    auto ev = parse_object(**line);
    if (!ev) continue;
    const std::string type = text_at(*ev, "type").value_or("");
    if (type == "error" || type == "session.error") {
      // The most specific message is looked for first: error.data.message, error.message, the
      // event's own message, then error.name. Without an error object only the event's message is
      // left.
      const Json* found = nullptr;
      if (const Json* e = member(*ev, "error")) {
        const Json* data = member(*e, "data");
        if (data != nullptr && member(*data, "message") != nullptr) {
          found = member(*data, "message");
        } else if (member(*e, "message") != nullptr) {
          found = member(*e, "message");
        } else if (member(*ev, "message") != nullptr) {
          found = member(*ev, "message");
        } else {
          found = member(*e, "name");
        }
      } else {
        found = member(*ev, "message");
      }
      // An error event without a readable message does not end the run; reading goes on and finish
      // settles the outcome.
      if (found != nullptr && found->is_string()) return std::unexpected(ChatError::msg(found->get<std::string>()));
      continue;
    }
    // Only these events show that the model has begun its work, which the connection check below
    // relies on. Checking on any earlier event could stop a tool that is still starting.
    if (type != "text" && type != "reasoning" && type != "tool_use" && type != "step_start" &&
        type != "message.part.updated") {
      continue;
    }
    // Work has begun without contact to the tool server, so the run is stopped before any text is
    // shown.
    if (*tools && !(*tools)->connected()) {
      process->kill();
      return std::unexpected(cli_mcp_unavailable("opencode"));
    }
    // These two types were let through only for the connection check; they carry no text to show.
    if (type == "tool_use" || type == "step_start") continue;
    const Json* part = member(*ev, "part");
    if (part == nullptr || !part->is_object()) continue;
    const std::string pt = text_at(*part, "type").value_or("");
    // The part's own type decides where its text goes, not the event's type, since an update event
    // can carry either kind. Other kinds are skipped.
    std::map<std::string, std::string>* map = pt == "text"                          ? &answer_parts
                                              : pt == "thinking" || pt == "reasoning" ? &reasoning_parts
                                                                                      : nullptr;
    if (map == nullptr) continue;
    const std::string id = text_at(*part, "id").value_or("");
    const std::string text = text_at(*part, "text").value_or("");
    if (text.empty()) continue;
    std::string news = text;
    // "Hel" followed by "Hello" under one id emits only "lo", and the same text again emits
    // nothing. Text that does not continue the earlier one is emitted whole. The full text is
    // stored afterwards, not just the new piece, or the next comparison would fail.
    if (auto prev = map->find(id); prev != map->end() && text.starts_with(prev->second)) {
      news = text.substr(prev->second.size());
    }
    if (!news.empty()) {
      // Only answer text sets answered; a run that produced nothing but reasoning still counts as
      // unanswered in finish.
      if (map == &answer_parts) {
        if (emit) emit(ChatEvent::Delta{news});
        answered = true;
      } else {
        emit_reasoning(emit, news);
      }
    }
    (*map)[id] = text;
  }
  return process->finish(answered, "opencode", {},
                         "opencode exited without a response. Make sure you've run `opencode auth login`.");
}

}  // namespace paperloom_lib::commands::ai_chat
