/*
 * Builds a GTK menu bar from a tree of MenuNodeSpec and lets its items be changed afterwards. The
 * public methods go through on_main, so their GTK work runs on the main thread, while append and
 * fill recurse through the tree and record where items and submenus ended up. State is split in
 * two: enabled and checked live in actions on the application, found by name, whereas labels and
 * key hints live in the GMenu models, found through places_ and submenus_. A setter given an id
 * without an action or a recorded place returns an error.
 */
#include "app/shell/gtk/menu_bar.h"

#include <gtk/gtk.h>

#include <future>
#include <map>
#include <set>
#include <vector>

namespace paperloom_lib::shell::gtk {

using paperloom_core::Error;
using paperloom_core::Status;

// The mapping loses information: "menu:go:notebook" and "menu.go.notebook" both give
// "menu.go.notebook". Ids must therefore stay distinct after it, and the id cannot be recovered
// from the action name.
std::string action_name_of(std::string_view id) {
  std::string out;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    out += ok ? c : '.';
  }
  return out;
}

// Peels modifiers off the front until one key is left. "CmdOrCtrl+Shift+=" yields "<Control>",
// then "<Shift>", and leaves "=", which becomes "equal". With "CmdOrCtrl++" the rest is "+" after
// one round, so the loop stops and the key becomes "plus".
std::string gtk_accelerator_of(std::string_view accel) {
  std::string out;
  std::string_view rest = accel;
  while (true) {
    const auto plus = rest.find('+');
    // A lone "+" or a trailing "+" key ("CmdOrCtrl++") is the key itself.
    if (plus == std::string_view::npos || plus + 1 == rest.size() || plus == 0) break;
    const std::string_view mod = rest.substr(0, plus);
    if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Control") out += "<Control>";
    else if (mod == "Shift") out += "<Shift>";
    else if (mod == "Alt") out += "<Alt>";
    else if (mod == "Super") out += "<Super>";
    else return {};
    rest = rest.substr(plus + 1);
  }
  // Punctuation needs GDK's key names, because the raw character is not what the accelerator
  // syntax expects. The views point at string literals, so the static map holds nothing that can
  // expire.
  static const std::map<std::string_view, std::string_view> names = {
      {"=", "equal"}, {"-", "minus"}, {"+", "plus"}, {",", "comma"}, {"/", "slash"}, {"\\", "backslash"},
      {".", "period"}, {"Tab", "Tab"}, {"Left", "Left"}, {"Right", "Right"}};
  std::string key;
  // A single character is lowercased, so "W" gives "w"; Shift is expressed by its modifier and not
  // by the letter's case. The cast to unsigned char keeps tolower defined for bytes above 127.
  if (auto it = names.find(rest); it != names.end()) key = it->second;
  else if (rest.size() == 1) key = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0]))));
  else key = std::string(rest);  // F11 and other key names as GDK spells them
  // An unknown key name discards the modifiers collected so far too, so callers get either a
  // complete accelerator or an empty string.
  if (gdk_keyval_from_name(key.c_str()) == GDK_KEY_VoidSymbol) return {};
  return out + key;
}

namespace {

constexpr const char* kDispatchAction = "menu-dispatch";
constexpr const char* kDisabledAction = "menu-disabled";

class MenuBar final : public MenuSurface {
 public:
  explicit MenuBar(MenuBarOptions o) : o_(std::move(o)) {}

  Status install(const std::vector<MenuNodeSpec>& bar) override {
    return on_main([&]() -> Status {
      GtkApplication* app = o_.app();
      if (!app) return std::unexpected(Error::msg("the application is not running"));
      ensure_fixed_actions(app);
      // g_menu_new returns a reference owned here. The application takes its own in
      // gtk_application_set_menubar, so this one is dropped right after.
      GMenu* root = g_menu_new();
      for (const auto& top : bar) append(app, root, top);
      gtk_application_set_menubar(app, G_MENU_MODEL(root));
      g_object_unref(root);
      // GTK takes the "accel" attributes of a menu bar it is given as key bindings
      // of their actions: a key only shown, which the page handles, is unbound again.
      const char* none[] = {nullptr};
      // This must come after gtk_application_set_menubar, which is what creates the bindings being
      // cleared. The list holding just a null pointer means "no accelerators".
      for (const auto& action : shown_only_) gtk_application_set_accels_for_action(app, action.c_str(), none);
      if (o_.installed) o_.installed();
      return {};
    });
  }

  Status set_enabled(std::string_view id, bool enabled) override {
    const std::string name = action_name_of(id);
    return on_main([&]() -> Status {
      auto* a = lookup(name);
      if (!a) return std::unexpected(Error::msg("no menu action for " + std::string(id)));
      g_simple_action_set_enabled(a, enabled);
      return {};
    });
  }

