#pragma once
// One call from a page to the back end, and its one-shot reply.
//
// The transports (web view, browser WebSocket, devshell) turn what arrives into an
// Invocation; the window label and origin come from the transport itself, never from
// the message. Byte arguments may arrive as a JSON array of numbers or in the compact
// form: `{"$bytes": N}` naming the N-th attachment of the call.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/core/json.h"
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
  // Mutable: the argument that names an attachment takes its bytes out of the call
  // rather than copying them (each attachment belongs to one argument).
  mutable std::vector<Bytes> attachments;
  // Set by the transport when the message could not be taken as sent (an argument nested
  // too deep): the call is answered with this text and nothing runs.
  std::optional<std::string> refusal;
  // The keys the sent arguments held more than once, which `body` keeps once: a command that
  // reads such a key refuses it ("duplicate field `{key}`"); pointers are relative to `body`.
  std::vector<json::RepeatedKey> repeated_keys;

  bool has_raw_body() const { return std::holds_alternative<Bytes>(body); }
  // The named argument, or nullptr when the body is raw or lacks the key.
  const Json* arg(std::string_view key) const;
  // Moves the N-th attachment out; a missing one, or one already taken, fails.
  Result<Bytes> take_attachment(uint64_t index) const;

 private:
  mutable std::vector<bool> taken_;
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
  // Every key an object of the text held more than once (the value keeps its last value at
  // its first place), found in the same one pass.
  std::vector<json::RepeatedKey> repeated;
};
// Fails with "not JSON" when the text is not one JSON document.
Result<LimitedJson> parse_limited(std::string_view text);
// "invalid args `{key}` for command `{command}`: recursion limit exceeded", the
// dispatcher's form of the strict reader's refusal.
std::string too_deep_refusal(std::string_view key, std::string_view command);

// Reads a byte argument in either form: a JSON array of 0..255, or `{"$bytes": N}`
// (whose attachment it takes out of the invocation). Errors use the strict reader's
// wording ("invalid type: ..., expected u8").
Result<Bytes> read_bytes_value(const Json& value, const Invocation& invocation);

// The reply of one call: a JSON value, raw bytes or an error text. A JSON value may also come
// as text the command wrote itself in the compact form (json::to_compact's), from parts it
// keeps between calls: it is sent as it stands, never read into a value on the way. A
// transport takes either form of JSON through take_json_text().
struct ReplyValue {
  enum class Kind { kJson, kBytes, kError } kind = Kind::kJson;
  Json json;                             // kJson given as a value
  std::optional<std::string> json_text;  // kJson given as text
  Bytes bytes;
  std::string error;

  static ReplyValue of_json(Json value) { return {.kind = Kind::kJson, .json = std::move(value)}; }
  static ReplyValue of_json_text(std::string text) { return {.kind = Kind::kJson, .json_text = std::move(text)}; }
  static ReplyValue of_bytes(Bytes value) { return {.kind = Kind::kBytes, .bytes = std::move(value)}; }
  static ReplyValue of_error(std::string text) { return {.kind = Kind::kError, .error = std::move(text)}; }

  // The compact text of a JSON reply, whichever form it came in.
  std::string take_json_text() { return json_text ? std::move(*json_text) : json::to_compact(json); }
};

// Accepts exactly one reply; later ones are dropped. A slot dropped without a reply
// answers "command ended without a reply" so that no page call waits forever. A sink that
// throws is called once more with an error value saying why; nothing leaves reply().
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
  void json_text(std::string text) { reply(ReplyValue::of_json_text(std::move(text))); }
  void bytes(Bytes value) { reply(ReplyValue::of_bytes(std::move(value))); }
  void error(std::string text) { reply(ReplyValue::of_error(std::move(text))); }
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using Reply = std::shared_ptr<ReplySlot>;
inline Reply make_reply(ReplySlot::Sink sink) { return std::make_shared<ReplySlot>(std::move(sink)); }

// An exception escaped the body of `command`: a fault of the program, never the end of
// it. Logs "ipc: command {command} failed: {what}" and answers the call (when it has no
// answer yet) with "command `{command}` failed: {what}".
void answer_fault(ReplySlot& reply, std::string_view command, const std::exception_ptr& error);

// The binary envelope of a call (browser WebSocket frames, the web view's POST body):
// u32le header length, the header JSON {"id", "cmd", "args", "raw"}, then each
// attachment as u32le length + bytes. With "raw": true the first attachment is the body.
struct Envelope {
  uint64_t id = 0;
  std::string command;
  std::optional<std::string> refusal;            // an argument nested too deep (see parse_limited)
  std::vector<json::RepeatedKey> repeated_keys;  // of the arguments (see Invocation)
  std::variant<Json, Bytes> body = Json::object();
  std::vector<Bytes> attachments;
};
Result<Envelope> decode_envelope(const uint8_t* data, size_t size);
Bytes encode_envelope(const Envelope& envelope);

// The most bytes one call may carry over a page transport: the largest byte argument
// a command accepts (1 GiB of audio) with room for the other arguments, so that a call
// within a command's own caps always reaches the command and gets its answer.
inline constexpr uint64_t kMaxCallBytes = (uint64_t(1) << 30) + (uint64_t(16) << 20);

// kMaxCallBytes; builds with test hooks take VORN_TEST_IPC_CALL_LIMIT instead when set,
// so that tests can cross the limit with small calls.
uint64_t call_size_limit();

// The least an attachment counts against the call limit, whatever its length: what its
// buffer's bookkeeping costs in memory. An empty attachment is 4 bytes on the wire but
// several times that held, so a call of many of them would otherwise hold a multiple of
// the limit.
inline constexpr uint64_t kAttachmentFloorBytes = 64;

// Reads one envelope as its pieces arrive, straight into the buffers the call keeps:
// each attachment is allocated once at its announced length, so a call of N bytes
// costs about N bytes (an attachment counts at least kAttachmentFloorBytes), never a
// second whole copy. A call longer than the limit is read to
// its end and dropped as it comes; finish() then fails, and id() still names the call
// so that its sender gets the refusal while the link stays up. Not thread-safe.
class EnvelopeReader {
 public:
  explicit EnvelopeReader(uint64_t limit = call_size_limit()) : limit_(limit) {}

  // Takes the next piece of the call.
  void feed(const uint8_t* data, size_t size);
  // The call, once every piece was fed; a malformed or oversized call fails with why.
  Result<Envelope> finish();
  // The call's id once its header was read (also for a call refused as too large).
  std::optional<uint64_t> id() const { return id_; }
  // True once the call is known to fail (too large, malformed): what is still fed is
  // dropped, and a sender that sends in pieces may stop early.
  bool refused() const { return stage_ == Stage::kDropping; }

 private:
  enum class Stage { kHeaderLength, kHeader, kAttachmentLength, kAttachment, kDropping };
  void parse_header();
  void drop(std::string why);
  size_t take_length(const uint8_t*& p, const uint8_t* end);

  uint64_t limit_;
  uint64_t received_ = 0;
  uint64_t floor_surplus_ = 0;  // what the attachment floor adds to the bytes received
  Stage stage_ = Stage::kHeaderLength;
  uint8_t length_bytes_[4] = {};
  size_t length_filled_ = 0;
  std::string header_;
  size_t header_length_ = 0;
  Bytes* attachment_ = nullptr;  // the attachment being filled
  size_t attachment_filled_ = 0;
  std::optional<uint64_t> id_;
  std::string error_;
  Envelope envelope_;
  bool raw_ = false;
};

}  // namespace vorn::host
