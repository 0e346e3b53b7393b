// Benchmark (run by hand, not a test; needs VORN_TEST_DISPLAY, like the GTK host's tests):
// a page in the real web view finalizes a one-hour 128 kbit/s MP3 through the GTK host's
// request bodies (in pieces, as the page script sends a large call), beside
// `dd conv=fsync` of as many bytes on the same disk, in one run.
// Prints the page's wall time, its ratio to dd and the host process's peak memory.
// Targets: time under 3 x dd, peak memory under 2 x the file.
// A second case measures what the web engine itself costs for the same bytes: a bare page
// in a web context of its own posts them in the same pieces to a scheme handler that only
// reads and drops them, so our code's share of the first figure can be told apart.
//
//   VORN_TEST_DISPLAY=:99 build/tests/gtk_finalize_bench
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <webkit2/webkit2.h>

#include "src/host/gtk/page_script.h"
#include "tests/integration/gtk_finalize_fixture.h"

namespace vorn::host::gtk_test {
namespace {

long vm_hwm_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// The processor time of this process and of its web processes together.
double cpu_of_host_and_pages() {
  double total = testing::cpu_seconds(::getpid());
  for (int pid : testing::web_processes_under(::getpid())) total += std::max(0.0, testing::cpu_seconds(pid));
  return total;
}

double dd_seconds(const fs::path& dir, size_t bytes) {
  fs::path from = dir / "same-size.bin", to = dir / "copy.bin";
  {
    std::ofstream out(from, std::ios::binary);
    std::string block(1 << 20, '\x5a');
    for (size_t left = bytes; left > 0; left -= std::min(left, block.size()))
      out.write(block.data(), std::streamsize(std::min(left, block.size())));
  }
  auto start = std::chrono::steady_clock::now();
  std::string command = "dd if=" + from.string() + " of=" + to.string() + " bs=1M conv=fsync status=none";
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(FinalizingHostTest, FinalizeOfAnHourThroughTheRequestBodies) {
  ASSERT_TRUE(open("library", "Meetings"));
  await_report("library", "ready");
  long before = vm_hwm_kib();
  app->emit("test://finalize-hour", nullptr);
  // The page makes its recording first; the call's processor time is counted from there.
  await_report("library", "finalize-hour-made");
  double cpu_before = cpu_of_host_and_pages();
  Json outcome = await_report("library", "finalize-hour");
  double cpu = cpu_of_host_and_pages() - cpu_before;
  long peak = vm_hwm_kib();

  size_t bytes = outcome["bytes"].get<size_t>();
  double dd = dd_seconds(dir, bytes);
  double seconds = outcome["seconds"].get<double>();
  double size_mb = double(bytes) / 1e6;
  std::printf("file: %.1f MB\n", size_mb);
  std::printf("dd conv=fsync of as many bytes: %.3f s\n", dd);
  std::printf("finalize sent by a page in the GTK host (request bodies): %.3f s = %.2f x dd (target < 3)\n", seconds,
              seconds / dd);
  std::printf("of which the command itself (finalize in process): %.3f s; the transport: %.3f s\n", command_seconds,
              seconds - command_seconds);
  // On a busy machine the wall time also counts waiting for a processor; this does not.
  std::printf("processor time of the host and its web processes during the call: %.3f s\n", cpu);
  // The test process holds GTK, WebKit and the test's own page besides the host: what the
  // call added is shown beside the whole.
  double peak_mb = double(peak) * 1024 / 1e6, before_mb = double(before) * 1024 / 1e6;
  std::printf(
      "host process peak memory: %.1f MB = %.2f x the file (target < 2); %.1f MB before the call, so the "
      "call added %.1f MB = %.2f x the file\n",
      peak_mb, peak_mb / size_mb, before_mb, peak_mb - before_mb, (peak_mb - before_mb) / size_mb);
  std::printf("reply: %s\n", outcome["reply"].dump().c_str());
  EXPECT_FALSE(outcome["reply"].contains("error")) << outcome.dump();
}

// Reads a request's body to its end and drops it, then answers with nothing.
struct DroppedBody {
  WebKitURISchemeRequest* request;
  GInputStream* stream;

  static void start(WebKitURISchemeRequest* request, gpointer) {
    auto* body = new DroppedBody{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
                                 webkit_uri_scheme_request_get_http_body(request)};
    body->next();
  }
  void next() {
    if (!stream) return finish();
    g_input_stream_read_bytes_async(stream, 256 * 1024, G_PRIORITY_DEFAULT, nullptr, &DroppedBody::on_read, this);
  }
  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* body = static_cast<DroppedBody*>(data);
    GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, nullptr);
    gsize size = chunk ? g_bytes_get_size(chunk) : 0;
    if (chunk) g_bytes_unref(chunk);
    if (size > 0) return body->next();
    body->finish();
  }
  void finish() {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
    if (stream) g_object_unref(stream);
    g_object_unref(request);
    delete this;
  }
};

TEST_F(GtkHostTest, TheEnginesOwnCostOfTheSameBytes) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "floor", &DroppedBody::start, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context),
                                                              "floor");
  GtkWidget* window = gtk_offscreen_window_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // As many bytes as the hour's recording of the first case, sent as the page script
  // sends a large call: one piece after another, each answered before the next.
  std::string page = R"(<script>
    const bytes = new Uint8Array(57612564), piece = )" +
                     std::to_string(gtk::kCallPieceBytes) + R"(;
    for (let i = 0; i < bytes.length; i += 4096) bytes[i] = i & 255;
    setTimeout(async () => {
      const started = performance.now();
      for (let at = 0; at < bytes.length; at += piece)
        await fetch("floor://bench/drop", { method: "POST", body: bytes.subarray(at, at + piece) });
      document.title = "done " + (performance.now() - started) / 1000;
    }, 500);
  </script>)";
  webkit_web_view_load_html(view, page.c_str(), "floor://bench/");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string title;
  while (std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    const char* now = webkit_web_view_get_title(view);
    title = now ? now : "";
    if (title.starts_with("done ")) break;
  }
  gtk_widget_destroy(window);
  g_object_unref(context);
  ASSERT_TRUE(title.starts_with("done ")) << "the bare page did not finish: " << title;
  double seconds = std::stod(title.substr(5));
  double dd = dd_seconds(dir, 57612564);
  std::printf("dd conv=fsync of 57.6 MB: %.3f s\n", dd);
  std::printf(
      "the web engine alone, a bare page posting them in %zu MiB pieces to a handler that drops them: "
      "%.3f s = %.2f x dd\n",
      gtk::kCallPieceBytes >> 20, seconds, seconds / dd);
}

}  // namespace
}  // namespace vorn::host::gtk_test
