#pragma once
// The desktop window: GTK 3 with WebKitGTK. One window "main" showing the
// embedded page from the corvane:// scheme, the page API injected before the
// page's scripts, invokes delivered to invoke_dispatch, events delivered to
// the page. Closing "main" ends the process with status 0.
#include <string>

#include "lib/app.hpp"
#include "shell/gtk_shell.hpp"

namespace corvane {

// Runs until the main window closes; returns the exit status (0), or 101
// with "erreur au lancement de Corvane" when the window cannot start.
int app_run(const AppContext& context, const WindowOptions& options = {});

}  // namespace corvane
