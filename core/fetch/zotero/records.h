// The in-memory form of a Zotero library: items with their creators,
// attachments, child notes and PDF annotations, and collections. The local
// database reader and the web API reader fill the same records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/read.h"

namespace paperloom_core::fetch::zotero {

// Zotero's own numbers, as the local database stores them.
enum class ZoteroLinkMode { ImportedFile = 0, ImportedUrl = 1, LinkedFile = 2, LinkedUrl = 3 };

// Where an attachment's file or page is. The order matters: the first two are
// files to copy or to download.
struct SourceLocal {
  std::filesystem::path path;
  bool operator==(const SourceLocal&) const = default;
};
struct SourceRemote {
  bool operator==(const SourceRemote&) const = default;
};
struct SourceWebUrl {
  std::string url;
  bool operator==(const SourceWebUrl&) const = default;
};
struct SourceMissingLinked {
  std::string path;  // as stored, trimmed
  bool operator==(const SourceMissingLinked&) const = default;
};
using AttachmentSource = std::variant<SourceLocal, SourceRemote, SourceWebUrl, SourceMissingLinked>;

inline bool is_file_source(const AttachmentSource& s) {
  return std::holds_alternative<SourceLocal>(s) || std::holds_alternative<SourceRemote>(s);
}

namespace annotations {

enum class ZoteroAnnotationKind { Highlight, Underline, Note, Text, Image, Ink, Other };

struct ZoteroAnnotation {
  std::string key;
  ZoteroAnnotationKind kind = ZoteroAnnotationKind::Other;
  std::optional<std::string> text;
  std::optional<std::string> comment;
  std::optional<std::string> color;
  std::optional<std::string> page_label;
  std::string sort_index;
  std::optional<std::string> position;  // Zotero's position JSON text
  std::optional<std::string> date_added;
  bool operator==(const ZoteroAnnotation&) const = default;
};

// By the local database's `type` number (1 highlight, 5 underline, 2 note, 6 text, 3 image, 4 ink).
ZoteroAnnotationKind kind_from_number(std::int64_t n);
// By the web API's `annotationType` text.
ZoteroAnnotationKind kind_from_text(std::string_view t);

}  // namespace annotations

using annotations::ZoteroAnnotation;
using annotations::ZoteroAnnotationKind;

struct ZoteroAttachment {
  std::string key;
  ZoteroLinkMode link_mode = ZoteroLinkMode::ImportedFile;
  AttachmentSource source = SourceRemote{};
  std::optional<std::string> content_type;
  std::optional<std::string> filename;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::vector<ZoteroAnnotation> annotations;
  bool operator==(const ZoteroAttachment&) const = default;
};

struct ZoteroCreator {
  std::string creator_type = "author";
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> name;  // single-field form
  bool operator==(const ZoteroCreator&) const = default;
};

struct ZoteroItem {
  std::string key;
  std::uint64_t version = 0;
  std::string item_type;
  std::string library;  // "users/<id>", "groups/<id>" or "local"
  std::optional<std::string> title, doi, url, abstract_note, date, publication_title, conference_name,
      proceedings_title, extra;
  std::vector<ZoteroCreator> creators;
  std::vector<std::string> tags;
  std::vector<std::string> collections;
  std::vector<ZoteroAttachment> attachments;
  std::vector<std::string> notes;  // HTML
  std::vector<ZoteroAnnotation> annotations;  // of child attachments that made no record
  std::optional<json::Json> data;  // the web API's own record
  bool deleted = false;
  bool operator==(const ZoteroItem&) const = default;
};

struct ZoteroCollection {
  std::string key;
  std::string name;
  std::optional<std::string> parent_key;
  std::vector<std::string> items;
  bool operator==(const ZoteroCollection&) const = default;
};

struct ZoteroLibrary {
  std::vector<ZoteroItem> items;
  std::vector<ZoteroCollection> collections;
};

// The Zotero user id and API key of a web import; only read.
struct WebCreds {
  std::string user_id;
  std::string api_key;
};

}  // namespace paperloom_core::fetch::zotero
