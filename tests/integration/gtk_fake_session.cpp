// A private session bus with the two desktop services the GTK host talks to.
#include <gio/gio.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "tests/integration/gtk_test_support.h"

namespace vorn::testing {

namespace {

// GDBus checks incoming calls against this description, so `on_call` sees only methods declared
// here, with arguments of the declared types.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

}  // namespace

// State shared between the test's thread and a service thread that runs `loop` on its own
// `context`. D-Bus callbacks write on the service thread under `mutex`, and the accessors of
// `FakeSession` copy under the same lock. Its address must stay fixed, since the thread and the
// callbacks hold raw pointers to it.
struct FakeSession::Impl {
  GTestDBus* bus = nullptr;
  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;

  mutable std::mutex mutex;
  // Serves two waits, the one for `names_owned` in `start` and the one for `file_manager_owned` in
  // `set_file_manager`; each checks its own condition.
  std::condition_variable ready_cv;
  int names_owned = 0;                    // guarded by mutex
  std::vector<std::string> items;         // guarded by mutex
  std::vector<std::string> shown_items;   // guarded by mutex
  guint file_manager_name = 0;            // service thread only
  bool file_manager_owned = false;        // guarded by mutex
  GDBusConnection* connection = nullptr;  // service thread only
  std::unique_ptr<FakeNotificationServer> notifications;

  // Handles the calls for both exported objects, told apart by method name alone. Each path must
  // answer the invocation, or the caller would wait until its timeout.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string name = method;
    if (name == "ShowItems") {
      const gchar** uris = nullptr;
      // This format allocates only the array, while the strings still belong to `parameters`.
      // Hence they are copied into `shown_items` and only the array is freed.
      g_variant_get(parameters, "(^a&s&s)", &uris, nullptr);
      {
        std::lock_guard lock(self->mutex);
        for (const gchar** uri = uris; uri && *uri; ++uri) self->shown_items.emplace_back(*uri);
      }
      g_free(uris);
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (name == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item may register by object path or by bus name, and both become bus name plus path.
      // From sender ":1.7", "/Tray" gives ":1.7/Tray", while "org.example.App" gives
      // "org.example.App/StatusNotifierItem". `TrayItem::parse` splits this form again.
      std::string item =
          service[0] == '/' ? std::string(sender) + service : std::string(service) + "/StatusNotifierItem";
      {
        std::lock_guard lock(self->mutex);
        self->items.push_back(item);
      }
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    (void)interface;
    // Host registrations and ShowFolders end here: they get an empty reply and leave no record.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string name = property;
    // Claims that a tray host is present although none is needed, so an item that asks first finds
    // somewhere to show itself.
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // The remaining declared property is the list of items, so a property added to the XML needs
    // its own branch above or it would be answered with this list.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items) g_variant_builder_add(&items, "s", item.c_str());
    return g_variant_builder_end(&items);
  }

  void export_object(GDBusConnection* connection, const char* xml, const char* path) {
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_property, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed node
    // can be dropped.
    g_dbus_node_info_unref(node);
  }

  // Service thread: takes or gives up the file manager's bus name.
  void own_file_manager(bool own) {
    if (!own) {
      // The id is 0 when the name was not requested; giving it up then only clears the flag and
      // wakes the waiter.
      if (file_manager_name) g_bus_unown_name(file_manager_name);
      file_manager_name = 0;
      std::lock_guard lock(mutex);
      file_manager_owned = false;
      ready_cv.notify_all();
      return;
    }
    // Owning a name is asynchronous. The flag rises only in the callback, once the bus has granted
    // the name, and that is what `set_file_manager` waits for.
    file_manager_name = g_bus_own_name_on_connection(
        connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          std::lock_guard lock(self->mutex);
          self->file_manager_owned = true;
          self->ready_cv.notify_all();
        },
        nullptr, this, nullptr);
  }

