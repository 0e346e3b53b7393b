// The least a recording's start costs in the web engine on this machine, for
// build/tests/gtk_start_bench to print beside the program's own figure: a bare page in a window
// of its own (a new web view, so a new web process) with the web view settings the recorder has,
// which opens the microphone (the recorder's constraints) and an audio context with an audio
// worklet, and reports when the worklet sees the microphone's first sound. One line a start:
//
//   floor <seconds from the window's creation to the first captured sample> load <s> media <s>
//   worklet <s>
//
// (load: the page's script runs; media: the microphone's stream is there; worklet: its module is
// added; each from the window's creation). Runs `VORN_FLOOR_STARTS` starts (default 10), one
// after the other, then ends. The microphone is PulseAudio's default source.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The marks are milliseconds since 1970 (the page's clock is the host's).
const char* kPage = R"(<!doctype html><meta charset="utf-8"><body><script>
const marks = { load: Date.now() };
const worklet = `class First extends AudioWorkletProcessor {
  constructor() { super(); this.seen = false; }
  process(inputs) {
    const input = inputs[0] && inputs[0][0];
    if (!this.seen && input) {
      for (let i = 0; i < input.length; i++) if (input[i] !== 0) { this.seen = true; break; }
      if (this.seen) this.port.postMessage(Date.now());
    }
    return true;
  }
}
registerProcessor('first-sound', First);`;
(async () => {
  try {
    const context = new AudioContext({ sampleRate: 44100 });
    const url = URL.createObjectURL(new Blob([worklet], { type: 'text/javascript' }));
    const [stream] = await Promise.all([
      navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, echoCancellation: false, noiseSuppression: false,
        autoGainControl: false, sampleRate: 44100 } }).then((s) => { marks.media = Date.now(); return s; }),
      context.audioWorklet.addModule(url).then(() => { marks.worklet = Date.now(); }),
    ]);
    const node = new AudioWorkletNode(context, 'first-sound', { numberOfInputs: 1, numberOfOutputs: 1,
      outputChannelCount: [1], channelCount: 1, channelCountMode: 'explicit', channelInterpretation: 'discrete' });
    const mute = context.createGain();
    mute.gain.value = 0;
    context.createMediaStreamSource(stream).connect(node);
    node.connect(mute);
    mute.connect(context.destination);
    node.port.onmessage = (event) => {
      marks.first = event.data;
      window.webkit.messageHandlers.floor.postMessage(JSON.stringify(marks));
    };
  } catch (failure) {
    window.webkit.messageHandlers.floor.postMessage(JSON.stringify({ error: String(failure) }));
  }
})();
</script>)";

struct Run {
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  gint64 created_us = 0;
  int left = 0;
  guint limit = 0;
};

void start_one(Run& run);

double since(const Run& run, double mark_ms) { return (mark_ms * 1000 - double(run.created_us)) / 1e6; }

// A number after `"key":` in the page's JSON line; -1 without one.
double mark(const std::string& json, const char* key) {
  std::string needle = std::string("\"") + key + "\":";
  auto at = json.find(needle);
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + needle.size());
}

void end_one(Run& run) {
  if (run.limit) g_source_remove(run.limit);
  run.limit = 0;
  gtk_widget_destroy(run.window);
  run.window = nullptr;
  if (--run.left <= 0) return gtk_main_quit();
  // The ended page's web process goes before the next start, as the recorder's does.
  g_timeout_add(
      1500,
      [](gpointer data) -> gboolean {
        start_one(*static_cast<Run*>(data));
        return G_SOURCE_REMOVE;
      },
      &run);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string json = text ? text : "";
  g_free(text);
  if (json.find("\"error\"") != std::string::npos) {
    std::printf("floor failed %s\n", json.c_str());
  } else {
    std::printf("floor %.3f load %.3f media %.3f worklet %.3f\n", since(run, mark(json, "first")),
                since(run, mark(json, "load")), since(run, mark(json, "media")), since(run, mark(json, "worklet")));
  }
  std::fflush(stdout);
  end_one(run);
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_allow(request);
  return TRUE;
}

void start_one(Run& run) {
  run.created_us = g_get_real_time();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), &run);
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-media-stream", TRUE, "media-playback-requires-user-gesture", FALSE, nullptr);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", run.context, "user-content-manager",
                                            content, "settings", settings, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(run.window), "Vorn Capture Floor");
  gtk_window_set_default_size(GTK_WINDOW(run.window), 92, 284);
  gtk_container_add(GTK_CONTAINER(run.window), GTK_WIDGET(view));
  // localhost is a secure context: the page may ask for the microphone.
  webkit_web_view_load_html(view, kPage, "http://localhost/");
  gtk_widget_show_all(run.window);
  run.limit = g_timeout_add_seconds(
      20,
      [](gpointer data) -> gboolean {
        auto& run = *static_cast<Run*>(data);
        run.limit = 0;
        std::printf("floor failed no sound within 20 s\n");
        std::fflush(stdout);
        end_one(run);
        return G_SOURCE_REMOVE;
      },
      &run);
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  Run run;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  run.context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(run.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const char* starts = std::getenv("VORN_FLOOR_STARTS");
  run.left = starts && *starts ? std::atoi(starts) : 10;
  if (run.left <= 0) return 0;
  start_one(run);
  gtk_main();
  g_object_unref(run.context);
}
