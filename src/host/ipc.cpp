#include "src/host/ipc.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "src/core/error.h"
#include "src/core/json.h"
#include "src/core/large_buffer.h"
#include "src/core/log.h"
#include "src/core/test_hooks.h"

namespace vorn::host {

const Json* Invocation::arg(std::string_view key) const {
  const Json* object = std::get_if<Json>(&body);
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

Result<Bytes> Invocation::take_attachment(uint64_t index) const {
  if (index >= attachments.size()) return fail("invalid byte attachment reference");
  if (taken_.size() < attachments.size()) taken_.resize(attachments.size());
  if (taken_[index]) return fail("invalid byte attachment reference");
  taken_[index] = true;
  return std::move(attachments[index]);
}

namespace {

// The objects and arrays open at one point of a parse, to name where a repeated key stands.
class OpenValues {
 public:
  // Resynchronised from the parser's depth at each event: an object or array the parser
  // dropped (one nesting too deep) reports no end.
  void at_depth(int depth) {
    if (depth >= 0 && std::size_t(depth) < open_.size()) open_.resize(std::size_t(depth));
  }
  void start(bool object) {
    std::string at;
    if (!open_.empty()) {
      Frame& parent = open_.back();
      at = parent.object ? json::pointer_to(parent.at, parent.key) : parent.at + '/' + std::to_string(parent.index);
    }
    open_.push_back(Frame{object, std::move(at)});
  }
  void key(std::string key, std::vector<json::RepeatedKey>& repeats) {
    if (open_.empty() || !open_.back().object) return;
    Frame& object = open_.back();
    if (!object.keys.insert(key).second) repeats.push_back({object.at, key});
    object.key = std::move(key);
  }
  // An element of the innermost array is complete.
  void element_done() {
    if (!open_.empty() && !open_.back().object) ++open_.back().index;
  }

 private:
  struct Frame {
    bool object = false;
    std::string at;
    std::unordered_set<std::string> keys;  // objects: the keys met so far
    std::string key;                       // objects: the key last met
    std::size_t index = 0;                 // arrays: the element being read
  };
  std::vector<Frame> open_;
};

}  // namespace

Result<LimitedJson> parse_limited(std::string_view text) {
  // keys[d]: the key last met at depth d, so a value knows which argument it is in.
  std::vector<std::string> keys(2);
  std::optional<std::string> too_deep;
  OpenValues open;
  std::vector<json::RepeatedKey> repeated;
  Json::parser_callback_t limit = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    // Past the depth limit the call is refused whatever its keys, so where a repeated key stands
    // is not followed there: naming every open value of a 100,000-deep document costs the square.
    const bool followed = depth <= kArgumentDepthLimit + 2;
    if (followed) switch (event) {
        case Event::key:
          open.at_depth(depth);
          open.key(parsed.get<std::string>(), repeated);
          break;
        case Event::value:
          open.at_depth(depth);
          open.element_done();
          return true;
        case Event::object_end:
        case Event::array_end:
          open.at_depth(depth);
          open.element_done();
          return true;
        case Event::object_start:
        case Event::array_start:
          open.at_depth(depth);
          open.start(event == Event::object_start);
          break;
      }
    if (event == Event::key && depth <= 2) {
      if (depth == 1) keys[1].clear();
      keys[depth - 1] = parsed.get<std::string>();
      return true;
    }
    if (event != Event::object_start && event != Event::array_start) return true;
    if (depth == 0) return true;
    // The nlohmann parser keeps its own stack on the heap; returning false here builds nothing
    // of the value, so no later step recurses through it.
    const bool in_args = keys[0] == "args" && depth >= 2;
    const int level = in_args ? depth - 1 : depth;
    if (level < kArgumentDepthLimit) return true;
    if (!too_deep) too_deep = in_args ? keys[1] : keys[0];
    return false;
  };
  LimitedJson out;
  out.value = Json::parse(text.begin(), text.end(), limit, false);
  if (out.value.is_discarded()) return fail("not JSON");
  out.too_deep = std::move(too_deep);
  out.repeated = std::move(repeated);
  return out;
}

std::string too_deep_refusal(std::string_view key, std::string_view command) {
  // A facility command is named as its own readers name it: "plugin:event|emit" is `emit`.
  if (command.starts_with("plugin:") && command.find('|') != std::string_view::npos)
    command = command.substr(command.find('|') + 1);
  return fmt::format("invalid args `{}` for command `{}`: recursion limit exceeded", key, command);
}

Result<Bytes> read_bytes_value(const Json& value, const Invocation& invocation) {
  if (value.is_object() && value.size() == 1 && value.contains("$bytes")) {
    const Json& index = value["$bytes"];
    if (!index.is_number_integer() || index.get<int64_t>() < 0) return fail("invalid byte attachment reference");
    return invocation.take_attachment(index.get<uint64_t>());
  }
  return json::read_bytes(value);
}

struct ReplySlot::State {
  std::mutex mutex;
  bool answered = false;  // guarded by mutex
  Sink sink;
};

ReplySlot::ReplySlot(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

ReplySlot::~ReplySlot() {
  if (!answered()) reply(ReplyValue::of_error("command ended without a reply"));
}

void ReplySlot::reply(ReplyValue value) {
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    sink = std::move(state_->sink);
  }
  if (!sink) return;
  // A transport that cannot send what it was given answers the call with why instead; the
  // failure never leaves this call.
  std::string why;
  try {
    sink(std::move(value));
    return;
  } catch (...) {
    why = exception_text(std::current_exception());
  }
  log_line(fmt::format("ipc: a reply could not be sent: {}", why));
  try {
    sink(ReplyValue::of_error(fmt::format("the reply could not be sent: {}", why)));
  } catch (...) {
    log_line(
        fmt::format("ipc: the refusal of a reply could not be sent: {}", exception_text(std::current_exception())));
  }
}

void answer_fault(ReplySlot& reply, std::string_view command, const std::exception_ptr& error) {
  std::string what = exception_text(error);
  log_line(fmt::format("ipc: command {} failed: {}", command, what));
  reply.error(fmt::format("command `{}` failed: {}", command, what));
}

bool ReplySlot::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

namespace {

void write_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

Result<Envelope> decode_envelope(const uint8_t* data, size_t size) {
  EnvelopeReader reader(UINT64_MAX);
  reader.feed(data, size);
  return reader.finish();
}

Bytes encode_envelope(const Envelope& envelope) {
  Json header = {{"id", envelope.id}, {"cmd", envelope.command}};
  std::vector<const Bytes*> parts;
  if (auto* raw = std::get_if<Bytes>(&envelope.body)) {
    header["args"] = nullptr;
    header["raw"] = true;
    parts.push_back(raw);
  } else {
    header["args"] = std::get<Json>(envelope.body);
    header["raw"] = false;
  }
  for (const Bytes& a : envelope.attachments) parts.push_back(&a);
  std::string text = json::to_compact(header);
  Bytes out;
  write_u32(out, uint32_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  for (const Bytes* part : parts) {
    write_u32(out, uint32_t(part->size()));
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

uint64_t call_size_limit() {
  auto limit = test_hook_number(kTestIpcCallLimit);
  return limit && *limit > 0 ? *limit : kMaxCallBytes;
}

void EnvelopeReader::drop(std::string why) {
  stage_ = Stage::kDropping;
  error_ = std::move(why);
  // What was read is let go at once: a refused call holds no memory while it drains.
  envelope_ = Envelope{};
  std::string().swap(header_);
  attachment_ = nullptr;
}

// Gathers a u32le length across pieces; answers how many bytes of [p, end) it used.
size_t EnvelopeReader::take_length(const uint8_t*& p, const uint8_t* end) {
  size_t used = std::min<size_t>(size_t(end - p), 4 - length_filled_);
  std::memcpy(length_bytes_ + length_filled_, p, used);
  length_filled_ += used;
  p += used;
  return used;
}

void EnvelopeReader::feed(const uint8_t* data, size_t size) {
  // Every byte of a call lies inside a length it announced (or is one): checking each
  // announcement against the limit bounds the whole, and the header, which names the
  // call, is read before anything after it can cross.
  received_ += size;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  while (p < end && stage_ != Stage::kDropping) {
    switch (stage_) {
      case Stage::kHeaderLength:
      case Stage::kAttachmentLength: {
        take_length(p, end);
        if (length_filled_ < 4) break;
        length_filled_ = 0;
        size_t length = size_t(length_bytes_[0]) | size_t(length_bytes_[1]) << 8 | size_t(length_bytes_[2]) << 16 |
                        size_t(length_bytes_[3]) << 24;
        const bool attachment = stage_ == Stage::kAttachmentLength;
        const uint64_t counted = attachment ? std::max<uint64_t>(length, kAttachmentFloorBytes) : length;
        // The announced length alone may already pass the limit: nothing is reserved for it.
        if (received_ - size_t(end - p) + floor_surplus_ + counted > limit_) {
          drop(fmt::format("the call is larger than the {} bytes a call may carry", limit_));
          break;
        }
        floor_surplus_ += counted - length;
        if (stage_ == Stage::kHeaderLength) {
          header_length_ = length;
          header_.reserve(length);
          stage_ = Stage::kHeader;
          if (length == 0) parse_header();
        } else {
          attachment_ = &envelope_.attachments.emplace_back(large_bytes(length));
          attachment_filled_ = 0;
          stage_ = length == 0 ? Stage::kAttachmentLength : Stage::kAttachment;
        }
        break;
      }
      case Stage::kHeader: {
        size_t used = std::min<size_t>(size_t(end - p), header_length_ - header_.size());
        header_.append(reinterpret_cast<const char*>(p), used);
        p += used;
        if (header_.size() == header_length_) parse_header();
        break;
      }
      case Stage::kAttachment: {
        size_t used = std::min<size_t>(size_t(end - p), attachment_->size() - attachment_filled_);
        std::memcpy(attachment_->data() + attachment_filled_, p, used);
        attachment_filled_ += used;
        p += used;
        if (attachment_filled_ == attachment_->size()) stage_ = Stage::kAttachmentLength;
        break;
      }
      case Stage::kDropping:
        break;
    }
  }
}

void EnvelopeReader::parse_header() {
  auto limited = parse_limited(header_);
  std::string().swap(header_);
  if (!limited || !limited->value.is_object()) return drop("malformed call: header is not a JSON object");
  Json& header = limited->value;
  if (header.contains("id") && header["id"].is_number_unsigned()) id_ = header["id"].get<uint64_t>();
  if (!id_) return drop("malformed call: missing id");
  envelope_.id = *id_;
  if (!header.contains("cmd") || !header["cmd"].is_string()) return drop("malformed call: missing cmd");
  envelope_.command = header["cmd"].get<std::string>();
  if (limited->too_deep) envelope_.refusal = too_deep_refusal(*limited->too_deep, envelope_.command);
  raw_ = header.value("raw", false);
  envelope_.repeated_keys = json::repeats_under(limited->repeated, "/args");
  if (!raw_) {
    Json args = header.contains("args") ? std::move(header["args"]) : Json(nullptr);
    envelope_.body = args.is_null() ? Json::object() : std::move(args);
  }
  stage_ = Stage::kAttachmentLength;
}

Result<Envelope> EnvelopeReader::finish() {
  if (stage_ == Stage::kDropping) return fail(error_);
  if (stage_ == Stage::kHeaderLength || stage_ == Stage::kHeader) return fail("malformed call: truncated header");
  if (stage_ == Stage::kAttachment || length_filled_ != 0) return fail("malformed call: truncated attachment");
  if (raw_) {
    if (envelope_.attachments.empty()) return fail("malformed call: raw body missing");
    envelope_.body = std::move(envelope_.attachments.front());
    envelope_.attachments.erase(envelope_.attachments.begin());
  }
  return std::move(envelope_);
}

}  // namespace vorn::host
