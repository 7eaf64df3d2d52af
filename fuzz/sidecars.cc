// The files kept beside papers and libraries: the first byte picks the reader
// (references.json, the library settings, metadata.yaml, an affiliations list).
#include "core/db/authors.h"
#include "core/db/connections.h"
#include "core/fetch/metadata_writer.h"
#include "core/pipeline/meta_yaml.h"
#include "core/universe_settings.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = paperloom_fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto refs = paperloom_core::db::connections::parse_references(text)) {
        for (const auto& r : *refs) (void)paperloom_core::db::connections::canonicalize(r);
      }
      break;
    case 1:
      if (auto s = paperloom_core::universe_settings::UniverseSettings::from_text(text)) {
        auto again = paperloom_core::universe_settings::UniverseSettings::from_json(s->to_json());
        if (!again || !(*again == *s)) paperloom_fuzz::broken("settings do not read back as written");
      }
      break;
    case 2:
      // The catalogue's quick reader, and the record reader that rewrites the
      // file (and so walks every node the aliases repeat).
      (void)paperloom_core::pipeline::meta_yaml::read(text, {"title", "doi", "year", "venue"});
      if (auto m = paperloom_core::fetch::metadata_writer::try_parse(text)) (void)m->render();
      break;
    case 3: (void)paperloom_core::db::authors::parse_affiliations(text); break;
  }
  return 0;
}
