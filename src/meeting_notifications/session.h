#pragma once
// One life of the meeting-preparation channel: who the user is, a WebSocket connection to
// the publish/subscribe service (protocol 7), the subscription of the user's private
// channel authorised by the cloud service, pings every 30 s, and the events handled one
// at a time until the connection ends or fails.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/cloud/service.h"
#include "src/core/json.h"
#include "src/core/result.h"
#include "src/host/facilities.h"
#include "src/meeting_notifications/inbox.h"
#include "src/net/websocket.h"

namespace vorn::meeting_notifications {

// Where the channel connects: `endpoint` is scheme, host and port ("wss://ws-us2.…");
// the address adds "/app/{key}" and the protocol query.
struct ChannelOptions {
  std::string endpoint;
  std::string key;
  net::WebSocketOptions socket;
};
// The built-in endpoint of the notification service's cluster and its key, with the test
// hooks VORN_TEST_PUSHER_URL and VORN_TEST_CA_FILE applied in builds that have them.
Result<ChannelOptions> default_channel_options();
std::string connection_address(const ChannelOptions& options);

struct SessionOutcome {
  enum class Kind { kClosed, kRejected, kFailed };
  Kind kind = Kind::kClosed;
  std::string message;  // kFailed
};

struct SessionContext {
  const cloud::CloudService& service;
  host::Notifier& notifier;
  const ChannelOptions& options;
};

// Runs to the session's end. Its waits are where an abort of the task takes effect; the
// connection is then dropped without a close frame.
asio::awaitable<SessionOutcome> run_pusher_session(SessionContext context, ChannelMemory& memory);

// The event's `data`: a text member parsed as JSON (null when it does not parse), null
// when missing, otherwise a copy.
json::Value event_data_value(const json::Value& event);
// A number as the JSON writer prints it, a text unchanged, anything else none.
std::optional<std::string> json_id_string(const json::Value* value);

}  // namespace vorn::meeting_notifications
