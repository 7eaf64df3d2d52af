/*
 * Checks how a Zotero web library is read, parsed and imported. The fixture tests run fetch_all
 * and import_items against a fake HTTP server: a test loads it with items, children, annotations
 * and collections, may queue special answers that are served before the loaded data, then compares
 * the result and the recorded requests. The plain tests skip the network and hand JSON or headers
 * straight to the parsers. Waits go through a replaceable sleeper that records them, so the retry
 * tests do not have to sit through them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <mutex>

#include "core/fetch/paper_folder.h"
#include "core/fetch/zotero/import.h"
#include "core/fetch/zotero/link.h"
#include "core/fetch/zotero/web.h"
#include "core/net/endpoints.h"
#include "testing/fixtures.h"
#include "testing/pdf_fixtures.h"
#include "testing/zotero_web_fake.h"

namespace paperloom_core::fetch::zotero::web::reads_tests {
namespace {

using json::Json;
using paperloom_testing::FakeHttpServer;
using paperloom_testing::FakeZoteroWeb;
using paperloom_testing::read_file;
using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;

// Retries and back-offs wait through this instead of the clock.
class RecordedWaits {
 public:
  // The sleeper keeps a pointer to this object, so the object has to stay at its address for as
  // long as the hook is installed.
  RecordedWaits() {
    set_sleeper_for_tests([this](std::chrono::milliseconds d) {
      // The list is locked because a wait may be recorded on another thread than the one that
      // reads it.
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    });
  }
  // A destructor's body runs before the members are destroyed, so the hook is gone while the mutex
  // and list it uses still exist.
  ~RecordedWaits() { set_sleeper_for_tests({}); }
  // Hands out a copy made under the lock; the caller can compare it without holding anything.
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Puts the reader in front of the fake server. Member order matters: base needs the address of
// api, so api is built first, and on the way out the sleeper and the endpoint override go before
// the server does.
class WebLibrary : public ::testing::Test {
 protected:
  // The user id and key the server accepts. A request with another key is answered with 403, which
  // the refusal tests rely on.
  FakeZoteroWeb api{"55", "secret"};
  net::ScopedBase base{net::endpoints::kZoteroApi, api.base_url()};
  RecordedWaits waits;

  // Lists the "start" parameter of each request to one path, in the order the requests came. That
  // shows which pages were asked for: {"0", "100"} would mean two pages of a hundred.
  std::vector<std::string> starts(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : api.server().requests()) {
      if (r.path == path) out.push_back(r.param("start"));
    }
    return out;
  }
};

// A server that keeps the read waiting does not keep a cancelled import: the
// request ends within about a second of the cancel.
TEST_F(WebLibrary, ACancelEndsAReadTheServerKeepsWaiting) {
  // The three times have to stay apart: the cancel comes at 100 ms, the read may take about a
  // second more to notice it, the test allows 1500 ms, and the answer would come only after 3000
  // ms. A read that ignored the cancel would therefore miss the limit.
  FakeHttpServer::Response slow = FakeHttpServer::json("[]");
  slow.delay_ms = 3000;
  api.queue(api.path("/items/top"), slow);
  std::atomic<bool> stop{false};
  // Taken before the thread starts, so the measured time includes the 100 ms before the cancel.
  const auto started = std::chrono::steady_clock::now();
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  });
  // The callback is how fetch_all learns of the cancel while its request is still open.
  auto lib = fetch_all("55", "secret", [&] { return stop.load(); });
  // Joined before the checks and before stop leaves scope: the thread writes to stop, and
  // destroying a joinable std::thread ends the process.
  cancel.join();
  // A cancelled read is an error, not an empty library; a caller can't mistake it for a user who
  // has no items.
  EXPECT_FALSE(lib);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

TEST_F(WebLibrary, PagesThroughEveryTopLevelItemByTheTotal) {
  // 250 items do not fill their last page: at 100 a page the reads start at 0, 100 and 200, and
  // the last one brings 50. The zero-padded keys make the first and last item easy to name below.
  for (int i = 0; i < 250; ++i) {
    api.add_top(FakeZoteroWeb::object(fmt::format("ITEM{:04d}", i), "book", {{"title", fmt::format("Book {}", i)}}));
  }
  auto lib = fetch_all("55", "secret");
  ASSERT_TRUE(lib) << lib.error().display();
  ASSERT_EQ(lib->items.size(), 250u);
  EXPECT_EQ(lib->items[0].key, "ITEM0000");
  EXPECT_EQ(lib->items[249].title, std::optional<std::string>("Book 249"));
  EXPECT_EQ(lib->items[249].library, "users/55");
  // The list ends at "200": with 250 items in hand the total is reached, so no request with start
  // 300 follows to find out that nothing is left.
  EXPECT_EQ(starts(api.path("/items/top")), (std::vector<std::string>{"0", "100", "200"}));
  // Goes over the requests to all paths, not just the item pages, so the page size, key and API
  // version also have to be right on the children and collection reads.
  for (const auto& r : api.server().requests()) {
    EXPECT_EQ(r.param("limit"), "100");
    EXPECT_EQ(r.header("authorization"), "Bearer secret");
    EXPECT_EQ(r.header("zotero-api-version"), "3");
  }
  // Answers that carry no rate-limit header must not slow the read down.
  EXPECT_TRUE(waits.waits().empty());
}

TEST_F(WebLibrary, AnAnswerWithoutATotalEndsThePagingAndAnEmptyPageToo) {
  api.add_top(FakeZoteroWeb::object("ITEM0001", "book"));
  // Built without a Total-Results header. The reader can't know whether more follows, so it takes
  // this page as the last one and keeps its single item.
  FakeHttpServer::Response no_total = FakeHttpServer::json(Json::array({FakeZoteroWeb::object("ITEM0001", "book")}).dump());
  api.queue(api.path("/items/top"), no_total);
  auto lib = fetch_all("55", "secret");
  ASSERT_TRUE(lib) << lib.error().display();
  EXPECT_EQ(lib->items.size(), 1u);
  EXPECT_EQ(starts(api.path("/items/top")), std::vector<std::string>{"0"});

  // Forgets the first read's requests; otherwise starts() would return "0" twice below.
  api.server().clear_requests();
  // The opposite case: a total of 500 with no items on the page. The next start can't move forward
  // from an empty page, so paging must stop there instead of asking until 500 items have come. The
  // result is an empty library, not an error.
  FakeHttpServer::Response empty_but_promising = FakeHttpServer::json("[]");
  empty_but_promising.headers.push_back({"Total-Results", "500"});
  api.queue(api.path("/items/top"), empty_but_promising);
  lib = fetch_all("55", "secret");
  ASSERT_TRUE(lib) << lib.error().display();
  EXPECT_TRUE(lib->items.empty());
  EXPECT_EQ(starts(api.path("/items/top")), std::vector<std::string>{"0"});
}

TEST_F(WebLibrary, RateLimitsAreWaitedOutWithinTheCap) {
  api.add_top(FakeZoteroWeb::object("ITEM0001", "book"));
  // Two refusals in a row on the same path. The first asks for 7 seconds, which is waited as
  // given; the second asks for 86400, which is cut to kMaxServerWait. The third request gets the
  // stored item, hence the count of 3.
  FakeHttpServer::Response slow_down = FakeHttpServer::json(R"("Too many requests")", 429);
  slow_down.headers.push_back({"Retry-After", "7"});
  FakeHttpServer::Response far_off = FakeHttpServer::json(R"("Unavailable")", 503);
  far_off.headers.push_back({"Retry-After", "86400"});
  api.queue(api.path("/items/top"), slow_down);
  api.queue(api.path("/items/top"), far_off);
  // Backoff comes with a usable answer, not with a refusal: the collections are taken and the 5
  // seconds are waited all the same.
  FakeHttpServer::Response backoff = FakeHttpServer::json("[]");
  backoff.headers.push_back({"Backoff", "5"});
  api.queue(api.path("/collections"), backoff);
  auto lib = fetch_all("55", "secret");
  ASSERT_TRUE(lib) << lib.error().display();
  EXPECT_EQ(lib->items.size(), 1u);
  EXPECT_EQ(api.server().count("GET", api.path("/items/top")), 3u);
  // Compares the whole list, so an extra wait, a missing one or a changed order fails. The 5
  // seconds stand last because the items are read before the collections.
  EXPECT_EQ(waits.waits(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(7), kMaxServerWait,
                                                                   std::chrono::seconds(5)}));
}

// Covers both ways a read can fail: a request the server refuses, and input that is turned down
// before a request is made.
TEST_F(WebLibrary, RefusalsAndBadInputFailTheWholeRead) {
  struct Case {
    std::string user, key;
    std::string error;
    // Whether the server should have seen a request. False means the input check has to stop the
    // read before it reaches the network.
    bool requests;
  };
  // Blank text counts as empty for both the user id and the key. An id with anything but digits is
  // turned down because slashes and dots in it would change the path of a request built from it:
  // "55/../groups/9" would leave the user's own library.
  const std::vector<Case> cases = {
      {"55", "wrong", "GET /items/top failed: HTTP 403", true},
      {"  ", "secret", "user id is empty", false},
      {"55", " ", "API key is empty", false},
      {"55/../groups/9", "secret", "user id must be digits only", false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, since the last check asks whether this case alone sent a request.
    api.server().clear_requests();
    auto lib = fetch_all(c.user, c.key);
    ASSERT_FALSE(lib) << c.user;
    EXPECT_EQ(lib.error().display(), c.error);
    EXPECT_EQ(!api.server().requests().empty(), c.requests) << c.user;
  }
  // A children request that fails fails the read: nothing partial comes back.
  api.add_top(FakeZoteroWeb::object("ITEM0001", "book"));
  // The item list itself succeeds here, so the error has to come from the step after it. A refused
  // member query of a collection is treated differently: it leaves that collection empty and the
  // read goes on.
  api.queue(api.path("/items/ITEM0001/children"), FakeHttpServer::json(R"("Not found")", 404));
  auto lib = fetch_all("55", "secret");
  ASSERT_FALSE(lib);
  EXPECT_EQ(lib.error().display(), "GET /items/ITEM0001/children failed: HTTP 404");
}

// Follows one paper through the whole read. Its children are split into attachments and notes,
// annotations are hung on the attachment their parentItem names, and collections get their members
// from a query of their own. Each odd record in the setup must be dropped or mapped without
// failing the rest.
TEST_F(WebLibrary, AnItemComesWithItsAttachmentsNotesHighlightsAndCollections) {
  api.add_top(FakeZoteroWeb::object("PAPER001", "journalArticle",
                                    {{"title", "Deep Nets"},
                                     {"DOI", "10.1/x"},
                                     {"creators", Json::array({{{"creatorType", "author"}, {"firstName", "Ada"}, {"lastName", "Lovelace"}}})},
                                     {"tags", Json::array({{{"tag", "ml"}}, {{"tag", "2021"}}})},
                                     {"collections", Json::array({"COLL0001"})}}));
  // The blanks around the filename are deliberate; it must come out trimmed as "deep.pdf".
  api.add_child("PAPER001", FakeZoteroWeb::object("PDF00001", "attachment",
                                                  {{"linkMode", "imported_file"},
                                                   {"contentType", "application/pdf"},
                                                   {"filename", " deep.pdf "}}));
  api.add_child("PAPER001", FakeZoteroWeb::object("LINK0001", "attachment",
                                                  {{"linkMode", "linked_url"}, {"url", "https://example.org/p"}}));
  // A linked file of the web library names a path on someone's machine, never one here.
  api.add_child("PAPER001", FakeZoteroWeb::object("LOCAL001", "attachment",
                                                  {{"linkMode", "linked_file"}, {"path", "/etc/passwd"}}));
  api.add_child("PAPER001", FakeZoteroWeb::object("ODD00001", "attachment", {{"linkMode", "embedded_image"}}));
  api.add_child("PAPER001", FakeZoteroWeb::object("NOTE0001", "note", {{"note", "<p>Read <b>this</b></p>"}}));
  // A note of blanks only is left out, so the paper ends up with one note and not two.
  api.add_child("PAPER001", FakeZoteroWeb::object("NOTE0002", "note", {{"note", "   "}}));
  // Annotations are not added as children of the paper. They are matched by parentItem, here the
  // PDF's key, so this one belongs under the attachment and not under PAPER001.
  api.add_annotation(FakeZoteroWeb::object("ANNOT001", "annotation",
                                           {{"parentItem", "PDF00001"},
                                            {"annotationType", "highlight"},
                                            {"annotationText", "a highlight"},
                                            {"annotationComment", "why"},
                                            {"annotationColor", "#ffd400"},
                                            {"annotationPageLabel", "1"},
                                            {"annotationSortIndex", "00000|000001|00072"},
                                            {"annotationPosition", R"({"pageIndex":0,"rects":[[72,700,144,720]]})"}}));
  api.add_annotation(FakeZoteroWeb::object("ANNOT002", "annotation", {{"parentItem", "UNKNOWN1"}, {"annotationType", "note"}}));
  // An attachment at the top level has no paper above it. It becomes an item of its own that holds
  // itself as its one attachment, with the same key.
  api.add_top(FakeZoteroWeb::object("SOLO0001", "attachment",
                                    {{"linkMode", "imported_file"}, {"contentType", "application/pdf"}, {"filename", "solo.pdf"}}));
  api.add_top(FakeZoteroWeb::object("TOPNOTE1", "note", {{"note", "<p>loose</p>"}}));
  api.add_collection("COLL0001", "Reading", {"PAPER001", "SOLO0001"});
  api.add_collection("COLL0002", "Locked", {"PAPER001"});
  // The collection is still listed, only its member query is refused. It must keep its place in
  // the result with no items.
  api.queue(api.path("/collections/COLL0002/items/top"), FakeHttpServer::json(R"("Forbidden")", 403));

  auto lib = fetch_all("55", "secret");
  ASSERT_TRUE(lib) << lib.error().display();
  ASSERT_EQ(lib->items.size(), 2u);  // the loose note is no item
  const auto& paper = lib->items[0];
  EXPECT_EQ(paper.key, "PAPER001");
  EXPECT_EQ(paper.item_type, "journalArticle");
  EXPECT_EQ(paper.tags, (std::vector<std::string>{"ml", "2021"}));
  ASSERT_EQ(paper.creators.size(), 1u);
  EXPECT_EQ(paper.creators[0].last_name, std::optional<std::string>("Lovelace"));
  // Notes keep their HTML at this stage; it is turned into text only when an import writes the
  // notes file.
  EXPECT_EQ(paper.notes, std::vector<std::string>{"<p>Read <b>this</b></p>"});
  ASSERT_EQ(paper.attachments.size(), 3u);  // the unknown link mode is skipped
  EXPECT_EQ(paper.attachments[0].key, "PDF00001");
  // The link mode picks the source: imported_file gives SourceRemote, linked_url gives
  // SourceWebUrl with the address, and linked_file gives SourceMissingLinked with the path carried
  // along as text.
  EXPECT_EQ(paper.attachments[0].source, AttachmentSource(SourceRemote{}));
  EXPECT_EQ(paper.attachments[0].filename, std::optional<std::string>("deep.pdf"));
  ASSERT_EQ(paper.attachments[0].annotations.size(), 1u);
  const auto& a = paper.attachments[0].annotations[0];
  EXPECT_EQ(a.key, "ANNOT001");
  EXPECT_EQ(a.kind, ZoteroAnnotationKind::Highlight);
  EXPECT_EQ(a.text, std::optional<std::string>("a highlight"));
  EXPECT_EQ(a.comment, std::optional<std::string>("why"));
  EXPECT_EQ(paper.attachments[1].source, AttachmentSource(SourceWebUrl{"https://example.org/p"}));
  EXPECT_EQ(paper.attachments[2].source, AttachmentSource(SourceMissingLinked{"/etc/passwd"}));
  // The record had no filename, so the last part of the path stands in for it.
  EXPECT_EQ(paper.attachments[2].filename, std::optional<std::string>("passwd"));
  EXPECT_TRUE(paper.annotations.empty());  // the one of an unknown parent is dropped

  const auto& solo = lib->items[1];
  EXPECT_EQ(solo.item_type, "attachment");
  ASSERT_EQ(solo.attachments.size(), 1u);
  EXPECT_EQ(solo.attachments[0].key, "SOLO0001");
  // Standalone attachments have no children to ask for.
  EXPECT_EQ(api.server().count("GET", api.path("/items/SOLO0001/children")), 0u);

  ASSERT_EQ(lib->collections.size(), 2u);
  EXPECT_EQ(lib->collections[0].name, "Reading");
  EXPECT_EQ(lib->collections[0].parent_key, std::nullopt);
  EXPECT_EQ(lib->collections[0].items, (std::vector<std::string>{"PAPER001", "SOLO0001"}));
  EXPECT_TRUE(lib->collections[1].items.empty());  // its refused member query is skipped
}

// The label passed to parse_items shows up in its errors at two levels: "parse children: " when
// the text is not a JSON array, and "parse children item: " when the array is fine but one element
// is not.
TEST(WebItems, PagesParseOrFailWithTheirLabel) {
  struct Case {
    std::string text;
    // Without a value the text has to parse, and count is compared; with one, count is not looked
    // at.
    std::optional<std::string> error_start;
    std::size_t count;
  };
  // One bad element fails the whole page. An item needs its "data" member, and a version of -1 is
  // refused because versions are unsigned.
  const std::vector<Case> cases = {
      {"[]", std::nullopt, 0},
      {R"([{"key":"A","version":1,"data":{"itemType":"book"}}])", std::nullopt, 1},
      {R"({"key":"A"})", "parse children: ", 0},
      {R"([{"key":"A","version":-1,"data":{}}])", "parse children item: ", 0},
      {R"([{"key":"A","version":1}])", "parse children item: ", 0},
      {"[1,", "parse children: ", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_items(c.text, "children");
    if (!c.error_start) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_EQ(r->size(), c.count);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().display().starts_with(*c.error_start)) << r.error().display();
    }
  }
}

// The record rules: a missing version reads as 0, a known member of the wrong
// type fails the item, unknown members and spellings are skipped, and a record
// may come as the array of its members in order.
TEST(WebItems, RecordsFollowTheirMembersTypesAndForms) {
  struct Case {
    std::string data;  // the item's "data" member
    bool ok;
  };
  // Null is fine for title and deleted but not for itemType, creators or tags, which may be
  // missing yet not null. "doi" is not the known spelling "DOI", so its number is skipped, while a
  // number under "date" fails. In the array form position decides the member: "A Title" lands in
  // the title, and a 7 in second place fails because a string belongs there.
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"title":null,"deleted":null,"doi":5,"other":[1]})", true},
      {R"({"itemType":null})", false},
      {R"({"creators":null})", false},
      {R"({"tags":null})", false},
      {R"({"date":2020})", false},
      {R"({"parentItem":false})", false},
      {R"({"creators":[{"firstName":1}]})", false},
      {R"({"creators":["Ada"]})", false},
      {R"({"collections":[7]})", false},
      {R"({"tags":[{"type":1}]})", true},
      {R"(["book","K","A Title"])", true},
      {R"(["book",7])", false},
  };
  for (const auto& c : cases) {
    // Only the data member changes between cases; key and version stay valid, so a failure can be
    // put down to data.
    auto r = parse_items(R"([{"key":"A","version":3,"data":)" + c.data + "}]", "children");
    EXPECT_EQ(r.has_value(), c.ok) << c.data << (r ? "" : ": " + r.error().display());
  }

  auto no_version = parse_items(R"([{"key":"A","data":{"itemType":"book"}}])", "children");
  ASSERT_TRUE(no_version) << no_version.error().display();
  EXPECT_EQ(no_version->at(0).version, 0u);
  // A version that is present has to be a whole number. Neither 7.5 nor the string "7" is
  // converted, and neither falls back to 0.
  for (const char* bad : {R"([{"key":"A","version":7.5,"data":{}}])", R"([{"key":"A","version":"7","data":{}}])"}) {
    EXPECT_FALSE(parse_items(bad, "children")) << bad;
  }

  // The array form nests: the item is key, version, data; data holds the item type first, the
  // title third and the creators fourth; a creator is type, first name, last name. An array may
  // stop early, so ["editor"] is a creator with a type and no name.
  auto positional = parse_items(R"([["PAPER001",4,["journalArticle","","Deep Nets",[["author","Ada","Lovelace"],["editor"]]]]])", "item");
  ASSERT_TRUE(positional) << positional.error().display();
  auto item = to_zotero_item(positional->at(0), "users/1");
  EXPECT_EQ(item.key, "PAPER001");
  EXPECT_EQ(item.version, 4u);
  EXPECT_EQ(item.item_type, "journalArticle");
  EXPECT_EQ(item.title, std::optional<std::string>("Deep Nets"));
  ASSERT_EQ(item.creators.size(), 2u);
  EXPECT_EQ(item.creators[0].last_name, std::optional<std::string>("Lovelace"));
  EXPECT_EQ(item.creators[1].creator_type, "editor");
  EXPECT_FALSE(parse_items(R"([["A",1,{},5]])", "item"));  // more elements than members

  // A creator without a type keeps the empty type: it is no author.
  auto single = parse_items(R"([{"key":"B","data":{"creators":[{"name":"Bat Consortium"}]}}])", "item");
  ASSERT_TRUE(single);
  auto b = to_zotero_item(single->at(0), "users/1");
  ASSERT_EQ(b.creators.size(), 1u);
  EXPECT_EQ(b.creators[0].creator_type, "");
  EXPECT_EQ(b.creators[0].name, std::optional<std::string>("Bat Consortium"));
}

TEST(WebItems, CollectionsTakeTheirDefaultsAndFailOnAWrongType) {
  // Four shapes at once: everything missing gives an empty key and name, a string parentCollection
  // becomes the parent key, false means there is no parent, and the array form has data right
  // after the key, with no version between them as items have.
  auto cols = parse_collections(R"([{"data":{}},{"key":"C2","data":{"name":"Sub","parentCollection":"C1"}},
                                   {"key":"C3","data":{"name":"Top","parentCollection":false}},["C4",{"name":"Pos"}]])");
  ASSERT_TRUE(cols) << cols.error().display();
  ASSERT_EQ(cols->size(), 4u);
  EXPECT_EQ((*cols)[0].key, "");
  EXPECT_EQ((*cols)[0].name, "");
  EXPECT_EQ((*cols)[1].parent_key, std::optional<std::string>("C1"));
  EXPECT_EQ((*cols)[2].parent_key, std::nullopt);
  EXPECT_EQ((*cols)[3].name, "Pos");
  // A missing name becomes empty, but a null name is an error, as is a key or data of the wrong
  // type.
  for (const char* bad : {R"([{"key":5,"data":{}}])", R"([{"key":"C","data":{"name":null}}])", R"([{"key":"C","data":7}])"}) {
    auto r = parse_collections(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().display().starts_with("parse /collections")) << r.error().display();
  }
}

// The answer may be an object with named lists or an array whose first element is the items and
// second the collections. In the object form other members are passed over whatever they hold, so
// "searches":[1] does no harm.
TEST(WebItems, TheDeletedAnswerReadsInEitherFormOrNotAtAll) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
    std::vector<std::string> collections;
  };
  // Lists that are absent read as empty: {} and [] both mean nothing was deleted, and [["A"]]
  // gives one item and no collections.
  const std::vector<Case> good = {
      {R"({"items":["A","B"],"collections":["C"],"searches":[1],"tags":["x"]})", {"A", "B"}, {"C"}},
      {R"({})", {}, {}},
      {R"([["A"],["C1","C2"]])", {"A"}, {"C1", "C2"}},
      {R"([["A"]])", {"A"}, {}},
      {R"([])", {}, {}},
  };
  for (const auto& c : good) {
    auto d = parse_deleted(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().display();
    EXPECT_EQ(d->items, c.items) << c.text;
    EXPECT_EQ(d->collections, c.collections) << c.text;
  }
  // A third element is too many for the array form, though extra members are fine in an object.
  // Null is not taken as an absent list, and each entry has to be a string.
  for (const char* bad : {R"([["A"],[],[]])", R"([[1]])", R"(["A"])", R"({"items":null})", R"({"items":[5]})", R"("x")"}) {
    auto d = parse_deleted(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(d.error().display().starts_with("parse /deleted")) << d.error().display();
  }
}

TEST(WebItems, AnItemFromTheWriteAnswerIsReadLikeAnyOther) {
  // The members sit beside the key instead of inside "data", so this is not an item record and no
  // item comes back.
  EXPECT_FALSE(item_from_api_json(Json{{"key", "A"}, {"version", 1}, {"itemType", "book"}}, "7"));  // no "data"
  EXPECT_FALSE(item_from_api_json(Json{{"key", "A"}, {"data", {{"title", 5}}}}, "7"));
  // Combines several lenient cases: the user id is trimmed, so " 7 " gives "users/7"; the missing
  // version reads as 0; and 1.0 does not count as deleted because a floating number is not taken
  // as a flag.
  auto item = item_from_api_json(Json{{"key", "A"}, {"data", {{"deleted", 1.0}, {"creators", Json::array({{{"lastName", "X"}}})}}}}, " 7 ");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->library, "users/7");
  EXPECT_EQ(item->version, 0u);
  EXPECT_EQ(item->item_type, "");
  EXPECT_FALSE(item->deleted);
  ASSERT_EQ(item->creators.size(), 1u);
  EXPECT_EQ(item->creators[0].creator_type, "");
  // The item also carries its data record along, besides the fields read out of it.
  ASSERT_TRUE(item->data);
}

TEST(WebHeaders, NumbersAreWholeUnsignedDecimalsOrNothing) {
  // The whole value has to be digits, with one plus sign allowed in front. 18446744073709551615 is
  // the largest 64-bit number and passes; one more gives nothing instead of wrapping round to 0.
  // Blanks are not trimmed, and the date form that Retry-After may take in HTTP is not read.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4 2", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    net::Headers h;
    // The names are added in mixed case on purpose, since HTTP header names are matched without
    // regard to case.
    h.add("retry-after", value);
    h.add("BACKOFF", value);
    h.add("Total-Results", value);
    h.add("last-modified-version", value);
    EXPECT_EQ(parse_retry_after(h), expected) << value;
    EXPECT_EQ(parse_backoff(h), expected) << value;
    EXPECT_EQ(parse_total_results(h), expected) << value;
    EXPECT_EQ(parse_last_modified_version(h), expected) << value;
  }
  // A missing header gives the same answer as one that can't be read.
  EXPECT_EQ(parse_total_results(net::Headers{}), std::nullopt);
}

TEST(WebItems, TheDeletedFlagReadsLikeTheApiMeansIt) {
  // True for the boolean true, a whole number other than 0, and a string other than "" or "0". So
  // "false" counts as deleted, while 1.0, null and an array do not.
  const std::vector<std::pair<Json, bool>> cases = {
      {true, true}, {1, true}, {-3, true}, {"yes", true}, {"false", true}, {false, false},
      {0, false},   {1.0, false}, {"", false}, {"0", false}, {nullptr, false}, {Json::array({1}), false},
  };
  for (const auto& [value, expected] : cases) {
    // Built by hand instead of through parse_items, so just the conversion of the flag is tested.
    RawItem raw;
    raw.key = "K";
    raw.data = {{"itemType", "book"}, {"deleted", value}};
    EXPECT_EQ(to_zotero_item(raw, "users/1").deleted, expected) << value.dump();
  }
}

// A web import: the items become paper folders through the same path the local
// import takes, the stored PDF comes from the file route, and a second run
// merges into the linked papers.
TEST_F(WebLibrary, ImportMakesPaperFoldersFromTheWebLibrary) {
  TempLibrary root;
  TempDir tmp;
  // One page of 612 by 792, large enough to hold the highlight's rectangle from 72,700 to 144,720
  // on page index 0.
  paperloom_testing::pdf::write_pdf(tmp / "deep.pdf", {{paperloom_testing::pdf::Page{612, 792, {}, {}}}});
  api.add_top(FakeZoteroWeb::object("PAPER001", "journalArticle",
                                    {{"title", "Deep Nets"}, {"tags", Json::array({{{"tag", "ml"}}})}}));
  api.add_child("PAPER001", FakeZoteroWeb::object("PDF00001", "attachment",
                                                  {{"linkMode", "imported_file"},
                                                   {"contentType", "application/pdf"},
                                                   {"filename", "deep.pdf"}}));
  api.add_child("PAPER001", FakeZoteroWeb::object("NOTE0001", "note", {{"note", "<p>Read <b>this</b></p>"}}));
  api.add_annotation(FakeZoteroWeb::object("ANNOT001", "annotation",
                                           {{"parentItem", "PDF00001"},
                                            {"annotationType", "highlight"},
                                            {"annotationText", "a highlight"},
                                            {"annotationPageLabel", "1"},
                                            {"annotationSortIndex", "00000|000001|00072"},
                                            {"annotationPosition", R"({"pageIndex":0,"rects":[[72,700,144,720]]})"}}));
  // The bytes behind the attachment's file route. The record added above describes the PDF but
  // does not hold it.
  api.set_file("PDF00001", read_file(tmp / "deep.pdf"));
  api.add_collection("COLL0001", "Reading", {"PAPER001"});

  ZoteroImportArgs args{root.root().string(), "web", "55", "secret", ""};
  // Each counter below stands for one thing set up above: one item, one PDF, one note and one
  // highlight.
  auto rep = import_items(args, {}, nullptr);
  ASSERT_TRUE(rep.ok) << rep.error.value_or("");
  EXPECT_EQ(rep.total_items, 1u);
  EXPECT_EQ(rep.imported, 1u);
  EXPECT_EQ(rep.pdfs_downloaded, 1u);
  EXPECT_EQ(rep.notes_written, 1u);
  EXPECT_EQ(rep.annotations_imported, 1u);
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(root.root())) {
    // The notes tree's folder holds the collection's folder; paper folders hold their metadata.
    if (!e.path().filename().string().starts_with('.') && fs::exists(e.path() / "metadata.yaml")) folders.push_back(e.path());
  }
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  // The folder's name is the paper's id, and the PDF inside is named after it.
  const std::string id = folder.filename().string();
  ASSERT_EQ(rep.collections.size(), 1u);
  // The collection listed PAPER001; the report must give the id of the folder made for it instead
  // of the Zotero key.
  EXPECT_EQ(rep.collections[0].paper_ids, std::vector<std::string>{id});
  EXPECT_EQ(read_file(folder / (id + ".pdf")), read_file(tmp / "deep.pdf"));
  EXPECT_NE(read_file(folder / "metadata.yaml").find("Deep Nets"), std::string::npos);
  // The note's tags are gone: "<p>Read <b>this</b></p>" has become "Read this".
  EXPECT_NE(read_file(folder / "notes.md").find("Read this"), std::string::npos);
  EXPECT_EQ(read_file(folder / "tags.yaml"), "tags:\n  - \"ml\"\n");
  // The annotation's id is its Zotero key with "zotero-" in front.
  EXPECT_NE(read_file(folder / "annotations.json").find("zotero-ANNOT001"), std::string::npos);
  // The link record ties the folder to its library and item key. A later run needs both to
  // recognise the paper.
  auto l = link::read_link(folder);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->library, "users/55");
  EXPECT_EQ(l->key, "PAPER001");

  // Same arguments and same server data: the item is found as already linked and counted as
  // skipped, not imported.
  auto again = import_items(args, {}, nullptr);
  ASSERT_TRUE(again.ok) << again.error.value_or("");
  EXPECT_EQ(again.imported, 0u);
  EXPECT_EQ(again.skipped_existing, 1u);
  // Still one download after two runs, so the second did not fetch the PDF again.
  EXPECT_EQ(api.server().count("GET", api.path("/items/PDF00001/file")), 1u);

  // A refused key is the run's error, and nothing is written.
  args.api_key = "revoked";
  auto refused = import_items(args, {}, nullptr);
  EXPECT_FALSE(refused.ok);
  // The import shows a sentence the user can act on, where fetch_all alone reports the path and
  // HTTP 403.
  EXPECT_EQ(refused.error, std::optional<std::string>("Zotero refused the API key. Make a key that may read this library "
                                                      "at zotero.org/settings/keys and save it here."));
  // No server where the web API should be.
  {
    net::ScopedBase gone{net::endpoints::kZoteroApi, "http://127.0.0.1:1"};
    // The accepted key is put back so that the error comes from the connection and not from the
    // refusal tested just before.
    args.api_key = "secret";
    auto unreachable = import_items(args, {}, nullptr);
    EXPECT_EQ(unreachable.error, std::optional<std::string>("Couldn't reach the Zotero web library. Check the connection "
                                                            "to the internet, then import again."));
  }
}

// A new paper is made in the staging folder and enters the library in one
// rename with every file it is meant to have: killed while its files come in,
// an import leaves no half-made folder among the papers, and the next run does
// not find a paper without its link record to make a second one beside.
TEST_F(WebLibrary, ANewPaperEntersTheLibraryWholeWithItsLink) {
  TempLibrary root;
  TempDir tmp;
  paperloom_testing::pdf::write_pdf(tmp / "deep.pdf", {{paperloom_testing::pdf::Page{612, 792, {}, {}}}});
  api.add_top(FakeZoteroWeb::object("PAPER001", "journalArticle",
                                    {{"title", "Deep Nets"}, {"tags", Json::array({{{"tag", "ml"}}})}}));
  api.add_child("PAPER001", FakeZoteroWeb::object("PDF00001", "attachment",
                                                  {{"linkMode", "imported_file"},
                                                   {"contentType", "application/pdf"},
                                                   {"filename", "deep.pdf"}}));
  // No bytes are set for this attachment: the route handler below serves them, which gives the
  // test a moment to look at the library in the middle of an import.
  api.add_child("PAPER001", FakeZoteroWeb::object("DATA0001", "attachment",
                                                  {{"linkMode", "imported_file"},
                                                   {"contentType", "text/csv"},
                                                   {"filename", "results.csv"}}));
  api.add_child("PAPER001", FakeZoteroWeb::object("NOTE0001", "note", {{"note", "<p>Read this</p>"}}));
  api.add_annotation(FakeZoteroWeb::object("ANNOT001", "annotation",
                                           {{"parentItem", "PDF00001"},
                                            {"annotationType", "highlight"},
                                            {"annotationText", "a highlight"},
                                            {"annotationPageLabel", "1"},
                                            {"annotationSortIndex", "00000|000001|00072"},
                                            {"annotationPosition", R"({"pageIndex":0,"rects":[[72,700,144,720]]})"}}));
  api.set_file("PDF00001", read_file(tmp / "deep.pdf"));
  // Names that start with a dot are left out, so what is listed is what would count as a paper
  // folder. This import has no collections, so no folder of the notes tree gets in the way either.
  const auto visible = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root.root())) {
      if (!e.path().filename().string().starts_with('.')) out.push_back(e.path().filename().string());
    }
    return out;
  };
  // While the item's second file downloads, the paper is being made.
  std::optional<std::vector<std::string>> seen;
  // The import is waiting for this answer while the handler looks, so the listing is taken with
  // the paper half made. It captures locals by reference and must not be called after the test
  // body ends.
  api.server().on("GET", api.path("/items/DATA0001/file"), [&](const paperloom_testing::FakeHttpServer::Request&) {
    seen = visible();
    paperloom_testing::FakeHttpServer::Response r;
    r.body = "a,b\n1,2\n";
    r.content_type = "text/csv";
    return r;
  });

  ZoteroImportArgs args{root.root().string(), "web", "55", "secret", ""};
  auto rep = import_items(args, {}, nullptr);
  ASSERT_TRUE(rep.ok) << rep.error.value_or("");
  EXPECT_EQ(rep.imported, 1u);
  ASSERT_TRUE(seen) << "the second file was never downloaded";
  EXPECT_EQ(*seen, std::vector<std::string>{}) << "a paper folder was in the library before it was whole";
  const auto folders = visible();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = root.root() / folders.front();
  // These have to arrive together with the folder, the tags, annotations and second attachment
  // included, not just the metadata.
  for (const char* name : {"metadata.yaml", "attachments.json", "notes.md", "tags.yaml", "annotations.json", "zotero.json",
                           "results.csv"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
  }
  EXPECT_EQ(read_file(folder / (folders.front() + ".pdf")), read_file(tmp / "deep.pdf"));
  auto l = link::read_link(folder);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->key, "PAPER001");
  // Both stored files are recorded by attachment key, in the order the attachments came.
  EXPECT_EQ(l->files, (std::vector<std::string>{"PDF00001", "DATA0001"}));
  // The finished paper was moved out of staging, so nothing of it may be left behind there.
  EXPECT_TRUE(fs::is_empty(paper_folder::staging_dir(root.root())));
}

}  // namespace
}  // namespace paperloom_core::fetch::zotero::web::reads_tests