  Status set_checked(std::string_view id, bool checked) override {
    const std::string name = action_name_of(id);
    return on_main([&]() -> Status {
      auto* a = lookup(name);
      // A null state type marks an action without state, such as a plain item's, and that is
      // reported as an error because there is no boolean to replace.
      if (!a || !g_action_get_state_type(G_ACTION(a))) return std::unexpected(Error::msg("no check item " + std::string(id)));
      g_simple_action_set_state(a, g_variant_new_boolean(checked));
      return {};
    });
  }

  // GMenu items cannot change: the item is put back in its place with the new
  // "accel" attribute, which GTK shows beside the label without binding the key.
  Status set_shown_accelerator(std::string_view id, const std::optional<std::string>& accel) override {
    return on_main([&]() -> Status {
      auto it = places_.find(std::string(id));
      if (it == places_.end()) return std::unexpected(Error::msg("no menu item " + std::string(id)));
      auto [section, index] = it->second;
      // The recorded index is checked against the section's present length before it is used.
      if (index >= g_menu_model_get_n_items(G_MENU_MODEL(section))) {
        return std::unexpected(Error::msg("no menu item " + std::string(id)));
      }
      // The copy carries over the label, action and target, so only the key hint differs. Removing
      // and inserting at the same index leaves the recorded positions of the neighbours valid.
      GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(section), index);
      set_accel_attribute(item, accel);
      g_menu_remove(section, index);
      g_menu_insert_item(section, index, item);
      g_object_unref(item);
      return {};
    });
  }

  Status set_children(std::string_view id, const std::vector<MenuNodeSpec>& children) override {
    return on_main([&]() -> Status {
      auto it = submenus_.find(std::string(id));
      if (it == submenus_.end()) return std::unexpected(Error::msg("no submenu " + std::string(id)));
      GtkApplication* app = o_.app();
      // The GMenu object itself is emptied and refilled, not replaced, so the parent's link and
      // the pointer in submenus_ both stay valid.
      g_menu_remove_all(it->second);
      fill(app, it->second, children);
      return {};
    });
  }

 private:
  // Runs f on the main thread and hands back its result. A call already on that thread must run
  // directly: posting and then waiting would block the very loop that has to serve the job. From
  // another thread the lambda may capture locals by reference, because fut.get() holds this frame
  // until the job has set its value. The main loop has to be running, or the caller waits on.
  template <class F>
  Status on_main(F&& f) {
    if (o_.on_main_thread()) return f();
    std::promise<Status> done;
    auto fut = done.get_future();
    o_.post_main([&] { done.set_value(f()); });
    return fut.get();
  }

  GSimpleAction* lookup(const std::string& name) {
    GtkApplication* app = o_.app();
    if (!app) return nullptr;
    GAction* a = g_action_map_lookup_action(G_ACTION_MAP(app), name.c_str());
    return a && G_IS_SIMPLE_ACTION(a) ? G_SIMPLE_ACTION(a) : nullptr;
  }

  // What an item's "activate" handler needs: the bar to report to and the untranslated id. One is
  // allocated per action and freed by the signal closure's destroy notify.
  struct Ctx {
    MenuBar* self;
    std::string id;
  };

  // A null value removes the attribute, so both an absent accelerator and one that cannot be
  // translated leave the item without a key hint.
  static void set_accel_attribute(GMenuItem* item, const std::optional<std::string>& accel) {
    const std::string gtk = accel ? gtk_accelerator_of(*accel) : std::string();
    if (gtk.empty()) g_menu_item_set_attribute_value(item, "accel", nullptr);
    else g_menu_item_set_attribute(item, "accel", "s", gtk.c_str());
  }

