/*
 * Reads workspace actions from JSON, applies them to a state, and supplies the default state and
 * the migration of stored ones. A tag picks an entry of kVariants, whose readers fill the action's
 * fields through the records declared first; the published shape is built from the same table.
 * apply takes state and action by value, lets an Applier edit that copy and returns it. Times and
 * new ids inside apply come from an ApplyClock, so a caller can supply its own.
 */
#include "app/workspace/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

#include "app/workspace/actions_json.h"
#include "core/json/shape.h"

namespace ws = paperloom_lib::workspace::actions;

namespace paperloom_core::json {

// The action variants, with their fields in declared order (the positional form
// and the "first missing field" both follow it).
#define PL_ACTION_RECORD(T, ...)                                \
  template <>                                                   \
  struct Record<ws::T> {                                        \
    static constexpr std::string_view name = #T;                \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };
// The quoted name is the JSON key, the member pointer its target. Order carries meaning:
// ["renameWorkspace", "w1", "Notes"] fills id and then name, so swapping two fields would change
// how arrays are read. A field that arrays may leave out has to stay last.
PL_ACTION_RECORD(CreateWorkspace, field("id", &ws::CreateWorkspace::id), field("name", &ws::CreateWorkspace::name),
                 field("createdAt", &ws::CreateWorkspace::createdAt), field("parentId", &ws::CreateWorkspace::parentId))
PL_ACTION_RECORD(RenameWorkspace, field("id", &ws::RenameWorkspace::id), field("name", &ws::RenameWorkspace::name))
PL_ACTION_RECORD(DeleteWorkspace, field("id", &ws::DeleteWorkspace::id))
PL_ACTION_RECORD(ReorderWorkspaces, field("ids", &ws::ReorderWorkspaces::ids))
PL_ACTION_RECORD(SetWorkspaceColor, field("id", &ws::SetWorkspaceColor::id), field("color", &ws::SetWorkspaceColor::color))
PL_ACTION_RECORD(CreateFolder, field("id", &ws::CreateFolder::id), field("name", &ws::CreateFolder::name),
                 field("parentId", &ws::CreateFolder::parentId), field("createdAt", &ws::CreateFolder::createdAt))
PL_ACTION_RECORD(RenameFolder, field("id", &ws::RenameFolder::id), field("name", &ws::RenameFolder::name))
PL_ACTION_RECORD(DeleteFolder, field("id", &ws::DeleteFolder::id))
PL_ACTION_RECORD(MoveNode, field("id", &ws::MoveNode::id), field("kind", &ws::MoveNode::kind),
                 field("parentId", &ws::MoveNode::parentId), field("beforeId", &ws::MoveNode::beforeId))
PL_ACTION_RECORD(AddWidget, field("workspaceId", &ws::AddWidget::workspaceId), field("widget", &ws::AddWidget::widget))
PL_ACTION_RECORD(RemoveWidget, field("workspaceId", &ws::RemoveWidget::workspaceId),
                 field("widgetId", &ws::RemoveWidget::widgetId))
PL_ACTION_RECORD(SetWorkspaceLayout, field("workspaceId", &ws::SetWorkspaceLayout::workspaceId),
                 field("layout", &ws::SetWorkspaceLayout::layout))
PL_ACTION_RECORD(UpdateWidgetConfig, field("workspaceId", &ws::UpdateWidgetConfig::workspaceId),
                 field("widgetId", &ws::UpdateWidgetConfig::widgetId), field("config", &ws::UpdateWidgetConfig::config))
PL_ACTION_RECORD(UpdateWidgetTitle, field("workspaceId", &ws::UpdateWidgetTitle::workspaceId),
                 field("widgetId", &ws::UpdateWidgetTitle::widgetId), field("title", &ws::UpdateWidgetTitle::title))
PL_ACTION_RECORD(SetShortcutBinding, field("action", &ws::SetShortcutBinding::action),
                 field("accelerator", &ws::SetShortcutBinding::accelerator))
PL_ACTION_RECORD(CreateList, field("id", &ws::CreateList::id), field("name", &ws::CreateList::name),
                 field("createdAt", &ws::CreateList::createdAt), field("icon", &ws::CreateList::icon))
PL_ACTION_RECORD(RenameList, field("id", &ws::RenameList::id), field("name", &ws::RenameList::name))
PL_ACTION_RECORD(DeleteList, field("id", &ws::DeleteList::id))
PL_ACTION_RECORD(SetListPinned, field("id", &ws::SetListPinned::id), field("pinned", &ws::SetListPinned::pinned))
PL_ACTION_RECORD(SetListIcon, field("id", &ws::SetListIcon::id), field("icon", &ws::SetListIcon::icon))
PL_ACTION_RECORD(ReorderLists, field("ids", &ws::ReorderLists::ids))
PL_ACTION_RECORD(AddToList, field("listId", &ws::AddToList::listId), field("paperIds", &ws::AddToList::paperIds))
PL_ACTION_RECORD(RemoveFromList, field("listId", &ws::RemoveFromList::listId),
                 field("paperIds", &ws::RemoveFromList::paperIds))
PL_ACTION_RECORD(ReorderListItems, field("listId", &ws::ReorderListItems::listId),
                 field("paperIds", &ws::ReorderListItems::paperIds))
#undef PL_ACTION_RECORD

}  // namespace paperloom_core::json

namespace paperloom_lib::workspace::actions {

namespace json = paperloom_core::json;

// ---- clock-made values ----

std::int64_t millis_from(std::int64_t seconds, std::int64_t nanos) {
  // Times before the epoch become 0. Otherwise the nanoseconds are cut, not rounded: 5 s and
  // 250999999 ns give 5250.
  if (seconds < 0 || (seconds == 0 && nanos < 0)) return 0;
  return seconds * 1000 + nanos / 1000000;
}

namespace {
struct timespec real_time() {
  // Zeroed first, so a failing clock call yields the epoch instead of indeterminate values.
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}
}  // namespace

std::int64_t now_millis() {
  auto ts = real_time();
  return millis_from(ts.tv_sec, ts.tv_nsec);
}

// Total nanoseconds in lower-case hex without leading zeros: 1 s and 0 ns is 1000000000, written
// "3b9aca00". Times before the epoch give "0".
std::string hex_nanos_from(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0 || (seconds == 0 && nanos < 0)) return "0";
  // 128 bits, because seconds times 1000000000 can exceed 64 bits for large inputs.
  unsigned __int128 n = static_cast<unsigned __int128>(seconds) * 1000000000u + static_cast<unsigned __int128>(nanos);
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    // Takes the lowest four bits first, so the digits come out backwards and are reversed after
    // the loop.
    out.push_back("0123456789abcdef"[static_cast<unsigned>(n & 0xf)]);
    n >>= 4;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The id is the current time in nanoseconds as hex; it has no random part.
std::string fallback_random_id() {
  auto ts = real_time();
  return hex_nanos_from(ts.tv_sec, ts.tv_nsec);
}

// The ids are fixed texts, so these lists have the same ids in every default state. Both share one
// timestamp and take orders 0 and 1.
std::vector<DocumentListDTO> default_lists_at(std::int64_t now) {
  return {
      DocumentListDTO{"list-want-to-read", "Want to read", "bookmark", true, 0, {}, now, now},
      DocumentListDTO{"list-favorites", "Favorites", "star", false, 1, {}, now, now},
  };
}

std::vector<DocumentListDTO> default_lists() { return default_lists_at(now_millis()); }

// Sets only the lists and the theme; the other members keep the defaults of RootStateDTO.
RootStateDTO default_state_at(std::int64_t now) {
  RootStateDTO s;
  s.lists = default_lists_at(now);
  s.settings.theme = "dark";
  return s;
}

RootStateDTO default_state() { return default_state_at(now_millis()); }

// Folders and workspaces under one parent share a single numbering. Siblings at 0 and 3 give 4,
// and no siblings give 0. A missing parent matches the top-level nodes.
std::int32_t next_order(const RootStateDTO& state, const std::optional<std::string>& parent) {
  // Held in 64 bits so that adding 1 to the largest 32-bit order does not overflow before the cap.
  std::int64_t best = -1;
  for (const auto& f : state.folders) {
    if (f.parentId == parent) best = std::max<std::int64_t>(best, f.order);
  }
  for (const auto& w : state.workspaces) {
    if (w.parentId == parent) best = std::max<std::int64_t>(best, w.order);
  }
  // A sibling already at the largest order keeps the new node beside it rather
  // than wrapping around to the front.
  return static_cast<std::int32_t>(std::min<std::int64_t>(best + 1, std::numeric_limits<std::int32_t>::max()));
}

// Walks from the node up through its parents, looking for the ancestor. A folder counts as inside
// its own subtree, because the comparison comes before the first step up.
bool is_folder_in_subtree(const std::vector<SpaceFolderDTO>& folders, const std::string& ancestor,
                          const std::string& node) {
  // Points at the parent fields inside folders, so that vector must not change during the walk.
  std::unordered_map<std::string, const std::optional<std::string>*> parent_of;
  for (const auto& f : folders) parent_of[f.id] = &f.parentId;
  // Without this set, two folders naming each other as parent would keep the loop running for
  // ever.
  std::set<std::string> passed;
  std::string current = node;
  while (true) {
    if (current == ancestor) return true;
    auto it = parent_of.find(current);
    // An unknown id or a node without a parent ends the walk: the ancestor was not on the path.
    if (it == parent_of.end() || !it->second->has_value()) return false;
    if (!passed.insert(current).second) return false;  // a stored cycle
    current = **it->second;
  }
}

// ---- JSON form ----

Json to_json(const RootStateDTO& state) { return json::write(state); }
Json to_json(const DocumentListDTO& list) { return json::write(list); }
std::string to_pretty_text(const RootStateDTO& state) { return json::dump_pretty(to_json(state)); }
std::string to_compact_text(const RootStateDTO& state) { return json::dump_compact(to_json(state)); }

ReadResult<RootStateDTO> read_state(const Json& value) { return json::read<RootStateDTO>(value); }

// Anything but a non-negative integer reads as version 0: a missing key, "3", 3.0 and -1 alike.
std::uint64_t stored_version(const Json& value) {
  if (!value.is_object()) return 0;
  auto it = value.find("schemaVersion");
  if (it == value.end()) return 0;
  // Tested first, because the integer test below is also true for unsigned numbers and a value
  // above the signed 64-bit range would not survive that conversion.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto i = it->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

// The flag in the result is true when the stored value was used and false when the defaults
// replaced it.
Migrated migrate_at(const Json& value, std::int64_t now) {
  if (!value.is_object()) return {default_state_at(now), false};
  Json copy = value;
  // Erasing by key does nothing when the key is absent.
  copy.erase("activeWorkspaceId");
  copy["schemaVersion"] = kSchemaVersion;
  // Only a missing key brings the default lists back. A stored empty array stays empty, so lists
  // that were all deleted do not return.
  if (!copy.contains("lists")) {
    Json lists = Json::array();
    for (const auto& l : default_lists_at(now)) lists.push_back(to_json(l));
    copy["lists"] = std::move(lists);
  }
  auto read = read_state(copy);
  // One unreadable field discards the whole stored state; no partly read state is handed out.
  if (!read) return {default_state_at(now), false};
  return {std::move(*read), true};
}

Migrated migrate(const Json& value) { return migrate_at(value, now_millis()); }

// ---- reading actions ----

namespace {

using ActionResult = std::expected<WorkspaceAction, std::string>;

// Keys that match no field are passed over, which is also how "type" itself gets by. Fields are
// read one at a time and the first error ends the reading.
template <class T>
ActionResult read_object_form(const Json& obj) {
  static constexpr auto keys = json::detail::field_keys<T>();
  static constexpr auto presence = json::detail::field_presence<T>();
  constexpr std::size_t n = keys.size();
  // Members are taken in key order, so which of two bad members is reported does
  // not depend on the order the page wrote them in.
  std::vector<std::pair<std::size_t, const Json*>> members;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (std::size_t i = 0; i < n; ++i) {
      if (keys[i] == it.key()) {
        members.emplace_back(i, &it.value());
        break;
      }
    }
  }
  // If both "name" and "id" hold a wrong type, the error is about "id".
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return keys[a.first] < keys[b.first]; });
  T out{};
  std::array<bool, n> seen{};
  for (const auto& [idx, value] : members) {
    auto r = json::detail::read_field_at<T>(out, idx, *value, json::Ctx{});
    if (!r) return std::unexpected(r.error().message);
    seen[idx] = true;
  }
  // Runs in declared order, so the first missing field of the record is named. Fields that are not
  // required keep the value they have in a fresh T.
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && presence[i] == json::Presence::Required) {
      return std::unexpected(fmt::format("missing field `{}`", keys[i]));
    }
  }
  return WorkspaceAction(std::move(out));
}

