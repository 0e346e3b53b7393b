#include "src/host/headless/devshell.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/core/json.h"
#include "src/core/large_buffer.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/task_group.h"
#include "src/core/text.h"

namespace vorn::host {

namespace {

Json menu_items_json(const std::vector<MenuItem>& items) {
  Json out = Json::array();
  for (const MenuItem& item : items) {
    if (item.separator) continue;
    if (item.is_submenu) {
      for (Json& inner : menu_items_json(item.submenu)) out.push_back(std::move(inner));
      continue;
    }
    out.push_back({{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}});
  }
  return out;
}

// Turns {"$bytes": "<base64>"} values into attachments named {"$bytes": i}.
Status extract_bytes(Json& value, std::vector<Bytes>& attachments) {
  if (value.is_object()) {
    if (value.size() == 1 && value.contains("$bytes") && value["$bytes"].is_string()) {
      auto bytes = base64_decode(value["$bytes"].get<std::string>());
      if (!bytes) return fail("$bytes is not valid base64");
      attachments.push_back(std::move(*bytes));
      value = Json{{"$bytes", attachments.size() - 1}};
      return ok();
    }
    for (auto& [key, inner] : value.items())
      if (auto s = extract_bytes(inner, attachments); !s) return s;
  } else if (value.is_array()) {
    for (Json& inner : value)
      if (auto s = extract_bytes(inner, attachments); !s) return s;
  }
  return ok();
}

// The characters of base64 text and its padding: a table, as a recording's text is
// tens of millions of them.
constexpr std::array<bool, 256> kBase64Chars = [] {
  std::array<bool, 256> chars{};
  for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="))
    chars[static_cast<uint8_t>(c)] = true;
  return chars;
}();

bool is_base64_char(char c) { return kBase64Chars[static_cast<uint8_t>(c)]; }

size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  return at;
}

// When `{ "$bytes" : "<base64>" }` starts at `at`, the span of the base64 text and the
// end of the object; otherwise nothing.
struct BytesSpan {
  size_t text_begin, text_end, object_end;
};
std::optional<BytesSpan> match_bytes_object(std::string_view line, size_t at) {
  constexpr std::string_view kKey = "\"$bytes\"";
  size_t p = skip_space(line, at + 1);
  if (line.substr(p, kKey.size()) != kKey) return std::nullopt;
  p = skip_space(line, p + kKey.size());
  if (p >= line.size() || line[p] != ':') return std::nullopt;
  p = skip_space(line, p + 1);
  if (p >= line.size() || line[p] != '"') return std::nullopt;
  size_t begin = ++p;
  while (p < line.size() && is_base64_char(line[p])) ++p;
  if (p >= line.size() || line[p] != '"') return std::nullopt;  // escapes and the like: left to the JSON reader
  size_t end = p;
  p = skip_space(line, p + 1);
  if (p >= line.size() || line[p] != '}') return std::nullopt;
  return BytesSpan{begin, end, p + 1};
}

// Decodes every {"$bytes":"<base64>"} inside the line's "args" member straight out of
// the text into an attachment and writes {"$bytes":N} in its place, compacting the line
// in place; returns the compacted length. So a large byte argument is held as its text
// and its bytes, never also as a JSON tree or further copies of the line. Other values are
// left for the JSON reader. Fails with "$bytes is not valid base64" (without the
// "devshell: " that the error line adds).
Result<size_t> lift_bytes(std::span<char> line, std::vector<Bytes>& attachments) {
  size_t write = 0, read = 0;
  int depth = 0;
  bool in_string = false, expect_key = false, in_args = false;
  size_t key_begin = 0;  // where the string being read starts in what was written
  std::string key;
  // The text ahead of `read` is never written over (`write` stays behind it), and the
  // line keeps its length until the end, so this view stays valid.
  std::string_view text(line.data(), line.size());
  while (read < text.size()) {
    char c = text[read];
    if (in_string) {
      if (c == '\\' && read + 1 < text.size()) {
        line[write++] = line[read++];
      } else if (c == '"') {
        in_string = false;
        if (depth == 1 && expect_key) key.assign(line.data() + key_begin, write - key_begin);
      }
      line[write++] = line[read++];
      continue;
    }
    if (c == '"') {
      in_string = true;
      key_begin = write + 1;
    } else if (c == '{' && in_args) {
      if (auto span = match_bytes_object(text, read)) {
        std::string replacement = fmt::format("{{\"$bytes\":{}}}", attachments.size());
        if (replacement.size() <= span->object_end - read) {
          auto bytes = base64_decode(text.substr(span->text_begin, span->text_end - span->text_begin));
          if (!bytes) return fail("$bytes is not valid base64");
          attachments.push_back(std::move(*bytes));
          std::memcpy(line.data() + write, replacement.data(), replacement.size());
          write += replacement.size();
          read = span->object_end;
          continue;
        }
      }
    }
    if (c == '{' || c == '[') {
      ++depth;
      if (depth == 1) expect_key = true;
    } else if (c == '}' || c == ']') {
      --depth;
      if (depth == 1) in_args = false;
    } else if (depth == 1 && c == ',') {
      expect_key = true;
      in_args = false;
    } else if (depth == 1 && c == ':') {
      expect_key = false;
      in_args = key == "args";
    }
    line[write++] = line[read++];
  }
  return write;
}

// The end of the JSON value that starts at `at` (strings and nesting followed, nothing
// checked), or npos when the line ends first.
size_t skip_value(std::string_view line, size_t at) {
  int depth = 0;
  bool in_string = false;
  for (size_t p = at; p < line.size(); ++p) {
    char c = line[p];
    if (in_string) {
      if (c == '\\')
        ++p;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return p + 1;
      }
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) return p;
      if (--depth == 0) return p + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return p;
    }
  }
  return depth == 0 && !in_string ? line.size() : std::string_view::npos;
}

