/*
 * Runs one Pusher session from start to end and reports how it ended. run_pusher_session asks who
 * the user is, derives the channel name, opens the socket and hands over to serve, which
 * alternates due pings with reads. Each item read goes through handle_item, and text goes on to
 * handle_text, where the service's greeting triggers subscribe and the confirmed subscription
 * triggers the catch-up. In these handlers an empty optional means carry on, while a
 * SessionOutcome travels back up and ends the loop. The steps await one another, so the next frame
 * is not read before the current one is handled.
 */
#include "src/meeting_notifications/session.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "src/core/log.h"
#include "src/core/test_hooks.h"
#include "src/core/timeout.h"
#include "src/meeting_notifications/requests.h"
#include "src/tray_meeting/meeting_list.h"

namespace vorn::meeting_notifications {

namespace {

using boost::asio::awaitable;
using Kind = SessionOutcome::Kind;

constexpr std::string_view kLog = "meeting-notifications: ";
constexpr std::chrono::seconds kPingPeriod{30};
constexpr std::chrono::seconds kConnectLimit{15};
constexpr const char* kPing = R"({"event":"pusher:ping","data":"{}"})";
constexpr const char* kPong = R"({"event":"pusher:pong","data":"{}"})";
// Close codes 4000-4099 mean "do not reconnect with the same settings".
constexpr uint16_t kNoReconnectFirst = 4000, kNoReconnectLast = 4099;

SessionOutcome closed() { return {Kind::kClosed, {}}; }
SessionOutcome rejected() { return {Kind::kRejected, {}}; }
SessionOutcome failed(std::string text) { return {Kind::kFailed, std::move(text)}; }

// Keeps a rejection apart from other errors: it becomes kRejected without a text, the rest kFailed
// with the error's message.
SessionOutcome outcome_of(const MeetingRequestError& error) {
  return error.is_rejected() ? rejected() : failed(error.message);
}

// The pointer returned points into `object` and is good only while that value lives unchanged.
// Null stands for a missing key and for a value that is no object, so callers can pass a null
// Value without checking it first.
const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// What the connected session keeps.
struct Connected {
  SessionContext context;
  // Owned by the caller of run_pusher_session, so what it holds outlasts this session.
  ChannelMemory& memory;
  std::string channel;
  net::WebSocket& socket;
};

// Subscribes after "pusher:connection_established"; a value ends the session.
awaitable<std::optional<SessionOutcome>> subscribe(Connected& c, const json::Value& event) {
  json::Value data = event_data_value(event);
  // Points into data, hence the copy into id before the request is made.
  const json::Value* socket_id = member(data, "socket_id");
  std::string id = socket_id && socket_id->is_string() ? socket_id->get<std::string>() : std::string();
  // Loaded again instead of being passed on from run_pusher_session: if there is no token by now,
  // the session ends as kRejected.
  auto token = c.context.service.load_session_token();
  if (!token) co_return rejected();
  json::Value body = json::Value::object();
  body["channelName"] = c.channel;
  body["socketId"] = id;
  std::string status_path = "/pusher/auth";
  auto request = request_pusher_auth(c.context.service, *token, std::move(body));
  auto reply = co_await tray_meeting::checked_within(c.context.service, std::move(request), status_path);
  if (!reply) co_return outcome_of(reply.error());
  const json::Value* auth = member(*reply, "auth");
  if (!auth || !auth->is_string()) co_return failed("missing auth in /pusher/auth response");
  json::Value frame = json::Value::object();
  frame["data"] = json::Value::object();
  frame["data"]["auth"] = auth->get<std::string>();
  frame["data"]["channel"] = c.channel;
  frame["event"] = "pusher:subscribe";
  std::string text = json::to_compact(frame);
  // A successful send does not yet mean a subscription: the service's answer arrives later as an
  // event of its own in handle_text.
  if (auto sent = co_await c.socket.send_text(std::move(text)); !sent)
    co_return failed("subscribe send: " + sent.error());
  co_return std::nullopt;
}

// One text frame; a value ends the session.
awaitable<std::optional<SessionOutcome>> handle_text(Connected& c, const std::string& text) {
  auto parsed = json::parse_strict(text);
  // Text that does not parse becomes a null value, in which member finds no "event", so the frame
  // is skipped and the session goes on.
  json::Value event = parsed ? std::move(*parsed) : json::Value();
  const json::Value* name = member(event, "event");
  if (!name || !name->is_string()) co_return std::nullopt;
  // A reference into event, which must therefore stay unchanged until the comparisons below are
  // done.
  const std::string& kind = name->get_ref<const std::string&>();
  InboxContext inbox{c.context.service, c.context.notifier};
  if (kind == "pusher:ping") {
    std::string pong = kPong;
    (void)co_await c.socket.send_text(std::move(pong));
  } else if (kind == "pusher:error") {
    log_error(kLog, "pusher error: " + text);
  } else if (kind == "pusher:subscription_error") {
    // A refused subscription (a signature the service does not accept) means that no
    // notification will ever come on this link; said here, it is not silent.
    log_error(kLog, "subscription error: " + text);
  } else if (kind == "pusher:connection_established") {
    co_return co_await subscribe(c, event);
  } else if (kind == "pusher_internal:subscription_succeeded") {
    // The catch-up and the live events below share one ChannelMemory. Of the results, only
    // kRejected ends the session; after the others the loop reads on.
    if (co_await catch_up_meeting_preps(inbox, c.memory) == Handled::kRejected) co_return rejected();
  } else if (kind == "inbox-message-ready") {
    json::Value data = event_data_value(event);
    const json::Value* source = member(data, "source");
    auto id = tray_meeting::json_i64(member(data, "sourceId"));
    // Both parts are needed: {"source":"meeting_prep","sourceId":42} leads to a notice for 42,
    // while another source or an unusable id is passed over.
    if (source && source->is_string() && source->get_ref<const std::string&>() == "meeting_prep" && id) {
      if (co_await notify_meeting_prep(inbox, *id, c.memory) == Handled::kRejected) co_return rejected();
    }
  }
  co_return std::nullopt;
}

// One item from the connection; a value ends the session.
awaitable<std::optional<SessionOutcome>> handle_item(Connected& c, Result<net::WebSocketMessage>& item) {
  if (!item) co_return failed("read: " + item.error());
  using Message = net::WebSocketMessage::Kind;
  switch (item->kind) {
    case Message::kEnd:
      co_return closed();
    case Message::kClosed:
      // Close code 4001 gives kFailed with a text that begins "close 4001: ", whereas 4200 lies
      // outside the range and gives a plain kClosed.
      if (item->close_code >= kNoReconnectFirst && item->close_code <= kNoReconnectLast)
        co_return failed(fmt::format("close {}: {}", item->close_code, item->close_reason));
      co_return closed();
    case Message::kBinary:
      co_return std::nullopt;
    case Message::kText:
      co_return co_await handle_text(c, item->payload);
  }
  co_return std::nullopt;
}

// Reads and pings until the session ends.
awaitable<SessionOutcome> serve(Connected& c) {
  Clock& clock = c.context.service.clock();
  Clock::SteadyTime ping_due = clock.steady_now();  // the first ping at once
  for (;;) {
    // A ping that is due goes out first, also while messages keep coming.
    if (clock.steady_now() >= ping_due) {
      // Advances from the due time and not from now, so the schedule does not drift. If the ping
      // due at 30 s goes out at 70 s because a handler took long, the next is due at 60 s and
      // follows after one more read call, and the one after that is due at 90 s.
      ping_due += kPingPeriod;
      std::string ping = kPing;
      (void)co_await c.socket.send_text(std::move(ping));
    }
    // Three results are possible: an error, nothing before ping_due, or a message. Bounding the
    // read by ping_due is what lets a quiet connection still send its pings.
    auto read = co_await c.socket.read_until(clock, ping_due);
    if (read && !*read) continue;  // the ping's time
    // A read error is wrapped as an item too, so that handle_item alone decides how it ends the
    // session.
    Result<net::WebSocketMessage> item = read ? Result<net::WebSocketMessage>(std::move(**read)) : fail(read.error());
    if (auto end = co_await handle_item(c, item)) co_return std::move(*end);
  }
}

// Takes the address and options by value, so they live in this coroutine's frame for as long as
// the connect runs.
awaitable<Result<std::unique_ptr<net::WebSocket>>> open_socket(asio::any_io_executor executor, std::string address,
                                                               net::WebSocketOptions options) {
  co_return co_await net::WebSocket::connect(std::move(executor), std::move(address), std::move(options));
}

}  // namespace

Result<ChannelOptions> default_channel_options() {
  ChannelOptions options;
  std::string built_in = fmt::format("wss://ws-{}.pusher.com", cloud::kPusherCluster);
  auto endpoint = override_url(kTestPusherUrl, built_in);
  // A failed override is reported to the caller; there is no fallback to the built-in address.
  if (!endpoint) return fail(endpoint.error());
  options.endpoint = *endpoint;
  while (!options.endpoint.empty() && options.endpoint.back() == '/') options.endpoint.pop_back();
  options.key = std::string(cloud::kPusherKey);
  options.socket.extra_ca_file = test_hook(kTestCaFile);
  options.socket.allow_loopback_plain = test_hooks_enabled();
  return options;
}

std::string connection_address(const ChannelOptions& options) {
  return options.endpoint + "/app/" + options.key + "?protocol=7&client=morva-desktop&version=0.2.1";
}

json::Value event_data_value(const json::Value& event) {
  const json::Value* data = member(event, "data");
  if (!data || data->is_null()) return nullptr;
  if (data->is_string()) {
    // Pusher sends an event's data as JSON inside a JSON string, so it takes a second parse to
    // reach the members.
    auto parsed = json::parse_strict(data->get_ref<const std::string&>());
    return parsed ? std::move(*parsed) : json::Value();
  }
  return *data;
}

std::optional<std::string> json_id_string(const json::Value* value) {
  if (!value) return std::nullopt;
  // The number 42 and the text "42" both give 42. A text is read with get because dump would put
  // quotes around it.
  if (value->is_number()) return value->dump();
  if (value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// The context is copied, but its members are references: the service, notifier and options must
// outlive the session, as must memory.
awaitable<SessionOutcome> run_pusher_session(SessionContext context, ChannelMemory& memory) {
  const cloud::CloudService& service = context.service;
  auto token = service.load_session_token();
  if (!token) co_return rejected();
  // Who the user is names the private channel.
  std::string me_path = "/auth/me";
  auto me_request = fetch_current_user(service, *token);
  auto me = co_await tray_meeting::checked_within(service, std::move(me_request), me_path);
  if (!me) co_return outcome_of(me.error());
  auto org = json_id_string(member(*me, "org_id"));
  if (!org) co_return failed("missing org_id");
  auto user = json_id_string(member(*me, "id"));
  if (!user) co_return failed("missing id");
  // With org_id 7 and id 42 this is "private-7-42".
  std::string channel = "private-" + *org + "-" + *user;
  // The connection, on this task's executor.
  auto executor = co_await asio::this_coro::executor;
  auto connecting = open_socket(executor, connection_address(context.options), context.options.socket);
  auto opened = co_await within(service.clock(), kConnectLimit, std::move(connecting));
  // The outer value is empty when the 15 s ran out; an error of the connect itself sits one level
  // further in.
  if (!opened) co_return failed("connect: timed out");
  if (!*opened) co_return failed("connect: " + opened->error());
  std::unique_ptr<net::WebSocket> socket = std::move(**opened);
  // Borrows the socket, which this frame owns until serve has returned.
  Connected connected{context, memory, channel, *socket};
  co_return co_await serve(connected);
}

}  // namespace vorn::meeting_notifications
