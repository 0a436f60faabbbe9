/*
 * Shows the embedded page in a WebKitGTK window and runs the GTK main loop until that window
 * closes. Page requests are answered from the asset service, invokes come in as script messages
 * and are answered with JSON text, and page events go out as scripts evaluated in the view. The
 * callbacks get no user data and find their state through g_shell, so app_run fills it before
 * anything can load. Answers and events may start on other threads; both go through gtk_ui_post,
 * so that WebKit objects are touched on the GTK thread alone.
 */
#include "shell/gtk/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "lib/dispatch.hpp"
#include "lib/page_events.hpp"
#include "platform/json.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_ui.hpp"

namespace corvane {
namespace {

constexpr const char* kScheme = "corvane";
constexpr const char* kOrigin = "corvane://app/";

struct Shell {
  // Borrowed from the caller of app_run, not owned.
  const AppContext* context = nullptr;
  std::unique_ptr<AssetService> assets;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Stays 0 unless on_delete stores the code it was given.
  int exit_code = 0;
};

// Points at a static of app_run, so it stays set after the window is gone; `view` is what tells
// whether a page is still there.
Shell* g_shell = nullptr;

// ---- Assets: corvane://app/<path> ------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  // A null path is served as the empty one, since a std::string cannot be built from null.
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  auto served = g_shell->assets->serve(path);
  if (!served) {
    GError* error = g_error_new_literal(g_quark_from_static_string("corvane"), 404, "page absente");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes move to the heap because WebKit reads the stream after this function has returned.
  // The GBytes refers to them without a copy, and its free function deletes the string with the
  // last reference.
  auto* bytes = new std::string(std::move(served->bytes));
  const auto size = static_cast<gint64>(bytes->size());
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  // The stream holds its own reference to the data.
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  // WebKit wants the bare media type here; the charset goes in the header.
  std::string_view type = served->content_type;
  // "text/html; charset=utf-8" is cut to "text/html"; with no semicolon find() gives npos and the
  // whole type is kept.
  webkit_uri_scheme_response_set_content_type(response, std::string(type.substr(0, type.find(';'))).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (served->policy) soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  // The response takes ownership of the headers, so they are not released here, unlike the
  // response and the stream below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- Invokes: script messages with a reply ---------------------------------

struct PendingReply {
  // One reference held on each of the two, from on_invoke until send_reply gives them back: the
  // answer may come long after the signal handler has returned.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Consumes `pending`, so it runs once per invoke, and on the GTK thread. The page receives a
// string holding JSON text, not an object.
void send_reply(PendingReply* pending, std::string wire) {
  JSCValue* value = jsc_value_new_string(pending->context, wire.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  delete pending;
}

// Returns TRUE on both paths, which tells WebKit that the reply is taken care of, now or later. A
// message that is not a string, or does not parse, is answered at once with an "err" text, so the
// page's promise does not stay open.
gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  Invoke invoke;
  bool readable = false;
  if (jsc_value_is_string(message)) {
    gchar* text = jsc_value_to_string(message);
    auto parsed = parse_invoke_text(text ? text : "");
    g_free(text);
    if (parsed) {
      readable = true;
      invoke.command = std::move(parsed->command);
      invoke.args = std::move(parsed->args);
      invoke.repeated = std::move(parsed->repeated);
    }
  }
  if (!readable) {
    send_reply(pending, "{\"err\":\"invocation invalide\"}");
    return TRUE;
  }
  // Answers may come from any thread; the reply belongs to the GTK thread.
  invoke.responder = Responder(invoke.command, [pending](InvokeAnswer a) {
    // The answer is already JSON text and is pasted in as it is: a success whose json is 3 gives
    // {"ok":3}.
    std::string wire = (a.ok ? "{\"ok\":" : "{\"err\":") + a.json + "}";
    if (!gtk_ui_post([pending, wire = std::move(wire)]() mutable { send_reply(pending, std::move(wire)); }))
      delete pending;
  });
  deliver_invoke(std::move(invoke));
  return TRUE;
}

// ---- Events -----------------------------------------------------------------

// Never waits for the window: the script is queued for the GTK thread.
void deliver_event(std::string script) {
  // The script is moved into the closure, as the caller is gone by the time it runs. The view is
  // tested there and not before queuing, since the window may close in between.
  gtk_ui_post([script = std::move(script)] {
    if (!g_shell || !g_shell->view) return;
    // No callback is given, so the script's result and errors are dropped.
    webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// ---- Window -----------------------------------------------------------------

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "corvane-label"));
  // A code in the answer ends the main loop, and app_run returns it. The label is the one app_run
  // attached to the window.
  if (auto code = app_on_main_window_event(label ? label : "", WindowEvent::CloseRequested)) {
    g_shell->exit_code = *code;
    gtk_main_quit();
  }
  return FALSE;  // the window closes as usual
}

// The page never leaves its own origin: the page API must not reach anything
// else, and nothing else opens inside the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A navigation without a URI is refused like one to another origin. TRUE means the decision
    // has been made here.
    if (!uri || !g_str_has_prefix(uri, kOrigin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Everything else, such as response decisions, is left to WebKit's default.
  return FALSE;
}

// The embedded PNG as a pixbuf; null when it cannot be read.
GdkPixbuf* decode_icon(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // A loader is closed even after a failed write.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the pixbuf and lends it: without this reference it would go with the loader.
  // The caller releases it.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// The work area of the monitor the window opens on (the primary one, else
// the first); empty when the display tells none.
GdkRectangle work_area() {
  // Zeroed, so that an unknown area has width and height 0, which fit() takes as "no limit".
  GdkRectangle area{};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may name no primary monitor.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// A configured size never larger than the screen can show.
int fit(int wanted, int available) { return available > 0 ? std::min(wanted, available) : wanted; }

}  // namespace

// Call it on the thread that is to own GTK; it blocks there in the main loop. `context` and its
// assets must outlive the call, as the window's state only points at the context.
int app_run(const AppContext& context, const WindowOptions& options) {
  // Unlike gtk_init, this reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "erreur au lancement de Corvane : aucun affichage graphique disponible\n");
    return 101;
  }
  // From here on, gtk_ui_post and gtk_ui_run called on this thread run their function at once.
  gtk_ui_adopt_current_thread();
  set_native_dialogs(options.dialogs ? options.dialogs : make_gtk_dialogs());
  (void)command_registry();

  // Static, so that a callback run after app_run has returned still finds it through g_shell.
  static Shell shell;
  shell.context = &context;
  shell.assets = std::make_unique<AssetService>(*context.assets);
  g_shell = &shell;

  // An ephemeral context keeps its website data in memory, with nothing written to disk.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  // Registered before the view loads its first URI, which already uses this scheme.
  webkit_web_context_register_uri_scheme(web, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // Makes WebKit treat the page as a secure context, as it does an https one.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string api(context.page_api_script);
  // Injected at document start, so the API exists before the page's own scripts run, and in the
  // top frame only.
  WebKitUserScript* script = webkit_user_script_new(api.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!options.extra_user_script.empty()) {
    WebKitUserScript* extra =
        webkit_user_script_new(options.extra_user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // Scripts run in the order they were added, so this one finds the page API in place.
    webkit_user_content_manager_add_script(content, extra);
    webkit_user_script_unref(extra);
  }
  // Connected before the handler is registered, so that no message can arrive unheard. The
  // signal's detail must equal the name registered on the next line.
  g_signal_connect(content, "script-message-with-reply-received::corvane", G_CALLBACK(on_invoke), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvane", nullptr);

  // Both properties can be set only at construction, hence g_object_new.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Events still queued when the view is destroyed then find null and do nothing.
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_shell->view = nullptr; }), nullptr);
  shell.view = view;

  const WindowConfig& config = context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The window owns this copy of the label and frees it with g_free.
  g_object_set_data_full(G_OBJECT(window), "corvane-label", g_strdup(config.label.c_str()), g_free);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  const GdkRectangle area = work_area();
  // A width of 1400 on a work area 1366 wide becomes 1366; with no known area it stays 1400.
  gtk_window_set_default_size(GTK_WINDOW(window), fit(config.width, area.width), fit(config.height, area.height));
  GdkGeometry hints{};
  // The minimum is bounded too: one larger than the screen would override the default size fitted
  // above.
  hints.min_width = fit(config.min_width, area.width);
  hints.min_height = fit(config.min_height, area.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  shell.window = window;
  // The main window and the dialogs show the application icon.
  if (GdkPixbuf* icon = decode_icon(context.window_icon)) {
    gtk_window_set_default_icon(icon);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  } else {
    std::fprintf(stderr, "Corvane : icône de la fenêtre illisible\n");
  }

  set_page_event_sink([](std::string_view event, const Json& payload) {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    // The test before the call drops an event that comes before the page has defined its receiver.
    // Invalid UTF-8 in the payload is replaced, where a strict dump would throw.
    deliver_event("window.__CORVANE_EVENT__ && window.__CORVANE_EVENT__(" +
                  message.dump(-1, ' ', false, Json::error_handler_t::replace) + ");");
  });

  webkit_web_view_load_uri(view, (std::string(kOrigin) + config.url).c_str());
  gtk_widget_show_all(window);

  // Set up once the window exists, since the callback changes its title. The callback calls GTK
  // directly, so it must be run on this thread.
  auto setup = app_setup([window](const std::string& title) -> Result<void> {
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    return {};
  });
  if (!setup) {
    std::fprintf(stderr, "erreur au lancement de Corvane : %s\n", setup.error().c_str());
    return 101;
  }

  // Blocks until on_delete calls gtk_main_quit.
  gtk_main();
  // New events stop here; clearing the view covers those already queued.
  set_page_event_sink({});
  shell.view = nullptr;
  return shell.exit_code;
}

}  // namespace corvane
