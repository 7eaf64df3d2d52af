// NeurIPS proceedings: a paper's record from its landing page and its metadata
// file, and the import of such a paper into a new paper folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fetch/metadata_writer.h"
#include "core/fetch/paper_folder.h"
#include "core/fetch/proceedings.h"
#include "core/json/read.h"
#include "core/references/identifiers.h"

namespace paperloom_core::fetch::neurips {

using references::identifiers::NeuripsRef;

using NeuripsMeta = proceedings::PaperMeta;
using proceedings::err;
using proceedings::to_metadata_yaml;

struct MetaAuthor {
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
};

// The paper's "...-Metadata.json" file.
struct MetadataJson {
  std::optional<std::string> title;
  std::optional<std::string> abstract;
  std::optional<std::vector<MetaAuthor>> authors;
  std::optional<json::Json> page_first;  // a number or a text
  std::optional<json::Json> page_last;
};

using NeuripsImportResult = paper_folder::FlowResult;

// A file of the paper on the NeurIPS site (NeuripsRef::build_url), on the
// "neurips" endpoint when that is set, else on the host the link named.
std::string site_url(const NeuripsRef& ref, std::string_view folder, std::string_view kind, std::string_view extension);
std::string landing_url(const NeuripsRef& ref);
std::string metadata_json_url(const NeuripsRef& ref);

Result<NeuripsMeta> parse_landing(std::string_view html, const NeuripsRef& ref, std::string_view url);
// The metadata file gives the authors; the page keeps its abstract and pages.
void merge_json(NeuripsMeta& meta, const MetadataJson& file);
// The metadata file's text as a record; duplicate keys, wrong types and trailing text are refused.
Result<MetadataJson> read_metadata_json(std::string_view text);

// "pp. 1-9", "p. 5", or nothing.
std::optional<std::string> pages_label(const std::optional<std::string>& first, const std::optional<std::string>& last);
// Without "(cid:N)" placeholders, white space collapsed.
std::string clean_abstract(std::string_view text);
// Integers as digits, other numbers as JSON writes them, texts trimmed; anything else empty.
std::string json_num_to_string(const json::Json& value);

// A NeurIPS paper into a new folder under `parent`; failures are answers.
NeuripsImportResult import(const NeuripsRef& ref, const std::filesystem::path& parent);

}  // namespace paperloom_core::fetch::neurips

namespace paperloom_core::json {
template <>
struct Record<fetch::neurips::MetaAuthor> {
  using T = fetch::neurips::MetaAuthor;
  static constexpr std::string_view name = "MetaAuthor";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(field("given_name", &T::given_name), field("family_name", &T::family_name));
};
template <>
struct Record<fetch::neurips::MetadataJson> {
  using T = fetch::neurips::MetadataJson;
  static constexpr std::string_view name = "MetadataJson";
  static constexpr bool sequence_form = false;
  static constexpr auto fields =
      std::make_tuple(field("title", &T::title), field("abstract", &T::abstract), field("authors", &T::authors),
                      field("page_first", &T::page_first), field("page_last", &T::page_last));
};
}  // namespace paperloom_core::json
