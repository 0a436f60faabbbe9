// The entry point of libcorvane_gtk.so, looked up by gtk_shell().
#include "shell/gtk/gtk_ui.hpp"
#include "shell/gtk/window.hpp"
#include "shell/gtk_shell.hpp"

extern "C" __attribute__((visibility("default"))) const corvane::GtkShell* corvane_gtk_shell_v1() {
  static const corvane::GtkShell shell{
      [](const corvane::AppContext& context, const corvane::WindowOptions& options) {
        return corvane::app_run(context, options);
      },
      &corvane::make_gtk_dialogs};
  return &shell;
}
