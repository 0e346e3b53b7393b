#include <gio/gio.h>

#include <deque>
#include <memory>
#include <mutex>

#include "src/core/log.h"
#include "src/host/gtk/gerror.h"
#include "src/host/gtk/glib_owned.h"
#include "src/host/gtk/gtk_facilities.h"
#include "src/host/notification_text.h"

namespace vorn::host::gtk {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// D-Bus's own default: a service that has not answered by then is not going to.
constexpr int kCallTimeoutMs = 25'000;

}  // namespace

struct GtkNotifier::State {
  std::string app_name;
  Owned<GCancellable> cancellable{g_cancellable_new()};  // cancelled when the notifier goes

  // UI thread only.
  Owned<GDBusConnection> connection;
  bool connecting = false;
  bool capabilities_asked = false;
  bool capabilities_answered = false;  // answered or failed: the body's form is known
  bool markup = false;                 // the server reads body markup
  std::deque<Notification> waiting;    // until the bus connection is there
  // Bodies whose form depends on the capabilities wait for their answer, and so does
  // everything sent after them, so that the order stays as it was asked.
  std::deque<Notification> held;

  mutable std::mutex mutex;
  std::optional<std::vector<std::string>> capabilities;  // guarded by mutex
  bool asking = false;                                   // guarded by mutex
};

namespace {

using State = GtkNotifier::State;

// A reference to the state that travels with an asynchronous call.
struct Ticket {
  std::shared_ptr<State> state;
  std::function<void(const std::string&)> on_failure;  // of the notification sent, if any
};

// A notification that could not be shown: to its sender, or one line of ours.
void failed(const std::function<void(const std::string&)>& on_failure, std::string_view what, GError* error) {
  if (!on_failure) return log_line(take_gerror(what, error));
  on_failure(take_gerror_message(error));
}

// A call cancelled because the notifier went: nothing to tell, and the error is freed.
bool dropped_as_cancelled(GError* error) {
  if (!error || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
  g_error_free(error);
  return true;
}

void send(const std::shared_ptr<State>& state, const Notification& n);

// UI thread: the capabilities are known (an unanswered question counts as plain text).
void capabilities_known(const std::shared_ptr<State>& state, bool markup) {
  state->capabilities_answered = true;
  state->markup = markup;
  while (!state->held.empty()) {
    send(state, state->held.front());
    state->held.pop_front();
  }
}

void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
  GError* error = nullptr;
  Owned<GVariant> answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  if (!answer) {
    if (dropped_as_cancelled(error)) return;
    log_line(take_gerror("notification: the server's capabilities", error));
    capabilities_known(ticket->state, false);
    return;
  }
  std::vector<std::string> capabilities;
  GVariantIter* iter = nullptr;
  const gchar* capability = nullptr;
  g_variant_get(answer.get(), "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &capability)) capabilities.emplace_back(capability);
  g_variant_iter_free(iter);
  answer.reset();
  bool markup = server_reads_body_markup(capabilities);
  {
    std::lock_guard lock(ticket->state->mutex);
    ticket->state->capabilities = std::move(capabilities);
  }
  capabilities_known(ticket->state, markup);
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
  GError* error = nullptr;
  if (Owned<GVariant> answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)); answer) return;
  if (dropped_as_cancelled(error)) return;
  failed(ticket->on_failure, "notification", error);
}

// UI thread.
void send(const std::shared_ptr<State>& state, const Notification& n) {
  // Before the capabilities are known only bodies that read the same either way come here.
  std::string body = notification_body(n.body, state->markup);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const gchar* no_actions[] = {nullptr};
  GVariant* parameters = g_variant_new("(susss^as@a{sv}i)", state->app_name.c_str(), 0u, "", n.title.c_str(),
                                       body.c_str(), no_actions, g_variant_builder_end(&hints), -1);
  g_dbus_connection_call(state->connection.get(), kService, kPath, kService, "Notify", parameters,
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, state->cancellable.get(),
                         on_sent, new Ticket{state, n.on_failure});
}

// UI thread: sends now, or holds until the capabilities tell the body's form.
void offer(const std::shared_ptr<State>& state, Notification n) {
  bool depends = notification_body(n.body, true) != n.body;
  if (!state->capabilities_answered && (depends || !state->held.empty())) return state->held.push_back(std::move(n));
  send(state, n);
}

// UI thread.
void ask_capabilities(const std::shared_ptr<State>& state) {
  if (state->capabilities_asked) return;
  state->capabilities_asked = true;
  g_dbus_connection_call(state->connection.get(), kService, kPath, kService, "GetCapabilities", nullptr,
                         G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, state->cancellable.get(),
                         on_capabilities, new Ticket{state});
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
  State& state = *ticket->state;
  GError* error = nullptr;
  Owned<GDBusConnection> connection(g_bus_get_finish(result, &error));
  if (dropped_as_cancelled(error)) return;
  state.connecting = false;
  if (!connection) {
    // Nothing can be shown now; the next notification tries the bus again. Each waiting
    // one with a sender of its own is told; the rest share one line.
    std::string message = take_gerror_message(error);
    bool unclaimed = state.waiting.empty();
    for (const Notification& n : state.waiting) {
      if (n.on_failure)
        n.on_failure("no session bus: " + message);
      else
        unclaimed = true;
    }
    if (unclaimed) log_line("notification: no session bus: " + message);
    state.waiting.clear();
    return;
  }
  state.connection = std::move(connection);
  ask_capabilities(ticket->state);
  while (!state.waiting.empty()) {
    offer(ticket->state, std::move(state.waiting.front()));
    state.waiting.pop_front();
  }
}

// UI thread: sends (or only connects, without a notification), or waits for the bus
// connection that is being made.
void deliver(const std::shared_ptr<State>& state, std::optional<Notification> n) {
  if (g_cancellable_is_cancelled(state->cancellable.get())) return;
  if (state->connection) {
    ask_capabilities(state);
    if (n) offer(state, std::move(*n));
    return;
  }
  if (n) state->waiting.push_back(std::move(*n));
  if (state->connecting) return;
  state->connecting = true;
  g_bus_get(G_BUS_TYPE_SESSION, state->cancellable.get(), on_bus, new Ticket{state});
}

struct Posted {
  std::shared_ptr<State> state;
  std::optional<Notification> notification;
};

// Runs at once on the UI thread, else is posted to it.
void post_delivery(const std::shared_ptr<State>& state, std::optional<Notification> notification) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Posted*>(data);
        deliver(posted->state, std::move(posted->notification));
        return G_SOURCE_REMOVE;
      },
      new Posted{state, std::move(notification)}, [](gpointer data) { delete static_cast<Posted*>(data); });
}

}  // namespace

GtkNotifier::GtkNotifier(std::string app_name) : state_(std::make_shared<State>()) {
  state_->app_name = std::move(app_name);
}

GtkNotifier::~GtkNotifier() { g_cancellable_cancel(state_->cancellable.get()); }

Status GtkNotifier::notify(const Notification& notification) {
  post_delivery(state_, notification);
  return ok();
}

std::optional<std::vector<std::string>> GtkNotifier::capabilities() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->capabilities || state_->asking) return state_->capabilities;
    state_->asking = true;
  }
  // The first question connects and asks; the answer is there for later questions.
  post_delivery(state_, std::nullopt);
  return std::nullopt;
}

}  // namespace vorn::host::gtk
