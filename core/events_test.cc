/*
 * Checks both outcomes of events::emit: a payload that can be written reaches the sink once, and
 * one whose writer throws ends up in the log instead. Two small types supply these cases through
 * specializations in the json namespace, one a field table and the other a custom writer.
 */
#include "core/events_emit.h"

#include <gtest/gtest.h>

#include "testing/fixtures.h"

namespace paperloom_core {

struct Broken {};
struct Sample {
  std::string name;
  int count = 0;
};

namespace json {
template <>
struct ValueWriter<Broken> {
  // The exception must derive from std::exception, the only type emit catches; anything else would
  // escape to the caller.
  static Json write(const Broken&) { throw std::runtime_error("cannot represent"); }
};
template <>
struct Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order of this tuple is the key order that the compact dump below expects: name, then
  // count.
  static constexpr auto fields = std::make_tuple(field("name", &Sample::name), field("count", &Sample::count));
};
}  // namespace json

namespace {

TEST(Emit, SendsTheRecordsJsonOnce) {
  auto sink = paperloom_testing::recording_sink();
  events::emit(sink, "pipeline:progress", Sample{"x", 3});
  auto all = sink->events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "pipeline:progress");
  EXPECT_EQ(json::dump_compact(all[0].payload), R"({"name":"x","count":3})");
}

TEST(Emit, UnserializablePayloadIsLoggedNotSent) {
  auto sink = paperloom_testing::recording_sink();
  // Created before the emit, so the failure is logged within the capture's lifetime.
  paperloom_testing::LogCapture logs;
  events::emit(sink, "migration:progress", Broken{});
  EXPECT_EQ(sink->events().size(), 0u);
  ASSERT_EQ(logs.count(log::Level::Error, "event payload failed to serialize"), 1u);
  auto r = logs.records().front();
  EXPECT_EQ(r.target, "paperloom_core::events");
  EXPECT_EQ(*r.field("event"), "migration:progress");
  EXPECT_EQ(*r.field("error"), "cannot represent");
}

}  // namespace
}  // namespace paperloom_core
