/*
 * Plays a desktop notification service on a D-Bus session bus and records what it is sent.
 * start_on() builds the shared Impl and launches a thread running serve(), which connects, exports
 * the object, requests the name and turns a GLib loop; start_on() returns once the name is owned.
 * Incoming calls reach on_call() on that thread and leave through answer(), which replies or parks
 * them until release_held(). Test threads read and change the same Impl under its mutex and wait
 * on its condition variable. Destruction stops the loop and joins the thread before anything the
 * thread uses is freed.
 */
#include "tests/fakes/fake_notification_server.h"

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorn::testing {

namespace {

// GDBus checks incoming calls against this description before dispatching them, so on_call() can
// unpack the arguments without testing their types. The two signals are declared but not emitted
// here.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

struct FakeNotificationServer::Impl {
  GTestDBus* own_bus = nullptr;  // null when serving on the caller's bus
  std::string address;
  std::thread thread;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;

  mutable std::mutex mutex;
  // One condition serves several predicates (name owned, failed, notifications received, calls
  // held), hence notify_all at each change.
  mutable std::condition_variable changed;
  bool name_owned = false;                     // guarded by mutex
  bool failed = false;                         // guarded by mutex
  Options options;                             // guarded by mutex
  std::vector<ReceivedNotification> received;  // guarded by mutex
  int capability_requests = 0;                 // guarded by mutex
  std::vector<GDBusMethodInvocation*> held;    // guarded by mutex; references of ours
  std::vector<GVariant*> held_answers;         // guarded by mutex; beside `held`
  uint32_t next_id = 1;                        // guarded by mutex

  // Service thread: answers now, or holds the answer while hanging.
  void answer(GDBusMethodInvocation* invocation, GVariant* value) {
    std::unique_lock lock(mutex);
    if (options.hanging) {
      // Returning a value later consumes the reference the handler was given; this extra one keeps
      // the invocation alive until release_held() drops it.
      held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      // A new GVariant is floating, so it is sunk to own it while parked. Null is stored too,
      // which keeps both vectors at equal length and matching indexes.
      held_answers.push_back(value ? g_variant_ref_sink(value) : nullptr);
      changed.notify_all();
      return;
    }
    // The reply goes out without the mutex, which guards only our state.
    lock.unlock();
    g_dbus_method_invocation_return_value(invocation, value);
  }

  // Service thread.
  void release_held(bool with_error) {
    std::vector<GDBusMethodInvocation*> calls;
    std::vector<GVariant*> answers;
    {
      std::lock_guard lock(mutex);
      // Swapping both lists under one lock takes matching pairs and leaves them empty, so a call
      // cannot be answered twice and the replies are sent unlocked.
      calls.swap(held);
      answers.swap(held_answers);
      changed.notify_all();
    }
    for (size_t i = 0; i < calls.size(); ++i) {
      if (with_error)
        g_dbus_method_invocation_return_dbus_error(calls[i], "org.freedesktop.DBus.Error.Failed", "server stopped");
      else
        g_dbus_method_invocation_return_value(calls[i], answers[i]);
      // Sending takes its own reference to the value, so ours is dropped here, also on the error
      // path where the value was not sent.
      if (answers[i]) g_variant_unref(answers[i]);
      g_object_unref(calls[i]);
    }
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string name = method;
    if (name == "Notify") {
      ReceivedNotification n;
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      const gchar** actions = nullptr;
      GVariant* hints = nullptr;
      // The `&s` strings point into `parameters` and are copied below. `^a&s` allocates just the
      // array, so g_free suffices for it, while `@a{sv}` returns a reference that must be
      // released.
      g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app, &n.replaces_id, &icon, &summary, &body, &actions,
                    &hints, &n.expire_timeout);
      n.app_name = app;
      n.icon = icon;
      n.summary = summary;
      n.body = body;
      for (const gchar** a = actions; a && *a; ++a) n.actions.emplace_back(*a);
      g_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(self->mutex);
        // Refusal is tested before recording and before answer(), so a refused Notify is neither
        // listed nor held, even while hanging.
        if (self->options.refusing) {
          g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.ServiceUnknown",
                                                     "The name org.freedesktop.Notifications is not owned");
          return;
        }
        // A replacement keeps the id it names and uses up no new one: replaces_id 0, 1, 0 on a
        // fresh server gives ids 1, 1, 2.
        n.id = n.replaces_id ? n.replaces_id : self->next_id++;
        self->received.push_back(n);
        // Waiters wake before the reply is sent, so a recorded notification may still be
        // unanswered.
        self->changed.notify_all();
      }
      return self->answer(invocation, g_variant_new("(u)", n.id));
    }
    if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      {
        std::lock_guard lock(self->mutex);
        ++self->capability_requests;
        for (const auto& cap : self->options.capabilities) g_variant_builder_add(&caps, "s", cap.c_str());
      }
      // g_variant_new consumes the builder, so it needs no separate clearing.
      return self->answer(invocation, g_variant_new("(as)", &caps));
    }
    if (name == "GetServerInformation")
      return self->answer(invocation, g_variant_new("(ssss)", "fake", "vorn tests", "1", "1.2"));
    // A null value is sent as an empty reply, which fits a method without out arguments.
    self->answer(invocation, nullptr);  // CloseNotification
  }

  void serve() {
    // GDBus delivers method calls and name callbacks to the context that is the thread default at
    // registration, so this must come before both.
    g_main_context_push_thread_default(context);
    // A private connection, not the process's shared one, so closing it below leaves the caller's
    // connections alone.
    GDBusConnection* connection =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (!connection) {
      std::lock_guard lock(mutex);
      failed = true;
      changed.notify_all();
    } else {
      static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
      // The object is exported before the name is requested, so a client that sees the name finds
      // the object behind it.
      g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      guint owner = g_bus_own_name_on_connection(
          connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            std::lock_guard lock(self->mutex);
            self->name_owned = true;
            self->changed.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            std::lock_guard lock(self->mutex);
            // Losing the name counts as failure only if it was never owned, for example when
            // another service already holds it.
            self->failed = !self->name_owned;
            self->changed.notify_all();
          },
          this, nullptr);
      g_main_loop_run(loop);
      // Runs after the loop has quit but while the connection is open; the flush below pushes
      // these errors out before the close.
      release_held(true);
      g_bus_unown_name(owner);
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
  }

  // Runs `work` on the service thread.
  void on_service_thread(std::function<void()> work) {
    // Called from another thread, this queues the work on the service loop. The function is moved
    // to the heap because it outlives this call, and the destroy callback deletes it.
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

std::unique_ptr<FakeNotificationServer> FakeNotificationServer::start(Options options) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);  // sets DBUS_SESSION_BUS_ADDRESS for the whole process
  auto server = start_on(g_test_dbus_get_bus_address(bus), std::move(options));
  server->impl_->own_bus = bus;
  return server;
}

