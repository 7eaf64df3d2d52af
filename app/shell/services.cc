/*
 * Answers page calls named "plugin:<service>|<command>" by checking them against a fixed grant
 * table and mapping them to operations of the shell host. A call is first claimed by its prefix,
 * then checked by window label and origin, and only then are its arguments read and its name
 * matched in one chain of comparisons. Being granted and being carried out are separate things: a
 * granted name that no branch matches is answered as not available. Answers are given before the
 * handler returns, except for dialogs, which are posted to the main thread and answered from
 * there.
 */
#include "app/shell/services.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json/read.h"

// A filter the page describes: entries that are not objects are left out, and a
// member of another type reads as absent.
template <>
struct paperloom_core::json::Record<paperloom_lib::shell::FileFilter> {
  using F = paperloom_lib::shell::FileFilter;
  static constexpr std::string_view name = "FileFilter";
  static constexpr bool sequence_form = false;
  // Lenient fields keep the entry when a member has the wrong type: {"name":5,"extensions":"pdf"}
  // still gives a filter, with an empty name and no extensions.
  static constexpr auto fields =
      std::make_tuple(lenient_field("name", &F::name), lenient_field("extensions", &F::extensions));
};

namespace paperloom_lib::shell {

namespace {

using paperloom_core::Error;

// One row of the grant table, which granted() splits into full names. Names must be parted by
// exactly one blank: a second one would add an empty name. Where a row runs over several string
// literals, each but the last has to end in a blank, or two names would join into one.
struct Grant {
  std::string_view service;
  std::string_view commands;  // blank-separated bare names
};

// The grants of the main windows, by service (the expansion of the default sets and
// the few extra window and web-view permissions).
constexpr Grant kGrants[] = {
    {"app",
     "bundle_type identifier name register_listener remove_listener supports_multiple_windows app_show_version "
     "version"},
    {"event", "emit emit_to listen unlisten"},
    {"image", "from_bytes from_path new rgba size"},
    {"menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
     "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
     "set_checked set_enabled set_icon set_text text"},
    {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"resources", "close"},
    {"tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
     "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", "get_all_webviews internal_toggle_devtools print set_webview_focus webview_position webview_size"},
    {"window",
     "activity_name available_monitors close current_monitor cursor_position get_all_windows inner_position "
     "inner_size internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
     "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible minimize "
     "monitor_from_point outer_position outer_size primary_monitor scale_factor scene_identifier set_focus "
     "set_title start_dragging theme title toggle_maximize"},
    {"dialog", "message open save"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
     "list_channels notify permission_state register_action_types register_listener remove_active "
     "request_permission show"},
    {"shell", "open"},
    {"store", "clear delete entries get get_store has keys length load reload reset save set values"},
    {"updater", "check download download_and_install install"},
    {"window-state", "filename restore_state save_window_state"},
};

// Builds the set of full names on the first call; the language makes that initialisation happen
// once even with several threads, and afterwards the set is only read. The transparent comparator
// lets a string_view be looked up without building a string.
const std::set<std::string, std::less<>>& granted() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& g : kGrants) {
      std::string_view rest = g.commands;
      // Takes one name per round: "emit emit_to listen unlisten" first gives "plugin:event|emit"
      // and leaves "emit_to listen unlisten".
      while (!rest.empty()) {
        const auto sp = rest.find(' ');
        const auto name = rest.substr(0, sp);
        out.insert("plugin:" + std::string(g.service) + "|" + std::string(name));
        // The last name has no blank after it. Leaving here is necessary, because npos + 1 wraps
        // to 0 and the rest would never get shorter.
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
      }
    }
    return out;
  }();
  return names;
}

// The names are spelled out apart from the grant table, so a command added to the "event" row
// there does not reach the quick-entry window by itself.
bool is_event_command(std::string_view name) {
  return name == "plugin:event|listen" || name == "plugin:event|unlisten" || name == "plugin:event|emit" ||
         name == "plugin:event|emit_to";
}

