// The "vorn" scheme: the embedded pages, and the page calls posted to the call
// endpoint. Every request is answered on the UI thread.
#include <libsoup/soup.h>

#include <map>
#include <memory>

#include <fmt/format.h>

#include "config/app_context.h"
#include "src/assets/serve_asset.h"
#include "src/core/json.h"
#include "src/core/log.h"
#include "src/core/text.h"
#include "src/host/app.h"
#include "src/host/gtk/gerror.h"
#include "src/host/gtk/glib_owned.h"
#include "src/host/gtk/gtk_platform_impl.h"
#include "src/host/gtk/gtk_window.h"
#include "src/host/gtk/page_script.h"
#include "src/host/ipc.h"

namespace vorn::host::gtk {

namespace {

constexpr gsize kBodyChunk = 256 * 1024;  // bytes read from a call's body at a time

struct Header {
  const char* name;
  std::string value;
};

// Answers the request with `status` and `body`; the request is finished afterwards.
void respond(WebKitURISchemeRequest* request, guint status, const char* content_type, Owned<GBytes> body,
             std::initializer_list<Header> headers = {}) {
  Owned<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  Owned<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(body.get()))));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  // The response takes the headers over.
  SoupMessageHeaders* extra = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(extra, "Cache-Control", "no-store");
  for (const Header& header : headers) soup_message_headers_append(extra, header.name, header.value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), extra);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void respond_text(WebKitURISchemeRequest* request, guint status, std::string text) {
  respond(request, status, "text/plain; charset=utf-8", owned_bytes(std::move(text)));
}

// JSON replies from this length on reach the page as the argument of one script call, and
// the answer itself carries only the reply's token (X-Vorn-Reply "posted"). WebKit hands a
// scheme answer's body to the web process in 8 KiB messages, each of which maps and unmaps
// memory of its own in both processes: a 2 MB reply took some 250 such messages and a
// third of a second of processor time, where one script call carries it in one.
constexpr size_t kPostedReplyBytes = 64 * 1024;

// The text as a GVariant string without a copy; GLib checks it is UTF-8 when it is read.
GVariant* string_variant(std::string text) {
  Owned<GBytes> bytes = owned_bytes(std::move(text), Nul::kIncluded);
  return g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes.get(), FALSE);
}

void respond_json(WebKitURISchemeRequest* request, std::string text) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (text.size() < kPostedReplyBytes || !view) {
    respond(request, 200, "application/json", owned_bytes(std::move(text)), {{"X-Vorn-Reply", "json"}});
    return;
  }
  static uint64_t posted = 0;  // UI thread only
  std::string token = std::to_string(++posted);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&arguments, "{sv}", "text", string_variant(std::move(text)));
  // Sent before the answer, on the same channel to the web process; the page takes the
  // two in either order all the same.
  webkit_web_view_call_async_javascript_function(view, "window.__VORN_INTERNALS__.takeReply(token, text);", -1,
                                                 g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  respond(request, 200, "text/plain; charset=utf-8", owned_bytes(token), {{"X-Vorn-Reply", "posted"}});
}

void respond_reply(WebKitURISchemeRequest* request, ReplyValue value) {
  switch (value.kind) {
    case ReplyValue::Kind::kJson:
      respond_json(request, value.take_json_text());
      break;
    case ReplyValue::Kind::kBytes:
      respond(request, 200, "application/octet-stream", owned_bytes(std::move(value.bytes)),
              {{"X-Vorn-Reply", "bytes"}});
      break;
    case ReplyValue::Kind::kError:
      respond(request, 200, "text/plain; charset=utf-8", owned_bytes(utf8_lossy(value.error)),
              {{"X-Vorn-Reply", "error"}});
      break;
  }
}

// A call the host will not take: answered without X-Vorn-Reply, which the page script
// leaves unsettled.
void decline(WebKitURISchemeRequest* request, const std::string& why) { respond_text(request, 403, why); }