template <class T>
ActionResult read_positional_form(const Json& arr, std::size_t may_omit) {
  static constexpr auto keys = json::detail::field_keys<T>();
  constexpr std::size_t n = keys.size();
  // Element 0 is the tag. The array must not be empty, or this subtraction would wrap around;
  // read_action_text rejects that case first.
  const std::size_t given = arr.size() - 1;
  T out{};
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= given) {
      // For createWorkspace n is 4 and may_omit is 1: three values pass with parentId left at its
      // default, while two values fail at index 2 with "invalid length 2".
      if (i >= n - may_omit) continue;
      return std::unexpected(fmt::format("invalid length {}, expected struct variant WorkspaceAction::{} with {} {}", given,
                                         json::Record<T>::name, n, n == 1 ? "element" : "elements"));
    }
    auto r = json::detail::read_field_at<T>(out, i, arr[i + 1], json::Ctx{});
    if (!r) return std::unexpected(r.error().message);
  }
  // Surplus values are noticed after the fields were read, so a bad field is reported before a
  // wrong length.
  if (given > n) {
    return std::unexpected(fmt::format("invalid length {}, expected {} {} in sequence", given, n, n == 1 ? "element" : "elements"));
  }
  return WorkspaceAction(std::move(out));
}

// Plain function pointers let one table hold readers for different action types.
struct VariantEntry {
  std::string_view tag;
  ActionResult (*object_form)(const Json&);
  ActionResult (*positional_form)(const Json&);
  Json (*shape)();
};