// Gives a pointer into args, valid only as long as args is, or null when args is no object or
// lacks the key. A key holding JSON null still gives a pointer, so callers can tell it from a
// missing one.
const Json* member(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A member that is missing or not a string gives nullopt, so callers handle both cases in the same
// way.
std::optional<std::string> text(const Json& args, std::string_view key) {
  return paperloom_core::json::member<std::string>(args, key);
}

bool flag(const Json& args, std::string_view key) { return paperloom_core::json::member<bool>(args, key).value_or(false); }

// Turns a result into the answer of a call: the error's text on failure, JSON null for a result
// without a value, otherwise the value as JSON. The choice is made at compile time because a void
// result has no value to convert.
template <class T>
void answer_result(IncomingCall& call, const Result<T>& r) {
  if (!r) {
    call.answer(false, Json(r.error().display()));
    return;
  }
  if constexpr (std::is_void_v<T>) {
    call.answer(true, Json(nullptr));
  } else {
    call.answer(true, Json(*r));
  }
}

// Refuses a call for its arguments, with the command in front, as in "plugin:event|emit: missing
// event".
void bad(IncomingCall& call, std::string_view what) {
  call.answer(false, Json(std::string(call.command) + ": " + std::string(what)));
}

// A "filters" member that is missing or not an array means no filters rather than a refused
// dialog.
std::vector<FileFilter> read_filters(const Json& args) {
  return paperloom_core::json::member<std::vector<FileFilter>>(args, "filters").value_or(std::vector<FileFilter>{});
}

}  // namespace

std::size_t granted_service_command_count() { return granted().size(); }

// The origin is checked first, so a foreign page gets nothing even in a main window. The label
// "main-2" passes the prefix test while "mainframe" does not, and the command must match a granted
// name exactly.
bool service_command_allowed(std::string_view full_name, std::string_view window_label, bool local_content) {
  if (!local_content) return false;
  if (window_label == "quick-entry") return is_event_command(full_name);
  if (window_label != "main" && !window_label.starts_with("main-")) return false;
  return granted().count(full_name) > 0;
}

