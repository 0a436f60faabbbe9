#include "shell/gtk/gtk_ui.hpp"

#include <gtk/gtk.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

std::mutex g_mutex;
std::atomic<bool> g_running{false};
std::thread::id g_thread;
bool g_failed = false;

struct Call {
  const std::function<void()>* fn;
  std::promise<void> done;
};

gboolean run_call(gpointer data) {
  auto* call = static_cast<Call*>(data);
  (*call->fn)();
  call->done.set_value();
  return G_SOURCE_REMOVE;
}

// The window a dialog belongs to: the first visible top-level, if any.
GtkWindow* dialog_parent() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* l = windows; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL &&
        !GTK_IS_DIALOG(w)) {
      parent = w;
      break;
    }
  }
  g_list_free(windows);
  return parent;
}

class GtkDialogs final : public NativeDialogs {
 public:
  Result<bool> confirm(const ConfirmDialog& d) override {
    bool accepted = false;
    if (!show([&] {
          // A message box of our own: GTK's message dialogs no longer show
          // their icon, and this one must carry the warning sign.
          GtkWidget* dialog = gtk_dialog_new();
          gtk_window_set_transient_for(GTK_WINDOW(dialog), dialog_parent());
          gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
          gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
          gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
          GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
          gtk_container_set_border_width(GTK_CONTAINER(row), 18);
          gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_icon_name("dialog-warning", GTK_ICON_SIZE_DIALOG), FALSE,
                             FALSE, 0);
          GtkWidget* label = gtk_label_new(d.text.c_str());
          gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
          gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
          gtk_label_set_xalign(GTK_LABEL(label), 0);
          gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
          gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), row, TRUE, TRUE, 0);
          gtk_widget_show_all(row);
          gtk_dialog_add_button(GTK_DIALOG(dialog), d.refuse_label.c_str(), GTK_RESPONSE_REJECT);
          gtk_dialog_add_button(GTK_DIALOG(dialog), d.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
          gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
          gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
          accepted = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
          gtk_widget_destroy(dialog);
        }))
      return std::unexpected(std::string(kNoDisplayDialogText));
    return accepted;
  }

  Result<std::optional<std::filesystem::path>> choose_folder(const FolderDialog& d) override {
    return choose(d.title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choisir", [](GtkFileChooser*) {});
  }

  Result<std::optional<std::filesystem::path>> save_file(const SaveDialog& d) override {
    return choose(d.title, GTK_FILE_CHOOSER_ACTION_SAVE, "_Enregistrer", [&](GtkFileChooser* chooser) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, d.proposed_name.c_str());
      if (!d.extensions.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, d.filter_name.c_str());
        for (const auto& ext : d.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
      }
    });
  }

 private:
  static bool show(const std::function<void()>& fn) {
    if (!gtk_ui_ensure_thread()) return false;
    return gtk_ui_run(fn);
  }

  template <class Prepare>
  Result<std::optional<std::filesystem::path>> choose(const std::string& title, GtkFileChooserAction action,
                                                      const char* accept, Prepare prepare) {
    std::optional<std::filesystem::path> chosen;
    if (!show([&] {
          GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), dialog_parent(), action, "_Annuler",
                                                          GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
          gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
          prepare(GTK_FILE_CHOOSER(dialog));
          if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
              chosen = std::filesystem::path(name);
              g_free(name);
            }
          }
          gtk_widget_destroy(dialog);
        }))
      return std::unexpected(std::string(kNoDisplayDialogText));
    return chosen;
  }
};

}  // namespace

void gtk_ui_adopt_current_thread() {
  std::lock_guard lock(g_mutex);
  g_thread = std::this_thread::get_id();
  g_running = true;
}

bool gtk_ui_ensure_thread() {
  std::unique_lock lock(g_mutex);
  if (g_running) return true;
  if (g_failed) return false;
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    g_failed = true;
    return false;
  }
  std::promise<bool> ready;
  auto started = ready.get_future();
  std::thread([&ready] {
    pthread_setname_np(pthread_self(), "gtk-dialogs");
    if (!gtk_init_check(nullptr, nullptr)) {
      ready.set_value(false);
      return;
    }
    g_thread = std::this_thread::get_id();
    ready.set_value(true);
    gtk_main();
  }).detach();
  g_running = started.get();
  g_failed = !g_running;
  return g_running;
}

bool gtk_ui_run(const std::function<void()>& fn) {
  if (!g_running) return false;
  if (std::this_thread::get_id() == g_thread) {
    fn();
    return true;
  }
  Call call{&fn, {}};
  auto done = call.done.get_future();
  g_main_context_invoke(nullptr, run_call, &call);
  done.wait();
  return true;
}

bool gtk_ui_post(std::function<void()> fn) {
  if (!g_running) return false;
  if (std::this_thread::get_id() == g_thread) {
    fn();
    return true;
  }
  auto* owned = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

std::shared_ptr<NativeDialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace corvane
