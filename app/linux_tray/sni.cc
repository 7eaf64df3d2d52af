/*
 * Serves the tray icon and its menu over D-Bus from a dedicated thread. Starting a service
 * connects to the bus, exports both objects, takes a bus name, builds the menu nodes and registers
 * with the watcher, in that order, while the caller waits for the outcome. From then on the
 * thread's loop answers property reads and method calls from the flattened nodes and hands clicks
 * to the tray's actions. A refresh asked for through the handle is carried over to that thread,
 * which rebuilds the nodes and signals the change; since nodes and revision stay on one thread,
 * they need no lock.
 */
#include "app/linux_tray/sni.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "app/linux_tray/actions.h"
#include "core/log.h"

namespace paperloom_lib::linux_tray {

namespace {

using paperloom_core::Error;

// GDBus checks incoming calls and property names against this description before the handlers run.
// The types given here have to match the variants item_property returns, so a new property needs
// an entry here and, unless an empty string will do, a branch there.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// The signatures here fix the argument types that menu_method unpacks with g_variant_get, so both
// have to change together. GDBus itself turns down a call whose arguments do not fit.
constexpr const char* kMenuXml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ia{sv})" name="removedProps"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
 </interface>
</node>)XML";

// Numbers the bus names asked for by this process, so that two services in it never ask for the
// same one.
std::atomic<int> g_started{0};

// Without icons the result is an empty array that still has the type a(iiay), as the overlay,
// attention and tooltip fields need. The variant is returned floating, for the receiver to take
// over.
GVariant* pixmaps_variant(bool with_icons) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (with_icons) {
    for (const auto& p : icons()) {
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
    }
  }
  return g_variant_builder_end(&b);
}

// One flattened menu node with its dbusmenu id.
struct Node {
  int id = 0;
  // -1 marks the root, which has no parent.
  int parent = -1;
  TrayMenuEntry entry;
  // Ids in menu order, each a key of the service's nodes_.
  std::vector<int> children;
};