template <class T, std::size_t MayOmit = 0>
constexpr VariantEntry entry(std::string_view tag) {
  // The lambda captures nothing, since MayOmit is a template argument, and so converts to a
  // function pointer.
  return {tag, &read_object_form<T>, [](const Json& a) { return read_positional_form<T>(a, MayOmit); },
          &json::shape<T>};
}

// The size must equal the number of entries: with fewer, the rest would hold null function
// pointers and an empty tag. The order here is the order of names in the "unknown variant"
// message. The 1 marks variants whose last field arrays may leave out.
constexpr std::array<VariantEntry, 24> kVariants = {
    entry<CreateWorkspace, 1>("createWorkspace"),
    entry<RenameWorkspace>("renameWorkspace"),
    entry<DeleteWorkspace>("deleteWorkspace"),
    entry<ReorderWorkspaces>("reorderWorkspaces"),
    entry<SetWorkspaceColor>("setWorkspaceColor"),
    entry<CreateFolder>("createFolder"),
    entry<RenameFolder>("renameFolder"),
    entry<DeleteFolder>("deleteFolder"),
    entry<MoveNode>("moveNode"),
    entry<AddWidget>("addWidget"),
    entry<RemoveWidget>("removeWidget"),
    entry<SetWorkspaceLayout>("setWorkspaceLayout"),
    entry<UpdateWidgetConfig>("updateWidgetConfig"),
    entry<UpdateWidgetTitle>("updateWidgetTitle"),
    entry<SetShortcutBinding>("setShortcutBinding"),
    entry<CreateList, 1>("createList"),
    entry<RenameList>("renameList"),
    entry<DeleteList>("deleteList"),
    entry<SetListPinned>("setListPinned"),
    entry<SetListIcon>("setListIcon"),
    entry<ReorderLists>("reorderLists"),
    entry<AddToList>("addToList"),
    entry<RemoveFromList>("removeFromList"),
    entry<ReorderListItems>("reorderListItems"),
};

