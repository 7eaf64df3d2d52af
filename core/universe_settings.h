// A library's own settings, kept in ".paperloom/settings.json" of its root: the
// user's choices and credentials for outside services, per library. Nothing is
// cached; every user loads the file when it needs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/json/read.h"

namespace paperloom_core::universe_settings {

using json::Json;

struct OpenAlexCreds {
  std::string api_key;
  std::string polite_mailto;

  bool operator==(const OpenAlexCreds&) const = default;
};

struct GitAutocommitSettings {
  bool enabled = false;
  bool pull = true;
  bool push = true;
  std::uint32_t interval_minutes = 5;
  std::string commit_message;

  bool operator==(const GitAutocommitSettings&) const = default;
};

struct ZoteroCreds {
  std::string source;
  std::string user_id;
  std::string api_key;
  std::string data_dir;
  std::string sync_mode = "off";
  std::uint32_t sync_interval_minutes = 15;
  std::string sync_conflict = "zotero";
  bool sync_import_new = true;

  bool operator==(const ZoteroCreds&) const = default;
};

struct SemanticScholarCreds {
  std::string api_key;

  bool operator==(const SemanticScholarCreds&) const = default;
};

struct EpoCreds {
  std::string consumer_key;
  std::string consumer_secret;

  bool operator==(const EpoCreds&) const = default;
};

struct ObsidianExportSettings {
  std::string vault_path;
  std::string subfolder = "Papers";
  bool auto_update = false;

  bool operator==(const ObsidianExportSettings&) const = default;
};

struct UniverseSettings {
  OpenAlexCreds openalex;
  GitAutocommitSettings git_autocommit;
  ZoteroCreds zotero;
  SemanticScholarCreds semantic_scholar;
  EpoCreds epo;
  bool ocr_scanned_pdfs = true;
  bool readme_index = true;
  ObsidianExportSettings obsidian_export;

  // Never fails: a missing or unreadable file gives the defaults silently, a file
  // that does not read gives the defaults and one warning.
  static UniverseSettings load(const std::filesystem::path& root);
  // Replaces the file, keeping keys this record does not know. Owner-only file.
  Status save(const std::filesystem::path& root) const;

  // Reading rules shared by the file and command arguments.
  static Result<UniverseSettings> from_json(const Json& value);
  static Result<UniverseSettings> from_text(std::string_view text);
  // Members in declaration order (the IPC answer's order).
  Json to_json() const;
  // The IPC answer: compact, declaration order.
  std::string to_compact_text() const;

  bool operator==(const UniverseSettings&) const = default;
};

std::filesystem::path settings_path(const std::filesystem::path& root);

// The largest settings file read or written: past it a save is refused with a
// clear error (and the old file kept), and a load gives the defaults.
inline constexpr std::size_t kMaxSettingsBytes = 8u << 20;

// Copies into `target` what only `existing` has, at every depth where both hold objects.
void merge_preserving_unknown(Json& target, const Json& existing);

}  // namespace paperloom_core::universe_settings

namespace paperloom_core::json {
#define PL_US paperloom_core::universe_settings
template <>
struct Record<PL_US::OpenAlexCreds> {
  using T = PL_US::OpenAlexCreds;
  static constexpr std::string_view name = "OpenAlexCreds";
  static constexpr auto fields = std::make_tuple(opt_field("api_key", &T::api_key), opt_field("polite_mailto", &T::polite_mailto));
};
template <>
struct Record<PL_US::GitAutocommitSettings> {
  using T = PL_US::GitAutocommitSettings;
  static constexpr std::string_view name = "GitAutocommitSettings";
  static constexpr auto fields =
      std::make_tuple(opt_field("enabled", &T::enabled), opt_field("pull", &T::pull), opt_field("push", &T::push),
                      opt_field("interval_minutes", &T::interval_minutes), opt_field("commit_message", &T::commit_message));
};
template <>
struct Record<PL_US::ZoteroCreds> {
  using T = PL_US::ZoteroCreds;
  static constexpr std::string_view name = "ZoteroCreds";
  static constexpr auto fields = std::make_tuple(
      opt_field("source", &T::source), opt_field("user_id", &T::user_id), opt_field("api_key", &T::api_key),
      opt_field("data_dir", &T::data_dir), opt_field("sync_mode", &T::sync_mode),
      opt_field("sync_interval_minutes", &T::sync_interval_minutes), opt_field("sync_conflict", &T::sync_conflict),
      opt_field("sync_import_new", &T::sync_import_new));
};
template <>
struct Record<PL_US::SemanticScholarCreds> {
  using T = PL_US::SemanticScholarCreds;
  static constexpr std::string_view name = "SemanticScholarCreds";
  static constexpr auto fields = std::make_tuple(opt_field("api_key", &T::api_key));
};
template <>
struct Record<PL_US::EpoCreds> {
  using T = PL_US::EpoCreds;
  static constexpr std::string_view name = "EpoCreds";
  static constexpr auto fields =
      std::make_tuple(opt_field("consumer_key", &T::consumer_key), opt_field("consumer_secret", &T::consumer_secret));
};
template <>
struct Record<PL_US::ObsidianExportSettings> {
  using T = PL_US::ObsidianExportSettings;
  static constexpr std::string_view name = "ObsidianExportSettings";
  static constexpr auto fields = std::make_tuple(opt_field("vault_path", &T::vault_path), opt_field("subfolder", &T::subfolder),
                                                 opt_field("auto_update", &T::auto_update));
};
template <>
struct Record<PL_US::UniverseSettings> {
  using T = PL_US::UniverseSettings;
  static constexpr std::string_view name = "UniverseSettings";
  static constexpr auto fields = std::make_tuple(
      opt_field("openalex", &T::openalex), opt_field("git_autocommit", &T::git_autocommit), opt_field("zotero", &T::zotero),
      opt_field("semantic_scholar", &T::semantic_scholar), opt_field("epo", &T::epo),
      opt_field("ocr_scanned_pdfs", &T::ocr_scanned_pdfs), opt_field("readme_index", &T::readme_index),
      opt_field("obsidian_export", &T::obsidian_export));
};
#undef PL_US
}  // namespace paperloom_core::json
