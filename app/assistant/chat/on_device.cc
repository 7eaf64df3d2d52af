// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
#include "app/assistant/chat/on_device.h"

#include <nlohmann/json.hpp>

#include "app/assistant/chat/cli_prompt.h"
#include "app/migrations/migrate_index.h"
#include "app/papers/search.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/fs/guard.h"
#include "core/pdf/text.h"
#include "core/search/notes.h"
#include "core/text/unicode.h"
#include "core/json/bounded.h"

namespace paperloom_lib::commands::ai_chat {

// Named, not anonymous: the sources compile in unity batches beside the other providers.
namespace on_device_impl {

namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;

constexpr std::string_view kDefaultHelper = "applefm";
// Counted in characters, not bytes, as is the limit for error texts below.
constexpr std::size_t kMaxText = 4000;
constexpr std::size_t kMaxError = 400;

// Missing, of another type and blank all look the same to the caller, so a query of spaces is
// refused just like no query at all.
std::optional<std::string> trimmed_text(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  std::string t(unicode::trim(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The text of a paper's PDF; empty when it cannot be read, which never fails the
// tool. The file is read only when it lies inside the library and past the
// credential guard: the index's path is data, and a moved or linked file must
// not take the read elsewhere.
std::string pdf_text(const fs::path& root, const std::string& pdf_path) {
  std::error_code ec;
  fs::path p(pdf_path);
  if (p.is_relative()) p = root / p;
  // Resolving links first makes the check below judge the file that would really be opened. A path
  // that does not exist fails here and gives an empty text.
  const fs::path real = fs::canonical(p, ec);
  if (ec) return {};
  // Both paths must be canonical for this comparison, and `execute_on_device_tool` passes the root
  // in that form. Under the root "/lib", the file "/lib/a.pdf" gives "a.pdf" and passes, while
  // "/other/a.pdf" gives "../other/a.pdf" and is turned away.
  auto rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return {};
  if (!paperloom_core::files::guard_path(real)) return {};
  auto text = paperloom_core::pdf::text::extract_text_from_path(real.string());
  if (!text) return {};
  return std::string(unicode::trim(*text));
}

std::expected<Json, std::string> search_library(const std::string& root, const Json& args) {
  auto query = trimmed_text(args, "query");
  if (!query) return std::unexpected(std::string("search_library needs a `query`."));
  papers::SearchArgs s;
  s.root_path = root;
  s.query = *query;
  s.limit = on_device_limit(args);
  s.tag = trimmed_text(args, "tag");
  auto hits = papers::papers_search_fts(s);
  if (!hits) return std::unexpected(hits.error().display());
  // The first search wants all words of the query. If it finds nothing, a second one accepts any
  // of them, and "matched" tells the model which kind of hits it got. When both come back empty,
  // "matched" stays at "all words".
  bool some_words = false;
  if (hits->empty()) {
    s.any_words = true;
    hits = papers::papers_search_fts(s);
    if (!hits) return std::unexpected(hits.error().display());
    some_words = !hits->empty();
  }
  Json list = Json::array();
  for (const auto& h : *hits) list.push_back({{"id", h.id}, {"title", or_null(h.title)}, {"snippet", h.snippet}});
  // "total" counts the hits returned here, which the limit has already capped; it is not the
  // number of matches in the library.
  return Json{{"hits", std::move(list)}, {"total", hits->size()}, {"matched", some_words ? "some words" : "all words"}};
}

std::expected<Json, std::string> search_notes(const std::string& root, const Json& args) {
  auto query = trimmed_text(args, "query");
  if (!query) return std::unexpected(std::string("search_notes needs a `query`."));
  const auto reply = paperloom_core::search::notes::notes_search({root, *query, on_device_limit(args), std::nullopt});
  Json list = Json::array();
  // The absolute path stays here: the model gets the path inside the notes folder.
  for (const auto& h : reply.hits) list.push_back({{"path", h.path}, {"title", h.title}, {"snippet", h.snippet}});
  return Json{{"hits", std::move(list)}, {"scanned", reply.scanned}, {"truncated", reply.truncated}};
}

std::expected<Json, std::string> read_paper(const fs::path& root, const Json& args) {
  auto id = trimmed_text(args, "id");
  if (!id) return std::unexpected(std::string("read_paper needs a document `id` from a search_library hit."));
  auto conn = paperloom_core::db::open(root);
  if (!conn) return std::unexpected(conn.error().display());
  auto paper = paperloom_core::db::papers::get(*conn, *id);
  // Two different failures: the lookup itself may fail, or it may work and find no such paper. The
  // second gets a message that points the model back to the search.
  if (!paper) return std::unexpected(paper.error().display());
  if (!*paper) return std::unexpected("No document with id \"" + *id + "\". Use search_library to find one.");
  const auto& p = **paper;
  // Says that the index names a PDF, not that its text could be read. With "hasPdf" true and an
  // empty text, the model can tell an unreadable file from a paper without one.
  const bool has_pdf = p.pdf_path.has_value() && !p.pdf_path->empty();
  const std::string text = has_pdf ? pdf_text(root, *p.pdf_path) : std::string();
  // Counting and cutting by characters keeps the cut from splitting one in UTF-8. A text of 10000
  // characters is shown as its first 4000, with "totalChars" 10000 and "truncated" true; one of
  // exactly 4000 is not marked as truncated.
  const std::size_t total = unicode::char_count(text);
  const std::string shown(unicode::first_chars(text, kMaxText));
  return Json{{"id", p.id},
              {"title", or_null(p.title)},
              {"authors", p.authors},
              {"year", p.year ? Json(*p.year) : Json(nullptr)},
              {"venue", or_null(p.venue)},
              {"doi", or_null(p.doi)},
              {"arxivId", or_null(p.arxiv_id)},
              {"abstract", or_null(p.abstract_)},
              {"hasPdf", has_pdf},
              {"text", shown},
              {"totalChars", total},
              {"truncated", unicode::char_count(shown) < total}};
}

std::string not_found_message(const std::string& program) {
  return "Couldn't find the Apple Foundation Models helper (tried `" + program +
         "`). It ships with the macOS app; to develop elsewhere, build the helper from its source and set its path "
         "in the provider's settings.";
}

// Strict mode throws on invalid UTF-8. The empty object stands in then, so a badly encoded title
// cannot break off the turn with an exception.
std::string compact(const Json& v) {
  try {
    return v.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace on_device_impl

namespace impl = on_device_impl;
namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;

// The model chooses this number, so it is brought into the range 1 to 12: 0 becomes 1 and 50
// becomes 12. A missing, negative, fractional or non-numeric limit gives 6.
std::uint32_t on_device_limit(const Json& args) {
  if (!args.is_object()) return 6;
  auto it = args.find("limit");
  if (it == args.end()) return 6;
  if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    const auto n = it->get<std::uint64_t>();
    return n == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 12));
  }
  return 6;
}

// The provider's address field holds the helper's path here; a blank one falls back to the default
// program name.
std::string on_device_helper(const ChatStartArgs& req) {
  std::string t = cli_trim(req.base_url);
  return t.empty() ? std::string(impl::kDefaultHelper) : t;
}

// Runs one tool for the helper and returns its JSON or a message for the model. The cheap checks,
// an open library and a known name, come before anything touches the disk.
std::expected<Json, std::string> execute_on_device_tool(const std::optional<std::string>& root, std::string_view name,
                                                        const Json& args) {
  const std::string given = root ? std::string(unicode::trim(*root)) : std::string();
  if (given.empty()) return std::unexpected(std::string("No universe is open, so the library tools are unavailable."));
  if (name != "search_library" && name != "read_paper" && name != "search_notes") {
    return std::unexpected("Unknown on-device tool: " + std::string(name));
  }
  // The root comes from the page: it must already be a library, and nothing is made for it.
  auto lib = migrate_index::library_root(given);
  if (!lib) return std::unexpected(lib.error().display());
  if (name == "search_library") return impl::search_library(given, args);
  if (name == "search_notes") return impl::search_notes(given, args);
  std::error_code ec;
  // Just `read_paper` needs the canonical folder, because `pdf_text` compares it with a file's
  // resolved path. A library opened through a link would otherwise seem to contain none of its own
  // files.
  fs::path real = fs::canonical(*lib, ec);
  if (ec) return std::unexpected("The library's folder cannot be read: " + ec.message());
  return impl::read_paper(real, args);
}

// Talks to the helper in JSON lines: one "start" line goes in, then its output is read until
// "done", "error" or the end of the stream. A tool call is answered on the same standard input in
// the middle of the loop, so the helper can go on with its answer.
CliStatus run_on_device(const EmitFn& emit, const ChatStartArgs& req, const std::atomic<bool>& cancel) {
  const std::string prompt = build_cli_prompt(req.messages, {});
  if (cli_trim(prompt).empty()) return std::unexpected(ChatError::msg("Nothing to send to the on-device model."));
  const std::string instructions = req.system ? cli_trim(*req.system) : std::string();
  Json start{{"type", "start"}, {"instructions", instructions.empty() ? Json(nullptr) : Json(instructions)},
             {"prompt", prompt}};
  std::string start_line;
  // The request is encoded before a folder or process exists, so text that is not valid UTF-8
  // fails the turn with nothing to tidy up.
  try {
    start_line = start.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(ChatError::msg(std::string("Failed to encode on-device request: ") + e.what()));
  }
  const std::string program = on_device_helper(req);
  // Declared before the process so that it is destroyed after it: the folder outlasts the helper
  // on every way out of this function.
  auto folder = CliRunFolder::create();
  if (!folder) return std::unexpected(folder.error());
  auto process = spawn_agent_cli({program, {}, start_line, {}, impl::not_found_message(program), true}, **folder);
  if (!process) return std::unexpected(process.error());

  // Set by a delta with text and by nothing else. `finish` receives it at the end, together with
  // the message for a run that produced no output.
  bool answered = false;
  for (;;) {
    auto line = next_cli_line(*process, nullptr, emit, cancel);
    if (!line) return std::unexpected(line.error());
    // Two levels again: a failed read has returned above, and an empty inner value means that the
    // output has ended.
    if (!*line) break;
    const std::string t = cli_trim(**line);
    if (t.empty()) continue;
    Json msg = paperloom_core::json::parse_outside_or_discarded<Json>(t);
    // Lines that are no JSON object, or have no text under "type", are passed over, so stray
    // output from the helper does not end the turn. A "type" unknown to the chain below is ignored
    // as well.
    if (msg.is_discarded() || !msg.is_object()) continue;
    auto type_it = msg.find("type");
    if (type_it == msg.end() || !type_it->is_string()) continue;
    const std::string type = type_it->get<std::string>();
    if (type == "delta") {
      auto it = msg.find("text");
      if (it == msg.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      if (emit) emit(ChatEvent::Delta{it->get<std::string>()});
      answered = true;
    } else if (type == "error") {
      auto it = msg.find("message");
      std::string m = it != msg.end() && it->is_string() && !it->get_ref<const std::string&>().empty()
                          ? it->get<std::string>()
                          : std::string("Apple Foundation Models reported an error");
      return std::unexpected(ChatError::msg(cli_first_chars(m, impl::kMaxError)));
    } else if (type == "done") {
      break;
    } else if (type == "tool-call") {
      auto text_of = [&](const char* key) {
        auto it = msg.find(key);
        return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string id = text_of("id");
      const std::string name = text_of("name");
      // Missing arguments become null. The tools treat that like an object without the key, so the
      // model gets a message such as "search_library needs a `query`." and may try again.
      const Json args = msg.contains("args") ? msg["args"] : Json(nullptr);
      // The event tells the page about the call, but the tool runs right here and nothing waits
      // for the page to answer.
      if (emit) emit(ChatEvent::ToolCall{id, name, args});
      auto result = execute_on_device_tool(req.root_path, name, args);
      // A failed tool does not fail the turn. Its message goes back as the content with "isError"
      // set, and the "id" lets the helper match the result to its call.
      Json reply{{"type", "tool-result"},
                 {"id", id},
                 {"content", result ? impl::compact(*result) : result.error()},
                 {"isError", !result.has_value()}};
      const std::string bytes = impl::compact(reply) + "\n";
      // Checked before writing, so that a helper that has already gone gets its own message
      // instead of the one for a failed write.
      if (process->session().exited()) {
        process->kill();
        return std::unexpected(ChatError::msg("On-device helper requested a tool but its stdin was closed."));
      }
      // The time limit keeps a helper that has stopped reading its input from holding the turn
      // forever; it is killed before the error is returned.
      if (!process->session().write(bytes, std::chrono::seconds(30))) {
        process->kill();
        return std::unexpected(ChatError::msg("Lost the on-device helper while sending a tool result."));
      }
      // The tool's run is progress too: a long read of a paper is not silence.
      process->last_progress = std::chrono::steady_clock::now();
    }
  }
  return process->finish(answered, "The on-device model", {}, "The on-device model produced no output.");
}

ChatOutcome run_apple_fm(const TurnIo& io) {
  // The run needs a reference to a flag, but a turn may come without one. This flag stays false
  // and, being static, can be shared by all such turns.
  static const std::atomic<bool> never{false};
  return run_on_device([&io](ChatEvent e) { io.emit(std::move(e)); }, io.args, io.cancel ? *io.cancel : never);
}

}  // namespace paperloom_lib::commands::ai_chat
