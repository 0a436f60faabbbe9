/*
 * Builds the application context, on a thread of its own at start-up, and runs the setup step that
 * prepares the state home. The context thread reports back through a job structure owned by the
 * function that joins it, and a failure there ends the process. Setup is more lenient: only a
 * failed window title is returned as an error, while trouble with the home is printed and start-up
 * goes on.
 */
#include "lib/app.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "lib/leftovers.hpp"
#include "lib/orch_interrupted_runs.hpp"
#include "platform/home.hpp"
#include "run_state/engine_records.hpp"

namespace corvane {

AppContext app_context(const EmbeddedAssetTable& assets) {
  AppContext context;
  context.version = std::string(build_info().version);
  // Only the address is kept, so the table must outlive the context and its copies.
  context.assets = &assets;
  context.page_api_script = page_api_script();
  context.window_icon = embedded_app_icon();
  return context;
}

namespace {

// Lives on the stack of the joining function, which stays valid because that function does not
// return before the thread has ended.
struct StartupJob {
  const EmbeddedAssetTable* assets;
  AppContext context;
  bool built = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<StartupJob*>(arg);
  pthread_setname_np(pthread_self(), "context-build");
  // An exception must not leave a thread's start routine, as that would terminate the process.
  // `built` is set last, so it stays false if the build throws.
  try {
    job->context = app_context(*job->assets);
    job->built = true;
  } catch (...) {
    // Reported by the joining thread.
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_startup_thread(const EmbeddedAssetTable& assets) {
  StartupJob job{&assets, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error number instead of setting errno, hence strerror on `rc`.
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    std::exit(101);
  }
  void* result = nullptr;
  if (pthread_join(thread, &result) != 0 || result == PTHREAD_CANCELED || !job.built) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::exit(101);
  }
  return job.context;
}

std::string build_window_title(const BuildInfo& info) {
  std::string_view label = info.platform;
  if (label == "windows") label = "Windows";
  else if (label == "linux") label = "Linux";
  else if (label == "macos") label = "macOS";
  return "Corvane v" + std::string(info.version) + " [" + std::string(info.commit) + "] - " + std::string(label);
}

Result<void> app_setup(const std::function<Result<void>(const std::string&)>& set_main_title, std::FILE* err) {
  if (set_main_title) {
    auto titled = set_main_title(build_window_title(build_info()));
    if (!titled) return titled;
  }
  const auto home = state_home_dir();
  if (auto layout = home_ensure_layout(home); !layout) {
    std::fprintf(err, "Corvane continuity init: %s\n", layout.error().display().c_str());
    std::fflush(err);
    // Without a usable layout the recovery steps below are skipped, yet the setup still counts as
    // successful.
    return {};
  }
  // Leases of killed runs, whatever ran there, go with the runs they held.
  engine_home_clear_dead(home);
  // A run that could not be reconciled is only reported; the sweep after it runs in either case.
  if (auto marked = orch_mark_interrupted_runs(home); !marked) {
    std::fprintf(err, "Corvane continuity recovery: %s\n", marked.error().c_str());
    std::fflush(err);
  }
  (void)app_sweep_leftovers(home);
  return {};
}

std::optional<int> app_on_main_window_event(std::string_view label, WindowEvent event) {
  if (label == "main" && event == WindowEvent::CloseRequested) return 0;
  return std::nullopt;
}

}  // namespace corvane
