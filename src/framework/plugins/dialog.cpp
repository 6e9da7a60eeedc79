// Native dialogs: the folder and file chooser.
#include <gtk/gtk.h>

#include <future>

#include "framework/plugins/plugins.h"

namespace corvel::framework {
namespace {

// One is allocated on the heap per dialog and passed to the response handler, which fulfils the
// promise and deletes it; the command thread keeps only the future.
struct Choice {
  std::promise<Json> promise;
};

// On accept it yields one path, or an array of paths for a multiple-selection dialog; any other
// response yields null. The dialog is destroyed before the value is set, and choice is deleted
// last, so nothing may use it after this returns.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (gtk_file_chooser_get_select_multiple(chooser)) {
      result = Json::array();
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f != nullptr; f = f->next) {
        // Each name is copied into the JSON array before its string is freed; the list itself is
        // freed after the loop.
        result.push_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    } else if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
      result = file;
      g_free(file);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  choice->promise.set_value(std::move(result));
  delete choice;
}

Reply open(const Json& payload, PluginContext& context) {
  if (context.run_on_main == nullptr) return fail("no window to show a dialog on");
  // Read in place: only three members are used, and the page decides how big the rest is.
  static const Json no_options = Json::object();
  // Missing or non-object options fall back to an empty object, so every option takes its default.
  const Json& options =
      payload.is_object() && payload.contains("options") && payload["options"].is_object()
          ? payload["options"]
          : no_options;
  const bool directory = options.value("directory", false);
  const bool multiple = options.value("multiple", false);
  const std::string title = options.contains("title") && options["title"].is_string()
                                ? options["title"].get<std::string>()
                                : std::string(directory ? "选择目录" : "选择文件");
  // The future is taken before the job is posted, so it exists before the window's thread could
  // answer.
  auto* choice = new Choice;
  std::future<Json> chosen = choice->promise.get_future();
  (*context.run_on_main)([choice, directory, multiple, title] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
        GTK_RESPONSE_CANCEL, "选择", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
    // Over the application's window.
    GList* windows = gtk_window_list_toplevels();
    // The first visible toplevel other than the dialog becomes its parent, and the dialog is
    // centred on it; with none, the dialog has no parent.
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (w->data != dialog && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(w->data));
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
        break;
      }
    }
    g_list_free(windows);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), choice);
    gtk_widget_show(dialog);
  });
  // Blocks this command's thread until on_response sets the value.
  return chosen.get();
}

}  // namespace

Plugin dialog_plugin() {
  return Plugin{"dialog", {{"open", Execution::Long, open}}};
}

}  // namespace corvel::framework
