// The field tables of the workspace state records: the one list of what
// `paperloom.json` holds and what the workspace commands and events answer.
// Includes the reader; include it only where the state is read or written.
#pragma once

#include "app/workspace/actions.h"
#include "core/json/output.h"
#include "core/json/read.h"

namespace paperloom_core::json {

// The front end's own values (a widget's configuration, a workspace's layout):
// any JSON, kept with sorted object members and handed back as it is.
template <>
struct ValueReader<paperloom_lib::workspace::actions::FreeJson> {
  // Sorting happens on the way in, so two configurations that differ only in member order compare
  // equal and are written alike. Nothing is refused here: a JSON null is a value like any other,
  // which is why a widget with `"config":null` reads while one with no `config` at all does not.
  static ReadResult<paperloom_lib::workspace::actions::FreeJson> read(const Json& v, const Ctx&) {
    return paperloom_lib::workspace::actions::FreeJson{sorted(v)};
  }
  static std::string expected() { return "any valid JSON value"; }
};
template <>
struct ValueWriter<paperloom_lib::workspace::actions::FreeJson> {
  // Hands the stored value back without sorting it again. A FreeJson built in code rather than by
  // the reader must therefore be sorted by whoever builds it.
  static Json write(const paperloom_lib::workspace::actions::FreeJson& v) { return v.value; }
  static Json shape() { return Json{{"type", "json"}, {"open", true}}; }
};

template <>
struct Record<paperloom_lib::workspace::actions::WidgetLayoutDTO> {
  using T = paperloom_lib::workspace::actions::WidgetLayoutDTO;
  static constexpr std::string_view name = "WidgetLayoutDTO";
  // The order of this list carries meaning, because a record may also be stored as an array:
  // `[0,0,4,3]` reads as x, y, w, h with both minimums absent, and `[0,0,4]` fails for want of h.
  // A field inserted in the middle would shift the meaning of arrays already stored.
  static constexpr auto fields =
      std::make_tuple(field("x", &T::x), field("y", &T::y), field("w", &T::w), field("h", &T::h),
                      field("minW", &T::minW).omit_if_absent(), field("minH", &T::minH).omit_if_absent());
};

template <>
struct Record<paperloom_lib::workspace::actions::WidgetInstanceDTO> {
  using T = paperloom_lib::workspace::actions::WidgetInstanceDTO;
  static constexpr std::string_view name = "WidgetInstanceDTO";
  // `config` is required even though it may be null; `title` and `layout` may be missing and are
  // then left out of the written form too.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("type", &T::type), field("title", &T::title).omit_if_absent(),
      field("layout", &T::layout).omit_if_absent(), field("config", &T::config), field("createdAt", &T::createdAt));
};

template <>
struct Record<paperloom_lib::workspace::actions::WorkspaceDTO> {
  using T = paperloom_lib::workspace::actions::WorkspaceDTO;
  static constexpr std::string_view name = "WorkspaceDTO";
  // `order` may be missing and then keeps the member's default of 0, but `widgets` must be there,
  // if only as `[]`. A null `layout` or `parentId` reads as absent, so neither key is written
  // back.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("icon", &T::icon).omit_if_absent(),
      field("color", &T::color).omit_if_absent(), field("widgets", &T::widgets),
      field("layout", &T::layout).omit_if_absent(), field("parentId", &T::parentId).omit_if_absent(),
      opt_field("order", &T::order), field("createdAt", &T::createdAt), field("updatedAt", &T::updatedAt));
};

template <>
struct Record<paperloom_lib::workspace::actions::SpaceFolderDTO> {
  using T = paperloom_lib::workspace::actions::SpaceFolderDTO;
  static constexpr std::string_view name = "SpaceFolderDTO";
  // Differs from a workspace in two ways: `order` is required, and `parentId` lacks
  // omit_if_absent, so a top-level folder is written with `"parentId": null`, whether the key was
  // null or missing when read.
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("parentId", &T::parentId),
                      field("order", &T::order), field("createdAt", &T::createdAt), field("updatedAt", &T::updatedAt));
};

template <>
struct Record<paperloom_lib::workspace::actions::DocumentListItemDTO> {
  using T = paperloom_lib::workspace::actions::DocumentListItemDTO;
  static constexpr std::string_view name = "DocumentListItemDTO";
  static constexpr auto fields = std::make_tuple(field("paperId", &T::paperId), field("addedAt", &T::addedAt));
};

template <>
struct Record<paperloom_lib::workspace::actions::DocumentListDTO> {
  using T = paperloom_lib::workspace::actions::DocumentListDTO;
  static constexpr std::string_view name = "DocumentListDTO";
  // A list without `pinned`, `order` or `items` reads as unpinned, order 0 and empty; the id, the
  // name and both times have no such fallback.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("icon", &T::icon).omit_if_absent(),
      opt_field("pinned", &T::pinned), opt_field("order", &T::order), opt_field("items", &T::items),
      field("createdAt", &T::createdAt), field("updatedAt", &T::updatedAt));
};

template <>
struct Record<paperloom_lib::workspace::actions::AppSettings> {
  using T = paperloom_lib::workspace::actions::AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto fields = std::make_tuple(field("theme", &T::theme));
};

template <>
struct Record<paperloom_lib::workspace::actions::RootStateDTO> {
  using T = paperloom_lib::workspace::actions::RootStateDTO;
  static constexpr std::string_view name = "RootStateDTO";
  // Sets the order of the written keys, from `schemaVersion` to `settings`. Members not listed
  // here are dropped on reading and so vanish at the next write. Missing `folders` or `lists` read
  // as empty, since this table supplies no default lists.
  static constexpr auto fields = std::make_tuple(
      field("schemaVersion", &T::schemaVersion), field("workspaces", &T::workspaces),
      opt_field("folders", &T::folders), opt_field("lists", &T::lists), field("shortcuts", &T::shortcuts),
      field("settings", &T::settings));
};

}  // namespace paperloom_core::json
