/*
 * Checks the JSON layer from both ends: typed reading of records from text or from an already
 * parsed value, and writing them back. The records below are fixtures whose `Record` and
 * `Variants` specialisations map JSON names to members, and the tests feed them small texts and
 * compare values, messages and positions. Most tests share a pattern: a table of cases, one loop,
 * and the input streamed into the failure message. The later tests run the quick reader and the
 * full reader on the same text and require them to agree, so a change to either reader or to an
 * error text shows up here.
 */
#include "core/json/read.h"

#include <gtest/gtest.h>

#include <chrono>
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::json {

// With three optionals registered through plain `field`, no member has to be present: `["ml"]`
// fills `tag` and leaves the other two empty. An explicit null reads as empty too, and writing
// gives null for an empty member instead of leaving the key out.
struct Filter {
  std::optional<std::string> tag;
  std::optional<std::string> author;
  std::optional<std::int32_t> year;
};
template <>
struct Record<Filter> {
  static constexpr std::string_view name = "Filter";
  static constexpr auto fields =
      std::make_tuple(field("tag", &Filter::tag), field("author", &Filter::author), field("year", &Filter::year));
};

enum class Color { Red, Green, Blue };
template <>
struct Variants<Color> {
  static constexpr std::string_view name = "Color";
  // The order of this table shows up in error texts: an unknown colour is answered with the names
  // listed as `red`, `green`, `blue`. Writing uses the same table the other way round, so
  // `Color::Red` becomes "red".
  static constexpr std::array<std::pair<std::string_view, Color>, 3> values{
      {{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}}};
};

// Only `root_path` must be given; the initialisers here are what a reader sees when the other keys
// are absent. Changing `concurrency = 4` therefore changes the expected results of the defaults
// test and of the write test.
struct Job {
  std::string root_path;
  std::uint32_t concurrency = 4;
  bool rebuild = true;
  std::vector<std::string> ids;
  Color color = Color::Red;
};
template <>
struct Record<Job> {
  static constexpr std::string_view name = "Job";
  // The tuple order is also the order of the array form and of the written keys. In `["/l",5,7]`
  // the 5 goes to `concurrency` and the 7 to `rebuild`, which refuses it as not a boolean. Moving
  // an entry changes what such arrays mean.
  static constexpr auto fields = std::make_tuple(field("rootPath", &Job::root_path), opt_field("concurrency", &Job::concurrency),
                                                 opt_field("rebuild", &Job::rebuild), opt_field("ids", &Job::ids),
                                                 opt_field("color", &Job::color));
};

// Read the way the sidecar files and outside answers are read: a member of a
// type the record cannot take counts as absent.
struct Place {
  // The "?" makes a defaulted city visible in the output of `shown`: a `Place` that was read but
  // whose city did not fit prints as "?/-", while an absent optional `Place` prints as "-".
  std::string city = "?";
  std::optional<std::int32_t> zip;
};
template <>
struct Record<Place> {
  static constexpr std::string_view name = "Place";
  // Turns off the array form that records otherwise accept, so `["Oslo",150]` does not read as a
  // `Place`. As a lenient member of `Sidecar` it then counts as absent rather than being filled by
  // position.
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(lenient_field("city", &Place::city), lenient_field("zip", &Place::zip));
};

// Mixes three degrees of strictness. `id` is required and reports a wrong type, `key` is required
// but a wrong type is reported as a missing field, and the remaining members fall back to their
// initialisers. `place` and `home` have the same record type, to compare an optional nested record
// with one that is always there.
struct Sidecar {
  std::string id;
  std::string key;
  std::string title = "untitled";
  std::uint32_t count = 1;
  std::optional<double> score;
  std::vector<std::string> tags;
  std::optional<Place> place;
  Place home;
};
template <>
struct Record<Sidecar> {
  static constexpr std::string_view name = "Sidecar";
  // Replaces the default wording "struct Sidecar" in type errors: the text `"a"` gives "expected a
  // map", whereas the same kind of fault on `Job` gives "expected struct Job".
  static constexpr std::string_view expected = "a map";
  static constexpr auto fields = std::make_tuple(
      field("id", &Sidecar::id), field("key", &Sidecar::key).lenient(), lenient_field("title", &Sidecar::title),
      lenient_field("count", &Sidecar::count), lenient_field("score", &Sidecar::score),
      lenient_field("tags", &Sidecar::tags), lenient_field("place", &Sidecar::place),
      lenient_field("home", &Sidecar::home));
};

namespace {

std::string shown(const Place& p) { return p.city + "/" + (p.zip ? std::to_string(*p.zip) : "-"); }

// Flattens a result to one line so that a table can compare it with a single string. A failed read
// yields just its message. `std::to_string` prints a double with six decimals, which is why a
// score of 0.5 is expected as "0.500000" and 7 as "7.000000".
std::string shown(const ReadResult<Sidecar>& r) {
  if (!r) return r.error().message;
  std::string tags;
  for (const auto& t : r->tags) tags += (tags.empty() ? "" : ",") + t;
  return r->id + " " + r->key + " " + r->title + " " + std::to_string(r->count) + " " +
         (r->score ? std::to_string(*r->score) : "-") + " [" + tags + "] " + (r->place ? shown(*r->place) : "-") +
         " " + shown(r->home);
}

// Maps success to "ok" so that accepted and refused texts can stand in the same table. It uses the
// message without the position; positions are compared through `display()` in other tests.
std::string read_message(std::string_view text) {
  auto r = read_text<Job>(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(JsonRead, RecordFromObjectWithDefaultsAndUnknownKeys) {
  // The unknown key holds nested containers, so the reader has to skip a whole subtree and still
  // pick up `ids` and `color` after it.
  auto r = read_text<Job>(R"({"rootPath":"/lib","unknown":{"deep":[1,2]},"ids":["a","b"],"color":"blue"})");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->root_path, "/lib");
  EXPECT_EQ(r->concurrency, 4u);
  EXPECT_TRUE(r->rebuild);
  EXPECT_EQ(r->ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->color, Color::Blue);
}

TEST(JsonRead, MessagesInTheReadersWords) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The numeric cases sit on the edges of u32: 4294967295 is accepted and 4294967296 is an invalid
  // value. 2.0 is refused although it is whole, because the written form makes it a floating point
  // number. The array cases depend on `Job` having five fields, so a sixth element is too many,
  // while `["/l"]` is enough since the other four have defaults. A repeated unknown key is
  // accepted; a repeated field is not.
  const Case cases[] = {
      {R"({})", "missing field `rootPath`"},
      {R"({"rootPath":5})", "invalid type: integer `5`, expected a string"},
      {R"({"rootPath":"/l","concurrency":"15"})", "invalid type: string \"15\", expected u32"},
      {R"({"rootPath":"/l","concurrency":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"rootPath":"/l","concurrency":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"rootPath":"/l","concurrency":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"rootPath":"/l","concurrency":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"rootPath":"/l","concurrency":null})", "invalid type: null, expected u32"},
      {R"({"rootPath":"/l","rebuild":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"rootPath":"/l","ids":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"rootPath":"/l","ids":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"rootPath":"/l","color":"pink"})", "unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"({"rootPath":"/l","rootPath":"/m"})", "duplicate field `rootPath`"},
      {R"("text")", "invalid type: string \"text\", expected struct Job"},
      {R"(true)", "invalid type: boolean `true`, expected struct Job"},
      {R"(["/l",1,true,[],"red","extra"])", "invalid length 6, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Job with 5 elements"},
      {R"(["/l"])", "ok"},
      {R"({"rootPath":"/l","concurrency":4294967295})", "ok"},
      {R"({"rootPath":"/l","other":1,"other":2})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.text), c.message) << c.text;
}

TEST(JsonRead, PositionsFromTextButNotFromValues) {
  auto r = read_text<Job>("{\n  \"rootPath\": \"/l\",\n  \"concurrency\": true\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().display(), "invalid type: boolean `true`, expected u32 at line 3 column 21");

  // A value's position is where it ends; the character after a number is not part of it.
  struct Case {
    const char* text;
    const char* display;
  };
  // The message prints the number as parsed, not as written: `12e3` appears as `12000.0`. The
  // column still follows the text, where those four characters end at column 35.
  const Case cases[] = {
      {"{\n  \"rootPath\": \"/l\",\n  \"concurrency\": -1\n}", "invalid value: integer `-1`, expected u32 at line 3 column 19"},
      {R"({"rootPath":"/l","concurrency":1.5,"rebuild":true})", "invalid type: floating point `1.5`, expected u32 at line 1 column 34"},
      {R"({"rootPath":7})", "invalid type: integer `7`, expected a string at line 1 column 13"},
      {R"({"rootPath":"/l","concurrency":12e3})", "invalid type: floating point `12000.0`, expected u32 at line 1 column 35"},
      {R"(["/l",5,7])", "invalid type: integer `7`, expected a boolean at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto e = read_text<Job>(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().display(), c.display) << c.text;
  }

  auto v = read<Job>(Json::parse(R"({"rootPath":"/l","concurrency":true})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 0u);
  EXPECT_EQ(v.error().display(), "invalid type: boolean `true`, expected u32");
}

TEST(JsonRead, PositionsAcrossManyLines) {
  // Errors deep in long, many-line texts, at every kind of value and fault: the
  // positions must be those of the character where the value or fault ends.
  std::string padding;
  for (int i = 0; i < 300; ++i) padding += "  \"pad" + std::to_string(i) + "\": [1, 2.5, \"x\", null, {\"k\": true}],\n";
  struct Case {
    std::string text;
    const char* display;
  };
  const Case cases[] = {
      {"{\n" + padding + "  \"rootPath\": 12\n}", "invalid type: integer `12`, expected a string at line 302 column 16"},
      {"{\n" + padding + "  \"rootPath\": \"/l\",\n  \"ids\": [\"a\",\n    \"b\", 3]\n}",
       "invalid type: integer `3`, expected a string at line 304 column 10"},
      {"{\n" + padding + "  \"rootPath\": \"/l\", \"concurrency\": 7,\n  \"rebuild\": \"no\"}",
       "invalid type: string \"no\", expected a boolean at line 303 column 17"},
      {"{\n" + padding + "  \"rootPath\": \"/l\",\n  \"color\": \"teal\"\n}",
       "unknown variant `teal`, expected one of `red`, `green`, `blue` at line 303 column 17"},
      {"{\n" + padding + "  \"rootPath\": \"/l\",\n  \"concurrency\": 5\n,\n\"concurrency\": 6}",
       "duplicate field `concurrency` at line 305 column 17"},
      {"{\n" + padding + "  \"rootPath\": \"/l\"\n  \"x\": 1}", "expected `,` or `}` at line 303 column 5"},
      {"{\n" + padding + "  \"rootPath\": \"/l\",\n  \"x\": [1, 2\n\n", "EOF while parsing a list at line 305 column 0"},
      {"{\n" + padding + "  \"rootPath\": \"/l\",\n  \"x\": tru\n}", "expected value at line 304 column 0"},
      {"{\n" + padding + "  \"rootPath\": \"/l\",\n  \"x\": 12\n}\n\n  ]", "trailing characters at line 306 column 3"},
      {"{\n" + padding + "  \"rootPath\": \"/l\",\n  \"x\": \"a\nb\"}", "invalid string at line 304 column 0"},
      {"[\"/l\",\n" + std::string(5000, '\n') + "  -3]", "invalid value: integer `-3`, expected u32 at line 5002 column 4"},
  };
  for (const auto& c : cases) {
    auto e = read_text<Job>(c.text);
    ASSERT_FALSE(e) << c.display;
    EXPECT_EQ(e.error().display(), c.display);
  }
}

TEST(JsonParse, TimeGrowsLinearlyWithTheText) {
  // Each of these took minutes while every value's position was found by
  // reading the text again from its start and objects searched all their
  // members for every new key. The bound compares with a plain parse of the
  // same texts in the same run, so a loaded machine slows both alike.
  std::string array = "[";
  for (int i = 0; i < 100000; ++i) array += i ? ",0" : "0";
  array += "]";
  std::string object = "{";
  for (int i = 0; i < 30000; ++i) object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  object += "}";
  std::string lines = "[\n";
  for (int i = 0; i < 30000; ++i) lines += "  {\"id\": " + std::to_string(i) + ", \"name\": \"n\"},\n";
  // Each generated row ends in a comma, so a final element without one is needed to keep the array
  // valid. It also gives a known last node whose position can be checked.
  lines += "  \"last\"\n]";
  auto clock = [] { return std::chrono::steady_clock::now(); };
  const auto plain_started = clock();
  for (const auto* text : {&array, &object, &lines}) EXPECT_FALSE(nlohmann::json::parse(*text).is_null());
  const auto plain = std::chrono::duration<double>(clock() - plain_started).count();
  const auto started = clock();
  auto a = parse(array);
  // Refusing repeats makes the parser compare 30000 keys within one object, which is the case
  // where a search through all earlier members would grow quadratically.
  auto o = parse(object, {Duplicates::AllRefused});
  auto l = parse(lines);
  const auto seconds = std::chrono::duration<double>(clock() - started).count();
  ASSERT_TRUE(a && o && l);
  EXPECT_EQ(a->value().size(), 100000u);
  EXPECT_EQ(o->value().size(), 30000u);
  EXPECT_EQ(o->value()["k29999"][0], 29999);
  // Text ends in `"k29999":[29999]}`: the number ends before the ']', the array after it.
  EXPECT_EQ(o->node().children[29999].children[0].column, object.size() - 2);
  // The object is a single line of ASCII, so a column equals a character count from 1: the closing
  // brace is at `size()`, the bracket before it at `size() - 1`.
  EXPECT_EQ(o->node().children[29999].column, object.size() - 1);
  const Node& last = l->node().children.back();
  EXPECT_EQ(last.line, 30002u);
  EXPECT_EQ(last.column, 8u);
  // The factor allows for the extra work of recording positions and checking keys. The added half
  // second keeps timer noise from deciding the test when the plain parse takes only a few
  // milliseconds.
  EXPECT_LT(seconds, 10 * plain + 0.5) << "typed reading took " << seconds << " s, a plain parse " << plain << " s";
  // A repeated key among many is still found.
  auto twice = parse(object.substr(0, object.size() - 1) + ",\"k5\":1}", {Duplicates::AllRefused});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `k5`");
}

TEST(JsonRead, OptionalFieldsTakeNullAndShortArrays) {
  auto a = read<Filter>(Json::parse(R"({"tag":null,"year":2020})"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->tag);
  EXPECT_EQ(a->year, 2020);
  auto b = read<Filter>(Json::parse(R"(["ml"])"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tag, "ml");
  EXPECT_FALSE(b->year);
  // 3000000000 fits in u32 but exceeds the i32 maximum of 2147483647. Being optional does not
  // soften this: null and absence give an empty member, an unfitting number is an error.
  auto c = read<Filter>(Json::parse(R"({"year":3000000000})"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "invalid value: integer `3000000000`, expected i32");
}

TEST(JsonParse, SyntaxFaults) {
  struct Case {
    std::string_view text;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   \n ", "EOF while parsing a value"},
      {"{} x", "trailing characters"},
      {"{\"a\":1,}", "key must be a string"},
      {"[1,2", "EOF while parsing a list"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_NE(r.error().line, 0u);
  }
  EXPECT_EQ(parse("").error().display(), "EOF while parsing a value at line 1 column 0");
}

// The 128th open container is the one refused, at its own opening bracket, which is why the column
// equals the depth.
TEST(JsonParse, NestingIsLimited) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 128");
  // Far deeper input from an outside service fails the same way instead of exhausting the stack.
  auto hostile = parse_value(std::string(500000, '[') + std::string(500000, ']'));
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message, "recursion limit exceeded");
  // Repeats the check with objects, so that the limit is seen to hold for both kinds of container
  // and not only for arrays.
  std::string objects;
  for (int i = 0; i < 200000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse_value(objects + "1" + std::string(200000, '}')));
}

// Under the default policy a record still refuses its own repeated fields. `AllRefused` extends
// this to keys no record knows, and `LastWins` takes the later value at each level, so the nested
// `c` reads as 3.
TEST(JsonParse, DuplicatePolicies) {
  EXPECT_FALSE(parse(R"({"a":1,"a":2})", {Duplicates::AllRefused}));
  const char* twice = R"({"rootPath":"/a","rootPath":"/b"})";
  EXPECT_EQ(read_text<Job>(twice).error().message, "duplicate field `rootPath`");
  EXPECT_EQ(read_text<Job>(twice, {Duplicates::AllRefused}).error().message, "duplicate field `rootPath`");
  auto later = read_text<Job>(twice, {Duplicates::LastWins});
  ASSERT_THAT(later, IsOk());
  EXPECT_EQ(later->root_path, "/b");
  auto last = parse_value(R"({"a":1,"b":[{"c":1,"c":3}],"a":2})", {Duplicates::LastWins});
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["a"], 2);
  EXPECT_EQ((*last)["b"][0]["c"], 3);
  EXPECT_EQ(last->begin().key(), "a");  // a repeated key keeps its first place
}

TEST(JsonWrite, RecordsInDeclarationOrderAndHelpers) {
  Job j;
  j.root_path = "/lib";
  j.ids = {"x"};
  // Members that equal their defaults are written too, so the output spells out the full record
  // instead of only what was set.
  EXPECT_EQ(dump_compact(write(j)), R"({"rootPath":"/lib","concurrency":4,"rebuild":true,"ids":["x"],"color":"red"})");
  Filter f;
  f.year = 1999;
  EXPECT_EQ(dump_compact(write(f)), R"({"tag":null,"author":null,"year":1999})");
  // Sorting goes into nested objects and into objects inside arrays.
  EXPECT_EQ(dump_compact(sorted(Json::parse(R"({"b":{"z":1,"a":2},"a":[{"d":1,"c":2}]})"))),
            R"({"a":[{"c":2,"d":1}],"b":{"a":2,"z":1}})");
  // Pretty output indents by two spaces and leaves non-ASCII characters as they are instead of
  // escaping them.
  EXPECT_EQ(dump_pretty(Json::parse(R"({"a":"é"})")), "{\n  \"a\": \"é\"\n}");
}

TEST(JsonReadLenient, WrongTypeNullAndAbsentReadAsTheDefault) {
  struct Case {
    const char* text;
    const char* read;
  };
  // The expected strings tell an absent record from one read with defaults. `{"city":3,"zip":"9"}`
  // is an object, so `place` exists and prints "?/-"; the array form is not a `Place`, so it
  // prints "-". A score of 7 is accepted, as an integer converts to double, but a count of 2.0 is
  // not taken as an integer and stays 1. Leniency also works by position: in `["a",5]` the 5
  // stands at `key`, which then counts as missing.
  const Case cases[] = {
      // absent
      {R"({"id":"a","key":"k"})", "a k untitled 1 - [] - ?/-"},
      // every member of the type it was written with
      {R"({"id":"a","key":"k","title":"T","count":3,"score":0.5,"tags":["x","y"],"place":{"city":"Oslo","zip":150},)"
       R"("home":{"city":"Rome"}})",
       "a k T 3 0.500000 [x,y] Oslo/150 Rome/-"},
      // wrong types
      {R"({"id":"a","key":"k","title":5,"count":"3","score":"high","tags":"x","place":"Oslo","home":[1]})",
       "a k untitled 1 - [] - ?/-"},
      // null
      {R"({"id":"a","key":"k","title":null,"count":null,"score":null,"tags":null,"place":null,"home":null})",
       "a k untitled 1 - [] - ?/-"},
      // a number the member cannot hold
      {R"({"id":"a","key":"k","count":-1})", "a k untitled 1 - [] - ?/-"},
      {R"({"id":"a","key":"k","count":4294967296})", "a k untitled 1 - [] - ?/-"},
      {R"({"id":"a","key":"k","count":2.0,"score":7})", "a k untitled 1 7.000000 [] - ?/-"},
      // a list keeps the elements that read
      {R"({"id":"a","key":"k","tags":["x",1,null,{"y":2},"z"]})", "a k untitled 1 - [x,z] - ?/-"},
      // nested records: their own fields are lenient, a record that does not read is absent
      {R"({"id":"a","key":"k","place":{"city":3,"zip":"9"},"home":{"zip":12,"other":true}})",
       "a k untitled 1 - [] ?/- ?/12"},
      {R"({"id":"a","key":"k","place":["Oslo",150],"home":{"zip":3000000000}})", "a k untitled 1 - [] - ?/-"},
      // strict fields stay strict; a lenient required field of the wrong type is missing
      {R"({"key":"k","title":5})", "missing field `id`"},
      {R"({"id":5,"key":"k"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","key":5})", "missing field `key`"},
      {R"({"id":"a"})", "missing field `key`"},
      {R"(["a",5])", "missing field `key`"},
      {R"(["a","k",5,"3"])", "a k untitled 1 - [] - ?/-"},
      {R"("a")", "invalid type: string \"a\", expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(read<Sidecar>(Json::parse(c.text))), c.read) << c.text;
}

// `member` gives an empty optional for a missing key, null, a wrong type or a number out of range,
// so callers cannot tell these apart. Lists follow the lenient rule and drop only the elements
// that do not fit, here the 2 in `names`.
TEST(JsonReadLenient, OneMemberOfAnAnswer) {
  const Json answer = Json::parse(R"({"id":"W1","year":2020,"big":-5,"names":["a",2,"b"],"none":null,"place":{"city":"Oslo"}})");
  EXPECT_EQ(member<std::string>(answer, "id"), "W1");
  EXPECT_EQ(member<std::int32_t>(answer, "year"), 2020);
  EXPECT_EQ(member<std::string>(answer, "year"), std::nullopt);
  EXPECT_EQ(member<std::uint32_t>(answer, "big"), std::nullopt);
  EXPECT_EQ(member<std::string>(answer, "none"), std::nullopt);
  EXPECT_EQ(member<std::string>(answer, "missing"), std::nullopt);
  EXPECT_EQ(member<std::vector<std::string>>(answer, "names"), (std::vector<std::string>{"a", "b"}));
  auto place = member<Place>(answer, "place");
  ASSERT_TRUE(place);
  EXPECT_EQ(shown(*place), "Oslo/-");
  // Asking for a member of something that is no object must also give empty, not throw; this
  // includes null and bare scalars.
  for (const char* not_an_object : {"[1]", "\"id\"", "null", "3"})
    EXPECT_EQ(member<std::string>(Json::parse(not_an_object), "id"), std::nullopt) << not_an_object;
}

// The quick reading (over simdjson's parse) against the full reader, text by
// text: where the full reader fails, the quick one must not answer, and
// read_text gives the full reader's message; where it reads, both give the same
// value. The texts marked `quick` must be read by the quick reader itself.
}  // namespace

// Covers a wide spread of member kinds in one record: optionals, a list of records, a map, a
// double, raw JSON and an enum. `counts` uses `std::uint8_t` to give a narrow range, where 255
// reads and 300 does not.
struct QuickWork {
  std::string id;
  std::optional<std::int32_t> year;
  std::vector<Filter> filters;
  std::map<std::string, std::uint8_t> counts;
  double score = 0;
  Json extra;
  std::optional<Color> color;
};
template <>
struct Record<QuickWork> {
  static constexpr std::string_view name = "QuickWork";
  static constexpr auto fields =
      std::make_tuple(field("id", &QuickWork::id), field("year", &QuickWork::year), opt_field("filters", &QuickWork::filters),
                      opt_field("counts", &QuickWork::counts), opt_field("score", &QuickWork::score),
                      opt_field("extra", &QuickWork::extra), opt_field("color", &QuickWork::color));
};

namespace {

// Reads one text in three ways: the quick reader alone, the full reader alone, and `read_text` as
// callers use it. `quick` states whether the quick reader must answer by itself; without that
// check a quick reader that always gave up would still pass, because `read_text` would return the
// right value through the full reader.
template <class T>
void same_as_the_full_reader(const std::string& text, bool quick) {
  // Shortens the trace, since the deepest case is about 400000 characters long and would flood a
  // failure report.
  SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) + "..." : text);
  T q{};
  // The target goes through as a `void*`, so the cast in the lambda must name the type whose
  // address is passed at the end. Both are `T` here and have to change together.
  bool answered = detail::quick_read(
      text, [](const detail::Tape& t, std::size_t i, void* o) { return QuickReader<T>::read(t, i, *static_cast<T*>(o)); },
      &q);
  auto doc = parse(text);
  // Keeps the parse error when the text itself is faulty, so syntax faults and type faults end up
  // in the same `ReadResult` and are compared alike. Reading from the parsed document, not from
  // its bare value, is what keeps the positions.
  ReadResult<T> full = doc ? read<T>(*doc) : ReadResult<T>(std::unexpected(doc.error()));
  auto got = read_text<T>(text);
  EXPECT_EQ(answered, quick);
  if (!full) {
    EXPECT_FALSE(answered);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), full.error().display());
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Compares the written JSON because the records define no equality operator. It also means that
  // one expected text per value covers all registered members.
  EXPECT_EQ(write(*got).dump(), write(*full).dump());
  // `q` is compared only after an answer; when the quick reader gives up, its contents are not a
  // result.
  if (answered) { EXPECT_EQ(write(q).dump(), write(*full).dump()); }
}

TEST(JsonQuickRead, GivesTheFullReadersValuesAndMessages) {
  // Puts a single 1 at the centre of `depth` containers. Inside a member of the outer object this
  // makes `depth + 1` levels, so 126 reaches the permitted 127 and 127 goes one too far.
  auto nested = [](std::size_t depth, const char* open, const char* close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    // False means only that the quick reader must leave the text alone. Whether the text is then
    // refused or read is decided by the full reader, and the helper handles both outcomes.
    bool quick;
  };
  // Integers in `extra` are tried just past the 64-bit edges: 18446744073709551616 is one above
  // the unsigned maximum and -9223372036854775809 one below the signed minimum, and both must be
  // left alone. 12345678901234567890 still fits unsigned and is read. Missing `year` is fine
  // because it is optional, while missing `id` is not. Several faults sit in keys that no member
  // takes, as skipped parts of the text must still be valid.
  const Case works[] = {
      {R"({"id":"W1","year":2020,"score":1.5,"extra":{"a":[1,-2,3.25,"x\n\u00e9",true,null,{}]},"color":"green"})", true},
      {R"({"id":"W1","year":null,"filters":[{"tag":"t"},["x","y",7]],"counts":{"a":1,"b":255}})", true},
      {"  \r\n\t{\"id\":\"W\",\"year\":-0,\"score\":18446744073709551615,\"unknown\":[{\"deep\":[1,{}]}]}\n", true},
      {R"({"id":"W","year":1,"score":-1e-300,"extra":12345678901234567890})", true},
      {R"(["W",1999,[],{},2.5e3,"free",null])", true},
      {"{\"id\":\"W\",\"year\":1,\"extra\":\"\\ud83d\\ude00 \\\"quoted\\\" \\/\"}", true},
      {"{\"id\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"year\":1}", true},
      // Nesting: 127 levels read, 128 do not, also in a member nobody reads.
      {"{\"id\":\"W\",\"year\":1,\"extra\":" + nested(126, "[", "]") + "}", true},
      {"{\"id\":\"W\",\"year\":1,\"extra\":" + nested(127, "[", "]") + "}", false},
      {"{\"id\":\"W\",\"year\":1,\"skipped\":" + nested(127, "{\"a\":", "}") + "}", false},
      {nested(200000, "[", "]"), false},
      // Repeated keys: a field twice is refused; any other repeat goes to the full reader.
      {R"({"id":"W","year":1,"id":"V"})", false},
      {R"({"id":"W","year":1,"other":1,"other":2})", true},
      {R"({"id":"W","year":1,"extra":{"k":1,"k":2}})", false},
      {R"({"id":"W","year":1,"counts":{"k":1,"k":2}})", false},
      {R"({"id":"W","year":1,"counts":{"k":300,"k":2}})", false},
      {R"({"id":"W","year":1,"extra":{"a0":0,"a1":1,"a2":2,"a3":3,"a4":4,"a5":5,"a6":6,"a7":7,"a8":8,"a9":9,"b0":0,"b1":1,"b2":2,"b3":3,"b4":4,"b5":5,"b6":6,"b7":7,"a3":33}})", false},
      // Values of another type, and numbers out of range.
      {R"({"id":"W","year":2147483648})", false},
      {R"({"id":"W","year":1.0})", false},
      {R"({"id":"W","year":"1999"})", false},
      {R"({"id":"W","year":1,"counts":{"a":-1}})", false},
      {R"({"id":"W","year":1,"color":"purple"})", false},
      {R"({"id":"W"})", true},
      {R"(["W"])", true},
      {R"({"year":1})", false},
      {R"([])", false},
      {R"(["W",1,[],{},1,null,null,"extra"])", false},
      {R"("W")", false},
      {R"({"id":"W","year":1,"score":1e400})", false},
      {R"({"id":"W","year":1,"extra":18446744073709551616})", false},
      {R"({"id":"W","year":1,"extra":-9223372036854775809})", false},
      // Faults of the text, at their positions.
      {"", false},
      {"   ", false},
      {R"({"id":"W","year":1} x)", false},
      {R"({"id":"W","year":1}{})", false},
      {"{\"id\":\"W\",\n\"year\":1,}", false},
      {"{\"id\":\"W\"\n\"year\":1}", false},
      {"{\"id\" \"W\"}", false},
      {"{id:\"W\"}", false},
      {"{\"id\":\"W\",\"year\":tru}", false},
      {"{\"id\":\"W\",\"year\":01}", false},
      {"{\"id\":\"W\",\"year\":1,\"skipped\":[1,2,}", false},
      {"{\"id\":\"W\",\"year\":1,\"skipped\":[nul]}", false},
      {"{\"id\":\"W\",\"year\":1", false},
      {"{\"id\":\"W\tX\",\"year\":1}", false},
      {"{\"id\":\"W\",\"year\":1,\"skipped\":\"a\x01\"}", false},
      {"{\"id\":\"\\ud800\",\"year\":1}", false},
      {"{\"id\":\"\\udc00x\",\"year\":1}", false},
      {"{\"id\":\"\\q\",\"year\":1}", false},
      {"{\"id\":\"\xff\",\"year\":1}", false},
      {"{\"id\":\"W\",\"year\":1,\"skipped\":\"\xc3\x28\"}", false},
      {"{\"id\":\"W\",\"year\":1,\"skipped\":\"\xed\xa0\x80\"}", false},
      {"{\"id\":\"W\",\"year\":1}\xc3\xa9", false},
      {"\xef\xbb\xbf{\"id\":\"W\",\"year\":1}", false},
      {"{\"id\":\"W\",\"year\":1,\"x\":[1 2]}", false},
      {"{\"id\":\"W\",\"year\":NaN}", false},
      {"{\"id\":\"W\",\"year\":1,\"x\":\"unterminated}", false},
  };
  for (const auto& c : works) same_as_the_full_reader<QuickWork>(c.text, c.quick);

  // Lenient fields: what does not read is absent, in the quick reading too.
  const Case sidecars[] = {
      {R"({"id":"s","key":"k","title":7,"count":-1,"score":"x","tags":["a",1,"b",null],"place":[1],"home":{"city":2,"zip":"z"}})", true},
      {R"({"id":"s","key":5})", false},
      {R"({"id":"s","key":"k","count":4294967296,"tags":"a","place":null,"home":7})", true},
      {R"({"id":"s","key":"k","home":{"city":"Oslo","city":"Bergen"}})", false},
      {R"({"id":"s","key":"k","tags":["a",{"x":1,"x":2}]})", true},
      {R"({"key":"k"})", false},
  };
  // A repeated key inside a list element that is dropped anyway does not stop the quick reader,
  // but a repeated `city` in `home` does, since that record is being read.
  for (const auto& c : sidecars) same_as_the_full_reader<Sidecar>(c.text, c.quick);

  // Records of other shapes and the top-level types.
  same_as_the_full_reader<Job>(R"({"rootPath":"/lib","unknown":{"deep":[1,2]},"ids":["a","b"],"color":"blue"})", true);
  same_as_the_full_reader<Job>(R"({"rootPath":"/lib","concurrency":true})", false);
  // Types other than records are tried at the top level as well, so that `QuickReader` is
  // exercised without an object around the value.
  same_as_the_full_reader<std::vector<std::string>>(R"(["a","b"])", true);
  same_as_the_full_reader<std::vector<std::string>>(R"(["a",1])", false);
  same_as_the_full_reader<Json>(R"({"a":[1,{"b":null}],"c":-3})", true);
  same_as_the_full_reader<Json>(R"({"a":1,"a":2})", false);
}

// The positions of faults the quick reading leaves to the full reader.
TEST(JsonQuickRead, FaultsKeepTheirPositions) {
  struct Case {
    std::string text;
    std::string display;
  };
  // In the nesting case 27 characters precede the first bracket and the outer object is level 1,
  // so the 127th bracket is level 128 and stands at column 27 + 127 = 154. The invalid byte in
  // `id` is reported at its own column, 8, just after the opening quote at 7.
  const Case cases[] = {
      {"{\"id\":\"W\",\n \"year\": \"x\"}", "invalid type: string \"x\", expected i32 at line 2 column 12"},
      {"{\"id\":\"W\",\"year\":1,\n\"id\":\"V\"}", "duplicate field `id` at line 2 column 9"},
      {"{\"id\":\"\xff\",\"year\":1}", "invalid string at line 1 column 8"},
      {"{\"id\":\"W\",\"year\":1,\"extra\":" + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded at line 1 column 154"},
      {"{\"id\":\"W\",\"year\":1}\n  x", "trailing characters at line 2 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_text<QuickWork>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

}  // namespace
}  // namespace paperloom_core::json
