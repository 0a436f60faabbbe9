#pragma once
// The one GTK thread of the process and the native dialogs shown on it.
// In the desktop window the main thread is the GTK thread. The loopback and
// headless front ends start a GTK thread of their own on first need, when a
// display is present.
#include <functional>
#include <memory>

#include "lib/native_dialogs.hpp"

namespace corvane {

// Declares the calling thread, which has initialised GTK and runs its main
// loop, as the GTK thread (desktop window).
void gtk_ui_adopt_current_thread();

// Starts a GTK thread if none runs yet; false when no display can be opened.
bool gtk_ui_ensure_thread();

// Runs `fn` on the GTK thread and waits for it; at once when the caller is
// that thread. False when there is no GTK thread.
bool gtk_ui_run(const std::function<void()>& fn);

// Queues `fn` to run on the GTK thread and returns at once (at once runs it
// when the caller is that thread). False when there is no GTK thread.
bool gtk_ui_post(std::function<void()> fn);

// GTK dialogs: a message box with a warning icon, a folder picker, a save
// dialog; modal to the main window when one is shown.
std::shared_ptr<NativeDialogs> make_gtk_dialogs();

}  // namespace corvane
