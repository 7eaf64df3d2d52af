#include "app/commands/args.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using paperloom_testing::IsOkAndHolds;

enum class Colour { Red, Blue };

struct Inner {
  std::string id;
};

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

}  // namespace
}  // namespace paperloom_lib::commands

namespace paperloom_core::json {
namespace cs = paperloom_lib::commands;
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
template <>
struct Record<cs::SampleArgs> {
  using T = cs::SampleArgs;
  static constexpr std::string_view name = "SampleArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("limit", &T::limit),
                                                 opt_field("force", &T::force), opt_field("items", &T::items));
};
template <>
struct Record<cs::SampleAnswer> {
  using T = cs::SampleAnswer;
  static constexpr std::string_view name = "SampleAnswer";
  static constexpr auto fields =
      std::make_tuple(field("rootPath", &T::root_path), field("count", &T::count), field("colour", &T::colour));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands {
namespace {

Result<Json> echo(CommandContext&, const SampleArgs& a) {
  Json items = Json::array();
  for (const auto& i : a.items) items.push_back(i.id);
  return Json{{"rootPath", a.root_path}, {"limit", a.limit ? Json(*a.limit) : Json(nullptr)}, {"force", a.force},
              {"items", items}};
}

Result<SampleAnswer> answer(CommandContext&, const InArgs<SampleArgs>& a) {
  if (a.args.root_path.empty()) return std::unexpected(Error::msg("no root"));
  return SampleAnswer{a.args.root_path, static_cast<std::int32_t>(a.args.items.size()), Colour::Blue};
}

Result<Json> free_form(CommandContext&, const Json& payload) { return payload; }

Result<Json> nothing(CommandContext&, const NoArgs&) { return Json(nullptr); }

Result<Json> run(const Handler& h, const Json& payload, std::string_view name = "sample_cmd") {
  CommandContext ctx;
  ctx.events = paperloom_core::events::null_sink();
  return CommandSpec(name, Mode::Sync, h).call(ctx, payload);
}

TEST(CommandAdapter, ReadsEveryFieldAsATopLevelKey) {
  EXPECT_THAT(run(command<&echo>, {{"rootPath", "/r"}, {"limit", 3}, {"force", false}, {"items", {{{"id", "a"}}}}}),
              IsOkAndHolds(Json{{"rootPath", "/r"}, {"limit", 3}, {"force", false}, {"items", {"a"}}}));
  // Optional fields absent or null are empty; defaulted ones keep their default.
  const Json defaults{{"rootPath", "/r"}, {"limit", nullptr}, {"force", true}, {"items", Json::array()}};
  EXPECT_THAT(run(command<&echo>, {{"rootPath", "/r"}}), IsOkAndHolds(defaults));
  EXPECT_THAT(run(command<&echo>, {{"rootPath", "/r"}, {"limit", nullptr}, {"force", nullptr}, {"items", nullptr}}),
              IsOkAndHolds(defaults));
  EXPECT_THAT(run(blocking_command<&echo>, {{"rootPath", "/r"}, {"other", 1}}), IsOkAndHolds(defaults));
}

TEST(CommandAdapter, FailsWithTheShellsTextsNamingTheCommandAndKey) {
  struct Case {
    Json payload;
    std::string error;
  };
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
  for (const auto& c : cases) {
    EXPECT_THAT(run(command<&echo>, c.payload), HasError(c.error)) << c.payload.dump();
  }
}

TEST(CommandAdapter, WritesRecordAnswersAndPassesFreeFormPayloads) {
  EXPECT_THAT(run(command<&answer>, {{"args", {{"rootPath", "/r"}, {"items", {{{"id", "a"}}, {{"id", "b"}}}}}}}),
              IsOkAndHolds(Json{{"rootPath", "/r"}, {"count", 2}, {"colour", "blue"}}));
  EXPECT_THAT(run(command<&answer>, {{"args", {{"rootPath", ""}}}}), HasError("no root"));
  EXPECT_THAT(run(command<&answer>, {{"args", Json::object()}}, "x_cmd"),
              HasError("invalid args `args` for command `x_cmd`: missing field `rootPath`"));
  EXPECT_THAT(run(command<&answer>, Json::object(), "x_cmd"),
              HasError("invalid args `args` for command `x_cmd`: command x_cmd missing required key args"));
  EXPECT_THAT(run(command<&free_form>, Json::array({1, 2})), IsOkAndHolds(Json::array({1, 2})));
  EXPECT_THAT(run(command<&nothing>, Json("anything")), IsOk());
}

TEST(CommandAdapter, DescribesItsArgumentsAndAnswer) {
  const Json shape = command<&answer>.shape();
  EXPECT_EQ(shape["args"]["fields"][0]["key"], "args");
  const Json& fields = shape["args"]["fields"][0]["type"]["fields"];
  EXPECT_EQ(fields, Json::parse(R"([
    {"key": "rootPath", "presence": "required", "type": {"type": "string"}},
    {"key": "limit", "presence": "optional", "type": {"type": "integer", "nullable": true}},
    {"key": "force", "presence": "defaulted", "type": {"type": "boolean"}},
    {"key": "items", "presence": "defaulted", "type": {"type": "array", "items":
      {"type": "record", "name": "Inner", "fields": [{"key": "id", "presence": "required", "type": {"type": "string"}}]}}}
  ])"));
  EXPECT_EQ(shape["answer"]["fields"][2]["type"],
            Json::parse(R"({"type": "enum", "name": "Colour", "values": ["red", "blue"], "nullable": true})"));
  EXPECT_EQ(command<&free_form>.shape(), Json::parse(R"({"args": {"type": "json"}, "answer": {"type": "json"}})"));
  EXPECT_EQ(command<&nothing>.shape()["args"], Json::parse(R"({"type": "record", "name": "NoArgs", "fields": []})"));
}

}  // namespace
}  // namespace paperloom_lib::commands
