#include "shell/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/gate.hpp"
#include "delivery/launch.hpp"
#include "lib/app.hpp"
#include "lib/native_dialogs.hpp"
#include "platform/home.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/headless.hpp"
#include "shell/loopback_server.hpp"

namespace corvane {
namespace {

constexpr const char* kUsage =
    "usage :\n"
    "  corvane                              ouvre la fenêtre de Corvane\n"
    "  corvane serve [--port N]             sert la page sur 127.0.0.1 pour un navigateur\n"
    "  corvane invoke <commande> [<JSON>]   exécute une commande et écrit sa réponse\n"
    "  corvane delivery check-worker <id> <queued_at>\n"
    "                                       vérifie une livraison en arrière-plan\n";

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int serve(int argc, char** argv, const std::shared_ptr<NativeDialogs>& dialogs) {
  LoopbackOptions options;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (!end || *end || port > 65535) {
        std::fprintf(stderr, "corvane serve : port invalide : %s\n", argv[i]);
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  set_native_dialogs(dialogs ? dialogs : make_display_dialogs());
  auto context = build_context_on_startup_thread(embedded_assets());
  return run_serve(context, options);
}

}  // namespace

void corvane_main(int argc, char** argv, const EntryHooks& hooks) {
  if (hooks.adjust_registry) hooks.adjust_registry(command_registry());
  // Pilots of every mode judge "corvane-delivery <id>" gates in process.
  delivery_register_gate();
  if (argc <= 1) {
    auto shell = gtk_shell();
    if (!shell) {
      std::fprintf(stderr, "erreur au lancement de Corvane : %s\n", shell.error().c_str());
      finish(101);
    }
    auto context = build_context_on_startup_thread(embedded_assets());
    finish((*shell)->app_run(context, {hooks.extra_user_script, hooks.dialogs}));
  }
  std::string_view mode = argv[1];
  if (mode == "delivery" && argc == 5 && std::string_view(argv[2]) == "check-worker") {
    finish(delivery_check_worker(state_home_dir(), argv[3], argv[4]));
  }
  if (mode == "serve") finish(serve(argc, argv, hooks.dialogs));
  if (mode == "invoke" && (argc == 3 || argc == 4)) {
    set_native_dialogs(hooks.dialogs ? hooks.dialogs : make_display_dialogs());
    finish(run_headless_invoke(argv[2], argc == 4 ? argv[3] : ""));
  }
  std::fputs(kUsage, stderr);
  finish(2);
}

}  // namespace corvane