// The returned pointer goes into the constant table and stays valid for the whole run.
std::expected<const VariantEntry*, std::string> find_variant(const Json& tag) {
  if (!tag.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected variant identifier", json::describe(tag)));
  const auto& s = tag.get_ref<const std::string&>();
  for (const auto& v : kVariants) {
    if (v.tag == s) return &v;
  }
  // The list of names is put together only after no tag has matched.
  std::array<std::string_view, kVariants.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kVariants[i].tag;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", s, json::one_of(names.data(), names.size())));
}

// The tag is settled before any field is looked at, so an unknown tag wins over errors in the
// fields.
std::expected<WorkspaceAction, std::string> read_action_text(const Json& value) {
  if (value.is_object()) {
    auto it = value.find("type");
    if (it == value.end()) return std::unexpected(std::string("missing field `type`"));
    auto v = find_variant(*it);
    if (!v) return std::unexpected(std::move(v.error()));
    return (*v)->object_form(value);
  }
  if (value.is_array()) {
    // Gives the same message as an object without "type", and guards the size calculation in the
    // positional reader.
    if (value.empty()) return std::unexpected(std::string("missing field `type`"));
    auto v = find_variant(value[0]);
    if (!v) return std::unexpected(std::move(v.error()));
    return (*v)->positional_form(value);
  }
  return std::unexpected(
      fmt::format("invalid type: {}, expected internally tagged enum WorkspaceAction", json::describe(value)));
}

}  // namespace