// One exported item with its menu. Once start has succeeded, the object has to outlive its
// detached thread, which goes on using the plain this pointer; running() sees to that by holding a
// reference.
class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(AppHandle app) : app_(app) {}

  // Blocks until the thread reports that the item is registered or that a step failed. The two bus
  // calls on the way may each take up to 5000 ms, so a thread that must stay responsive should not
  // call this.
  paperloom_core::Status start(const std::string& address) {
    std::promise<paperloom_core::Status> started;
    auto fut = started.get_future();
    thread_ = std::thread([this, address, &started] { run(address, started); });
    auto st = fut.get();
    // The join is needed because destroying a Service whose thread is still joinable would
    // terminate the program.
    if (!st) thread_.join();
    else thread_.detach();  // serves for the life of the process
    return st;
  }

  // From any thread: the service reads the item again on its own thread.
  void request_refresh() {
    // Called from another thread, this queues the rebuild on ctx_ and returns, so the caller waits
    // for neither the menu nor the bus.
    g_main_context_invoke_full(ctx_, G_PRIORITY_DEFAULT, +[](gpointer p) -> gboolean {
          static_cast<Service*>(p)->rebuild(true);
          return G_SOURCE_REMOVE;
        }, this, nullptr);
  }

 private:
  void run(const std::string& address, std::promise<paperloom_core::Status>& started) {
    // The context must be the thread's default before the objects are registered: GDBus delivers
    // calls to the context that was the default at registration. Without the push they would go to
    // the global default context instead of this thread's loop.
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    // An empty address means the session bus, over the connection GIO shares within the process.
    // An explicit address gets a private connection, and the message-bus flag makes GIO send the
    // Hello a bus expects first.
    conn_ = address.empty()
                ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)
                : g_dbus_connection_new_for_address_sync(
                      address.c_str(),
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &err);
    // Joins the given prefix with GLib's own message and frees err. The promise is set last, as
    // that wakes start, which then joins this thread.
    auto fail = [&](std::string what) {
      if (err) {
        what += err->message;
        g_clear_error(&err);
      }
      g_main_context_pop_thread_default(ctx_);
      started.set_value(std::unexpected(Error::msg(what)));
    };
    if (!conn_) return fail("cannot reach the session bus: ");
    // Comes before the registration with the watcher, so that a desktop reading the item straight
    // afterwards finds both objects. Calls that arrive before the loop runs wait in ctx_.
    if (!export_objects(&err)) return fail("cannot export the tray objects: ");
    // In process 4321 the first name is org.kde.StatusNotifierItem-4321-1.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_started);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", bus_name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) return fail("cannot take the tray's bus name: ");
    g_variant_unref(r);
    // Fills the nodes before a desktop learns of the item. Nothing is announced, since no client
    // has read an earlier menu.
    rebuild(false);
    r = g_dbus_connection_call_sync(conn_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                                    g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                    nullptr, &err);
    if (!r) return fail("cannot register with the StatusNotifierWatcher: ");
    g_variant_unref(r);
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Releases start. The loop below then keeps this thread for good, as nothing in the class
    // quits it.
    started.set_value({});
    g_main_loop_run(loop_);
  }

  bool export_objects(GError** err) {
    item_info_ = g_dbus_node_info_new_for_xml(kItemXml, err);
    // The second description is parsed only if the first one was, so the one null check covers
    // both and err tells which failed.
    menu_info_ = item_info_ ? g_dbus_node_info_new_for_xml(kMenuXml, err) : nullptr;
    if (!menu_info_) return false;
    // The slot after the property getter is the setter; it stays null because every property is
    // declared read-only.
    static const GDBusInterfaceVTable item_vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
            GDBusMethodInvocation* inv, gpointer self) { static_cast<Service*>(self)->item_method(method, inv); },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
            gpointer) -> GVariant* { return item_property(name); },
        nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer self) { static_cast<Service*>(self)->menu_method(method, params, inv); },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
            gpointer) -> GVariant* { return menu_property(name); },
        nullptr, {}};
    if (!g_dbus_connection_register_object(conn_, "/StatusNotifierItem", item_info_->interfaces[0], &item_vtable, this,
                                           nullptr, err)) {
      return false;
    }
    // GDBus returns a registration id, with 0 meaning failure, hence the comparison.
    return g_dbus_connection_register_object(conn_, "/MenuBar", menu_info_->interfaces[0], &menu_vtable, this,
                                             nullptr, err) != 0;
  }

  // GDBus asks only for names declared in kItemXml, so the last line is reached by IconThemePath,
  // IconName, OverlayIconName, AttentionIconName and AttentionMovieName, all strings. A property
  // of another type must get its own branch above it.
  static GVariant* item_property(const gchar* name) {
    const std::string n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string("orvanta");
    if (n == "Title") return g_variant_new_string("Orvanta");
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "Menu") return g_variant_new_object_path("/MenuBar");
    // FALSE tells the desktop that a plain click means Activate, not opening the menu.
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "IconPixmap") return pixmaps_variant(true);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps_variant(false);
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(false), "Orvanta", "");
    return g_variant_new_string("");  // the icon, theme and attention names are empty
  }

  static GVariant* menu_property(const gchar* name) {
    const std::string n = name;
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    // Left for IconThemePath, which is declared as an array of strings.
    return g_variant_new_strv(nullptr, 0);
  }

  // Activate toggles the quick entry. ContextMenu, SecondaryActivate and Scroll do nothing but
  // still get the empty reply, without which the caller would wait for its timeout.
  void item_method(const std::string& method, GDBusMethodInvocation* inv) {
    // The quick entry's window is the toolkit's: the toggle is posted there.
    if (method == "Activate") commands::tray::on_menu_item(app_, "tray:quick-entry");
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // The menu as dbusmenu ids: 0 is the root.
  void rebuild(bool announce) {
    // Ids are handed out anew on each rebuild, depth first. With no tabs open, Tabs is 4, its
    // placeholder 5 and the import entry 6; with two tabs open, those are 5 and 6 and the import
    // entry is 7. An id therefore belongs to one layout, and clients have to fetch the next one
    // after LayoutUpdated.
    nodes_.clear();
    nodes_[0] = Node{0, -1, {}, {}};
    int next = 1;
    // A std::function, so that the lambda can call itself for submenus.
    std::function<void(int, const std::vector<TrayMenuEntry>&)> add = [&](int parent, const auto& entries) {
      for (const auto& e : entries) {
        const int id = next++;
        nodes_[id] = Node{id, parent, e, {}};
        // The parent was inserted before its children, so this finds it and creates nothing.
        nodes_[parent].children.push_back(id);
        if (e.kind == TrayMenuEntry::Kind::Submenu) add(id, e.children);
      }
    };
    add(0, build_menu(app_));
    // The build in run gives revision 1 and each refresh adds one, even if no entry changed.
    // GetLayout returns the same number, which lets a client match a layout to the signal.
    ++revision_;
    if (announce) {
      // Parent 0 is the root: the whole tree is to be read again.
      g_dbus_connection_emit_signal(conn_, nullptr, "/MenuBar", "com.canonical.dbusmenu", "LayoutUpdated",
                                    g_variant_new("(ui)", revision_, 0), nullptr);
    }
  }

  GVariant* props_of(const Node& n) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (n.id == 0) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      return g_variant_builder_end(&b);
    }
    const auto& e = n.entry;
    // A separator sends its type alone; other entries leave the type out, as the protocol's
    // default is the standard kind.
    if (e.kind == TrayMenuEntry::Kind::Separator) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e.label.c_str()));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(e.enabled));
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(e.visible));
      if (e.kind == TrayMenuEntry::Kind::Submenu) {
        g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
    }
    return g_variant_builder_end(&b);
  }

  GVariant* layout_of(int id, int depth) {
    // at throws for an unknown id, so menu_method checks the parent first; child ids come from the
    // same rebuild and exist.
    const Node& n = nodes_.at(id);
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    // Depth counts the levels still wanted: 0 gives an empty child list, and a negative value
    // means no limit. With depth 1 on the root, Tabs is among the children but its own tabs are
    // not listed.
    if (depth != 0) {
      for (int c : n.children) g_variant_builder_add(&kids, "v", layout_of(c, depth < 0 ? -1 : depth - 1));
    }
    // g_variant_new closes the builder passed for av, so kids needs no end or clear of its own.
    return g_variant_new("(i@a{sv}av)", id, props_of(n), &kids);
  }

  void menu_method(const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
    if (method == "GetLayout") {
      gint32 parent = 0, depth = -1;
      // The nullptr skips the requested property names: each node comes with everything props_of
      // gives it.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
      // An id that is not in the menu is answered as if the root had been asked for.
      if (!nodes_.count(parent)) parent = 0;
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", revision_, layout_of(parent, depth)));
    } else if (method == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint32 id = 0;
      while (g_variant_iter_next(ids, "i", &id)) {
        // Unknown ids are left out of the answer and not reported.
        if (nodes_.count(id)) g_variant_builder_add(&b, "(i@a{sv})", id, props_of(nodes_.at(id)));
      }
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* value = nullptr;
      if (nodes_.count(id)) {
        GVariant* props = props_of(nodes_.at(id));
        value = g_variant_lookup_value(props, name, nullptr);
        // The floating dictionary is sunk and dropped here, since nothing else takes it over. A
        // value found in it holds its own reference and survives.
        g_variant_unref(g_variant_ref_sink(props));
      }
      // Reached for an unknown id and for a property the node lacks, such as the label of a
      // separator.
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error", "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
    } else if (method == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // The reply below is the same whether or not the event led to an action.
      on_event(id, event);
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      gint32 id = 0;
      const gchar* event = nullptr;
      GVariant* data = nullptr;
      guint32 ts = 0;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // event points into the message and is not freed, whereas data comes with a reference to
      // drop on every turn.
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &ts)) {
        // Unknown ids are collected for idErrors and do not stop the events after them.
        if (!nodes_.count(id)) g_variant_builder_add(&errors, "i", id);
        else on_event(id, event);
        g_variant_unref(data);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    } else if (method == "AboutToShow") {
      // FALSE because rebuild pushes a change when it happens, so there is nothing to look for
      // when the menu opens.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                               g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      // Reached only if kMenuXml declares a method that has no branch here, as GDBus rejects
      // undeclared names itself.
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
  }

  void on_event(int id, const std::string& event) {
    if (event != "clicked") return;
    auto it = nodes_.find(id);
    // An empty menu_id covers the root, separators, the Tabs entry and its placeholder. Disabled
    // entries are checked as well, since a client can send a click whatever it has drawn.
    if (it == nodes_.end() || it->second.entry.menu_id.empty() || !it->second.entry.enabled) return;
    commands::tray::on_menu_item(app_, it->second.entry.menu_id);
  }

  AppHandle app_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* item_info_ = nullptr;
  GDBusNodeInfo* menu_info_ = nullptr;
  std::string bus_name_;
  std::map<int, Node> nodes_;
  guint32 revision_ = 0;
};

