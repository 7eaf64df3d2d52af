// The shapes that the hand-written readers give the bridge, against those readers:
// every value made from a shape reads, and one that leaves out a required key or
// gives a scalar as an object is refused. A shape that drifted from its reader
// would type the front end's calls wrongly without any other test noticing.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/command.h"
#include "app/universe/sync_status.h"
#include "app/workspace/actions.h"
#include "core/graph/types_json.h"
#include "core/json/shape.h"

namespace paperloom_lib::commands::arg_shapes_test {
namespace {

using paperloom_core::json::Json;

Json args_of(std::string_view command) {
  const auto* c = find_command(command);
  if (c == nullptr || c->shape == nullptr) return Json();
  return c->shape()["args"];
}

Json field_type(const Json& record, std::string_view key) {
  for (const auto& f : record["fields"]) {
    if (f["key"] == key) return f["type"];
  }
  return Json();
}

bool is_scalar(const Json& shape) {
  const auto& t = shape["type"];
  return t == "string" || t == "integer" || t == "number" || t == "boolean" || t == "enum";
}

// Values of a shape: the smallest one first, then one per optional key given
// (and given as null where it may be), one per variant of a union, and the same
// for what they hold.
std::vector<Json> samples(const Json& shape) {
  const std::string type = shape["type"];
  std::vector<Json> out;
  if (type == "string") out = {"s"};
  else if (type == "integer" || type == "number") out = {1};
  else if (type == "boolean") out = {true};
  else if (type == "enum") out = {shape["values"][0]};
  else if (type == "json") out = {Json::object()};
  else if (type == "array") {
    out = {Json::array()};
    for (auto& item : samples(shape["items"])) out.push_back(Json::array({std::move(item)}));
  } else if (type == "map") {
    out = {Json::object()};
    for (auto& v : samples(shape["values"])) out.push_back(Json{{"k", std::move(v)}});
  } else if (type == "union") {
    for (const auto& v : shape["variants"]) {
      for (auto& s : samples(v)) out.push_back(std::move(s));
    }
  } else if (type == "record") {
    Json base = Json::object();
    for (const auto& f : shape["fields"]) {
      if (f["presence"] == "required") base[f["key"].get<std::string>()] = samples(f["type"]).front();
    }
    out = {base};
    for (const auto& f : shape["fields"]) {
      const std::string key = f["key"];
      auto values = samples(f["type"]);
      if (f["presence"] == "required") values.erase(values.begin());
      if (f["type"].value("nullable", false)) values.push_back(nullptr);
      for (auto& v : values) {
        Json s = base;
        s[key] = std::move(v);
        out.push_back(std::move(s));
      }
    }
  } else {
    ADD_FAILURE() << "no samples for " << shape.dump();
  }
  return out;
}

// `value` (made from `shape`) spoilt in one place: a required key left out, or a
// scalar given as an object.
std::vector<Json> spoilt(const Json& shape, const Json& value) {
  std::vector<Json> out;
  const std::string type = shape["type"];
  if (is_scalar(shape)) return {Json::object()};
  if (type == "array" && !value.empty()) {
    for (auto& e : spoilt(shape["items"], value[0])) out.push_back(Json::array({std::move(e)}));
  } else if (type == "union") {
    // The variant the value is: the one whose tag it has.
    for (const auto& v : shape["variants"]) {
      if (v["fields"][0]["type"]["values"][0] == value[shape["tag"].get<std::string>()]) return spoilt(v, value);
    }
    ADD_FAILURE() << "no variant of " << shape["name"] << " for " << value.dump();
  } else if (type == "record") {
    for (const auto& f : shape["fields"]) {
      const std::string key = f["key"];
      auto it = value.find(key);
      if (it == value.end() || it->is_null()) continue;
      if (f["presence"] == "required") {
        Json without = value;
        without.erase(key);
        out.push_back(std::move(without));
      }
      for (auto& bad : spoilt(f["type"], *it)) {
        Json s = value;
        s[key] = std::move(bad);
        out.push_back(std::move(s));
      }
    }
  }
  return out;
}

// The refusal text, or nothing when the reader takes the value.
using Reader = std::function<std::optional<std::string>(const Json&)>;

template <class R>
std::optional<std::string> refusal(const R& r) {
  if (r) return std::nullopt;
  return r.error().display();
}

struct Case {
  std::string what;
  Json shape;
  Reader reader;
};

TEST(HandReadArgumentShapes, AgreeWithTheirReaders) {
  namespace json = paperloom_core::json;
  const Case cases[] = {
      {"build_research_graph root", field_type(field_type(args_of("build_research_graph"), "args"), "root"),
       [](const Json& v) { return refusal(json::read<paperloom_core::graph::types::GraphRoot>(v)); }},
      {"workspace_mutate action", field_type(args_of("workspace_mutate"), "action"),
       [](const Json& v) { return refusal(workspace::actions::read_action(v)); }},
      {"universe_git_merge_resolved args", field_type(args_of("universe_git_merge_resolved"), "args"),
       [](const Json& v) { return refusal(universe::sync_status::read_merge_resolved_args(v)); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.shape.is_object()) << c.what;
    ASSERT_NE(c.shape["type"], "json") << c.what << " is undescribed";
    const auto values = samples(c.shape);
    for (const auto& v : values) {
      EXPECT_EQ(c.reader(v), std::nullopt) << c.what << " refuses " << v.dump();
      for (const auto& bad : spoilt(c.shape, v)) {
        EXPECT_NE(c.reader(bad), std::nullopt) << c.what << " takes " << bad.dump();
      }
    }
  }
  // Both graph commands read one input.
  EXPECT_EQ(args_of("graph_fingerprint"), args_of("build_research_graph"));
}

// A union names each of its reader's tags once: one tag too few would leave an
// action out of the front end's type, one too many would be refused natively.
TEST(HandReadArgumentShapes, NameEveryTagTheReaderKnows) {
  struct Union {
    Json shape;
    std::string unknown_tag_text;
    Reader reader;
  };
  const Union unions[] = {
      {field_type(args_of("workspace_mutate"), "action"), "unknown variant `nope`",
       [](const Json& v) { return refusal(workspace::actions::read_action(v)); }},
      {field_type(field_type(args_of("build_research_graph"), "args"), "root"), "unknown variant `nope`",
       [](const Json& v) { return refusal(paperloom_core::json::read<paperloom_core::graph::types::GraphRoot>(v)); }},
      {field_type(field_type(field_type(args_of("universe_git_merge_resolved"), "args"), "resolutions")["items"],
                  "resolved"),
       "unknown variant `nope`", [](const Json& v) {
         return refusal(universe::sync_status::read_merge_resolved_args(
             Json{{"rootPath", "/r"}, {"head", "h"}, {"upstream", "u"},
                  {"resolutions", Json::array({Json{{"path", "a.md"}, {"resolved", v}}})}}));
       }},
  };
  for (const auto& u : unions) {
    const std::string tag = u.shape["tag"];
    std::vector<std::string> tags;
    for (const auto& v : u.shape["variants"]) tags.push_back(v["fields"][0]["type"]["values"][0]);
    // The reader lists the tags it knows in its refusal of an unknown one.
    auto text = u.reader(Json{{tag, "nope"}});
    ASSERT_TRUE(text) << u.shape["name"];
    EXPECT_EQ(text->rfind(u.unknown_tag_text, 0), 0u) << *text;
    std::string listed = "`" + tags[0];
    for (std::size_t i = 1; i < tags.size(); ++i) listed += (tags.size() == 2 ? "` or `" : "`, `") + tags[i];
    EXPECT_TRUE(text->ends_with(", expected " + std::string(tags.size() > 2 ? "one of " : "") + listed + "`"))
        << *text << " vs " << listed;
  }
}

}  // namespace
}  // namespace paperloom_lib::commands::arg_shapes_test