std::unique_ptr<FakeNotificationServer> FakeNotificationServer::start_on(const std::string& bus_address,
                                                                         Options options) {
  auto impl = std::make_unique<Impl>();
  impl->address = bus_address;
  impl->options = std::move(options);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // The Impl stays at this address when its unique_ptr moves into the server, so the thread's
  // pointer remains valid.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  std::unique_ptr<FakeNotificationServer> server(new FakeNotificationServer(std::move(impl)));
  std::unique_lock lock(raw->mutex);
  bool settled =
      raw->changed.wait_for(lock, testing_tools::kEventuallyBound, [&] { return raw->name_owned || raw->failed; });
  if (!settled || raw->failed) {
    // Unwinding destroys `server`, whose destructor joins a thread that may itself need this
    // mutex.
    lock.unlock();
    throw std::runtime_error("the fake notification server could not take its name on the bus");
  }
  return server;
}

FakeNotificationServer::FakeNotificationServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeNotificationServer::~FakeNotificationServer() {
  g_main_loop_quit(impl_->loop);
  // The thread uses the loop, the context and the bus until serve() returns, so all three are
  // released after the join, the bus last.
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  if (impl_->own_bus) {
    g_test_dbus_down(impl_->own_bus);
    g_object_unref(impl_->own_bus);
  }
}

std::string FakeNotificationServer::bus_address() const { return impl_->address; }

std::vector<ReceivedNotification> FakeNotificationServer::notifications() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

int FakeNotificationServer::capability_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->capability_requests;
}

size_t FakeNotificationServer::held_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held.size();
}

// Applies from the next GetCapabilities; an answer already held keeps the list it was built with.
void FakeNotificationServer::set_capabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.capabilities = std::move(capabilities);
}

void FakeNotificationServer::set_refusing(bool refusing) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.refusing = refusing;
}

void FakeNotificationServer::set_hanging(bool hanging) {
  {
    std::lock_guard lock(impl_->mutex);
    // The flag is cleared before the release is queued, so a call arriving in between is answered
    // at once instead of being parked after the release.
    impl_->options.hanging = hanging;
  }
  if (!hanging) {
    Impl* impl = impl_.get();
    // The release runs later on the service thread, so held calls may still be unanswered when
    // this returns.
    impl->on_service_thread([impl] { impl->release_held(false); });
  }
}

bool FakeNotificationServer::wait_for_notifications(size_t count, std::chrono::milliseconds guard) const {
  std::unique_lock lock(impl_->mutex);
  // Counts everything recorded since the start, not what arrives during the wait; if enough are
  // there already, it returns at once.
  return impl_->changed.wait_for(lock, guard, [&] { return impl_->received.size() >= count; });
}

bool FakeNotificationServer::wait_for_held(size_t count, std::chrono::milliseconds guard) const {
  std::unique_lock lock(impl_->mutex);
  // Counts calls of any method held at this moment; a release brings the number back to zero.
  return impl_->changed.wait_for(lock, guard, [&] { return impl_->held.size() >= count; });
}

}  // namespace vorn::testing