// The result says whether the name belongs here, not whether the call succeeded: refused and
// failed calls also return true, having been answered with false and a message.
bool handle_service_command(IncomingCall& call, ShellHost& host, const ServiceInfo& info) {
  const std::string& name = call.command;
  if (!name.starts_with("plugin:")) return false;
  if (!service_command_allowed(name, call.window_label, call.trusted_origin)) {
    call.answer(false, Json(name + " not allowed"));
    return true;
  }
  const Json& args = *call.args;
  // A call may name the window it means; without a string "label" it acts on the window it came
  // from. The lookup can give null, which the window branch tests before use.
  const auto window = [&]() -> WindowPtr {
    auto label = text(args, "label");
    return host.window(label ? *label : call.window_label);
  };

  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    call.answer(true, Json(nullptr));  // every event reaches the page; it filters itself
  } else if (name == "plugin:event|emit") {
    auto event = text(args, "event");
    // The comma operator answers the call first and then returns true; the early exits below use
    // the same form.
    if (!event) return bad(call, "missing event"), true;
    const Json* payload = member(args, "payload");
    answer_result(call, host.emit_all(*event, payload ? *payload : Json(nullptr)));
  } else if (name == "plugin:event|emit_to") {
    auto event = text(args, "event");
    auto target = text(args, "target");
    if (!event || !target) return bad(call, "missing event or target"), true;
    const Json* payload = member(args, "payload");
    answer_result(call, host.emit_to(*target, *event, payload ? *payload : Json(nullptr)));
  } else if (name == "plugin:app|version") {
    call.answer(true, Json(std::string(info.version)));
  } else if (name == "plugin:app|name") {
    call.answer(true, Json(std::string(info.product_name)));
  } else if (name == "plugin:app|identifier") {
    call.answer(true, Json(std::string(info.identifier)));
  } else if (name == "plugin:app|supports_multiple_windows") {
    call.answer(true, Json(true));
  } else if (name == "plugin:window|get_all_windows" || name == "plugin:webview|get_all_webviews") {
    // These two names have to be matched before the general window branch, whose prefix
    // "plugin:window|get_all_windows" also has; there it would end as not available.
    call.answer(true, Json(host.window_labels()));
  } else if (name.starts_with("plugin:window|")) {
    auto w = window();
    if (!w) return bad(call, "window not found"), true;
    // The prefix "plugin:window|" is 14 characters long, so "plugin:window|close" leaves "close".
    const std::string_view op = std::string_view(name).substr(14);
    if (op == "close") answer_result(call, w->close());
    else if (op == "minimize") answer_result(call, w->minimize());
    else if (op == "toggle_maximize" || op == "internal_toggle_maximize") answer_result(call, w->toggle_maximize());
    else if (op == "set_focus") answer_result(call, w->set_focus());
    else if (op == "start_dragging") answer_result(call, w->start_dragging());
    else if (op == "set_title") {
      auto value = text(args, "value");
      if (!value) return bad(call, "missing value"), true;
      answer_result(call, w->set_title(*value));
    } else if (op == "is_maximized") answer_result(call, w->is_maximized());
    else if (op == "is_fullscreen") answer_result(call, w->is_fullscreen());
    else if (op == "is_focused") answer_result(call, w->is_focused());
    else if (op == "is_visible") answer_result(call, w->is_visible());
    else if (op == "outer_position") {
      auto p = w->outer_position();
      // The position is built into JSON by hand, so only its error goes through answer_result; the
      // bool type merely carries that error.
      if (!p) answer_result(call, Result<bool>(std::unexpected(p.error())));
      else call.answer(true, Json{{"x", p->x}, {"y", p->y}});
    } else {
      // Granted names without a branch, such as "scale_factor", end here. A name outside the
      // table, such as "set_size", was already refused as not allowed.
      call.answer(false, Json(name + " is not available on this desktop"));
    }
  } else if (name == "plugin:shell|open") {
    auto path = text(args, "path");
    if (!path) return bad(call, "missing path"), true;
    // The same links as the application's own opening command, and no others:
    // a page can never start a handler of its choosing, nor open a file.
    std::string scheme;
    for (char c : path->substr(0, path->find(':'))) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    static const std::set<std::string> kLinks = {"http", "https", "mailto", "tel", "sms"};
    // Without a colon the whole text was taken as the scheme, so a bare "http" would be found in
    // the set; the separate colon test refuses it.
    if (path->find(':') == std::string::npos || !kLinks.count(scheme)) {
      return call.answer(false, Json("only http, https, mailto, tel and sms links are opened")), true;
    }
    answer_result(call, host.opener().open(*path));
  } else if (name == "plugin:store|get" || name == "plugin:store|has") {
    auto store = text(args, "store");
    auto key = text(args, "key");
    if (!store || !key) return bad(call, "missing store or key"), true;
    auto r = host.store().get(*store, *key);
    if (!r) return answer_result(call, Result<bool>(std::unexpected(r.error()))), true;
    // "has" is true for a key that stores null, while "get" answers null both for that and for an
    // absent key.
    if (name.ends_with("has")) call.answer(true, Json(r->has_value()));
    else call.answer(true, r->value_or(Json(nullptr)));
  } else if (name == "plugin:store|set") {
    auto store = text(args, "store");
    auto key = text(args, "key");
    // Read with member rather than text because any JSON value may be stored, null included; only
    // a missing "value" is refused.
    const Json* value = member(args, "value");
    if (!store || !key || !value) return bad(call, "missing store, key or value"), true;
    answer_result(call, host.store().set(*store, *key, *value));
  } else if (name == "plugin:store|delete") {
    auto store = text(args, "store");
    auto key = text(args, "key");
    if (!store || !key) return bad(call, "missing store or key"), true;
    answer_result(call, host.store().remove(*store, *key));
  } else if (name == "plugin:dialog|open" || name == "plugin:dialog|save") {
    DialogRequest req;
    // The order decides between flags: "save" ignores both, and "directory" wins over "multiple".
    // With neither flag the request keeps its default kind.
    if (name.ends_with("save")) req.kind = DialogKind::Save;
    else if (flag(args, "directory")) req.kind = DialogKind::Folder;
    else if (flag(args, "multiple")) req.kind = DialogKind::OpenFiles;
    req.filters = read_filters(args);
    req.title = text(args, "title");
    req.file_name = text(args, "defaultPath");
    // The dialog runs on the main thread; the answer is given once it closes.
    host.post_main([&host, req, call]() mutable {
      auto r = host.dialogs().run(req);
      if (!r) return call.answer(false, Json(r.error().display()));
      // A dialog that ends without a selection is a success with null, not an error.
      if (!*r) return call.answer(true, Json(nullptr));
      Json paths = Json::array();
      for (const auto& item : **r) paths.push_back(item.value);
      // A dialog for several files answers with an array even for one file; the other kinds answer
      // with a single path, or null if the list is empty.
      if (req.kind == DialogKind::OpenFiles) return call.answer(true, std::move(paths));
      call.answer(true, paths.empty() ? Json(nullptr) : paths.front());
    });
  } else {
    call.answer(false, Json(name + " is not available on this desktop"));
  }
  return true;
}

}  // namespace paperloom_lib::shell
