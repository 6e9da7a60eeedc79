// WebKitGTK backend of the application runtime.
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "framework/app.h"
#include "framework/brotli.h"
#include "framework/data_directory.h"
#include "framework/gobject_ptr.h"
#include "framework/main_queue.h"
#include "framework/page_queue.h"

namespace corvel::framework {
namespace {

constexpr const char* kScheme = "corvel";
constexpr const char* kOrigin = "corvel://localhost";
constexpr const char* kHandlerName = "corvel";

bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  return u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
}

// Everything the window needs while it lives. Created once, never freed: commands may still be
// running when run() returns, and the caller ends the process.
struct Runtime {
  Runtime(AppManifest m, std::unique_ptr<ManagedState> s)
      : manifest(std::move(m)), state(std::move(s)) {}
  AppManifest manifest;
  std::unique_ptr<ManagedState> state;
  MainQueue main_queue;
  // Events and channel messages reach the page in batches: what was emitted since the last
  // delivery goes out as one script once the page has run the one before.
  PageQueue page{[this] { main_queue.post([this] { deliver(page.take_batch()); }); }};
  ResourceTable resources;
  Executor executor;
  std::unique_ptr<EventHub> events;
  std::unique_ptr<Router> router;
  WebKitWebView* web_view = nullptr;
  GtkWidget* window = nullptr;
  bool drag_inside = false;
  std::function<void()> on_first_request;
  int exit_code = 0;

  // On the window's thread: the window goes off the screen at once and the event loop ends
  // (on_destroy); run() then returns `code`. A window that is closing already stays so.
  void close(int code) {
    if (window == nullptr) return;
    exit_code = code;
    gtk_widget_destroy(window);
  }

  // The window is destroyed: by close(), or by GTK after the window manager's close.
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* rt = static_cast<Runtime*>(self);
    rt->window = nullptr;
    rt->web_view = nullptr;  // destroyed with it: nothing more goes to the page
    gtk_main_quit();
  }

  // On the window's thread: hands one script of the page queue to the page.
  void deliver(const std::string& script) {
    if (script.empty()) return;
    if (web_view == nullptr) {
      page.batch_done();
      return;
    }
    webkit_web_view_evaluate_javascript(web_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, &Runtime::on_delivered, this);
  }

  static void on_delivered(GObject* view, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
      g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
    static_cast<Runtime*>(self)->page.batch_done();
  }
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = rt->manifest.assets.resolve(path != nullptr ? path : "/");
  if (asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto content = brotli_decompress(asset->packed, asset->size);
  if (!content) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, content.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string type = content_type_for(asset->key, *content);
  auto* text = new std::string(std::move(*content));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes))));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  if (rt->on_first_request) std::exchange(rt->on_first_request, nullptr)();
  RequestOrigin origin;
  origin.local_page = is_own_page(webkit_web_view_get_uri(rt->web_view));
  // Only the text is taken here, and handed on in the engine's own buffer (a large paste is
  // megabytes): reading it is the router's work, off this thread. The engine's UTF-8 ends right
  // before a lone surrogate of the page's string; the router tells the page so.
  RequestText message{std::string()};
  if (jsc_value_is_string(value)) {
    if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      message = RequestText(std::shared_ptr<GBytes>(bytes, g_bytes_unref),
                            std::string_view(data != nullptr ? data : "", size));
    }
  }

  webkit_script_message_reply_ref(reply);
  // The page's script context, for the reply's value. Whatever thread lets go of it last, it is
  // released on this thread: its teardown is the engine's own work.
  JSCContext* page_context = jsc_value_get_context(value);
  g_object_ref(page_context);
  std::shared_ptr<JSCContext> context(page_context, [rt](JSCContext* released) {
    if (g_main_context_is_owner(g_main_context_default())) {
      g_object_unref(released);
    } else {
      rt->main_queue.post([released] { g_object_unref(released); });
    }
  });
  rt->router->handle(std::move(message), std::move(origin), [rt, reply, context](Reply result) {
    rt->main_queue.post([rt, reply, context, result = std::move(result)] {
      // Events emitted before the reply reach the page before it (what is gathered is at most
      // the page queue's room, so the reply waits for no long backlog).
      rt->deliver(rt->page.take_all());
      if (result) {
        // The value travels as its JSON text: the engine's own value transfer does not keep
        // the order of object members.
        const std::string json = result->dump(-1, ' ', false, Json::error_handler_t::replace);
        auto js = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), json.c_str()));
        webkit_script_message_reply_return_value(reply, js.get());
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
    });
  });
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    // The window shows only the application's own pages.
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

Json drag_position(gint x, gint y) {
  return Json{{"x", x}, {"y", y}};
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  if (!rt->drag_inside) {
    rt->drag_inside = true;
    rt->events->emit("corvel://drag-enter",
                     Json{{"paths", Json::array()}, {"position", drag_position(x, y)}});
  }
  rt->events->emit("corvel://drag-over", Json{{"position", drag_position(x, y)}});
  return FALSE;  // WebKit goes on with its own handling
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  if (rt->drag_inside) {
    rt->drag_inside = false;
    rt->events->emit("corvel://drag-leave", nullptr);
  }
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* drag, gint x, gint y,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  gchar** uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return;  // not files: WebKit handles it
  Json paths = Json::array();
  for (gchar** u = uris; *u != nullptr; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  // Dropped files become an event; WebKit must not navigate to them.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  gtk_drag_finish(drag, TRUE, FALSE, time);
  rt->drag_inside = false;
  rt->events->emit("corvel://drag-drop", Json{{"paths", paths}, {"position", drag_position(x, y)}});
}

#ifdef CORVEL_AUTOMATION
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Runtime*>(data)->web_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* rt = static_cast<Runtime*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, rt->manifest.product_name.c_str());
  const SemVer& v = rt->manifest.package.version;
  webkit_application_info_set_version(info, v.major, v.minor, v.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), rt);
}
#endif

}  // namespace