// The top-level "id" of a line the JSON reader refused (a lone surrogate escape, bytes
// that are not UTF-8 elsewhere in it), so that its refusal still names the line; null when
// none can be read.
Json readable_id(std::string_view line) {
  size_t p = skip_space(line, 0);
  if (p >= line.size() || line[p] != '{') return nullptr;
  for (;;) {
    p = skip_space(line, p + 1);
    if (p >= line.size() || line[p] != '"') return nullptr;
    size_t key_end = skip_value(line, p);
    if (key_end == std::string_view::npos) return nullptr;
    bool is_id = line.substr(p, key_end - p) == "\"id\"";
    p = skip_space(line, key_end);
    if (p >= line.size() || line[p] != ':') return nullptr;
    p = skip_space(line, p + 1);
    size_t value_end = skip_value(line, p);
    if (value_end == std::string_view::npos || value_end == p) return nullptr;
    if (is_id) {
      Json id = Json::parse(line.substr(p, value_end - p), nullptr, false);
      return id.is_discarded() ? Json(nullptr) : id;
    }
    p = skip_space(line, value_end);
    if (p >= line.size() || line[p] != ',') return nullptr;
  }
}

constexpr size_t kReadChunk = 1 << 20;  // bytes taken from the input at a time

// Reads what the input has, up to `size`; 0 at its end or on an error; nullopt once
// `wake` is readable (the devshell is asked to stop).
std::optional<size_t> read_some(int fd, int wake, char* buffer, size_t size) {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[1].revents) return std::nullopt;
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return size_t(n);
    if (errno != EINTR && errno != EAGAIN) return 0;
  }
}

}  // namespace

Devshell::Devshell(HeadlessPlatform& platform, std::FILE* out)
    : platform_(platform), out_(std::make_shared<Output>(out)) {
  platform_.set_notification_observer([this](const Notification& n) {
    write({{"notification", {{"title", n.title}, {"body", n.body}}}});
  });
}

void Devshell::write(const Json& message) { out_->write_line(json::to_compact(message)); }

void Devshell::Output::write_line(std::string line) {
  line += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

void Devshell::start(std::FILE* in) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    log_line(fmt::format("devshell: no input: {}", std::strerror(errno)));
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  input_done_ = done->get_future();
  // A thread of the runtime's task group: the quit stops it through the wake pipe.
  auto read = [this, in, done] {
    read_input(in, wake_[0]);
    done->set_value();
  };
  auto stop = [fd = wake_[1]] {
    char byte = 1;
    (void)!::write(fd, &byte, 1);
  };
  platform_.app().runtime().tasks().start_thread("devshell-input", read, stop);
}

void Devshell::stop_input() {
  if (!input_done_.valid()) return;
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  input_done_.wait();
  input_done_ = {};
  for (int& fd : wake_) ::close(std::exchange(fd, -1));
}

