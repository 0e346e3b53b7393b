#include "src/host/ipc.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "src/core/json.h"

namespace vorn::host {

const Json* Invocation::arg(std::string_view key) const {
  const Json* object = std::get_if<Json>(&body);
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

Result<LimitedJson> parse_limited(std::string_view text) {
  // keys[d]: the key last met at depth d, so a value knows which argument it is in.
  std::vector<std::string> keys(2);
  std::optional<std::string> too_deep;
  Json::parser_callback_t limit = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth <= 2) {
      if (depth == 1) keys[1].clear();
      keys[depth - 1] = parsed.get<std::string>();
      return true;
    }
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) return true;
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
  return out;
}

std::string too_deep_refusal(std::string_view key, std::string_view command) {
  // A facility command is named as its own readers name it: "plugin:event|emit" is `emit`.
  if (command.starts_with("plugin:") && command.find('|') != std::string_view::npos)
    command = command.substr(command.find('|') + 1);
  return fmt::format("invalid args `{}` for command `{}`: recursion limit exceeded", key, command);
}

Result<Bytes> read_bytes_value(const Json& value, const std::vector<Bytes>& attachments) {
  if (value.is_object() && value.size() == 1 && value.contains("$bytes")) {
    const Json& index = value["$bytes"];
    if (!index.is_number_integer() || index.get<int64_t>() < 0 || uint64_t(index.get<int64_t>()) >= attachments.size())
      return fail("invalid byte attachment reference");
    return attachments[index.get<size_t>()];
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
  if (sink) sink(std::move(value));
}

bool ReplySlot::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

namespace {

bool read_u32(const uint8_t*& p, const uint8_t* end, uint32_t& out) {
  if (end - p < 4) return false;
  out = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  p += 4;
  return true;
}

void write_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

Result<Envelope> decode_envelope(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  uint32_t header_length = 0;
  if (!read_u32(p, end, header_length) || uint64_t(end - p) < header_length)
    return fail("malformed call: truncated header");
  auto limited = parse_limited(std::string_view(reinterpret_cast<const char*>(p), header_length));
  p += header_length;
  if (!limited || !limited->value.is_object()) return fail("malformed call: header is not a JSON object");
  Json& header = limited->value;
  Envelope envelope;
  if (!header.contains("id") || !header["id"].is_number_unsigned()) return fail("malformed call: missing id");
  envelope.id = header["id"].get<uint64_t>();
  if (!header.contains("cmd") || !header["cmd"].is_string()) return fail("malformed call: missing cmd");
  envelope.command = header["cmd"].get<std::string>();
  if (limited->too_deep) envelope.refusal = too_deep_refusal(*limited->too_deep, envelope.command);
  while (p < end) {
    uint32_t length = 0;
    if (!read_u32(p, end, length) || uint64_t(end - p) < length) return fail("malformed call: truncated attachment");
    envelope.attachments.emplace_back(p, p + length);
    p += length;
  }
  bool raw = header.value("raw", false);
  if (raw) {
    if (envelope.attachments.empty()) return fail("malformed call: raw body missing");
    envelope.body = std::move(envelope.attachments.front());
    envelope.attachments.erase(envelope.attachments.begin());
  } else {
    Json args = header.contains("args") ? header["args"] : Json(nullptr);
    envelope.body = args.is_null() ? Json::object() : std::move(args);
  }
  return envelope;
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
  std::string text = header.dump();
  Bytes out;
  write_u32(out, uint32_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  for (const Bytes* part : parts) {
    write_u32(out, uint32_t(part->size()));
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

}  // namespace vorn::host
