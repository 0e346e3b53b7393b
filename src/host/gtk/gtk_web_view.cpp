// A window's web view: the injected page script, which addresses it may show, the
// page's alert and confirm as native dialogs, and its permission requests.
#include <fmt/format.h>

#include "config/app_context.h"
#include "src/core/log.h"
#include "src/host/app.h"
#include "src/host/gtk/glib_owned.h"
#include "src/host/gtk/gtk_platform_impl.h"
#include "src/host/gtk/gtk_window.h"
#include "src/host/gtk/page_script.h"

namespace vorn::host::gtk {

namespace {

bool is_our_page(const char* uri) { return uri && g_str_has_prefix(uri, (std::string(kPageOrigin) + "/").c_str()); }

// Our own pages only; about:blank and srcdoc frames take the origin of our page that
// made them. Everything else (links, redirects, new windows) is refused: links that
// are meant to leave go to the opener through the page script.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* window = static_cast<GtkHostWindow*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool inner = g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_our_page(uri) || inner)) return FALSE;
  log_line(fmt::format("window {}: refused navigation to {}", window->label(), uri ? uri : "(none)"));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* window = static_cast<GtkHostWindow*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;  // WebKit's own
  GtkPlatform* platform = &window->platform();
  std::string title = window->title().empty() ? platform->context().config.product_name : window->title();
  std::string text = webkit_script_dialog_get_message(dialog);
  // The page waits for the answer; the loop does not. The answer closes the dialog and
  // drops the reference taken here.
  webkit_script_dialog_ref(dialog);
  auto* parent = GTK_WINDOW(window->widget());
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    platform->dialogs_impl().message_over(parent, title, text, [dialog] {
      Owned<WebKitScriptDialog> held(dialog);
      webkit_script_dialog_close(dialog);
    });
  } else {
    platform->dialogs_impl().confirm_over(parent, title, text, [dialog](bool yes) {
      Owned<WebKitScriptDialog> held(dialog);
      webkit_script_dialog_confirm_set_confirmed(dialog, yes);
      webkit_script_dialog_close(dialog);
    });
  }
  return TRUE;
}

// Our pages may capture the microphone and list devices; notifications go through the
// notify command anyway. Anything else is denied.
gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  bool ours = is_our_page(webkit_web_view_get_uri(view));
  if (ours && (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request) ||
               WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_press(GtkWidget*, GdkEventButton* press, gpointer data) {
  static_cast<GtkHostWindow*>(data)->remember_press(press);
  return FALSE;
}

gboolean on_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<GtkHostWindow*>(data)->remember_press(nullptr);
  return FALSE;
}

void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* window = static_cast<GtkHostWindow*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  log_line(fmt::format("window {}: the page's process ended ({}); reloading", window->label(),
                       reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"));
  // What the lost page held in the back end (its listeners, a capture it ran) is released
  // before the page comes back and asks for it again.
  if (App* app = window->platform().app()) app->page_lost(window->label());
  webkit_web_view_reload(view);
}

// What WebKit does to pages nobody sees: slower timers, suspended animations, a
// suppressed process. The recorder turns all of it off.
void keep_full_rate(WebKitSettings* settings) {
  static const char* const kThrottles[] = {"HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension",
                                           "PageVisibilityBasedProcessSuppression"};
  Owned<WebKitFeatureList> features(webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
    for (const char* name : kThrottles)
      if (g_strcmp0(webkit_feature_get_identifier(feature), name) == 0)
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
}

// Our pages draw little: without compositing through GL (a software GL under Xvfb and on
// many desktops) a web process needs far less memory and processor time. But drawn that way,
// the engine (WebKitGTK 2.50) blends each update of a transparent page over the last one, so
// on a see-through window whatever becomes transparent stays on screen (a closed menu, the
// shadows of a repainted part grow darker) until it happens to repaint the whole view. The
// prompts are composited for that. The recorder's pill keeps the cheap drawing: it changes
// only inside its opaque face, its meter redraws many times a second, and the recording
// must not compete with a software compositor for the processor.
bool composited(const WindowOptions& options) { return options.transparent && options.background_throttling; }

Owned<WebKitSettings> view_settings(const WindowOptions& options) {
  Owned<WebKitSettings> owned(webkit_settings_new());
  WebKitSettings* settings = owned.get();
  if (!options.background_throttling) keep_full_rate(settings);
  g_object_set(settings, "enable-media-stream", TRUE, "enable-webrtc", TRUE, "enable-developer-extras", FALSE,
               "javascript-can-open-windows-automatically", FALSE, "allow-file-access-from-file-urls", FALSE,
               "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures", FALSE,
               "media-playback-requires-user-gesture", FALSE, nullptr);
  webkit_settings_set_hardware_acceleration_policy(settings, composited(options)
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return owned;
}

}  // namespace

WebKitWebView* make_web_view(GtkPlatform& platform, GtkHostWindow& window, const WindowOptions& options) {
  Owned<WebKitUserContentManager> content(webkit_user_content_manager_new());
  std::string source = page_script(options.label, platform.invoke_key(), platform.notifier().permission_granted());
  std::string pattern = std::string(kPageOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  Owned<WebKitUserScript> script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  if (options.transparent) {
    // A transparent window shows its page's document transparent from the first paint on,
    // whatever colour the page's own style gives it before its view has loaded: drawn
    // without compositing (see composited), pixels once opaque would stay so.
    Owned<WebKitUserStyleSheet> clear(webkit_user_style_sheet_new("html, body { background: transparent !important; }",
                                                                  WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_STYLE_LEVEL_USER, allow, nullptr));
    webkit_user_content_manager_add_style_sheet(content.get(), clear.get());
  }
  Owned<WebKitSettings> settings = view_settings(options);
  // The ordinary windows share one web process (a related view joins its partner's),
  // so the hidden main page and the settings, library and prompt pages cost one process.
  // A page that must run at full rate, the recorder, gets a process of its own: no other
  // page's script competes with its audio, and a crash elsewhere cannot end a recording.
  // So does the library: the engine keeps much of what a closed page's script and layout
  // took in the process it ran in, and a library of a thousand recordings takes a lot; in a
  // process of its own it all goes back when the window closes (the document-viewer cache
  // model keeps no ended process for reuse).
  WebKitWebView* partner = window.shares_process() ? platform.shared_process_view() : nullptr;
  // Our pages start their audio without a click (the recorder opens from the tray).
  Owned<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  auto* view = WEBKIT_WEB_VIEW(
      partner ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", partner, "user-content-manager", content.get(),
                             "settings", settings.get(), "website-policies", policies.get(), nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", platform.web_context(), "user-content-manager",
                             content.get(), "settings", settings.get(), "website-policies", policies.get(), nullptr));
  if (!view) return nullptr;

  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (options.background_color) {
    GdkRGBA color;
    if (gdk_rgba_parse(&color, options.background_color->c_str())) {
      color.alpha = 1;  // opaque by contract
      webkit_web_view_set_background_color(view, &color);
    }
  }
  if (!options.focused) gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &window);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), &window);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), &window);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), &window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), &window);

  std::string address = fmt::format("{}/#{}", kPageOrigin, options.route.empty() ? "/" : options.route);
  webkit_web_view_load_uri(view, address.c_str());
  return view;
}

void detach_web_view(WebKitWebView* view, GtkHostWindow& window) {
  g_signal_handlers_disconnect_by_data(view, &window);
}

}  // namespace vorn::host::gtk
