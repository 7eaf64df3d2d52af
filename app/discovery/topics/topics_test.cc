/*
 * Checks the topic commands from the outside: most tests send a JSON payload through the command
 * caller and look at the JSON that comes back. The library tests fill a temporary index and write
 * openalex.json sidecars beside it, while the OpenAlex tests point the service's base address at a
 * fake HTTP server and also count the requests it received. The sidecar memo and the details memo
 * belong to the process, not to a fixture, so entries outlive a test. A new test of details needs
 * a topic id that no other test has fetched.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/command_test_util.h"
#include "app/discovery/topics/aggregate.h"
#include "app/discovery/topics/openalex_topics.h"
#include "core/db/test_util.h"
#include "core/json/read.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::topics {
namespace {

namespace dbt = paperloom_core::db::testing;
using ::testing::ElementsAre;
using paperloom_core::json::Json;

// One topic record as JSON text. The doubled braces are fmt's escape for literal ones, and the
// arguments go in unescaped, so a name must not hold a quote or a backslash. The domain is a
// single space on purpose: the merge test expects it to come back as null.
std::string topic(const std::string& id, const std::string& name, const std::string& field = "Computer Science") {
  return fmt::format(R"({{"id":"https://openalex.org/{}","display_name":"{}","subfield":{{"display_name":"AI"}},"field":{{"display_name":"{}"}},"domain":{{"display_name":" "}}}})",
                     id, name, field);
}
// `primary` and the entries of `topics` are JSON text already, as topic() makes them. An empty
// list gives "topics":[], which leaves the primary topic as the paper's only one.
std::string sidecar(const std::string& primary, const std::vector<std::string>& topics) {
  std::string list;
  for (const auto& t : topics) list += (list.empty() ? "" : ",") + t;
  return R"({"work":{"primary_topic":)" + primary + R"(,"topics":[)" + list + "]}}";
}

// `lib` has to stay above `conn`: members are initialised in order of declaration, and the index
// is opened at the library's root.
struct LibraryTopics : ::testing::Test {
  paperloom_testing::TempLibrary lib;
  paperloom_core::db::IndexConnection conn = dbt::must_open(lib.root());

  // Adds the paper to the index in either case; without `text` it simply has no sidecar. The text
  // is written as it is, so a test can pass something that is not JSON.
  void paper(const std::string& id, std::optional<std::string> text) {
    auto p = dbt::paper(id);
    p.folder_path = lib.paper_dir(id).string();
    dbt::must_upsert(conn, p);
    if (text) paperloom_testing::write_file(lib.paper_dir(id) / "openalex.json", *text);
  }
  // A failed call is recorded with its error text and gives a null Json, because a fatal assertion
  // cannot be used in a function that returns a value.
  Json call() {
    Json args = Json::object();
    args["args"] = {{"rootPath", lib.root().string()}};
    auto r = commands::testing::call("library_topics", args);
    EXPECT_TRUE(r) << commands::testing::error_text(r);
    return r ? *r : Json();
  }
};

// T1 is listed by a and primary in b; T2 is primary in a and listed by b. Both end with two papers
// and one primary, so "Graphs again" comes before "Retrieval" by name. T4 has one paper and goes
// last, and counts although c's list is empty. W9 is no topic id and T3 has a blank name, so
// neither appears. Papers d, e and f count among the 6 papers but not among the 3 with topics.
TEST_F(LibraryTopics, MergesPapersCountsPrimariesAndOrders) {
  paper("a", sidecar(topic("T2", "Graphs"), {topic("T1", "Retrieval"), topic("t2", "Graphs again")}));
  paper("b", sidecar(topic("T1", "Retrieval"), {topic("T2", "Graphs"), topic("W9", "not a topic"), topic("T3", " ")}));
  paper("c", sidecar(topic("T4", "Zebra"), {}));
  paper("d", std::nullopt);                // no sidecar
  paper("e", "not json");                  // unreadable as JSON: no topics
  paper("f", R"({"work":null})");
  auto r = call();
  EXPECT_EQ(r["paperCount"], 6);
  EXPECT_EQ(r["papersWithTopics"], 3);
  const auto& t = r["topics"];
  ASSERT_EQ(t.size(), 3u);
  // Two papers each; primary counts tie at 1; then by name.
  EXPECT_EQ(t[0]["name"], "Graphs again");  // the first paper's name for T2 wins
  EXPECT_EQ(t[0]["id"], "T2");
  EXPECT_EQ(t[1]["id"], "T1");
  // Paper a names this topic twice, as primary T2 and as "t2" in its list, yet is listed once.
  EXPECT_THAT(t[0]["paperIds"], ElementsAre("a", "b"));
  EXPECT_EQ(t[0]["primaryCount"], 1);
  EXPECT_EQ(t[0]["subfield"], "AI");
  EXPECT_TRUE(t[0]["domain"].is_null());
  EXPECT_EQ(t[2]["id"], "T4");
}

// The replacement text is longer than the first, so the change shows in the file's size even if
// both writes get the same modification time.
TEST_F(LibraryTopics, ARewrittenSidecarGivesNewTopicsAndAMissingOneLeavesTheMemo) {
  paper("a", sidecar(topic("T1", "Retrieval"), {}));
  EXPECT_EQ(call()["topics"][0]["name"], "Retrieval");
  const auto entries = sidecar_memo::size();
  // A different size: read again.
  paperloom_testing::write_file(lib.paper_dir("a") / "openalex.json", sidecar(topic("T77", "Marsupials everywhere"), {}));
  EXPECT_EQ(call()["topics"][0]["id"], "T77");
  std::filesystem::remove(lib.paper_dir("a") / "openalex.json");
  auto gone = call();
  EXPECT_TRUE(gone["topics"].empty());
  // Compared with the count taken after the first call, not with a fixed number, since other tests
  // put entries in the same memo.
  EXPECT_EQ(sidecar_memo::size(), entries);
}

// The sidecar is valid and would give T5 if it were read, so the empty list comes from the folder
// check alone. The paper itself still counts.
TEST_F(LibraryTopics, AFolderOutsideTheLibraryIsNotRead) {
  paperloom_testing::TempDir elsewhere;
  paperloom_testing::write_file(elsewhere.path() / "openalex.json", sidecar(topic("T5", "Leaked"), {}));
  auto p = dbt::paper("x");
  p.folder_path = elsewhere.path().string();
  dbt::must_upsert(conn, p);
  auto r = call();
  EXPECT_TRUE(r["topics"].empty());
  EXPECT_EQ(r["paperCount"], 1);
}

// Dereferences the result unchecked, so pass only text that is valid JSON.
Json parse(std::string_view t) { return *paperloom_core::json::parse_value(t); }

// A blank name is accepted here, whereas the library's merge drops such a topic.
TEST(OpenAlexTopicRecords, AutocompleteAndDetailsReaders) {
  auto s = autocomplete_topic(parse(R"({"id":"https://openalex.org/t10","display_name":"  ","hint":"  ","works_count":5000000000})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "T10");
  EXPECT_EQ(s->name, "");
  EXPECT_FALSE(s->description);
  EXPECT_EQ(s->works_count, 4294967295u);
  // In turn: an id that is not a topic's, no name, a value that is not an object, and an id that
  // is not text.
  for (const char* bad : {R"({"id":"W1","display_name":"x"})", R"({"id":"T1"})", R"([1])", R"({"id":5,"display_name":"x"})"}) {
    EXPECT_FALSE(autocomplete_topic(parse(bad))) << bad;
  }
  // An unusable count costs only the count; the topic itself is still returned.
  for (const char* count : {"-1", "2.5", "\"7\""}) {
    auto c = autocomplete_topic(parse(std::string(R"({"id":"T1","display_name":"x","works_count":)") + count + "}"));
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->works_count) << count;
  }
  auto d = topic_record_to_details(parse(R"({"id":"T7","display_name":" Graphs ","description":" About graphs ",
      "keywords":[" spectral ",{"display_name":" cuts "},3,null,"  ",{"display_name":5}],
      "subfield":{"display_name":""},"field":{"display_name":" CS "},"domain":"flat","works_count":12})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Graphs");
  EXPECT_EQ(d->description, "About graphs");
  // Of six keywords two survive: the plain text and the object's name, both trimmed. The number,
  // the null, the blank text and the object with a numeric name are dropped.
  EXPECT_THAT(d->keywords, ElementsAre("spectral", "cuts"));
  EXPECT_EQ(d->subfield, std::optional<std::string>(""));
  EXPECT_EQ(d->field, " CS ");
  EXPECT_FALSE(d->domain);
  EXPECT_EQ(d->works_count, 12u);
}

// `server` must be declared before `oa`, which takes its address to redirect the OpenAlex base.
struct OpenAlexTopics : ::testing::Test {
  paperloom_testing::FakeHttpServer server;
  paperloom_core::net::ScopedBase oa{paperloom_core::net::endpoints::kOpenAlexApi, server.base_url()};
  paperloom_testing::TempLibrary lib;

  // The key is read from the library's own settings file, which is how the search test can find it
  // in the request.
  void SetUp() override {
    paperloom_testing::write_file(lib.hidden() / "settings.json",
                                  R"({"openalex":{"api_key":"SECRETKEY","polite_mailto":"me@example.org"}})");
  }
  Result<Json> call(const std::string& command, const std::string& key, const std::string& value) {
    Json args = Json::object();
    args["args"] = {{"rootPath", lib.root().string()}, {key, value}};
    return commands::testing::call(command, args);
  }
};

// The W1 record is dropped and the other two stay in the order sent, T2 before T1, with no sorting
// by id or name.
TEST_F(OpenAlexTopics, SearchSendsTheTrimmedQueryAndKeepsTheServicesOrder) {
  server.respond("GET", "/autocomplete/topics", paperloom_testing::FakeHttpServer::json(R"({"results":[
      {"id":"https://openalex.org/T2","display_name":"Second","hint":" a hint ","works_count":3},
      {"id":"https://openalex.org/W1","display_name":"A work"},
      {"id":"https://openalex.org/T1","display_name":"First"}]})"));
  auto r = call("topic_search", "query", "  graph cuts ");
  ASSERT_TRUE(r) << commands::testing::error_text(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["id"], "T2");
  EXPECT_EQ((*r)[0]["description"], "a hint");
  EXPECT_EQ((*r)[0]["worksCount"], 3);
  EXPECT_TRUE((*r)[1]["description"].is_null());
  EXPECT_EQ(server.requests()[0].param("q"), "graph cuts");
  EXPECT_EQ(server.requests()[0].param("api_key"), "SECRETKEY");

  // Blank: no request, even outside a library.
  auto blank = commands::testing::call("topic_search", parse(R"({"args":{"rootPath":"/no/such","query":"   "}})"));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  // Still the one request from the first search, so the blank query sent none.
  EXPECT_EQ(server.requests().size(), 1u);

  // JSON of the wrong shape gives an empty list; text that is not JSON and an HTTP failure give an
  // error.
  struct Case {
    paperloom_testing::FakeHttpServer::Response answer;
    std::optional<std::string> error;  // nothing: an empty list
  } cases[] = {{paperloom_testing::FakeHttpServer::json(R"({"results":{}})"), std::nullopt},
               {paperloom_testing::FakeHttpServer::json("[1,2]"), std::nullopt},
               {paperloom_testing::FakeHttpServer::json("{broken"), "OpenAlex: unexpected response"},
               {{503, "", "text/plain"}, "OpenAlex HTTP 503"}};
  for (const auto& c : cases) {
    server.respond("GET", "/autocomplete/topics", c.answer);
    auto got = call("topic_search", "query", "x");
    if (!c.error) {
      ASSERT_TRUE(got) << commands::testing::error_text(got);
      EXPECT_TRUE(got->empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(commands::testing::error_text(got), ::testing::StartsWith(*c.error));
      // The request's URL holds the key, so an error text that quoted the URL would show it to the
      // user.
      EXPECT_THAT(commands::testing::error_text(got), ::testing::Not(::testing::HasSubstr("SECRETKEY")));
    }
  }
}

// The answers are used up in order: a 500, a record with a work's id, the good record, then one
// named "Changed". The first two calls fail and must not be stored, or the third could not reach
// the good record. "Changed" would show only if the memo were missed.
TEST_F(OpenAlexTopics, DetailsAreMemoisedUnderTheNormalisedIdAndFailuresAreNot) {
  server.respond_sequence("GET", "/topics/T555",
                          {{500, "", "text/plain"},
                           paperloom_testing::FakeHttpServer::json(R"({"id":"https://openalex.org/W1"})"),
                           paperloom_testing::FakeHttpServer::json(R"({"id":"https://openalex.org/T555","display_name":"Cuts","works_count":9})"),
                           paperloom_testing::FakeHttpServer::json(R"({"id":"https://openalex.org/T555","display_name":"Changed"})")});
  EXPECT_THAT(call("topic_details", "topicId", "T555"), paperloom_testing::HasError("OpenAlex HTTP 500"));
  EXPECT_THAT(call("topic_details", "topicId", "T555"),
              paperloom_testing::HasError("OpenAlex returned no record for topic T555"));
  auto first = call("topic_details", "topicId", " https://openalex.org/t555 ");
  ASSERT_TRUE(first) << commands::testing::error_text(first);
  EXPECT_EQ((*first)["name"], "Cuts");
  EXPECT_TRUE((*first)["keywords"].empty());
  EXPECT_EQ(server.requests()[2].param("select"), "id,display_name,description,keywords,subfield,field,domain,works_count");
  // Another library, another spelling: the memo answers.
  paperloom_testing::TempLibrary other;
  Json args = Json::object();
  args["args"] = {{"rootPath", other.root().string()}, {"topicId", "t555"}};
  auto again = commands::testing::call("topic_details", args);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["name"], "Cuts");
  // Two failures and one success; the call from the other library added no request.
  EXPECT_EQ(server.count("GET", "/topics/T555"), 3u);

  // The message quotes the argument as it was given, spaces included, hence the two spaces after
  // the colon.
  EXPECT_THAT(call("topic_details", "topicId", " W123 "), paperloom_testing::HasError("Not an OpenAlex topic id:  W123 "));
  EXPECT_EQ(server.count("GET", "/topics/W123"), 0u);
}

// Each command is called with both forms of its arguments, then with too few, too many, wrongly
// typed or swapped ones.
TEST_F(OpenAlexTopics, ArgumentsComeAsAnObjectOrAsRootPathThenTextAndNothingElse) {
  server.respond("GET", "/autocomplete/topics",
                 paperloom_testing::FakeHttpServer::json(R"({"results":[{"id":"T3","display_name":"Three"}]})"));
  server.respond("GET", "/topics/T4",
                 paperloom_testing::FakeHttpServer::json(R"({"id":"https://openalex.org/T4","display_name":"Four"})"));
  const std::string root = lib.root().string();
  struct Case {
    std::string command;
    Json args;
    std::optional<std::string> name;  // the first answer's name; nothing: the call fails
  } cases[] = {
      {"topic_search", {{"rootPath", root}, {"query", "three"}}, "Three"},
      {"topic_search", Json::array({root, "three"}), "Three"},
      {"topic_details", {{"rootPath", root}, {"topicId", "T4"}}, "Four"},
      {"topic_details", Json::array({root, "t4"}), "Four"},
      {"topic_search", Json::array({root}), std::nullopt},
      {"topic_search", Json::array({root, "three", "extra"}), std::nullopt},
      {"topic_search", Json::array({root, 3}), std::nullopt},
      {"topic_search", Json::array(), std::nullopt},
      {"topic_details", Json::array({"T4", root}), std::nullopt},  // wrong order: the root is no topic id
      {"topic_details", Json::array({root, nullptr}), std::nullopt},
      {"topic_details", "T4", std::nullopt},
      {"topic_details", {{"rootPath", root}}, std::nullopt},
  };
  for (const auto& c : cases) {
    Json payload = Json::object();
    payload["args"] = c.args;
    auto r = commands::testing::call(c.command, payload);
    if (!c.name) {
      EXPECT_FALSE(r) << c.command << " " << c.args.dump();
      continue;
    }
    ASSERT_TRUE(r) << c.command << " " << c.args.dump() << ": " << commands::testing::error_text(r);
    // topic_search answers with a list and topic_details with a single record, so the name is
    // looked up in either shape.
    const Json& first = r->is_array() ? (*r)[0] : *r;
    EXPECT_EQ(first["name"], *c.name) << c.command << " " << c.args.dump();
  }
  // The object form fetched T4 and the array form, spelled "t4", was answered from the memo.
  EXPECT_EQ(server.count("GET", "/topics/T4"), 1u);  // the array form memoises under the same id
  // Holds for each search that reached the server, so no rejected call got through with some other
  // query.
  for (const auto& req : server.requests()) {
    if (req.path == "/autocomplete/topics") { EXPECT_EQ(req.param("q"), "three"); }
  }
}

}  // namespace
}  // namespace paperloom_lib::commands::topics
