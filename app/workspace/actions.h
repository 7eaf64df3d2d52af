// The workspace state of a library root (the file `paperloom.json`) and the
// actions that change it. Everything here is a plain function of its arguments:
// the root's state owner (state.h) is the only code that keeps a state, so
// nothing here takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/read.h"

namespace paperloom_lib::workspace::actions {

using paperloom_core::json::Json;
using paperloom_core::json::ReadResult;

inline constexpr std::uint32_t kSchemaVersion = 5;

// A JSON value kept for the front end and never interpreted here. Objects inside
// it are kept with their members sorted by key, so what is written back does not
// depend on the order the page happened to send.
struct FreeJson {
  Json value;
  bool operator==(const FreeJson&) const = default;
};

struct WidgetLayoutDTO {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  std::optional<std::int32_t> minW, minH;
  bool operator==(const WidgetLayoutDTO&) const = default;
};

struct WidgetInstanceDTO {
  std::string id;
  std::string type;
  std::optional<std::string> title;
  std::optional<WidgetLayoutDTO> layout;
  FreeJson config;
  std::int64_t createdAt = 0;
  bool operator==(const WidgetInstanceDTO&) const = default;
};

struct WorkspaceDTO {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  std::optional<std::string> color;
  std::vector<WidgetInstanceDTO> widgets;
  std::optional<FreeJson> layout;
  std::optional<std::string> parentId;
  std::int32_t order = 0;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const WorkspaceDTO&) const = default;
};

struct SpaceFolderDTO {
  std::string id;
  std::string name;
  std::optional<std::string> parentId;
  std::int32_t order = 0;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const SpaceFolderDTO&) const = default;
};

struct DocumentListItemDTO {
  std::string paperId;
  std::int64_t addedAt = 0;
  bool operator==(const DocumentListItemDTO&) const = default;
};

struct DocumentListDTO {
  std::string id;
  std::string name;
  std::optional<std::string> icon;
  bool pinned = false;
  std::int32_t order = 0;
  std::vector<DocumentListItemDTO> items;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  bool operator==(const DocumentListDTO&) const = default;
};

struct AppSettings {
  std::string theme;
  bool operator==(const AppSettings&) const = default;
};

struct RootStateDTO {
  std::uint32_t schemaVersion = kSchemaVersion;
  std::vector<WorkspaceDTO> workspaces;
  std::vector<SpaceFolderDTO> folders;
  std::vector<DocumentListDTO> lists;
  std::map<std::string, std::string> shortcuts;
  AppSettings settings;
  bool operator==(const RootStateDTO&) const = default;
};

// ---- clock-made values ----
// Milliseconds since the epoch of a real-time reading (0 before the epoch).
std::int64_t millis_from(std::int64_t seconds, std::int64_t nanos);
std::int64_t now_millis();
// Nanoseconds since the epoch of a reading, in lower-case hexadecimal ("0" before it).
std::string hex_nanos_from(std::int64_t seconds, std::int64_t nanos);
std::string fallback_random_id();

std::vector<DocumentListDTO> default_lists();
std::vector<DocumentListDTO> default_lists_at(std::int64_t now);
RootStateDTO default_state();
RootStateDTO default_state_at(std::int64_t now);

std::int32_t next_order(const RootStateDTO& state, const std::optional<std::string>& parent);
bool is_folder_in_subtree(const std::vector<SpaceFolderDTO>& folders, const std::string& ancestor,
                          const std::string& node);

// ---- JSON form ----
Json to_json(const RootStateDTO& state);
Json to_json(const DocumentListDTO& list);
std::string to_pretty_text(const RootStateDTO& state);   // the file
std::string to_compact_text(const RootStateDTO& state);  // what the front end receives
ReadResult<RootStateDTO> read_state(const Json& value);

// The stored version as the owner judges it: a non-negative integer
// `schemaVersion` of an object, 0 in every other case.
std::uint64_t stored_version(const Json& value);

struct Migrated {
  RootStateDTO state;
  bool usable = true;  // false: the stored content gave way to the default state
};
// Brings a parsed `paperloom.json` of any version into the current schema.
Migrated migrate(const Json& value);
Migrated migrate_at(const Json& value, std::int64_t now);

// ---- actions ----
struct CreateWorkspace { std::string id, name; std::int64_t createdAt = 0; std::optional<std::string> parentId; };
struct RenameWorkspace { std::string id, name; };
struct DeleteWorkspace { std::string id; };
struct ReorderWorkspaces { std::vector<std::string> ids; };
struct SetWorkspaceColor { std::string id, color; };
struct CreateFolder { std::string id, name; std::optional<std::string> parentId; std::int64_t createdAt = 0; };
struct RenameFolder { std::string id, name; };
struct DeleteFolder { std::string id; };
struct MoveNode { std::string id, kind; std::optional<std::string> parentId, beforeId; };
struct AddWidget { std::string workspaceId; WidgetInstanceDTO widget; };
struct RemoveWidget { std::string workspaceId, widgetId; };
struct SetWorkspaceLayout { std::string workspaceId; FreeJson layout; };
struct UpdateWidgetConfig { std::string workspaceId, widgetId; FreeJson config; };
struct UpdateWidgetTitle { std::string workspaceId, widgetId, title; };
struct SetShortcutBinding { std::string action, accelerator; };
struct CreateList { std::string id, name; std::int64_t createdAt = 0; std::optional<std::string> icon; };
struct RenameList { std::string id, name; };
struct DeleteList { std::string id; };
struct SetListPinned { std::string id; bool pinned = false; };
struct SetListIcon { std::string id; std::optional<std::string> icon; };
struct ReorderLists { std::vector<std::string> ids; };
struct AddToList { std::string listId; std::vector<std::string> paperIds; };
struct RemoveFromList { std::string listId; std::vector<std::string> paperIds; };
struct ReorderListItems { std::string listId; std::vector<std::string> paperIds; };

using WorkspaceAction =
    std::variant<CreateWorkspace, RenameWorkspace, DeleteWorkspace, ReorderWorkspaces, SetWorkspaceColor, CreateFolder,
                 RenameFolder, DeleteFolder, MoveNode, AddWidget, RemoveWidget, SetWorkspaceLayout, UpdateWidgetConfig,
                 UpdateWidgetTitle, SetShortcutBinding, CreateList, RenameList, DeleteList, SetListPinned, SetListIcon,
                 ReorderLists, AddToList, RemoveFromList, ReorderListItems>;

// Reads one action from the value of `action` of `workspace_mutate`; the failure
// is the message text that the front end sees inside the argument error.
paperloom_core::Result<WorkspaceAction> read_action(const Json& value);
// What read_action reads, in its object form, described for the bridge: a union
// told apart by `type`.
struct ActionShape {
  static Json shape();
};

// The time and the fresh id that apply stamps itself.
struct ApplyClock {
  std::function<std::int64_t()> now = now_millis;
  std::function<std::string()> fresh_id = fallback_random_id;
};

// The next state; an action on a missing target, or one that changes nothing,
// gives the state back unchanged. Never fails.
RootStateDTO apply(RootStateDTO state, WorkspaceAction action);
RootStateDTO apply(RootStateDTO state, WorkspaceAction action, const ApplyClock& clock);

}  // namespace paperloom_lib::workspace::actions
