// HTML documents and selectors: the first line is a selector, the rest a page.
#include "core/html/dom.h"
#include "fuzz/fuzz.h"

// Runs the selector over the parsed page, then reads text, attributes, ancestors and nested
// matches of each hit, dropping the results.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace html = paperloom_core::html;
  const auto text = paperloom_fuzz::bytes(data, size);
  const auto nl = text.find('\n');
  // Without a newline the selector is empty and the whole input is the page; "p\n<b>" gives "p"
  // and "<b>".
  const auto selector_text = text.substr(0, nl == std::string_view::npos ? 0 : nl);
  const auto page = nl == std::string_view::npos ? text : text.substr(nl + 1);
  auto doc = html::Document::parse(page);
  auto selector = html::Selector::parse(selector_text);
  // A refused selector is replaced, so the page is still queried.
  if (!selector) selector = html::Selector::parse("p, div .x, #main a");
  if (!selector) paperloom_fuzz::broken("a plain selector does not parse");
  for (const auto& e : doc.select(*selector)) {
    (void)e.text();
    (void)e.attr("href");
    (void)e.select_first(*selector);
    for (const auto& a : e.ancestors()) (void)a.name();
  }
  if (auto root = doc.root()) (void)root->text();
  return 0;
}