// A reply from any thread, delivered to the request on the UI thread.
struct Delivery {
  Owned<WebKitURISchemeRequest> request;
  ReplyValue value;
};

Reply reply_for(WebKitURISchemeRequest* request) {
  // The reference taken here goes to the delivery, which drops it on the UI thread.
  g_object_ref(request);
  return make_reply([request](ReplyValue value) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* delivery = static_cast<Delivery*>(data);
          respond_reply(delivery->request.get(), std::move(delivery->value));
          return G_SOURCE_REMOVE;
        },
        new Delivery{Owned<WebKitURISchemeRequest>(request), std::move(value)},
        [](gpointer data) { delete static_cast<Delivery*>(data); });
  });
}

void dispatch(GtkPlatform& platform, const std::string& label, WebKitURISchemeRequest* request,
              EnvelopeReader& reader) {
  auto envelope = reader.finish();
  if (!envelope) {
    respond_reply(request, ReplyValue::of_error(envelope.error()));
    return;
  }
  Invocation invocation;
  invocation.command = std::move(envelope->command);
  invocation.window_label = label;  // from the web view, never from the message
  invocation.origin = Origin{true, kPageOrigin};
  invocation.body = std::move(envelope->body);
  invocation.attachments = std::move(envelope->attachments);
  invocation.refusal = std::move(envelope->refusal);
  invocation.repeated_keys = std::move(envelope->repeated_keys);
  platform.app()->handle_invoke(std::move(invocation), reply_for(request));
}

// A call larger than one request's worth comes in pieces, each request naming its call
// (X-Vorn-Call) and all but the last saying more follow (X-Vorn-More): WebKit holds each
// request's body whole, more than once, so a recording sent in one request would cost
// several copies of itself. The pieces of a view's calls are gathered on the view and
// die with it.
using PendingCalls = std::map<std::string, std::shared_ptr<EnvelopeReader>>;
constexpr const char* kPendingCallsKey = "vorn-pending-calls";

PendingCalls& pending_calls(WebKitWebView* view) {
  auto* calls = static_cast<PendingCalls*>(g_object_get_data(G_OBJECT(view), kPendingCallsKey));
  if (!calls) {
    calls = new PendingCalls();
    g_object_set_data_full(G_OBJECT(view), kPendingCallsKey, calls,
                           [](gpointer p) { delete static_cast<PendingCalls*>(p); });
  }
  return *calls;
}

// Reads a request's body piece by piece without blocking the loop, straight into the
// call's own buffers; then acknowledges the piece or dispatches the whole call.
struct BodyRead {
  std::weak_ptr<GtkPlatform*> platform;
  std::string label;
  Owned<WebKitURISchemeRequest> request;
  Owned<GInputStream> stream;  // none for a request without a body
  std::shared_ptr<EnvelopeReader> reader;
  std::string call;  // the call this request is a piece of; empty for a call in one request
  bool more = false;

  void next() {
    g_input_stream_read_bytes_async(stream.get(), kBodyChunk, G_PRIORITY_DEFAULT, nullptr, &BodyRead::on_read, this);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
    GError* error = nullptr;
    Owned<GBytes> chunk(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error));
    if (!chunk) {
      read->forget_call();
      respond_reply(read->request.get(), ReplyValue::of_error(take_gerror("read the call", error)));
      return;
    }
    gsize size = 0;
    auto* bytes = static_cast<const uint8_t*>(g_bytes_get_data(chunk.get(), &size));
    read->reader->feed(bytes, size);
    chunk.reset();
    if (size > 0) {
      read.release()->next();
      return;
    }
    read->piece_done();
  }

  void piece_done() {
    // A call refused part-way is answered at once: its sender sends no more pieces.
    if (more && !reader->refused()) {
      respond(request.get(), 200, "text/plain; charset=utf-8", owned_bytes(std::string()), {{"X-Vorn-Reply", "more"}});
      return;
    }
    forget_call();
    auto owner = platform.lock();
    if (!owner) return decline(request.get(), "the host has ended");
    dispatch(**owner, label, request.get(), *reader);
  }

  void forget_call() {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request.get());
    if (!call.empty() && view) pending_calls(view).erase(call);
  }
};

