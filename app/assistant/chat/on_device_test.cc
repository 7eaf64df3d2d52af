// The on-device model provider against its stand-in helper (testing/agent_cli/applefm),
// and its three library tools against a real index in a temporary library.
#include "app/assistant/chat/on_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"
#include "core/db/papers.h"
#include "core/db/test_util.h"
#include "core/pdf/text.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"

namespace paperloom_lib::commands::ai_chat {
namespace {

namespace fs = std::filesystem;
namespace db = paperloom_core::db;
using namespace std::chrono_literals;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;

// The file must be called applefm, because one test looks it up by that bare name once SetUp has
// linked its folder into the search path.
fs::path stand_in() { return paperloom_testing::source_dir() / "testing" / "agent_cli" / "applefm"; }

// Gives each test its own HOME and a record file path, both passed to the helper through the
// environment. The environment belongs to the whole process, so two of these tests can't run at
// once in one process.
class OnDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may no longer be good
    // after the setenv below.
    saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    fs::create_directories(home_ / ".local");
    fs::create_directory_symlink(stand_in().parent_path(), home_ / ".local" / "bin");
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("STANDIN_RECORD", (home_ / "record.json").c_str(), 1);
  }
  void TearDown() override {
    // The environment outlives the fixture, so a saved HOME is put back for the tests that follow
    // in the same process.
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    ::unsetenv("STANDIN_RECORD");
  }
  bool recorded() const { return fs::exists(home_ / "record.json"); }
  // Read afresh on each call, so it shows the latest run. Parsing throws if there is no valid
  // record, so call it only after a run that started the helper.
  Json record() const { return Json::parse(paperloom_testing::read_file(home_ / "record.json")); }

  ChatStartArgs turn(std::string prompt) {
    ChatStartArgs a;
    a.provider = "apple-foundation";
    a.base_url = stand_in().string();
    a.messages.push_back(ChatMessage{"user", {ChatPart{TextPart{std::move(prompt), false}}}});
    return a;
  }
  // The sink holds this fixture and adds to events without clearing it. A test that runs two turns
  // and looks at the second one's events must clear the list in between.
  EmitFn sink() {
    return [this](ChatEvent e) { events.push_back(event_json(e)); };
  }
  // Joins the delta texts in order of arrival, so a test doesn't depend on how the answer was
  // split into pieces.
  std::string answer() const {
    std::string out;
    for (const auto& e : events) {
      if (e["type"] == "delta") out += e["text"].get<std::string>();
    }
    return out;
  }
  std::vector<Json> tool_calls() const {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e["type"] == "tool-call") out.push_back(e);
    }
    return out;
  }

  std::vector<Json> events;
  // Atomic because the cancel test sets it from a second thread while run_on_device is reading it.
  std::atomic<bool> cancel{false};

 private:
  TempDir home_;
  std::optional<std::string> saved_home_;
};

TEST(OnDeviceChoices, HelperProgramAndSearchLimit) {
  const std::pair<const char*, const char*> helpers[] = {
      {"", "applefm"}, {"   ", "applefm"}, {"applefm", "applefm"}, {"  /opt/fm/helper \t", "/opt/fm/helper"}};
  for (const auto& [given, program] : helpers) {
    ChatStartArgs a;
    a.base_url = given;
    EXPECT_EQ(on_device_helper(a), program) << '"' << given << '"';
  }
  // Covers both ends of the range and the default: 50 is capped to 12 and 0 is raised to 1, while
  // a negative number, a fraction, a number in quotes, a missing key and arguments that aren't an
  // object all give 6.
  const std::pair<const char*, std::uint32_t> limits[] = {
      {R"({"limit":50})", 12}, {R"({"limit":0})", 1}, {R"({"limit":4})", 4}, {R"({"limit":-3})", 6},
      {R"({"limit":2.5})", 6}, {R"({"limit":"5"})", 6}, {R"({})", 6}, {R"([3])", 6}};
  for (const auto& [args, n] : limits) EXPECT_EQ(on_device_limit(Json::parse(args)), n) << args;
}

TEST_F(OnDevice, AnswersThroughTheDefaultHelperAndSkipsWhatItCannotRead) {
  auto a = turn("Say hello [noise]");
  a.base_url = "  applefm ";  // found along the search path, where the stand-in comes first
  // A system prompt of white space alone counts as none, so the start message carries null
  // instructions rather than a blank string.
  a.system = "   \n ";
  auto done = run_on_device(sink(), a, cancel);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(answer(), "Hello from the device");
  const Json r = record();
  EXPECT_TRUE(r["start"]["instructions"].is_null());
  EXPECT_EQ(r["start"]["prompt"], "Say hello [noise]");
  // One compact line, its line feed the only one.
  const std::string line = r["startLine"];
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The prompt has no colon followed by a space, so a match here could only come from spacing
  // between JSON keys and values.
  EXPECT_EQ(line.find(": "), std::string::npos);
  // The folder the helper ran in is already gone when the run returns, so nothing may rely on
  // files left there.
  EXPECT_FALSE(fs::exists(r["cwd"].get<std::string>()));
}

