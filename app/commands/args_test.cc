/*
 * Drives small sample commands through the command adapter and checks what it adds around them:
 * reading a payload into a record, writing the answer as JSON, and describing both. A sample
 * function is wrapped by `command<&fn>` or `blocking_command<&fn>`; the helper `run` builds a
 * CommandSpec from that handler and calls it, so a payload passes through the reader, the function
 * and the answer's writer. Descriptions are taken from the handler's `shape()` without running the
 * function. The Record and Variants specializations have to stand between the types and the tests,
 * since using a handler instantiates them, which is why the namespaces are closed and reopened.
 * The tests share no state.
 */
#include "app/commands/args.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using paperloom_testing::IsOkAndHolds;

enum class Colour { Red, Blue };

// Nested in a list by SampleArgs. Its `id` is required, so an element without it fails the whole
// `items` argument.
struct Inner {
  std::string id;
};

// Covers the three kinds of presence: a required string, an optional number and two defaulted
// fields. `force` starts as true so that a payload's false can be told from a default that was
// kept.
struct SampleArgs {
  std::string root_path;
  std::optional<std::int32_t> limit;
  bool force = true;
  std::vector<Inner> items;
};

struct SampleAnswer {
  std::string root_path;
  std::int32_t count = 0;
  std::optional<Colour> colour;
};

// Values a command reads by hand, described as Inner and as a union of its own.
struct PickShape {
  // ReadByHand takes its description from this function, so the type needs no members.
  // `tagged_variant` puts the tag ahead of the variant's own fields: PickOne is described as
  // `kind`, then `id`.
  static Json shape() {
    namespace json = paperloom_core::json;
    return json::union_shape("Pick", "kind",
                             {json::tagged_variant("kind", "none", json::record_shape("PickNone", {})),
                              json::tagged_variant("kind", "one", json::record_shape("PickOne", {
                                  json::field_shape("id", "required", Json{{"type", "string"}})}))});
  }
};
// Both values reach the command unread. They differ on null: `inner` carries it through as a JSON
// null, while the optional around `pick` turns it into an empty optional.
struct HandArgs {
  paperloom_core::json::ReadByHand<Inner> inner;
  std::optional<paperloom_core::json::ReadByHand<PickShape>> pick;
};

// A tree answer: each node may hold nodes, and leaves have no "children" key.
struct Node {
  std::string name;
  std::optional<std::string> note;
  // An empty optional and an empty list are different answers: the first leaves the key out, the
  // second writes []. The vector is also what lets Node hold itself, since std::vector may be
  // named while its element type is still incomplete.
  std::optional<std::vector<Node>> children;
};

}  // namespace
}  // namespace paperloom_lib::commands

// `note` has no `omit_if_absent()`, so an empty one is written as null and its key is described as
// required. `children` has it, so its key is described as optional and not nullable.
PL_ANSWER_RECORD(paperloom_lib::commands::Node, field("name", &T::name), field("note", &T::note),
                 field("children", &T::children).omit_if_absent());