// The reader of the call this request carries: a new one, or the one its earlier pieces
// went to.
std::shared_ptr<EnvelopeReader> reader_for(WebKitWebView* view, const std::string& call) {
  if (call.empty()) return std::make_shared<EnvelopeReader>();
  auto& calls = pending_calls(view);
  auto& reader = calls[call];
  if (!reader) reader = std::make_shared<EnvelopeReader>();
  return reader;
}

void handle_call(GtkPlatform& platform, WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto window = view ? platform.window_of(view) : nullptr;
  if (!window) return decline(request, "not a window of this program");
  // Only the top frame of one of our own pages may call: its address is ours and the
  // key was injected into it alone.
  const char* page = webkit_web_view_get_uri(view);
  if (!page || !g_str_has_prefix(page, (std::string(kPageOrigin) + "/").c_str()))
    return decline(request, "calls are taken from the program's own pages only");
  // WebKit hands a scheme handler no Origin header: the key is what tells our script.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* key = headers ? soup_message_headers_get_one(headers, kInvokeKeyHeader) : nullptr;
  if (!key || key != platform.invoke_key()) {
    log_line(fmt::format("ipc: the invoke key of a call from window {} did not match", window->label()));
    return decline(request, "invoke key mismatch");
  }
  const char* call = soup_message_headers_get_one(headers, kCallHeader);
  const char* more = soup_message_headers_get_one(headers, kMoreHeader);
  std::string call_name = call ? call : "";
  auto reader = reader_for(view, call_name);
  std::unique_ptr<BodyRead> read(
      new BodyRead{.platform = platform.lifetime(),
                   .label = window->label(),
                   .request = Owned<WebKitURISchemeRequest>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
                   .stream = Owned<GInputStream>(webkit_uri_scheme_request_get_http_body(request)),
                   .reader = std::move(reader),
                   .call = std::move(call_name),
                   .more = more != nullptr});
  if (!read->stream) return read->piece_done();
  read.release()->next();
}

void serve_page(GtkPlatform& platform, WebKitURISchemeRequest* request, const char* method, const std::string& path) {
  if (g_strcmp0(method, "GET") != 0 && g_strcmp0(method, "HEAD") != 0)
    return respond_text(request, 405, "method not allowed");
  const auto& assets = platform.context().assets;
  auto served = assets ? serve_asset(*assets, path) : std::nullopt;
  if (!served) return respond_text(request, 404, "not found");
  Owned<GBytes> body(g_bytes_new(served->body.data(), served->body.size()));
  respond(request, 200, served->content_type.c_str(), std::move(body));
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& platform = *static_cast<GtkPlatform*>(data);
  // The path stays percent-encoded: the asset lookup decodes it itself.
  Owned<GUri> uri(g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return respond_text(request, 400, "bad address");
  std::string host = g_uri_get_host(uri.get()) ? g_uri_get_host(uri.get()) : "";
  std::string path = g_uri_get_path(uri.get());
  uri.reset();
  if (host != "localhost") return respond_text(request, 404, "not found");
  if (path.empty()) path.push_back('/');  // (assigning a literal trips a false -Wrestrict in g++ 12)
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (path == kIpcPath) {
    if (g_strcmp0(method, "POST") != 0) return respond_text(request, 405, "method not allowed");
    return handle_call(platform, request);
  }
  serve_page(platform, request, method ? method : "GET", path);
}

}  // namespace

void register_scheme(GtkPlatform& platform, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "vorn", on_request, &platform, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so that the pages may capture the microphone; CORS-enabled, so that
  // fetch() may post calls to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, "vorn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vorn");
}

}  // namespace vorn::host::gtk
