// A stream of XML events over libxml2's SAX parser with no DTD, no entity
// expansion and no network: start and end tags, empty elements (one event),
// text with the predefined and character references resolved, and CDATA. The
// scan ends at the end of the input or at the first well-formedness error, which
// it reports; an undeclared entity reference only drops itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paperloom_core::text::xml {

struct Event {
  enum class Kind { Start, End, Empty, Text, CData };
  Kind kind;
  std::string_view name;  // qualified name as written, for tags
  std::string_view text;  // for Text and CData
  const std::vector<std::pair<std::string, std::string>>* attributes = nullptr;  // qualified name, value
};

// Calls `on_event` for each event until it returns false, the input ends or the
// parser stops. Answers the parser's message when a well-formedness error ended
// the scan (the events before it have been delivered), nothing otherwise.
std::optional<std::string> scan(std::string_view utf8, const std::function<bool(const Event&)>& on_event);

// The part of a qualified name after its first ':' (or the whole name).
std::string_view local_name(std::string_view qname);

}  // namespace paperloom_core::text::xml
