// Start-up baseline: a bare WebKitGTK window that loads the same built page from disk and
// answers every bridge request with null.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "startup_probe.h"

namespace fs = std::filesystem;

namespace {
// Set once in main from the command line before the window loads; serve joins each request path
// onto it.
fs::path dist;
// Only the first bridge message triggers the probe report; every later one is just answered with
// null.
bool first = true;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The request path starts with a slash, so it is dropped to keep the join inside dist, e.g.
  // "/assets/app.js" becomes dist/assets/app.js; "/" and any path that is not a file there fall
  // back to index.html.
  fs::path file = dist / path.substr(1);
  if (path == "/" || !fs::is_regular_file(file)) file = dist / "index.html";
  std::ifstream in(file, std::ios::binary);
  // Kept on the heap because the memory stream reads this buffer in place; the destroy hook set on
  // the stream below deletes it when the stream goes away.
  auto* data = new std::string((std::istreambuf_iterator<char>(in)), {});
  const std::string ext = file.extension().string();
  // Chosen by extension; anything unlisted, index.html included, is sent as text/html.
  const char* type = ext == ".js"    ? "text/javascript"
                     : ext == ".css" ? "text/css"
                     : ext == ".png" ? "image/png"
                     : ext == ".svg" ? "image/svg+xml"
                                     : "text/html";
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data->data(), static_cast<gssize>(data->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "data", data,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(data->size()), type);
  // Drops only this function's reference; the page's content stays alive with the stream.
  g_object_unref(stream);
}

// Returning TRUE marks the message as answered through reply.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  if (first) {
    first = false;
    bench::report_first_request_then_exit();
  }
  // The null is made in the same JavaScript context as the message it answers.
  JSCValue* null_value = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, null_value);
  g_object_unref(null_value);
  return TRUE;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: startup_bare_window <built front end folder>\n");
    return 2;
  }
  dist = argv[1];
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name "corvel" must match the detail of the signal connected below, or on_message never
  // runs.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvel",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvel", G_CALLBACK(on_message),
                   nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1366, 768);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
  gtk_widget_show_all(window);
  // The loop only ends when the probe exits the process, one second after the first bridge
  // message; a page that never sends one keeps it running.
  gtk_main();
  return 0;
}
