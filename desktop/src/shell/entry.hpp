#pragma once
// The command line of build/desktop/corvane:
//   corvane                              the desktop window
//   corvane serve [--port N]             the page for any browser on 127.0.0.1
//   corvane invoke <command> [<JSON>]    one invoke, answered on standard output
//   corvane delivery check-worker <id> <queued_at>
//                                        the background check of a queued job
#include <functional>
#include <memory>
#include <string>

#include "lib/command_registry.hpp"
#include "lib/native_dialogs.hpp"

namespace corvane {

// What a test program adds to the shipped entry point; the shipped program
// passes nothing.
struct EntryHooks {
  std::function<void(CommandRegistry&)> adjust_registry;
  std::string extra_user_script;
  // Dialogs of `serve`, `invoke` and the window in place of the display's (test programs only).
  std::shared_ptr<NativeDialogs> dialogs;
};

// Never returns: the process ends with the front end's status, without
// waiting for workers that may still run.
[[noreturn]] void corvane_main(int argc, char** argv, const EntryHooks& hooks = {});

}  // namespace corvane