TEST_F(OnDevice, FailuresOfTheRun) {
  // Longer than the 400 characters an error message may keep, so the cut shows: 500 go in and 400
  // come out.
  const std::string long_message(500, 'x');
  struct Case {
    std::string prompt;
    std::string base_url;
    std::string message;
  };
  const Case cases[] = {
      {"[error]", stand_in().string(), "Apple Foundation Models reported an error"},
      {"[error " + long_message + "]", stand_in().string(), std::string(400, 'x')},
      {"hi", "/nonexistent/applefm",
       "Couldn't find the Apple Foundation Models helper (tried `/nonexistent/applefm`). It ships with the macOS app; "
       "to develop elsewhere, build the helper from its source and set its path in the provider's settings."},
  };
  for (const auto& c : cases) {
    auto a = turn(c.prompt);
    a.base_url = c.base_url;
    auto done = run_on_device(sink(), a, cancel);
    ASSERT_FALSE(done.has_value()) << c.prompt;
    // Compares the whole error and not just its text, so a failure of another kind with the same
    // message wouldn't pass.
    EXPECT_EQ(done.error(), ChatError::msg(c.message));
  }
  // A blank conversation starts nothing.
  fs::remove(fs::path(std::getenv("STANDIN_RECORD")));
  auto blank = run_on_device(sink(), turn("  \n "), cancel);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message, "Nothing to send to the on-device model.");
  // The record of the earlier cases was removed above. If one exists now, the blank turn must have
  // started the helper.
  EXPECT_FALSE(recorded());
}

TEST_F(OnDevice, EndsWellWithoutDoneAndWithoutText) {
  auto a = turn("go [nodone]");
  a.system = "  Be brief. ";
  // A helper that ends without its closing message still gives a successful turn, and the text it
  // sent is kept.
  ASSERT_TRUE(run_on_device(sink(), a, cancel).has_value());
  EXPECT_EQ(answer(), "Hello from the device");
  // The instructions are trimmed before they are sent.
  EXPECT_EQ(record()["start"]["instructions"], "Be brief.");
  // Without this the first turn's deltas would still be in the list and the check for no events
  // would fail.
  events.clear();
  ASSERT_TRUE(run_on_device(sink(), turn("[silent]"), cancel).has_value());
  // Success with no events shows that run_on_device sends no final event itself. The "done" event
  // appears only when the turn goes through the ai_chat_start command.
  EXPECT_TRUE(events.empty());
}