// Holds the service weakly, so refreshing one that is gone does nothing.
class Handle final : public TrayHandle {
 public:
  explicit Handle(std::weak_ptr<Service> s) : service_(std::move(s)) {}
  void refresh() override {
    if (auto s = service_.lock()) s->request_refresh();
  }

 private:
  std::weak_ptr<Service> service_;
};

// Services live as long as the process (their thread runs their loop).
std::vector<std::shared_ptr<Service>>& running() {
  // Allocated and not freed, so that no static destructor takes the services away from their
  // detached threads at exit.
  static auto* list = new std::vector<std::shared_ptr<Service>>;
  return *list;
}
std::mutex running_mu;

}  // namespace

paperloom_core::Result<std::shared_ptr<TrayHandle>> start_dbus_service(const AppHandle& app, const std::string& address) {
  auto service = std::make_shared<Service>(app);
  // On failure the thread has already been joined, so the service can be destroyed on return.
  if (auto st = service->start(address); !st) return std::unexpected(st.error());
  {
    std::lock_guard lock(running_mu);
    running().push_back(service);
  }
  return std::shared_ptr<TrayHandle>(std::make_shared<Handle>(service));
}

// The address keeps its default, the session bus. This has to run before build, which copies the
// starter when called.
void install_dbus_service() {
  set_starter([](const AppHandle& app) { return start_dbus_service(app); });
}

}  // namespace paperloom_lib::linux_tray