namespace paperloom_core::json {
namespace cs = paperloom_lib::commands;
// The order of the pairs is the order of `values` in the description, which the shape test
// compares exactly.
template <>
struct Variants<cs::Colour> {
  static constexpr std::string_view name = "Colour";
  static constexpr std::array<std::pair<std::string_view, cs::Colour>, 2> values = {
      {{"red", cs::Colour::Red}, {"blue", cs::Colour::Blue}}};
};
template <>
struct Record<cs::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("id", &cs::Inner::id));
};
// The field order decides which error is reported when several arguments are bad. `limit` can use
// plain `field` because its std::optional type already accepts absence; `force` and `items` need
// `opt_field`, or a missing key would be an error.
template <>
struct Record<cs::SampleArgs> {
  using T = cs::SampleArgs;
  static constexpr std::string_view name = "SampleArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("limit", &T::limit),
                                                 opt_field("force", &T::force), opt_field("items", &T::items));
};
// The shape test finds `colour` by its index 2, so a field added before it moves that check.
template <>
struct Record<cs::SampleAnswer> {
  using T = cs::SampleAnswer;
  static constexpr std::string_view name = "SampleAnswer";
  static constexpr auto fields =
      std::make_tuple(field("rootPath", &T::root_path), field("count", &T::count), field("colour", &T::colour));
};
template <>
struct Record<cs::HandArgs> {
  using T = cs::HandArgs;
  static constexpr std::string_view name = "HandArgs";
  static constexpr auto fields = std::make_tuple(field("inner", &T::inner), field("pick", &T::pick));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands {
namespace {

// Answers with what the reader produced, so a test can see the defaults. An empty `limit` becomes
// null, and `items` is flattened to its ids: [{"id": "a"}] comes back as ["a"].
Result<Json> echo(CommandContext&, const SampleArgs& a) {
  Json items = Json::array();
  for (const auto& i : a.items) items.push_back(i.id);
  return Json{{"rootPath", a.root_path}, {"limit", a.limit ? Json(*a.limit) : Json(nullptr)}, {"force", a.force},
              {"items", items}};
}

// The count shows that the nested list was read, and the empty root gives an error of the
// command's own, which has to reach the caller without the adapter's "invalid args" text.
Result<SampleAnswer> answer(CommandContext&, const InArgs<SampleArgs>& a) {
  if (a.args.root_path.empty()) return std::unexpected(Error::msg("no root"));
  return SampleAnswer{a.args.root_path, static_cast<std::int32_t>(a.args.items.size()), Colour::Blue};
}

Result<Json> free_form(CommandContext&, const Json& payload) { return payload; }

Result<Json> nothing(CommandContext&, const NoArgs&) { return Json(nullptr); }

// One node for each way of writing `children`: the root has a filled list, "leaf" has none and
// loses the key, and "empty" keeps an empty array.
Result<Node> tree(CommandContext&, const NoArgs&) {
  return Node{"root", std::nullopt, std::vector<Node>{{"leaf", "n", std::nullopt}, {"empty", std::nullopt, std::vector<Node>{}}}};
}
Result<std::nullptr_t> done(CommandContext&, const NoArgs&) { return nullptr; }
// Anything but a string gives nullopt, which the writer turns into a bare null.
Result<std::optional<std::string>> maybe(CommandContext&, const Json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  return std::nullopt;
}
Result<OpenJson> open(CommandContext&, const Json& payload) { return OpenJson{payload}; }
Result<Bytes> bytes(CommandContext&, const NoArgs&) { return Bytes{{0, 1, 255}}; }

// The text "none given" marks an empty optional, so it can't be confused with a null that was
// passed through.
Result<Json> by_hand(CommandContext&, const HandArgs& a) {
  return Json{{"inner", a.inner.value}, {"pick", a.pick ? a.pick->value : Json("none given")}};
}

// The name given here is the one that the error texts quote. Mode::Sync serves for blocking
// handlers too, because `run_blocking` moves the work to the pool by itself.
Result<Json> run(const Handler& h, const Json& payload, std::string_view name = "sample_cmd") {
  CommandContext ctx;
  ctx.events = paperloom_core::events::null_sink();
  return CommandSpec(name, Mode::Sync, h).call(ctx, payload);
}

TEST(CommandAdapter, ReadsEveryFieldAsATopLevelKey) {
  // The extra braces around `items` matter: a braced list of pairs headed by strings becomes an
  // object, so one more level is needed for an array holding one object.
  EXPECT_THAT(run(command<&echo>, {{"rootPath", "/r"}, {"limit", 3}, {"force", false}, {"items", {{{"id", "a"}}}}}),
              IsOkAndHolds(Json{{"rootPath", "/r"}, {"limit", 3}, {"force", false}, {"items", {"a"}}}));
  // Optional fields absent or null are empty; defaulted ones keep their default.
  const Json defaults{{"rootPath", "/r"}, {"limit", nullptr}, {"force", true}, {"items", Json::array()}};
  EXPECT_THAT(run(command<&echo>, {{"rootPath", "/r"}}), IsOkAndHolds(defaults));
  EXPECT_THAT(run(command<&echo>, {{"rootPath", "/r"}, {"limit", nullptr}, {"force", nullptr}, {"items", nullptr}}),
              IsOkAndHolds(defaults));
  // The unknown key `other` is ignored, since the reader looks up the record's own keys and
  // doesn't go through the payload. The same defaults must come back by way of the blocking pool.
  EXPECT_THAT(run(blocking_command<&echo>, {{"rootPath", "/r"}, {"other", 1}}), IsOkAndHolds(defaults));
}

TEST(CommandAdapter, FailsWithTheShellsTextsNamingTheCommandAndKey) {
  struct Case {
    Json payload;
    std::string error;
  };
  // An array payload fails like an empty object, at the first field. A null `rootPath` is present,
  // so it gets past the missing-key check and fails as a wrong type instead; null counts as absent
  // just for defaulted fields.
  const Case cases[] = {
      {Json::object(), "invalid args `rootPath` for command `sample_cmd`: command sample_cmd missing required key rootPath"},
      {Json::array(), "invalid args `rootPath` for command `sample_cmd`: command sample_cmd missing required key rootPath"},
      {{{"rootPath", nullptr}}, "invalid args `rootPath` for command `sample_cmd`: invalid type: null, expected a string"},
      {{{"rootPath", 5}}, "invalid args `rootPath` for command `sample_cmd`: invalid type: integer `5`, expected a string"},
      {{{"rootPath", "/r"}, {"limit", 1.5}}, "invalid args `limit` for command `sample_cmd`: invalid type: floating point `1.5`, expected i32"},
      {{{"rootPath", "/r"}, {"force", "yes"}},
       "invalid args `force` for command `sample_cmd`: invalid type: string \"yes\", expected a boolean"},
      {{{"rootPath", "/r"}, {"items", {{{"name", "a"}}}}}, "invalid args `items` for command `sample_cmd`: missing field `id`"},
      // The first failing field in field order is the one reported.
      {{{"limit", "x"}}, "invalid args `rootPath` for command `sample_cmd`: command sample_cmd missing required key rootPath"},
  };
  // The payload is printed on failure, because several cases share one error text.
  for (const auto& c : cases) {
    EXPECT_THAT(run(command<&echo>, c.payload), HasError(c.error)) << c.payload.dump();
  }
}

TEST(CommandAdapter, WritesRecordAnswersAndPassesFreeFormPayloads) {
  EXPECT_THAT(run(command<&answer>, {{"args", {{"rootPath", "/r"}, {"items", {{{"id", "a"}}, {{"id", "b"}}}}}}}),
              IsOkAndHolds(Json{{"rootPath", "/r"}, {"count", 2}, {"colour", "blue"}}));
  // A present but empty root passes the reader, and the refusal comes from the command.
  EXPECT_THAT(run(command<&answer>, {{"args", {{"rootPath", ""}}}}), HasError("no root"));
  // Two levels of a missing key read differently. Inside `args` the JSON reader reports a missing
  // field and the adapter wraps that as a bad argument; when `args` itself is absent, the next
  // check gets the adapter's own missing-key text.
  EXPECT_THAT(run(command<&answer>, {{"args", Json::object()}}, "x_cmd"),
              HasError("invalid args `args` for command `x_cmd`: missing field `rootPath`"));
  EXPECT_THAT(run(command<&answer>, Json::object(), "x_cmd"),
              HasError("invalid args `args` for command `x_cmd`: command x_cmd missing required key args"));
  EXPECT_THAT(run(command<&free_form>, Json::array({1, 2})), IsOkAndHolds(Json::array({1, 2})));
  // A string payload is accepted because the object check is made per field, and NoArgs has no
  // fields.
  EXPECT_THAT(run(command<&nothing>, Json("anything")), IsOk());
}

TEST(CommandAdapter, DescribesItsArgumentsAndAnswer) {
  const Json shape = command<&answer>.shape();
  // InArgs is described as a record with the single field `args`, so the real field list lies one
  // level further in.
  EXPECT_EQ(shape["args"]["fields"][0]["key"], "args");
  // This refers into `shape`, which therefore has to stay a named value.
  const Json& fields = shape["args"]["fields"][0]["type"]["fields"];
  EXPECT_EQ(fields, Json::parse(R"([
    {"key": "rootPath", "presence": "required", "type": {"type": "string"}},
    {"key": "limit", "presence": "optional", "type": {"type": "integer", "nullable": true}},
    {"key": "force", "presence": "defaulted", "type": {"type": "boolean"}},
    {"key": "items", "presence": "defaulted", "type": {"type": "array", "items":
      {"type": "record", "name": "Inner", "fields": [{"key": "id", "presence": "required", "type": {"type": "string"}}]}}}
  ])"));
  // Nullable because an empty colour is written as null rather than left out.
  EXPECT_EQ(shape["answer"]["fields"][2]["type"],
            Json::parse(R"({"type": "enum", "name": "Colour", "values": ["red", "blue"], "nullable": true})"));
  // A bare Json answer lacks the "open" mark that OpenJson puts in its description.
  EXPECT_EQ(command<&free_form>.shape(), Json::parse(R"({"args": {"type": "json"}, "answer": {"type": "json"}})"));
  EXPECT_EQ(command<&nothing>.shape()["args"], Json::parse(R"({"type": "record", "name": "NoArgs", "fields": []})"));
}

TEST(CommandAdapter, WritesTypedAnswersAsTheSameJson) {
  // An empty optional is null unless its field leaves it out; nested records and lists as written.
  EXPECT_THAT(run(command<&tree>, Json::object()), IsOkAndHolds(Json::parse(R"({"name": "root", "note": null, "children": [
    {"name": "leaf", "note": "n"}, {"name": "empty", "note": null, "children": []}]})")));
  EXPECT_THAT(run(command<&done>, Json::object()), IsOkAndHolds(Json(nullptr)));
  EXPECT_THAT(run(command<&maybe>, Json("x")), IsOkAndHolds(Json("x")));
  EXPECT_THAT(run(command<&maybe>, Json(1)), IsOkAndHolds(Json(nullptr)));
  const Json stored = Json::parse(R"({"b": [1, {"a": null}], "a": "kept in its order"})");
  auto passed = run(command<&open>, stored);
  ASSERT_THAT(passed, IsOk());
  // Compared as text so that key order counts: `b` must stay ahead of `a`.
  EXPECT_EQ(passed->dump(), stored.dump());
  // The bytes must arrive as one binary value; an array of the numbers 0, 1 and 255 would not
  // match.
  EXPECT_THAT(run(command<&bytes>, Json::object()), IsOkAndHolds(Json::binary({0, 1, 255})));
}

TEST(CommandAdapter, DescribesAnswersAsTheWriterWritesThem) {
  // Always written, so required (nullable where empty is null); left out when empty, so optional;
  // the record inside itself is referred to by name.
  EXPECT_EQ(command<&tree>.shape()["answer"], Json::parse(R"({"type": "record", "name": "Node", "fields": [
    {"key": "name", "presence": "required", "type": {"type": "string"}},
    {"key": "note", "presence": "required", "type": {"type": "string", "nullable": true}},
    {"key": "children", "presence": "optional", "type": {"type": "array", "items": {"type": "ref", "name": "Node"}}}
  ]})"));
  // Copied out, since the shape it is taken from is a temporary that ends with this statement.
  const Json sample = command<&answer>.shape()["answer"]["fields"];
  // `colour` is a std::optional and still required here: in an answer, presence says whether the
  // key is written, not whether the value may be null.
  for (const auto& f : sample) EXPECT_EQ(f["presence"], "required") << f.dump();
  EXPECT_EQ(command<&done>.shape()["answer"], Json::parse(R"({"type": "null"})"));
  EXPECT_EQ(command<&maybe>.shape()["answer"], Json::parse(R"({"type": "string", "nullable": true})"));
  EXPECT_EQ(command<&open>.shape()["answer"], Json::parse(R"({"type": "json", "open": true})"));
  EXPECT_EQ(command<&bytes>.shape()["answer"], Json::parse(R"({"type": "bytes"})"));
  // Described twice in a row: the guard against recursion is let go after each description.
  EXPECT_EQ(command<&tree>.shape(), command<&tree>.shape());
}

TEST(CommandAdapter, PassesValuesReadByHandAsTheyCameAndDescribesThem) {
  // Whatever the value, the command's own reading decides; only a required key's absence is the adapter's.
  EXPECT_THAT(run(command<&by_hand>, {{"inner", 5}, {"pick", {{"kind", "nope"}}}}),
              IsOkAndHolds(Json{{"inner", 5}, {"pick", {{"kind", "nope"}}}}));
  // One null, two results: `inner` is required and by hand, so the null is its value, while `pick`
  // ends up empty.
  EXPECT_THAT(run(command<&by_hand>, {{"inner", nullptr}, {"pick", nullptr}}),
              IsOkAndHolds(Json{{"inner", nullptr}, {"pick", "none given"}}));
  EXPECT_THAT(run(command<&by_hand>, Json::object(), "x_cmd"),
              HasError("invalid args `inner` for command `x_cmd`: command x_cmd missing required key inner"));
  // The "nullable" of `pick` is added by the optional, outside what PickShape describes. Each
  // variant's tag is an enum of one value that bears the variant's name.
  EXPECT_EQ(command<&by_hand>.shape()["args"], Json::parse(R"({"type": "record", "name": "HandArgs", "fields": [
    {"key": "inner", "presence": "required", "type":
      {"type": "record", "name": "Inner", "fields": [{"key": "id", "presence": "required", "type": {"type": "string"}}]}},
    {"key": "pick", "presence": "optional", "type": {"type": "union", "name": "Pick", "tag": "kind", "variants": [
      {"type": "record", "name": "PickNone", "fields": [
        {"key": "kind", "presence": "required", "type": {"type": "enum", "name": "PickNone", "values": ["none"]}}]},
      {"type": "record", "name": "PickOne", "fields": [
        {"key": "kind", "presence": "required", "type": {"type": "enum", "name": "PickOne", "values": ["one"]}},
        {"key": "id", "presence": "required", "type": {"type": "string"}}]}
    ], "nullable": true}}
  ]})"));
}

}  // namespace
}  // namespace paperloom_lib::commands