void Devshell::read_input(std::FILE* in, int wake) {
  // The input is read straight into the line being gathered, and a long line is handed
  // on in that buffer: a line of a large byte argument is written once and held once.
  GrowingText pending;
  size_t scanned = 0;  // the first `scanned` characters of `pending` hold no line end
  auto hand_on = [this](GrowingText line) {
    while (!line.empty() && (line.view().back() == '\n' || line.view().back() == '\r')) line.truncate(line.size() - 1);
    if (line.empty()) return;
    auto shared = std::make_shared<GrowingText>(std::move(line));
    platform_.post([this, shared] { handle_line(std::move(*shared)); });
  };
  int fd = fileno(in);
  // A wider pipe (where the input is one) takes a large line in fewer wake-ups of
  // this thread; the system's own limit caps it and a refusal leaves the default.
  ::fcntl(fd, F_SETPIPE_SZ, int(kReadChunk));
  for (;;) {
    std::optional<size_t> n = read_some(fd, wake, pending.room(kReadChunk), kReadChunk);
    if (!n) return;  // asked to stop: the program quits by other means
    if (*n == 0) break;
    pending.grow(*n);
    size_t start = 0, at;
    while ((at = pending.view().find('\n', std::max(start, scanned))) != std::string_view::npos) {
      if (start == 0 && at >= kReadChunk) {
        GrowingText rest(pending.view().substr(at + 1));
        pending.truncate(at);
        hand_on(std::move(pending));
        pending = std::move(rest);
        scanned = 0;
        continue;
      }
      hand_on(GrowingText(pending.view().substr(start, at - start)));
      start = at + 1;
    }
    if (start > 0) pending = GrowingText(pending.view().substr(start));
    scanned = pending.size();
  }
  hand_on(std::move(pending));
  // End of input: a forced quit, after the lines already read were handled.
  platform_.post([this] { platform_.quit(0); });
}

void Devshell::capture_stderr() {
  int fds[2];
  if (pipe(fds) != 0) return;
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  std::promise<void> done;
  stderr_done_ = done.get_future();
  stderr_thread_ = std::thread([out = out_, fd = fds[0], done = std::move(done)]() mutable {
    std::string pending;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
      pending.append(chunk, size_t(n));
      size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        Json line{{"log", pending.substr(0, at)}};
        out->write_line(json::to_compact(line));
        pending.erase(0, at + 1);
      }
    }
    ::close(fd);
    done.set_value();
  });
}