  void export_service(GDBusConnection* connection, const char* xml, const char* path, const char* bus_name) {
    // The object is exported before the name is requested, so a client that sees the name appear
    // can already call it.
    export_object(connection, xml, path);
    g_bus_own_name_on_connection(
        connection, bus_name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          std::lock_guard lock(self->mutex);
          ++self->names_owned;
          self->ready_cv.notify_all();
        },
        nullptr, this, nullptr);
  }

  void serve(std::string address) {
    // GDBus delivers callbacks to the context that is the thread's default when an object is
    // registered or a name requested. Without this push they would go to the default context
    // instead of `loop`.
    g_main_context_push_thread_default(context);
    // A connection separate from the process's shared one, so the services have their own unique
    // name on the bus. The message bus flag makes it register with the bus.
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    this->connection = connection;
    if (connection) {
      // This object is there from the beginning but without its well-known name;
      // `own_file_manager` switches only the name.
      export_object(connection, kFileManagerXml, "/org/freedesktop/FileManager1");
      export_service(connection, kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
      g_main_loop_run(loop);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
  }
};

// The order matters: the bus must be up before its address is read, and the context and loop must
// exist before the thread that uses them begins.
std::unique_ptr<FakeSession> FakeSession::start() {
  auto impl = std::make_unique<Impl>();
  impl->bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(impl->bus);  // sets DBUS_SESSION_BUS_ADDRESS for the whole process
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  Impl* raw = impl.get();
  std::string address = g_test_dbus_get_bus_address(impl->bus);
  impl->thread = std::thread([raw, address] { raw->serve(address); });
  std::unique_lock lock(impl->mutex);
  // The count is 1 because `serve` calls `export_service` once; another service exported that way
  // must raise it. The file manager's name is not counted, so a new session has none until
  // `set_file_manager(true)`.
  if (!impl->ready_cv.wait_for(lock, testing_tools::kEventuallyBound, [&] { return impl->names_owned == 1; }))
    throw std::runtime_error("the fake session services did not start");
  lock.unlock();
  impl->notifications = FakeNotificationServer::start_on(address, {});
  return std::unique_ptr<FakeSession>(new FakeSession(std::move(impl)));
}

FakeSession::FakeSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Takes things down in reverse: the notification server while the bus still runs, then the loop
// and its thread, and only after the join the loop and context that thread was using. The bus goes
// last.
FakeSession::~FakeSession() {
  impl_->notifications.reset();
  g_main_loop_quit(impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  g_test_dbus_down(impl_->bus);
  g_object_unref(impl_->bus);
}

std::vector<ShownNotification> FakeSession::notifications() const {
  std::vector<ShownNotification> shown;
  for (const auto& n : impl_->notifications->notifications()) shown.push_back({n.app_name, n.summary, n.body});
  return shown;
}

FakeNotificationServer& FakeSession::notification_server() { return *impl_->notifications; }

void FakeSession::set_file_manager(bool present) {
  struct Ask {
    Impl* impl;
    bool own;
  };
  // `own_file_manager` touches fields that belong to the service thread, so the request is handed
  // to its context. The second lambda frees the `Ask` after the first has run.
  g_main_context_invoke_full(
      impl_->context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* ask = static_cast<Ask*>(data);
        ask->impl->own_file_manager(ask->own);
        return G_SOURCE_REMOVE;
      },
      new Ask{impl_.get(), present}, [](gpointer data) { delete static_cast<Ask*>(data); });
  std::unique_lock lock(impl_->mutex);
  // The condition is checked before sleeping, so a change that happened before the lock was taken
  // is not missed.
  if (!impl_->ready_cv.wait_for(lock, testing_tools::kEventuallyBound,
                                [&] { return impl_->file_manager_owned == present; }))
    throw std::runtime_error("the fake file manager did not change");
}

std::vector<std::string> FakeSession::shown_items() const {
  // Returns a copy made under the lock, because the service thread may append while the caller is
  // still reading.
  std::lock_guard lock(impl_->mutex);
  return impl_->shown_items;
}

std::vector<std::string> FakeSession::tray_items() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items;
}

namespace {

// Lives on the stack of `call` and is filled in by the completion callback; `done` is separate
// because a failed call also leaves `answer` null.
struct Pending {
  GVariant* answer = nullptr;
  bool done = false;
};

// One call on the session bus, answered while the default loop turns.
GVariant* call(const std::string& bus_name, const std::string& path, const char* interface, const char* method,
               GVariant* parameters) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  Pending pending;
  // Asynchronous because the called object may be served by this process's default loop: a
  // blocking call would stop the very loop that has to answer. The call itself gives up after 5000
  // ms.
  g_dbus_connection_call(
      bus, bus_name.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        p->done = true;
      },
      &pending);
  wait_until([&] { return pending.done; });
  g_object_unref(bus);
  // Null when the call failed; otherwise the caller owns the answer and must unref it.
  return pending.answer;
}

