#include "core/universe_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/runtime.h"
#include "core/text/utf8.h"
#include "core/fs/read.h"

namespace paperloom_core::universe_settings {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "paperloom_core::universe_settings";

// The whole file, or nothing when any step fails. A stream would open a folder
// and read it as an empty text, which then looks like a broken settings file.
std::optional<std::string> read_file(const fs::path& p) {
  auto bytes = files::read_all(p);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}
}  // namespace

fs::path settings_path(const fs::path& root) { return root / ".paperloom" / "settings.json"; }

Result<UniverseSettings> UniverseSettings::from_json(const Json& value) { return json::read_or_error<UniverseSettings>(value); }

Result<UniverseSettings> UniverseSettings::from_text(std::string_view text) {
  return json::read_text_or_error<UniverseSettings>(text, {json::Duplicates::AllRefused});
}

Json UniverseSettings::to_json() const { return json::write(*this); }

std::string UniverseSettings::to_compact_text() const { return json::dump_compact(to_json()); }

UniverseSettings UniverseSettings::load(const fs::path& root) {
  fs::path path = settings_path(root);
  auto loaded = runtime::run_blocking([&]() -> std::optional<UniverseSettings> {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return UniverseSettings{};
    if (auto size = fs::file_size(path, ec); !ec && size > kMaxSettingsBytes) {
      log::warn(kTarget, "universe settings file is too large; using defaults",
                {{"bytes", std::to_string(size)}, {"path", path.string()}});
      return UniverseSettings{};
    }
    auto text = read_file(path);
    if (!text || !text::is_valid_utf8(*text)) return UniverseSettings{};
    auto parsed = from_text(*text);
    if (!parsed) {
      log::warn(kTarget, "universe settings parse failed; using defaults",
                {{"error", parsed.error().display()}, {"path", path.string()}});
      return UniverseSettings{};
    }
    return std::move(*parsed);
  });
  if (!loaded || !*loaded) return UniverseSettings{};
  return std::move(**loaded);
}

Status UniverseSettings::save(const fs::path& root) const {
  fs::path path = settings_path(root);
  Json target = to_json();
  auto done = runtime::run_blocking([&]() -> Status {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(Error::context("create settings dir", Error::io(ec), false));
    if (auto size = fs::file_size(path, ec); !ec && size > kMaxSettingsBytes) {
      return std::unexpected(Error::msg(fmt::format(
          "universe settings write: settings.json is larger than {} bytes ({} bytes); it was left as it is",
          kMaxSettingsBytes, size)));
    }
    if (auto old = read_file(path)) {
      if (auto existing = json::parse_value(*old, {json::Duplicates::LastWins})) merge_preserving_unknown(target, *existing);
    }
    std::string text = json::dump_pretty(json::sorted(target));
    if (text.size() > kMaxSettingsBytes) {
      return std::unexpected(Error::msg(fmt::format(
          "universe settings write: the settings would take {} bytes, more than the {} allowed; nothing was saved",
          text.size(), kMaxSettingsBytes)));
    }
    // The file holds the user's credentials: owner-only from its first byte on.
    auto written = pipeline::atomic::write_atomic_sync(path, text, {.mode = 0600});
    return error::context(std::move(written), "universe settings write");
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return *done;
}

void merge_preserving_unknown(Json& target, const Json& existing) {
  if (!target.is_object() || !existing.is_object()) return;
  // The ordered map searches its members one by one on every lookup and
  // insert; with thousands of keys that made a save quadratic. One index of
  // the target's keys, and members appended straight to its list.
  auto& members = static_cast<Json::object_t::Container&>(target.get_ref<Json::object_t&>());
  std::unordered_map<std::string_view, std::size_t> at;
  at.reserve(members.size() * 2);
  for (std::size_t i = 0; i < members.size(); ++i) at.emplace(members[i].first, i);
  std::vector<std::pair<std::string_view, const Json*>> theirs;
  theirs.reserve(existing.size());
  for (auto it = existing.begin(); it != existing.end(); ++it) theirs.emplace_back(it.key(), &it.value());
  std::sort(theirs.begin(), theirs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, Json>> added;
  for (const auto& [k, value] : theirs) {
    if (auto mine = at.find(k); mine != at.end()) {
      merge_preserving_unknown(members[mine->second].second, *value);
    } else {
      added.emplace_back(std::string(k), *value);
    }
  }
  // Appended after the walk: growing the list would move the keys the index points into.
  members.reserve(members.size() + added.size());
  for (auto& [k, v] : added) members.emplace_back(std::move(k), std::move(v));
}

}  // namespace paperloom_core::universe_settings
