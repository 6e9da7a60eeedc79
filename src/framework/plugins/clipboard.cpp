// The clipboard: plain text read and written through GTK's clipboard on the window's thread.
#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <string>

#include "framework/plugins/plugins.h"

namespace corvel::framework {
namespace {

// The job is handed to the window's thread; the command thread waits for its result.
template <typename T>
std::future<T> on_main(const MainThreadRunner& run_on_main, std::function<T()> job) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  run_on_main([promise, job = std::move(job)] { promise->set_value(job()); });
  return result;
}

Reply read_text(const Json&, PluginContext& context) {
  if (context.run_on_main == nullptr) return fail("no window to read the clipboard from");
  std::string text = on_main<std::string>(*context.run_on_main, [] {
                       GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                       // Runs a nested main loop until the owner has answered.
                       gchar* found = gtk_clipboard_wait_for_text(clipboard);
                       std::string value = found != nullptr ? found : "";
                       g_free(found);
                       return value;
                     }).get();
  return Json(std::move(text));
}

Reply write_text(const Json& payload, PluginContext& context) {
  if (!payload.is_object() || !payload.contains("text") || !payload["text"].is_string()) {
    return fail("invalid args `text` for command `write_text`: expected a string");
  }
  if (context.run_on_main == nullptr) return fail("no window to write the clipboard to");
  std::string text = payload["text"].get<std::string>();
  on_main<bool>(*context.run_on_main, [text = std::move(text)] {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return true;
  }).get();
  return Json(nullptr);
}

}  // namespace

Plugin clipboard_manager_plugin() {
  return Plugin{
      "clipboard-manager",
      {{"read_text", Execution::Long, read_text}, {"write_text", Execution::Long, write_text}}};
}

}  // namespace corvel::framework