// Walks the menu depth first, so entries come out in display order with a submenu's entries right
// after their parent. A node without a label, such as a separator, is left out, but its children
// are still visited.
void collect_labels(GVariant* node, std::vector<TrayEntry>& labels) {
  // (ia{sv}av): id, properties, children
  gint32 id = 0;
  g_variant_get_child(node, 0, "i", &id);
  GVariant* properties = g_variant_get_child_value(node, 1);
  const gchar* label = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &label)) labels.push_back({id, label});
  g_variant_unref(properties);
  GVariant* children = g_variant_get_child_value(node, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children are an array of variants, so each has to be unwrapped once before it has the
    // (ia{sv}av) shape the recursion expects.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    collect_labels(child, labels);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
}

}  // namespace

// Splits at the first slash, which a bus name cannot contain: ":1.7/Tray" gives ":1.7" and
// "/Tray". Without a slash the whole text is the bus name and the path is "/".
TrayItem TrayItem::parse(const std::string& registered) {
  auto slash = registered.find('/');
  return {registered.substr(0, slash), slash == std::string::npos ? "/" : registered.substr(slash)};
}

// `before` is the number of items seen earlier; with 2, it waits for a third. This works because
// `items` only grows. Empty when no new item comes in time.
std::optional<TrayItem> newest_tray_item(const FakeSession& session, std::size_t before, double seconds) {
  std::optional<TrayItem> item;
  wait_until(
      [&] {
        auto items = session.tray_items();
        if (items.size() <= before) return false;
        item = TrayItem::parse(items.back());
        return true;
      },
      seconds);
  return item;
}

// Text and object paths are returned as they are. A failed call and a value of another type both
// give "", so the caller cannot tell them apart.
std::string tray_property(const TrayItem& item, const char* name) {
  GVariant* answer = call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!answer) return {};
  GVariant* boxed = nullptr;
  g_variant_get(answer, "(v)", &boxed);
  std::string value =
      g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)
          ? g_variant_get_string(boxed, nullptr)
          : "";
  g_variant_unref(boxed);
  g_variant_unref(answer);
  return value;
}

namespace {

std::string menu_path(const TrayItem& item) { return tray_property(item, "Menu"); }

}  // namespace

// `entry_id` is an id that `read_tray_menu` reported. True means that the menu answered the event,
// not that its effect has already happened.
bool click_tray_entry(const TrayItem& item, int entry_id) {
  std::string path = menu_path(item);
  if (path.empty()) return false;
  GVariant* answer = call(item.bus_name, path, "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u));
  if (!answer) return false;
  g_variant_unref(answer);
  return true;
}

std::vector<TrayEntry> read_tray_menu(const TrayItem& item) {
  std::vector<TrayEntry> labels;
  std::string path = menu_path(item);
  if (path.empty()) return labels;
  const gchar* none[] = {nullptr};
  // Asks for the tree from the root entry 0, with depth -1 for all levels and an empty name list
  // for all properties.
  GVariant* layout =
      call(item.bus_name, path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, -1, none));
  if (!layout) return labels;
  // The answer holds a revision number first and the root node second, hence child 1.
  GVariant* root = g_variant_get_child_value(layout, 1);
  collect_labels(root, labels);
  g_variant_unref(root);
  g_variant_unref(layout);
  return labels;
}

}  // namespace vorn::testing
