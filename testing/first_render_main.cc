// The citation engine is mapped by the first render, not by linking the
// citation code: a program of its own that links what the application links and
// nothing of JavaScriptCore (the sanitizer build's test programs load it with
// themselves, so this cannot be seen inside one of them). Exits 0 when the
// engine was not mapped before the render and is after it; another status names
// the step that went wrong.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "core/citations/javascriptcore.h"
#include "core/citations/render.h"

namespace {

bool engine_mapped() {
  void* h = dlopen(paperloom_core::citations::javascriptcore::kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);  // drops only the count NOLOAD added
  return h != nullptr;
}

// Ends at once: LeakSanitizer's scan at a normal exit stumbles on the engine's
// threads when the library came in by dlopen.
[[noreturn]] void finish(int code, const char* what) {
  std::fprintf(code == 0 ? stdout : stderr, "%s\n", what);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main() {
  namespace render = paperloom_core::citations::render;
  if (engine_mapped()) finish(3, "JavaScriptCore was mapped before the first render");
  using render::Json;
  const Json work{{"id", "w1"},
                  {"type", "article-journal"},
                  {"title", "A study of things"},
                  {"author", Json::array({Json{{"family", "Lovelace"}, {"given", "Ada"}}})},
                  {"issued", Json{{"date-parts", Json::array({Json::array({2020})})}}}};
  auto out = render::render(render::StyleRef{render::StyleRef::Kind::Id, "apa"}, std::nullopt,
                            {render::Cluster{"c1", {{"w1"}}, std::nullopt}}, {work});
  if (!out || out->citations.size() != 1 || out->citations[0].text != "(Lovelace, 2020)") {
    finish(4, "the render did not answer (Lovelace, 2020)");
  }
  if (!engine_mapped()) finish(5, "JavaScriptCore is not mapped after the render");
  finish(0, "JavaScriptCore was mapped by the first render only");
}