bool Devshell::finish_stderr() {
  if (!stderr_thread_.joinable()) return true;
  std::fflush(stderr);
  // Standard error was the pipe's only writer: pointing it elsewhere ends the pipe once the
  // capture has read what it holds (a child that inherited it may hold it open longer).
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  if (stderr_done_.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return false;
  stderr_thread_.join();
  return true;
}

void Devshell::event_sent(const std::string& event, const std::string& target, const Json& payload) {
  write({{"event", event}, {"target", target}, {"payload", payload}});
}

void Devshell::window_created(const std::string& label) { write({{"window", "created"}, {"label", label}}); }

void Devshell::window_destroyed(const std::string& label) { write({{"window", "destroyed"}, {"label", label}}); }

void Devshell::handle_line(GrowingText line) {
  std::vector<Bytes> lifted;
  auto lifting = lift_bytes(std::span<char>(line.data(), line.size()), lifted);
  if (lifting) line.truncate(*lifting);
  // Parsed with the argument depth limit, so that the copies and the byte extraction below
  // never recurse through a value nested deeper than any command reads.
  auto limited = parse_limited(line.view());
  if (!limited || !limited->value.is_object()) {
    Json id = limited ? Json(nullptr) : readable_id(line.view());
    write({{"id", std::move(id)}, {"error", "devshell: the line is not a JSON object"}});
    return;
  }
  line = GrowingText();
  const Json& request = limited->value;
  too_deep_ = std::move(limited->too_deep);
  repeated_ = std::move(limited->repeated);
  Json id = request.contains("id") ? request["id"] : Json(nullptr);
  auto error = [&](const std::string& what) { write({{"id", id}, {"error", "devshell: " + what}}); };
  auto done = [&] { write({{"id", id}, {"done", true}}); };
  auto text_field = [&](const char* key) -> std::optional<std::string> {
    if (request.contains(key) && request[key].is_string()) return request[key].get<std::string>();
    return std::nullopt;
  };

  if (!lifting) return error(lifting.error());
  if (request.contains("call")) return handle_call(id, request, std::move(lifted));
  if (auto item = text_field("tray")) {
    if (!platform_.click_tray_item(*item)) return error(fmt::format("no tray item `{}`", *item));
    return done();
  }
  if (auto item = text_field("menu")) {
    if (!platform_.click_menu_item(*item)) return error(fmt::format("no menu item `{}`", *item));
    return done();
  }
  if (auto event = text_field("emit")) {
    std::string label = text_field("window").value_or("main");
    if (!platform_.app().get_window(label)) return error(fmt::format("unknown window `{}`", label));
    Invocation invocation;
    invocation.command = "plugin:event|emit";
    invocation.window_label = label;
    invocation.body = Json{{"event", *event}, {"payload", request.value("payload", Json(nullptr))}};
    if (too_deep_) invocation.refusal = too_deep_refusal(*too_deep_, "emit");
    platform_.app().handle_invoke(std::move(invocation), make_reply([this, id](ReplyValue value) {
                                    if (value.kind == ReplyValue::Kind::kError)
                                      write({{"id", id}, {"error", value.error}});
                                    else
                                      write({{"id", id}, {"done", true}});
                                  }));
    return;
  }
  if (request.contains("dialog")) {
    platform_.queue_dialog_answer(request["dialog"]);
    return done();
  }
  if (auto what = text_field("show")) return handle_show(id, *what);
  if (auto label = text_field("close")) {
    if (auto status = platform_.request_close(*label); !status)
      return error(fmt::format("unknown window `{}`", *label));
    return done();
  }
  error("the line names no request (call, tray, menu, emit, dialog, show or close)");
}

void Devshell::handle_call(const Json& id, const Json& request, std::vector<Bytes> lifted) {
  auto error = [&](const std::string& what) { write({{"id", id}, {"error", "devshell: " + what}}); };
  if (!request["call"].is_string()) return error("`call` must be a command name");
  std::string label =
      request.contains("window") && request["window"].is_string() ? request["window"].get<std::string>() : "main";
  if (!platform_.app().get_window(label)) return error(fmt::format("unknown window `{}`", label));

  Invocation invocation;
  invocation.command = request["call"].get<std::string>();
  invocation.window_label = label;
  invocation.attachments = std::move(lifted);
  if (too_deep_) invocation.refusal = too_deep_refusal(*too_deep_, invocation.command);
  if (request.contains("raw")) {
    if (!request["raw"].is_string()) return error("`raw` must be base64 text");
    auto bytes = base64_decode(request["raw"].get<std::string>());
    if (!bytes) return error("`raw` is not valid base64");
    invocation.body = std::move(*bytes);
  } else {
    Json args = request.contains("args") ? request["args"] : Json::object();
    if (!args.is_object()) return error("`args` must be an object");
    invocation.repeated_keys = json::repeats_under(repeated_, "/args");
    if (auto s = extract_bytes(args, invocation.attachments); !s) return error(s.error());
    invocation.body = std::move(args);
  }
  platform_.app().handle_invoke(
      std::move(invocation), make_reply([this, id](ReplyValue value) {
        switch (value.kind) {
          case ReplyValue::Kind::kJson:
            out_->write_line(fmt::format(R"({{"id":{},"reply":{}}})", json::to_compact(id), value.take_json_text()));
            break;
          case ReplyValue::Kind::kBytes:
            write({{"id", id}, {"bytes", base64_encode(value.bytes)}});
            break;
          case ReplyValue::Kind::kError:
            write({{"id", id}, {"error", value.error}});
            break;
        }
      }));
}

void Devshell::handle_show(const Json& id, const std::string& what) {
  if (what == "windows") {
    Json windows = Json::array();
    for (const auto& window : platform_.windows()) windows.push_back(window->describe());
    return write({{"id", id}, {"windows", windows}});
  }
  if (what == "tray") {
    TrayRecord tray = platform_.tray_record();
    return write(
        {{"id", id}, {"tray", {{"title", tray.title}, {"icon", tray.icon}, {"items", menu_items_json(tray.items)}}}});
  }
  if (what == "notifications") {
    Json list = Json::array();
    for (const Notification& n : platform_.notifications()) list.push_back({{"title", n.title}, {"body", n.body}});
    return write({{"id", id}, {"notifications", list}});
  }
  if (what == "opened") {
    Json list = Json::array();
    for (const std::string& o : platform_.opened()) list.push_back(o);
    return write({{"id", id}, {"opened", list}});
  }
  write({{"id", id},
         {"error", fmt::format("devshell: cannot show `{}` (windows, tray, notifications or opened)", what)}});
}

}  // namespace vorn::host
