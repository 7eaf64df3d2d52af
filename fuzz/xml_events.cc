// The XML event scanner: tags balance as it reports them.
#include "core/text/xml_events.h"
#include "fuzz/fuzz.h"

#include <vector>

// The harness keeps its own stack of open tags, so the scanner's balance is checked independently
// of it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace xml = paperloom_core::text::xml;
  // Names are copied into strings, so they do not depend on the lifetime of an event.
  std::vector<std::string> open;
  xml::scan(paperloom_fuzz::bytes(data, size), [&](const xml::Event& e) {
    switch (e.kind) {
      case xml::Event::Kind::Start: open.emplace_back(e.name); break;
      case xml::Event::Kind::End:
        if (open.empty() || open.back() != e.name) paperloom_fuzz::broken("end tag without its start");
        open.pop_back();
        break;
      default: break;
    }
    (void)xml::local_name(e.name);
    return true;
  });
  return 0;
}