// Goes through the same table as the reader, so a variant added there appears in the shape too.
Json ActionShape::shape() {
  std::vector<Json> variants;
  for (const auto& v : kVariants) variants.push_back(json::tagged_variant("type", v.tag, v.shape()));
  return json::union_shape("WorkspaceAction", "type", std::move(variants));
}

paperloom_core::Result<WorkspaceAction> read_action(const Json& value) {
  auto action = read_action_text(value);
  if (!action) return std::unexpected(paperloom_core::Error::msg(std::move(action.error())));
  return std::move(*action);
}

// ---- apply ----

namespace {

// Returns the first match or null. The pointer leads into the vector and is no longer valid once
// elements are added or removed.
template <class T>
T* find_by_id(std::vector<T>& items, const std::string& id) {
  for (auto& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Orders the ids of `items` by first naming those in `ids` (unknown ids and
// repeats skipped), then the rest in their previous order.
template <class T>
void reorder_by_ids(std::vector<T>& items, const std::vector<std::string>& ids) {
  // Keeps every position of an id, so stored duplicates move together. Items a, b, c with ids c,
  // x, c become c, a, b.
  std::unordered_map<std::string, std::vector<std::size_t>> where;
  for (std::size_t i = 0; i < items.size(); ++i) where[items[i].id].push_back(i);
  std::vector<bool> taken(items.size(), false);
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& id : ids) {
    auto it = where.find(id);
    if (it == where.end()) continue;
    for (auto i : it->second) {
      // A repeated id finds its items already taken; without this test a moved-from item would be
      // added again.
      if (!taken[i]) {
        taken[i] = true;
        out.push_back(std::move(items[i]));
      }
    }
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(items[i]));
  }
  items = std::move(out);
}

// Holds references to the state and the clock, so it must not outlive the apply call that made it.
// Handlers take the action by non-const reference in order to move its texts into the state.
struct Applier {
  RootStateDTO& s;
  const ApplyClock& clock;

  // Asks the clock on each call. Handlers that stamp several items read it once, so that those
  // items share one time.
  std::int64_t now() const { return clock.now(); }
  WorkspaceDTO* workspace(const std::string& id) { return find_by_id(s.workspaces, id); }
  SpaceFolderDTO* folder(const std::string& id) { return find_by_id(s.folders, id); }
  DocumentListDTO* list(const std::string& id) { return find_by_id(s.lists, id); }
  // Null when either the workspace or the widget in it is missing.
  WidgetInstanceDTO* widget(const std::string& ws_id, const std::string& id) {
    auto* w = workspace(ws_id);
    return w ? find_by_id(w->widgets, id) : nullptr;
  }

  void operator()(CreateWorkspace& a) {
    WorkspaceDTO w;
    w.id = std::move(a.id);
    w.name = std::move(a.name);
    // Must come before the next line, which moves parentId out of the action.
    w.order = next_order(s, a.parentId);
    w.parentId = std::move(a.parentId);
    w.createdAt = w.updatedAt = a.createdAt;
    s.workspaces.push_back(std::move(w));
  }
  void operator()(RenameWorkspace& a) {
    // Setting the same name again leaves updatedAt as it was.
    if (auto* w = workspace(a.id); w && w->name != a.name) {
      w->name = std::move(a.name);
      w->updatedAt = now();
    }
  }
  void operator()(DeleteWorkspace& a) {
    auto it = std::find_if(s.workspaces.begin(), s.workspaces.end(), [&](const auto& w) { return w.id == a.id; });
    // An unknown id ends here, so the replacement below follows only a real deletion.
    if (it == s.workspaces.end()) return;
    s.workspaces.erase(it);
    // Deleting the last workspace leaves a new, empty one behind, with an id and a time from the
    // clock.
    if (s.workspaces.empty()) {
      WorkspaceDTO w;
      w.id = clock.fresh_id();
      w.name = "Space 1";
      w.createdAt = w.updatedAt = now();
      s.workspaces.push_back(std::move(w));
    }
  }
  // Changes the position in the vector; the order fields stay as they are.
  void operator()(ReorderWorkspaces& a) { reorder_by_ids(s.workspaces, a.ids); }
  void operator()(SetWorkspaceColor& a) {
    // A new colour does not touch updatedAt.
    if (auto* w = workspace(a.id); w && w->color != a.color) w->color = std::move(a.color);
  }
  void operator()(CreateFolder& a) {
    SpaceFolderDTO f;
    f.id = std::move(a.id);
    f.name = std::move(a.name);
    // Reads parentId, so it too has to precede the move on the next line.
    f.order = next_order(s, a.parentId);
    f.parentId = std::move(a.parentId);
    f.createdAt = f.updatedAt = a.createdAt;
    s.folders.push_back(std::move(f));
  }
  void operator()(RenameFolder& a) {
    if (auto* f = folder(a.id); f && f->name != a.name) {
      f->name = std::move(a.name);
      f->updatedAt = now();
    }
  }
  void operator()(DeleteFolder& a) {
    auto* f = folder(a.id);
    if (!f) return;
    // Copies, because f points into the vector that is changed and finally shrunk below.
    const std::string id = f->id;
    const std::optional<std::string> parent = f->parentId;
    // The children move up behind their new siblings. If the highest order there is 2, they get 3,
    // 4 and so on, folders first and then workspaces. The folder being deleted still counts among
    // the siblings here.
    std::int32_t n = next_order(s, parent);
    const auto t = now();
    for (auto& c : s.folders) {
      if (c.parentId == id) {
        c.parentId = parent;
        c.order = n++;
        c.updatedAt = t;
      }
    }
    for (auto& c : s.workspaces) {
      if (c.parentId == id) {
        c.parentId = parent;
        c.order = n++;
        c.updatedAt = t;
      }
    }
    // Comes last, after the children have been handed to the parent, so no child is left naming a
    // removed folder.
    std::erase_if(s.folders, [&](const auto& x) { return x.id == id; });
  }
  void operator()(MoveNode& a) {
    // Every kind other than "folder" is handled as a workspace.
    const bool is_folder = a.kind == "folder";
    // A folder moved into itself or below itself would be cut off from the top level in a cycle,
    // so the action is dropped.
    if (is_folder && a.parentId && is_folder_in_subtree(s.folders, a.id, *a.parentId)) return;
    struct Sibling {
      std::int32_t order;
      std::int64_t created;
      std::string id;
    };
    // Both kinds go into one list, since they share a numbering under the same parent.
    std::vector<Sibling> siblings;
    for (const auto& f : s.folders) {
      if (f.parentId == a.parentId) siblings.push_back({f.order, f.createdAt, f.id});
    }
    for (const auto& w : s.workspaces) {
      if (w.parentId == a.parentId) siblings.push_back({w.order, w.createdAt, w.id});
    }
    // Equal orders fall back to creation time and then to the id, so nodes that tie do not depend
    // on where they are stored.
    std::stable_sort(siblings.begin(), siblings.end(), [](const Sibling& x, const Sibling& y) {
      if (x.order != y.order) return x.order < y.order;
      if (x.created != y.created) return x.created < y.created;
      return x.id < y.id;
    });
    std::vector<std::string> seq;
    for (auto& sib : siblings) {
      // The node is left out here and put back at its new place. Moving c before a in a, b, c
      // gives c, a, b, numbered 0, 1, 2.
      if (sib.id != a.id) seq.push_back(std::move(sib.id));
    }
    // Without beforeId, or when it names no sibling, the node goes to the end.
    auto before = a.beforeId ? std::find(seq.begin(), seq.end(), *a.beforeId) : seq.end();
    seq.insert(before, a.id);
    std::unordered_map<std::string, std::int32_t> number;
    // If an id occurs twice, the first position stands.
    for (std::size_t i = 0; i < seq.size(); ++i) number.try_emplace(seq[i], static_cast<std::int32_t>(i));
    const auto t = now();
    // The id was inserted above, so the lookup cannot fail.
    const auto node_number = number.at(a.id);
    // holds_node says which vector the moved node belongs to, so an item of the other kind with
    // the same id is not reparented. Siblings get a new order but keep their updatedAt; only the
    // moved node is stamped.
    auto renumber = [&](auto& items, bool holds_node) {
      for (auto& x : items) {
        if (holds_node && x.id == a.id) {
          x.parentId = a.parentId;
          x.order = node_number;
          x.updatedAt = t;
        } else if (x.parentId == a.parentId) {
          if (auto it = number.find(x.id); it != number.end()) x.order = it->second;
        }
      }
    };
    renumber(s.folders, is_folder);
    renumber(s.workspaces, !is_folder);
  }
  void operator()(AddWidget& a) {
    auto* w = workspace(a.workspaceId);
    // Widget ids are unique within a workspace; a second one with the same id is ignored and the
    // time stays unchanged.
    if (!w || find_by_id(w->widgets, a.widget.id)) return;
    w->widgets.push_back(std::move(a.widget));
    w->updatedAt = now();
  }
  void operator()(RemoveWidget& a) {
    auto* w = workspace(a.workspaceId);
    if (!w) return;
    // The time changes only if something was removed.
    if (std::erase_if(w->widgets, [&](const auto& x) { return x.id == a.widgetId; }) > 0) w->updatedAt = now();
  }
  void operator()(SetWorkspaceLayout& a) {
    // Stamps the workspace even when the new layout equals the old one.
    if (auto* w = workspace(a.workspaceId)) {
      w->layout = std::move(a.layout);
      w->updatedAt = now();
    }
  }
  void operator()(UpdateWidgetConfig& a) {
    // Neither the config nor the title of a widget changes the workspace's updatedAt.
    if (auto* x = widget(a.workspaceId, a.widgetId)) x->config = std::move(a.config);
  }
  void operator()(UpdateWidgetTitle& a) {
    if (auto* x = widget(a.workspaceId, a.widgetId); x && x->title != a.title) x->title = std::move(a.title);
  }
  // Adds the entry when the action has no binding yet and replaces it otherwise.
  void operator()(SetShortcutBinding& a) { s.shortcuts[a.action] = std::move(a.accelerator); }
  void operator()(CreateList& a) {
    if (list(a.id)) return;
    // The same capped numbering as in next_order, but over all lists, as they have no parent.
    std::int64_t best = -1;
    for (const auto& l : s.lists) best = std::max<std::int64_t>(best, l.order);
    DocumentListDTO l;
    l.id = std::move(a.id);
    l.name = std::move(a.name);
    l.icon = std::move(a.icon);
    l.order = static_cast<std::int32_t>(std::min<std::int64_t>(best + 1, std::numeric_limits<std::int32_t>::max()));
    l.createdAt = l.updatedAt = a.createdAt;
    s.lists.push_back(std::move(l));
  }
  void operator()(RenameList& a) {
    if (auto* l = list(a.id); l && l->name != a.name) {
      l->name = std::move(a.name);
      l->updatedAt = now();
    }
  }
  // Unlike workspaces, the last list may go without a replacement.
  void operator()(DeleteList& a) { std::erase_if(s.lists, [&](const auto& l) { return l.id == a.id; }); }
  void operator()(SetListPinned& a) {
    if (auto* l = list(a.id); l && l->pinned != a.pinned) {
      l->pinned = a.pinned;
      l->updatedAt = now();
    }
  }
  void operator()(SetListIcon& a) {
    if (auto* l = list(a.id); l && l->icon != a.icon) {
      l->icon = std::move(a.icon);
      l->updatedAt = now();
    }
  }
  void operator()(ReorderLists& a) {
    std::unordered_map<std::string, std::int32_t> position;
    // For a repeated id the last position wins: a, b, a gives a the order 2 and b the order 1.
    // Lists that are not named keep their order, and the vector itself is not rearranged.
    for (std::size_t i = 0; i < a.ids.size(); ++i) position[a.ids[i]] = static_cast<std::int32_t>(i);
    for (auto& l : s.lists) {
      if (auto it = position.find(l.id); it != position.end()) l.order = it->second;
    }
  }
  void operator()(AddToList& a) {
    auto* l = list(a.listId);
    if (!l) return;
    std::set<std::string> held;
    for (const auto& item : l->items) held.insert(item.paperId);
    const auto t = now();
    bool added = false;
    for (auto& id : a.paperIds) {
      // The insert copies the id before it is moved below, and also catches repeats within the
      // action: with p1 held, adding p1, p2, p2 appends p2 once.
      if (held.insert(id).second) {
        l->items.push_back({std::move(id), t});
        added = true;
      }
    }
    if (added) l->updatedAt = t;
  }
  void operator()(RemoveFromList& a) {
    auto* l = list(a.listId);
    if (!l) return;
    // A set, so repeated ids in the action do no harm and each item needs one lookup.
    std::set<std::string> gone(a.paperIds.begin(), a.paperIds.end());
    if (std::erase_if(l->items, [&](const auto& item) { return gone.count(item.paperId) > 0; }) > 0) l->updatedAt = now();
  }
  void operator()(ReorderListItems& a) {
    auto* l = list(a.listId);
    if (!l) return;
    std::vector<bool> taken(l->items.size(), false);
    std::vector<DocumentListItemDTO> out;
    out.reserve(l->items.size());
    for (const auto& id : a.paperIds) {
      for (std::size_t i = 0; i < l->items.size(); ++i) {
        // Each mention takes one item that is still free. The taken test comes first, so the id of
        // a moved-from item is not compared. Items p1, p2, p3 with only p3 named become p3, p1,
        // p2.
        if (!taken[i] && l->items[i].paperId == id) {
          taken[i] = true;
          out.push_back(std::move(l->items[i]));
          break;
        }
      }
    }
    for (std::size_t i = 0; i < l->items.size(); ++i) {
      // Items the action left out follow in their old order, so an incomplete list of ids loses
      // nothing.
      if (!taken[i]) out.push_back(std::move(l->items[i]));
    }
    l->items = std::move(out);
    // Set even when the order came out the same.
    l->updatedAt = now();
  }
};

}  // namespace

// The parameters are copies unless the caller moves them in, so a state the caller keeps is not
// altered.
RootStateDTO apply(RootStateDTO state, WorkspaceAction action, const ApplyClock& clock) {
  std::visit(Applier{state, clock}, action);
  return state;
}

RootStateDTO apply(RootStateDTO state, WorkspaceAction action) {
  // Created once, on the first call, and shared by later ones.
  static const ApplyClock real{};
  return apply(std::move(state), std::move(action), real);
}

}  // namespace paperloom_lib::workspace::actions