TEST_F(OnDevice, CancelWhileTheHelperIsSilentKillsIt) {
  // The flag is set after a delay so that it changes while the helper is running and silent, when
  // no incoming line would wake the reader.
  std::thread t([this] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  const auto began = std::chrono::steady_clock::now();
  auto done = run_on_device(sink(), turn("[stall]"), cancel);
  // Joined before any ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  t.join();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), ChatError::cancelled());
  // The limit is far above the 300 ms delay, to allow for slow machines, yet still catches a run
  // that waits for the helper to finish by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(OnDevice, ToolCallsAreAnsweredOneByOneAndNeverFailTheTurn) {
  TempLibrary lib;
  {
    // The inner scope closes this connection before the turn opens the same library.
    auto conn = db::testing::must_open(lib.root());
    auto p = db::testing::paper("p1", "Graph neural networks");
    p.abstract = "Message passing on graphs.";
    db::testing::must_upsert(conn, p);
  }
  // Three calls with three outcomes: an id with spaces around it that is still found, a tool name
  // that doesn't exist, and a call with no arguments.
  auto a = turn(R"(look [tool read_paper {"id":" p1 "}] [tool open_paper {"id":"p1"}] [tool search_notes])");
  a.root_path = lib.root().string();
  auto done = run_on_device(sink(), a, cancel);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  const auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["toolCallId"], "call-1");
  EXPECT_EQ(calls[0]["toolName"], "read_paper");
  // The event carries the arguments exactly as the helper sent them. The spaces around the id are
  // trimmed only for the lookup.
  EXPECT_EQ(calls[0]["args"], Json::parse(R"({"id":" p1 "})"));
  EXPECT_TRUE(calls[2]["args"].is_null());
  const Json results = record()["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["id"], "call-1");
  EXPECT_EQ(results[0]["isError"], false);
  // The result's content is a string that itself holds JSON, so it has to be parsed a second time.
  const Json paper = Json::parse(results[0]["content"].get<std::string>());
  EXPECT_EQ(paper["title"], "Graph neural networks");
  // A paper without a PDF is a success with empty text, not an error, so the model can still use
  // its title and abstract.
  EXPECT_EQ(paper["hasPdf"], false);
  EXPECT_EQ(paper["text"], "");
  EXPECT_EQ(paper["totalChars"], 0);
  EXPECT_EQ(paper["truncated"], false);
  EXPECT_TRUE(paper["doi"].is_null());
  EXPECT_EQ(results[1]["content"], "Unknown on-device tool: open_paper");
  EXPECT_EQ(results[1]["isError"], true);
  // The null arguments of the third call reach the tool and are refused like an empty query.
  EXPECT_EQ(results[2]["content"], "search_notes needs a `query`.");
  EXPECT_TRUE(answer().find("Hello from the device") != std::string::npos);

  // Without a library every tool answers the same refusal, and the turn goes on.
  events.clear();
  ASSERT_TRUE(run_on_device(sink(), turn(R"([tool read_paper {"id":"p1"}])"), cancel).has_value());
  EXPECT_EQ(record()["results"][0]["content"], "No universe is open, so the library tools are unavailable.");
  EXPECT_EQ(record()["results"][0]["isError"], true);
}

TEST_F(OnDevice, ATurnThroughTheCommandEndsWithOneFinalEvent) {
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  ctx.events = paperloom_core::events::null_sink();
  Json args{{"streamId", "fm-1"},
            {"provider", "apple-foundation"},
            {"baseUrl", stand_in().string()},
            {"model", "system"},
            {"messages", Json::parse(R"([{"role":"user","parts":[{"kind":"text","text":"hi"}]}])")}};
  // The number after the colon is the channel id, which is why the loop below keeps only entries
  // with id 7.
  auto answer = testing::call(ctx, "ai_chat_start", Json{{"args", args}, {"channel", "__CHANNEL__:7"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  std::vector<std::string> types;
  std::string text;
  for (const auto& [id, m] : host.channel_log()) {
    if (id != 7) continue;
    types.push_back(m["type"]);
    if (m["type"] == "delta") text += m["text"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello from the device");
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "done");
  // Together with the check above, this rules out a second "done" earlier in the stream.
  EXPECT_EQ(std::count(types.begin(), types.end(), "done"), 1);
}

TEST(OnDeviceTools, SearchLibraryFallsBackToSomeWords) {
  TempLibrary lib;
  {
    auto conn = db::testing::must_open(lib.root());
    db::testing::must_upsert(conn, db::testing::paper("a", "Graph neural networks"));
    db::testing::must_upsert(conn, db::testing::paper("b", "Graph kernels"));
    auto tagged = db::testing::paper("c", "Graph sampling");
    tagged.tags = {"survey"};
    db::testing::must_upsert(conn, tagged);
  }
  const std::optional<std::string> root = lib.root().string();
  // No paper has both words, but all three titles have "Graph". The search for all words finds
  // nothing, and the second search, for some of them, finds three.
  auto some = execute_on_device_tool(root, "search_library", Json::parse(R"({"query":"graph transformers"})"));
  ASSERT_TRUE(some.has_value()) << some.error();
  EXPECT_EQ((*some)["matched"], "some words");
  EXPECT_EQ((*some)["total"], 3);
  auto none = execute_on_device_tool(root, "search_library", Json::parse(R"({"query":"zebra"})"));
  ASSERT_TRUE(none.has_value());
  // When the second search finds nothing either, the result still says "all words" and is a
  // success with no hits.
  EXPECT_EQ(*none, Json::parse(R"({"hits":[],"total":0,"matched":"all words"})"));
  // The tag is trimmed and then narrows the three "Graph" papers to the one tagged "survey".
  auto tagged = execute_on_device_tool(root, "search_library", Json::parse(R"({"query":"graph","tag":" survey "})"));
  ASSERT_TRUE(tagged.has_value());
  ASSERT_EQ((*tagged)["total"], 1);
  EXPECT_EQ((*tagged)["hits"][0]["id"], "c");
  // A tag of white space alone means no filter, so all three papers come back.
  auto blank_tag = execute_on_device_tool(root, "search_library", Json::parse(R"({"query":"graph","tag":"  "})"));
  EXPECT_EQ((*blank_tag)["total"], 3);
  EXPECT_EQ((*blank_tag)["matched"], "all words");

  // A blank query, arguments that are a bare string, and an id that is a number. Each is refused
  // with a message telling the model what the tool needs.
  const std::pair<const char*, const char*> refusals[] = {
      {"search_library", R"({"query":"  "})"}, {"search_library", R"("graph")"}, {"read_paper", R"({"id":7})"}};
  const char* texts[] = {"search_library needs a `query`.", "search_library needs a `query`.",
                         "read_paper needs a document `id` from a search_library hit."};
  for (std::size_t i = 0; i < std::size(refusals); ++i) {
    auto r = execute_on_device_tool(root, refusals[i].first, Json::parse(refusals[i].second));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), texts[i]);
  }
  auto missing = execute_on_device_tool(root, "read_paper", Json::parse(R"({"id":" nope "})"));
  ASSERT_FALSE(missing.has_value());
  // The message quotes the trimmed id, the one that was looked up.
  EXPECT_EQ(missing.error(), "No document with id \"nope\". Use search_library to find one.");
}

TEST(OnDeviceTools, ANonLibraryFolderIsRefusedAndNotMadeOne) {
  TempDir plain;
  auto r = execute_on_device_tool(plain.path().string(), "read_paper", Json::parse(R"({"id":"p1"})"));
  ASSERT_FALSE(r.has_value());
  // Opening a library for a tool call must not set one up, so a wrong root leaves the folder as it
  // was.
  EXPECT_FALSE(fs::exists(plain / ".paperloom"));
}

TEST(OnDeviceTools, NotesAreSearchedWithoutTheirAbsolutePaths) {
  TempLibrary lib;
  paperloom_testing::write_file(lib.root() / "notes" / "ideas.md", "# Ideas\n\nGraph attention is worth a try.\n");
  auto r = execute_on_device_tool(lib.root().string(), "search_notes", Json::parse(R"({"query":"attention"})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ((*r)["hits"].size(), 1u);
  // The path is relative to the notes folder, and absPath is taken out so that the helper never
  // sees where the library lies on disk.
  EXPECT_EQ((*r)["hits"][0]["path"], "ideas.md");
  EXPECT_FALSE((*r)["hits"][0].contains("absPath"));
  EXPECT_EQ((*r)["truncated"], false);
  EXPECT_GE((*r)["scanned"].get<int>(), 1);
}

TEST(OnDeviceTools, PaperTextIsCutAndReadOnlyInsideTheLibrary) {
  TempLibrary lib;
  TempDir outside;
  std::vector<std::string> lines;
  // Each line has 42 characters plus its number, so the 120 lines hold 5290 characters. The first
  // 60 come to 2630, so a cut at 4000 falls on the second page and the text must span both.
  for (int i = 0; i < 120; ++i) lines.push_back("Line " + std::to_string(i) + " of a long text about message passing");
  namespace pdf = paperloom_testing::pdf;
  const fs::path inside_pdf = pdf::write_pdf(lib.paper_dir("long") / "paper.pdf",
                                             {{pdf::text_page({lines.begin(), lines.begin() + 60}),
                                               pdf::text_page({lines.begin() + 60, lines.end()})}});
  // A valid PDF in another folder, so its empty text below comes from where it lies and not from a
  // failure to read it.
  const fs::path outside_pdf = pdf::write_pdf(outside / "paper.pdf", {{pdf::text_page({"Outside text"})}});
  paperloom_testing::write_file(lib.paper_dir("broken") / "paper.pdf", "not a pdf");
  {
    auto conn = db::testing::must_open(lib.root());
    const std::pair<const char*, fs::path> rows[] = {
        {"long", inside_pdf}, {"outside", outside_pdf}, {"broken", lib.paper_dir("broken") / "paper.pdf"}};
    for (const auto& [id, path] : rows) {
      auto p = db::testing::paper(id, id);
      p.pdf_path = path.string();
      db::testing::must_upsert(conn, p);
    }
  }
  auto engine = paperloom_core::pdf::text::extract_text_blocking(inside_pdf.string());
  // Where no PDF text can be extracted on this machine the test is skipped. The last two cases
  // expect empty text and would pass there without showing anything.
  if (!engine) GTEST_SKIP() << engine.error().display();
  const std::optional<std::string> root = lib.root().string();
  auto long_paper = execute_on_device_tool(root, "read_paper", Json::parse(R"({"id":"long"})"));
  ASSERT_TRUE(long_paper.has_value()) << long_paper.error();
  EXPECT_EQ((*long_paper)["hasPdf"], true);
  EXPECT_EQ((*long_paper)["text"].get<std::string>().size(), 4000u);  // plain ASCII: characters are bytes
  EXPECT_GT((*long_paper)["totalChars"].get<std::size_t>(), 4000u);
  EXPECT_EQ((*long_paper)["truncated"], true);
  for (const char* id : {"outside", "broken"}) {
    auto r = execute_on_device_tool(root, "read_paper", Json{{"id", id}});
    ASSERT_TRUE(r.has_value()) << id;
    // hasPdf says that the paper has a PDF on record, not that its text could be read. Both papers
    // succeed with empty text.
    EXPECT_EQ((*r)["hasPdf"], true) << id;
    EXPECT_EQ((*r)["text"], "") << id;
    EXPECT_EQ((*r)["truncated"], false) << id;
  }
}

}  // namespace
}  // namespace paperloom_lib::commands::ai_chat