  void ensure_fixed_actions(GtkApplication* app) {
    // The dispatch action stands for both, as they are added together; a second install finds it
    // and adds neither again.
    if (!lookup(kDispatchAction)) {
      GSimpleAction* d = g_simple_action_new(kDispatchAction, G_VARIANT_TYPE_STRING);
      g_signal_connect(d, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* p, gpointer self) {
                         auto* bar = static_cast<MenuBar*>(self);
                         if (p && bar->o_.activated) bar->o_.activated(g_variant_get_string(p, nullptr));
                       }),
                       this);
      g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(d));
      g_object_unref(d);
      GSimpleAction* off = g_simple_action_new(kDisabledAction, nullptr);
      // With no handler and enabled set to false, this action serves purely to make the entries
      // that point at it insensitive.
      g_simple_action_set_enabled(off, FALSE);
      g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(off));
      g_object_unref(off);
    }
  }

  // Children between separators go into one section each, GMenu's separators.
  void fill(GtkApplication* app, GMenu* menu, const std::vector<MenuNodeSpec>& children) {
    // flush appends the current section only if it holds something, then starts a new one. For A,
    // separator, separator, B the first flush appends {A}, the second drops an empty section, and
    // the last appends {B}, so doubled or trailing separators leave no trace.
    GMenu* section = g_menu_new();
    bool any = false;
    auto flush = [&] {
      if (any) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
      any = false;
    };
    for (const auto& c : children) {
      if (c.kind == MenuNodeKind::Separator) {
        flush();
        continue;
      }
      append(app, section, c);
      any = true;
    }
    flush();
    // Releases the spare section that the last flush created.
    g_object_unref(section);
  }

  void append(GtkApplication* app, GMenu* into, const MenuNodeSpec& n) {
    if (n.kind == MenuNodeKind::Submenu) {
      GMenu* sub = g_menu_new();
      fill(app, sub, n.children);
      GMenuItem* item = g_menu_item_new_submenu(n.label.c_str(), G_MENU_MODEL(sub));
      // Ids that are empty or start with "submenu:" get no action and no entry in submenus_, so
      // set_children cannot find them.
      if (!n.id.empty() && !n.id.starts_with("submenu:")) {
        // A submenu that can be disabled (Export) follows an action of its own.
        const std::string name = action_name_of(n.id);
        if (!lookup(name)) {
          // The action has a boolean state because GTK's "submenu-action" tracks whether the
          // submenu is open.
          GSimpleAction* a = g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(FALSE));
          g_simple_action_set_enabled(a, n.enabled);
          g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
          g_object_unref(a);
        }
        g_menu_item_set_attribute(item, "submenu-action", "s", ("app." + name).c_str());
        submenus_[n.id] = sub;  // kept alive by the model
      }
      g_menu_append_item(into, item);
      g_object_unref(item);
      g_object_unref(sub);
      return;
    }
    // Entries that carry data (Open Recent, Export) share one parametrised action;
    // every other item has an action of its own for its enabled and checked state.
    const bool registered = !(n.id.starts_with("menu:open-recent:") || n.id.starts_with("menu:export:"));
    GMenuItem* item = g_menu_item_new(n.label.c_str(), nullptr);
    if (registered) {
      const std::string name = action_name_of(n.id);
      GSimpleAction* a = lookup(name);
      if (!a) {
        a = n.kind == MenuNodeKind::Check
                ? g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(n.checked))
                : g_simple_action_new(name.c_str(), nullptr);
        // The handler reports the id from the spec, since the action name no longer holds it.
        auto* ctx = new Ctx{this, n.id};
        g_signal_connect_data(a, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                                auto* c = static_cast<Ctx*>(p);
                                if (c->self->o_.activated) c->self->o_.activated(c->id);
                              }),
                              ctx, +[](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(a));
        g_object_unref(a);
      }
      // Applied to an action that already existed as well, so refilled children take the enabled
      // value of their new spec.
      g_simple_action_set_enabled(a, n.enabled);
      g_menu_item_set_detailed_action(item, ("app." + name).c_str());
      if (n.accelerator) {
        const std::string accel = gtk_accelerator_of(*n.accelerator);
        if (!accel.empty()) {
          const char* accels[] = {accel.c_str(), nullptr};
          // A real accelerator is bound on the application and also written to the item, while a
          // shown one is only written. If a spec has both, the real one wins.
          gtk_application_set_accels_for_action(app, ("app." + name).c_str(), accels);
          g_menu_item_set_attribute(item, "accel", "s", accel.c_str());
        }
      } else if (n.shown_accelerator) {
        set_accel_attribute(item, n.shown_accelerator);
        shown_only_.insert("app." + name);
      }
      // The count before the append is the index the item is about to get, so this has to stay
      // ahead of g_menu_append_item.
      places_[n.id] = {into, g_menu_model_get_n_items(G_MENU_MODEL(into))};
    } else if (n.enabled) {
      // The id travels as the action's string target, and the shared handler passes it to
      // activated.
      g_menu_item_set_action_and_target_value(item, (std::string("app.") + kDispatchAction).c_str(),
                                              g_variant_new_string(n.id.c_str()));
    } else {
      // The shared dispatch action cannot be disabled for one entry alone, so a disabled entry
      // points at the action that is permanently off.
      g_menu_item_set_detailed_action(item, (std::string("app.") + kDisabledAction).c_str());
    }
    g_menu_append_item(into, item);
    g_object_unref(item);
  }

  MenuBarOptions o_;
  // Borrowed pointers, keyed by the menu id and not by the action name.
  std::map<std::string, GMenu*> submenus_;
  // Where each registered item sits: its section (kept alive by the model) and position.
  std::map<std::string, std::pair<GMenu*, int>> places_;
  std::set<std::string> shown_only_;  // actions whose key is only shown
};

}  // namespace

std::unique_ptr<MenuSurface> make_menu_bar(MenuBarOptions options) { return std::make_unique<MenuBar>(std::move(options)); }

}  // namespace paperloom_lib::shell::gtk
