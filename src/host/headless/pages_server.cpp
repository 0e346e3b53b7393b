#include "src/host/headless/pages_server.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include <fmt/format.h>

#include "src/assets/serve_asset.h"
#include "src/core/clock.h"
#include "src/core/json.h"
#include "src/core/log.h"
#include "src/core/runtime.h"
#include "src/core/text.h"
#include "src/host/app.h"
#include "src/host/headless/host_js.h"
#include "src/net/loopback_server.h"

namespace vorn::host {

namespace {

// The value of `name` in the query of a request target, undecoded (tokens are hex).
std::string query_value(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The form of a window token: 32 lower-case hex digits (128 random bits). Anything else is no token of
// ours and is never written into a page.
bool is_token_form(std::string_view token) {
  return token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

class PageSession;

struct PagesServer::Impl final : net::LoopbackHandler {
  // One window, by its token, and its pages.
  struct WindowPages {
    std::string label;
    std::set<std::shared_ptr<net::WebSocketLink>> links;
    uint64_t ends = 0;  // how often its last page ended
    // Its last page ended and none has come since.
    bool left() const { return links.empty() && ends > 0; }
  };

  HeadlessPlatform& platform;
  const AssetTable& assets;
  uint16_t port = 0;

  std::mutex mutex;
  std::map<std::string, WindowPages> windows;         // by token; guarded by mutex
  std::map<std::string, std::string> label_to_token;  // guarded by mutex
  // Held while the server lives: what the UI thread runs for it later asks first (the
  // server is destroyed on the UI thread).
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  // Last: stopping it ends the connections while the maps above still stand.
  std::unique_ptr<net::LoopbackServer> server;

  Impl(HeadlessPlatform& p, const AssetTable& a) : platform(p), assets(a) {}

  std::optional<std::string> label_for(const std::string& token) {
    std::lock_guard lock(mutex);
    auto it = windows.find(token);
    if (it == windows.end()) return std::nullopt;
    return it->second.label;
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  net::LoopbackResponse answer(const net::LoopbackRequest& request) override;
  net::LoopbackUpgrade upgrade(const net::LoopbackRequest& request) override;
  void add_link(const std::string& token, const std::shared_ptr<net::WebSocketLink>& link);
  void remove_link(const std::string& token, const std::shared_ptr<net::WebSocketLink>& link);
  void await_return(std::string token, uint64_t end);
  void page_ended(const std::string& token, uint64_t end);
};

// One page's WebSocket: binary messages are calls, read piece by piece into an envelope,
// handed to the UI thread; their replies come back from any thread. Text messages are
// not calls and are dropped.
class PageSession final : public net::WebSocketReceiver {
 public:
  PageSession(PagesServer::Impl& server, std::string token, std::string label)
      : server_(server), token_(std::move(token)), label_(std::move(label)) {}

  void opened(std::shared_ptr<net::WebSocketLink> link) override {
    link_ = std::move(link);
    server_.add_link(token_, link_);
  }
  void message_begins(bool binary) override {
    binary_ = binary;
    // The call limit is the envelope reader's, checked as the pieces come.
    reader_.emplace();
  }
  void message_piece(std::span<const uint8_t> bytes) override {
    if (binary_) reader_->feed(bytes.data(), bytes.size());
  }
  void message_ends(net::MessageEnd) override {
    if (binary_) handle_call(*reader_);
    reader_.reset();
  }
  void closed() override { server_.remove_link(token_, link_); }

 private:
  void handle_call(EnvelopeReader& reader) {
    auto envelope = reader.finish();
    if (!envelope) {
      // A call that names itself gets its refusal; the link stays up either way.
      if (auto id = reader.id())
        link_->send_text(fmt::format("{{\"id\":{},\"err\":{}}}", *id, json::to_compact(Json(envelope.error()))));
      else
        log_line(fmt::format("pages: dropped a call from window {}: {}", label_, envelope.error()));
      return;
    }
    Invocation invocation;
    invocation.command = std::move(envelope->command);
    invocation.window_label = label_;  // from the token, never from the message
    invocation.origin = Origin{true, server_.origin()};
    invocation.body = std::move(envelope->body);
    invocation.attachments = std::move(envelope->attachments);
    invocation.refusal = std::move(envelope->refusal);
    invocation.repeated_keys = std::move(envelope->repeated_keys);
    uint64_t id = envelope->id;
    std::weak_ptr<net::WebSocketLink> weak = link_;
    Reply reply = make_reply([weak, id](ReplyValue value) {
      auto link = weak.lock();
      if (!link) return;
      switch (value.kind) {
        case ReplyValue::Kind::kJson:
          link->send_text(fmt::format("{{\"id\":{},\"ok\":{}}}", id, value.take_json_text()));
          break;
        case ReplyValue::Kind::kError:
          link->send_text(fmt::format("{{\"id\":{},\"err\":{}}}", id, json::to_compact(Json(value.error))));
          break;
        case ReplyValue::Kind::kBytes: {
          std::vector<uint8_t> frame(4 + value.bytes.size());
          for (int i = 0; i < 4; ++i) frame[i] = uint8_t(id >> (8 * i));
          std::copy(value.bytes.begin(), value.bytes.end(), frame.begin() + 4);
          link->send_binary(std::move(frame));
          break;
        }
      }
    });
    App& app = server_.platform.app();
    server_.platform.post([&app, invocation = std::move(invocation), reply]() mutable {
      app.handle_invoke(std::move(invocation), std::move(reply));
    });
  }

  PagesServer::Impl& server_;
  std::string token_;
  std::string label_;
  std::shared_ptr<net::WebSocketLink> link_;
  std::optional<EnvelopeReader> reader_;  // the call being read
  bool binary_ = false;
};

void PagesServer::Impl::add_link(const std::string& token, const std::shared_ptr<net::WebSocketLink>& link) {
  bool live = false;
  std::optional<std::string> replaced;  // the label of a window whose page was loaded again
  {
    std::lock_guard lock(mutex);
    if (auto it = windows.find(token); it != windows.end()) {
      live = true;
      WindowPages& window = it->second;
      if (window.left()) replaced = window.label;
      window.links.insert(link);
    }
  }
  // The window went between the upgrade and now.
  if (!live) return link->close();
  if (!replaced) return;
  // Posted before any call of the new page is: what the lost page held is released before
  // the new one asks for it again.
  platform.post([this, guard = std::weak_ptr<bool>(alive), token, label = std::move(*replaced)] {
    if (guard.expired() || label_for(token) != label) return;
    platform.app().page_lost(label);
  });
}

void PagesServer::Impl::remove_link(const std::string& token, const std::shared_ptr<net::WebSocketLink>& link) {
  uint64_t end = 0;
  {
    std::lock_guard lock(mutex);
    auto it = windows.find(token);
    if (it == windows.end() || it->second.links.erase(link) == 0 || !it->second.links.empty()) return;
    end = ++it->second.ends;
  }
  await_return(token, end);
}

namespace {

asio::awaitable<void> wait_then(Clock& clock, Clock::Duration wait, App& app, std::function<void()> then) {
  co_await clock.sleep_for(wait);
  app.run_on_ui(std::move(then));
}

}  // namespace

void PagesServer::Impl::await_return(std::string token, uint64_t end) {
  App& app = platform.app();
  auto then = [this, guard = std::weak_ptr<bool>(alive), token, end] {
    if (!guard.expired()) page_ended(token, end);
  };
  app.runtime().spawn(wait_then(app.clock(), kPageReturnGrace, app, std::move(then)), "page-return");
}

void PagesServer::Impl::page_ended(const std::string& token, uint64_t end) {
  std::string label;
  {
    std::lock_guard lock(mutex);
    auto it = windows.find(token);
    // Another page came (and maybe went again: its own wait decides), or the window went.
    if (it == windows.end() || !it->second.left() || it->second.ends != end) return;
    label = it->second.label;
  }
  for (const auto& window : platform.windows()) {
    if (window->label() != label) continue;
    WindowEvent event{WindowEvent::Kind::kPageEnded};
    window->fire(event);
  }
}

net::LoopbackResponse PagesServer::Impl::answer(const net::LoopbackRequest& request) {
  net::LoopbackResponse response;
  std::string_view target = request.target;
  std::string_view path = path_of(target);
  auto respond = [&](unsigned status, std::string content_type, std::vector<uint8_t> body) {
    response.status = status;
    response.headers = {{"Cache-Control", "no-store"}, {"Content-Type", std::move(content_type)}};
    response.body = std::move(body);
    return response;
  };
  auto plain = [&](unsigned status, std::string_view text) {
    return respond(status, "text/plain; charset=utf-8", std::vector<uint8_t>(text.begin(), text.end()));
  };
  if (request.method != "GET" && request.method != "HEAD") return plain(405, "method not allowed");
  if (path == "/__vorn/host.js") {
    auto label = label_for(query_value(target, "window"));
    if (!label) return plain(403, "unknown window");
    std::string script = host_script(*label, query_value(target, "window"));
    return respond(200, "text/javascript", std::vector<uint8_t>(script.begin(), script.end()));
  }
  auto served = serve_asset(assets, path);
  if (!served) return plain(404, "not found");
  if (!served->content_type.starts_with("text/html"))
    return respond(200, served->content_type, std::move(served->body));
  // The host's own script comes first, so the internals object exists before any of the
  // page's modules run.
  std::string token = query_value(target, "window");
  if (!token.empty() && !is_token_form(token)) return plain(400, "malformed window token");
  std::string html(served->body.begin(), served->body.end());
  // Escaped as well, though the form leaves nothing to escape.
  std::string tag = fmt::format("<script src=\"/__vorn/host.js?window={}\"></script>", percent_encode(token));
  auto head = html.find("<head>");
  html.insert(head == std::string::npos ? 0 : head + 6, tag);
  return respond(200, served->content_type, std::vector<uint8_t>(html.begin(), html.end()));
}

net::LoopbackUpgrade PagesServer::Impl::upgrade(const net::LoopbackRequest& request) {
  auto label = label_for(query_value(request.target, "window"));
  bool origin_ok = request.origin == origin();
  if (path_of(request.target) != "/__vorn/ipc" || !label || !origin_ok) {
    std::string_view text = !label ? "unknown window" : "origin not allowed";
    net::LoopbackResponse refusal{
        403, {{"Content-Type", "text/plain"}}, std::vector<uint8_t>(text.begin(), text.end())};
    return {nullptr, std::move(refusal)};
  }
  return {std::make_unique<PageSession>(*this, query_value(request.target, "window"), *label), {}};
}

Result<std::unique_ptr<PagesServer>> PagesServer::start(HeadlessPlatform& platform, const AssetTable& assets,
                                                        uint16_t port) {
  auto impl = std::make_unique<Impl>(platform, assets);
  // No message limit of the link's own: the envelope reader bounds each call and names
  // the call in its refusal.
  auto server = net::LoopbackServer::start(*impl, net::LoopbackServerOptions{.port = port, .max_message_bytes = 0});
  if (!server) return fail(fmt::format("serve pages on 127.0.0.1:{}: {}", port, server.error()));
  impl->port = (*server)->port();
  impl->server = std::move(*server);
  return std::unique_ptr<PagesServer>(new PagesServer(std::move(impl)));
}

PagesServer::PagesServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PagesServer::~PagesServer() = default;

uint16_t PagesServer::port() const { return impl_->port; }

std::string PagesServer::window_url(const std::string& label) {
  std::string token;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->label_to_token.find(label);
    if (it == impl_->label_to_token.end()) return {};
    token = it->second;
  }
  std::string route = "/";
  for (const auto& window : impl_->platform.windows())
    if (window->label() == label) route = window->route();
  return fmt::format("http://127.0.0.1:{}/index.html?window={}#{}", impl_->port, token, route);
}

void PagesServer::window_created(const std::string& label) {
  std::lock_guard lock(impl_->mutex);
  std::string token = random_hex(16);
  impl_->windows[token].label = label;
  impl_->label_to_token[label] = token;
}

void PagesServer::window_destroyed(const std::string& label) {
  std::set<std::shared_ptr<net::WebSocketLink>> closing;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->label_to_token.find(label);
    if (it != impl_->label_to_token.end()) {
      if (auto s = impl_->windows.find(it->second); s != impl_->windows.end()) {
        closing = std::move(s->second.links);
        impl_->windows.erase(s);
      }
      impl_->label_to_token.erase(it);
    }
  }
  for (const auto& link : closing) link->close();
}

void PagesServer::run_page_callback(const std::string& label, uint64_t callback_id, const std::string& payload_json) {
  std::vector<std::shared_ptr<net::WebSocketLink>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    auto token = impl_->label_to_token.find(label);
    if (token != impl_->label_to_token.end())
      if (auto s = impl_->windows.find(token->second); s != impl_->windows.end())
        targets.assign(s->second.links.begin(), s->second.links.end());
  }
  std::string text = fmt::format("{{\"cb\":{},\"payload\":{}}}", callback_id, payload_json);
  for (const auto& link : targets) link->send_text(text);
}

}  // namespace vorn::host