Status AppBuilder::plugin(Plugin plugin) {
  if (plugin.name.empty()) return fail("plugin without a name");
  for (const Plugin& p : plugins_) {
    if (p.name == plugin.name) return fail(fmt::format("plugin {} is already registered", p.name));
  }
  plugins_.push_back(std::move(plugin));
  return {};
}

Result<int> AppBuilder::run(AppManifest manifest, const RunOptions& options) {
  // The window's WM class (and its application id on Wayland) is the identifier, whatever the
  // program file is called: the desktop entry is named after it and says so in StartupWMClass.
  g_set_prgname(manifest.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to open the display");
  gdk_set_program_class(manifest.identifier.c_str());
  if (manifest.windows.empty()) return fail("the manifest has no window");

  auto* rt = new Runtime(std::move(manifest), std::move(state_));
  rt->on_first_request = options.on_first_request;
  rt->events =
      std::make_unique<EventHub>([rt](std::string message) { rt->page.push(std::move(message)); },
                                 [rt] { rt->page.wait_for_room(); });
  std::vector<Plugin> plugins = core_plugins();
  for (Plugin& p : plugins_) plugins.push_back(std::move(p));
  rt->router = std::make_unique<Router>(
      rt->manifest, std::move(plugins), std::move(commands_), *rt->events, *rt->state,
      rt->resources, rt->executor,
      [rt](std::function<void()> job) { rt->main_queue.post(std::move(job)); },
      [rt](int code) { rt->main_queue.post([rt, code] { rt->close(code); }); });

  const WindowConfig& config = rt->manifest.windows.front();
  // The store plugin keeps its files in the same folder. The page keeps its sign-in in the web
  // view's storage: the folder is made the user's alone before the web view uses it.
  const std::string data_dir =
      data_directory(rt->manifest)
          .value_or(std::filesystem::path(g_get_user_data_dir()) / rt->manifest.identifier)
          .string();
  if (auto prepared = prepare_data_directory(data_dir); !prepared) {
    std::fputs(fmt::format("{}\n", prepared.error()).c_str(), stderr);
  }
  const std::string cache_dir =
      (std::filesystem::path(g_get_user_cache_dir()) / rt->manifest.identifier).string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);

  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, rt, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string batch_handler(kPageBatchHandler);
  WebKitUserScript* batch_script =
      webkit_user_script_new(batch_handler.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, batch_script);
  webkit_user_script_unref(batch_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvel", G_CALLBACK(on_message),
                   rt);

#ifdef CORVEL_AUTOMATION
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), rt);
  }
#else
  (void)options;
#endif

  rt->web_view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
      "is-controlled-by-automation", static_cast<gboolean>(options.automation), nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(rt->web_view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
#ifdef CORVEL_AUTOMATION
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  g_signal_connect(rt->web_view, "decide-policy", G_CALLBACK(on_decide_policy), rt);
  if (config.file_drop) {
    g_signal_connect(rt->web_view, "drag-motion", G_CALLBACK(on_drag_motion), rt);
    g_signal_connect(rt->web_view, "drag-leave", G_CALLBACK(on_drag_leave), rt);
    g_signal_connect(rt->web_view, "drag-data-received", G_CALLBACK(on_drag_data_received), rt);
  }

  rt->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(rt->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(rt->manifest.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                               32, 32, 32 * 4, nullptr, nullptr);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rt->web_view));
  g_signal_connect(window, "destroy", G_CALLBACK(&Runtime::on_destroy), rt);
  // The desktop session ending (SIGTERM, or SIGHUP when the session or terminal hangs up) and
  // Ctrl+C in the terminal that started the program (SIGINT) close the window as its close
  // button does. The handlers stay: a second signal while the caller winds down after run()
  // changes nothing.
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer self) -> gboolean {
          static_cast<Runtime*>(self)->close(0);
          return G_SOURCE_CONTINUE;
        },
        rt);
  }

  // The default page is the document at the origin's root: the front end's routes are paths
  // of the page, and "/index.html" is none of them.
  const std::string start = config.url == "index.html" ? fmt::format("{}/", kOrigin)
                                                       : fmt::format("{}/{}", kOrigin, config.url);
  webkit_web_view_load_uri(rt->web_view, start.c_str());
  if (config.visible) gtk_widget_show_all(rt->window);
  if (config.focus) gtk_window_present(window);
  gtk_main();
  // The window is destroyed; once the display server has done so too, it is off the screen
  // while the caller waits for whatever still runs.
  gdk_display_sync(gdk_display_get_default());
  return rt->exit_code;
}

}  // namespace corvel::framework
