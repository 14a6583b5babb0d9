#include "shell/window.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "shell/links.h"
#include "shell/url.h"

namespace shell {
namespace {

// The web-view window, set once after it is built; read from any thread.
std::atomic<GtkWindow*> g_main_window{nullptr};

const char kPlaceholder[] =
    "<!doctype html><meta charset=utf-8><title>TOVU Zedazur</title>"
    "<p>This window opens on the program's local gateway.</p>";

struct Description {
  const char* name = "TOVU Zedazur";
  const char* version = "0.1.0";
  const char* summary = "private messaging, pages and mail";
  const char* id = "org.tovu.Zedazur";
};

// Asks the desktop's settings portal for the colour scheme; without a
// portal (or an answer within half a second) the toolkit's default stays.
void apply_colour_scheme() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return;
  }
  GVariant* outer = nullptr;
  g_variant_get(reply, "(v)", &outer);
  // Read answers a variant inside a variant.
  GVariant* value = outer;
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) &&
      g_variant_get_uint32(value) == 1)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path && std::strcmp(path, "/index.html") == 0) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPlaceholder, sizeof kPlaceholder - 1,
                                                               nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPlaceholder - 1, "text/html");
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const bool allowed = uri && filter_navigation(uri);
  if (!allowed) {
    webkit_policy_decision_ignore(decision);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // One window only: a local link meant for a new window opens here.
    webkit_policy_decision_ignore(decision);
    webkit_web_view_load_uri(view, uri);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

// The first page the window shows is logged with its status, and every
// page that fails to load with its reason: without them a blank window
// says nothing about whether the gateway was reached.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool first_logged = false;
  if (event != WEBKIT_LOAD_FINISHED || first_logged) return;
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
  if (!response) return;
  first_logged = true;
  std::fprintf(stderr, "tovu-contact: window shows its first page (HTTP %u)\n",
               webkit_uri_response_get_status_code(response));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  std::fprintf(stderr, "tovu-contact: the window could not load a page: %s\n", error ? error->message : "unknown");
  return FALSE;
}

gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing the window ends the event loop; run_window returns and the
  // program shuts down cleanly, store closed, within milliseconds.
  gtk_widget_hide(widget);
  gtk_main_quit();
  return TRUE;
}

struct IconChange {
  Canvas canvas;
};

gboolean apply_icon(gpointer data) {
  auto* change = static_cast<IconChange*>(data);
  GtkWindow* window = g_main_window.load();
  if (window) {
    GBytes* bytes = g_bytes_new(change->canvas.rgba.data(), change->canvas.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide,
                                                  kIconSide, kIconSide * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  delete change;
  return G_SOURCE_REMOVE;
}

// The messages of GLib, GTK and WebKit in this process go to standard error
// as every other line of the program does: each line after its prefix.
GLogWriterOutput prefixed_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  const char* domain = nullptr;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
  }
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  gchar* text = g_log_writer_format_fields(level, fields, n_fields, FALSE);
  std::string out = "tovu-contact: ";
  for (const char* c = text; c && *c; ++c) {
    out += *c;
    if (*c == '\n' && c[1]) out += "tovu-contact: ";
  }
  g_free(text);
  if (out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  return G_LOG_WRITER_HANDLED;
}

int fail_run(const std::string& why) {
  std::fprintf(stderr, "tovu-contact: error while running TOVU Zedazur: %s\n", why.c_str());
  return 101;
}

void* prepare_context(void* out) {
  // The description is plain data; preparing it off the main thread keeps
  // the order the shell expects and costs nothing.
  *static_cast<Description*>(out) = Description{};
  return nullptr;
}

bool prepare_on_thread(Description& description) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, prepare_context, &description) == 0;
  pthread_attr_destroy(&attr);
  return started && pthread_join(thread, nullptr) == 0;
}

}  // namespace

bool main_window_set() { return g_main_window.load() != nullptr; }

void close_window() {
  // Queued on the default main context: a close asked for before the loop
  // runs ends it as soon as it starts.
  g_idle_add(quit_loop, nullptr);
}

void queue_icon(const Canvas& canvas) {
  if (!main_window_set()) return;
  g_idle_add(apply_icon, new IconChange{canvas});
}

void set_badge(std::uint64_t n) {
  auto canvas = badge_icon(n);
  if (canvas.ok()) queue_icon(*canvas);
}

int run_window(const std::string& window_url) {
  Description description;
  if (!prepare_on_thread(description)) {
    std::fprintf(stderr, "tovu-contact: the window shell could not be prepared\n");
    return 101;
  }
  g_log_set_writer_func(prefixed_writer, nullptr, nullptr);
  if (!gtk_init_check(nullptr, nullptr)) return fail_run("no display could be opened");
  g_set_application_name(description.name);

  const auto url = parse_url(window_url);
  if (!url || url->scheme != "http") return fail_run("the window address is not a url");
  if (url->rest.empty() || url->rest[0] != '/') return fail_run("the window address is not a url");

  apply_colour_scheme();
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, std::string(kInternalScheme).c_str(), serve_asset,
                                         nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail_run("the main window could not be built");
  gtk_window_set_title(GTK_WINDOW(window), "TOVU Zedazur");
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 720);
  gtk_widget_set_name(window, "main");
  const GdkRGBA background = {11 / 255.0, 13 / 255.0, 16 / 255.0, 1.0};
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "#main{background-color:rgb(11,13,16);}", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (!view) return fail_run("the web view could not be built");
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);

  auto icon = badge_icon(0);
  if (icon.ok()) {
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide,
                                                  kIconSide, kIconSide * 4);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), window_url.c_str());
  gtk_widget_show_all(window);
  GtkWindow* expected = nullptr;
  g_main_window.compare_exchange_strong(expected, GTK_WINDOW(window));
  std::fprintf(stderr, "tovu-contact: window open on the local gateway\n");
  gtk_main();
  g_main_window.store(nullptr);
  return 0;
}

}  // namespace shell
