#pragma once
// One call from a page to the back end, and its one-shot reply.
//
// The transports (web view, browser WebSocket, devshell) turn what arrives into an
// Invocation; the window label and origin come from the transport itself, never from
// the message. Byte arguments may arrive as a JSON array of numbers or in the compact
// form: `{"$bytes": N}` naming the N-th attachment of the call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/result.h"

namespace vorn::host {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<uint8_t>;

struct Origin {
  bool local = true;
  std::string url;  // the page's address when remote
};

struct Invocation {
  std::string command;
  std::string window_label;
  Origin origin;
  // Either a JSON object of named arguments or a raw byte body.
  std::variant<Json, Bytes> body = Json::object();
  std::vector<Bytes> attachments;
  // Set by the transport when the message could not be taken as sent (an argument nested
  // too deep): the call is answered with this text and nothing runs.
  std::optional<std::string> refusal;

  bool has_raw_body() const { return std::holds_alternative<Bytes>(body); }
  // The named argument, or nullptr when the body is raw or lacks the key.
  const Json* arg(std::string_view key) const;
};

// How deep an argument may nest: the strict reader's recursion limit. A value nesting this
// many levels or more ([[...]] counts 2) is refused at the transport, before anything
// recursive (copies, the writer, the byte extraction) touches it.
inline constexpr int kArgumentDepthLimit = 128;

// One message of a transport (a devshell line, an envelope header), parsed without
// recursion. An argument is a member of the top-level "args" object, or else a top-level
// member itself (the devshell's "payload"). Of an argument nesting too deep only the levels
// within the limit are built, and the first such argument is named in `too_deep`.
struct LimitedJson {
  Json value;
  std::optional<std::string> too_deep;
};
// Fails with "not JSON" when the text is not one JSON document.
Result<LimitedJson> parse_limited(std::string_view text);
// "invalid args `{key}` for command `{command}`: recursion limit exceeded", the
// dispatcher's form of the strict reader's refusal.
std::string too_deep_refusal(std::string_view key, std::string_view command);

// Reads a byte argument in either form: a JSON array of 0..255, or `{"$bytes": N}`.
// Errors use the strict reader's wording ("invalid type: ..., expected u8").
Result<Bytes> read_bytes_value(const Json& value, const std::vector<Bytes>& attachments);

// The reply of one call: a JSON value, raw bytes or an error text.
struct ReplyValue {
  enum class Kind { Json, Bytes, Error } kind = Kind::Json;
  Json json;
  Bytes bytes;
  std::string error;

  static ReplyValue of_json(Json value) { return {Kind::Json, std::move(value), {}, {}}; }
  static ReplyValue of_bytes(Bytes value) { return {Kind::Bytes, nullptr, std::move(value), {}}; }
  static ReplyValue of_error(std::string text) { return {Kind::Error, nullptr, {}, std::move(text)}; }
};

// Accepts exactly one reply; later ones are dropped. A slot dropped without a reply
// answers "command ended without a reply" so that no page call waits forever.
// Thread-safe: a task may answer from any thread.
class ReplySlot {
 public:
  using Sink = std::function<void(ReplyValue)>;
  explicit ReplySlot(Sink sink);
  ~ReplySlot();
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  void reply(ReplyValue value);
  void json(Json value) { reply(ReplyValue::of_json(std::move(value))); }
  void bytes(Bytes value) { reply(ReplyValue::of_bytes(std::move(value))); }
  void error(std::string text) { reply(ReplyValue::of_error(std::move(text))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Reply = std::shared_ptr<ReplySlot>;
inline Reply make_reply(ReplySlot::Sink sink) { return std::make_shared<ReplySlot>(std::move(sink)); }

// The binary envelope of a call (browser WebSocket frames, the web view's POST body):
// u32le header length, the header JSON {"id", "cmd", "args", "raw"}, then each
// attachment as u32le length + bytes. With "raw": true the first attachment is the body.
struct Envelope {
  uint64_t id = 0;
  std::string command;
  std::optional<std::string> refusal;  // an argument nested too deep (see parse_limited)
  std::variant<Json, Bytes> body = Json::object();
  std::vector<Bytes> attachments;
};
Result<Envelope> decode_envelope(const uint8_t* data, size_t size);
Bytes encode_envelope(const Envelope& envelope);

}  // namespace vorn::host
