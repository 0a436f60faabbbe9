#pragma once
// Start-up of the desktop application: the generated application context
// (configuration, capability, embedded page), the window title, the setup
// step and the close rule of the main window. The front ends (src/shell) run
// what is built here.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/build_info.hpp"
#include "platform/error.hpp"
#include "shell/assets.hpp"

namespace corvane {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Corvane - orchestre d'IA";
  int width = 1520;
  int height = 960;
  int min_width = 390;
  int min_height = 600;
  bool maximized = true;
};

struct Capability {
  std::string identifier = "corvane-desktop";
  std::string description = "Corvane — orchestre d'IA locales (desktop)";
  std::vector<std::string> windows = {"main"};
  // The default sets of the shell's core facilities, in this order. The page
  // itself only uses invoke and listen.
  std::vector<std::string> permissions = {"path", "event", "window", "webview", "app",
                                          "image", "resources", "menu", "tray"};
};

struct AppContext {
  std::string product_name = "Corvane";
  std::string version;
  std::string identifier = "org.corvane.desktop";
  std::string front_end_folder = "../ui";
  bool global_page_api = true;
  // Bundle icons, as the installer takes them; the window shows `window_icon`.
  std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.png", "icons/icon.ico"};
  std::string_view window_icon;  // PNG bytes of "icons/icon.png"
  WindowConfig window;
  std::string_view policy = kPagePolicy;
  Capability capability;
  const EmbeddedAssetTable* assets = nullptr;
  std::string_view page_api_script;
};

// The context of this build, around the given asset table.
AppContext app_context(const EmbeddedAssetTable& assets);

// Builds the context on a start-up thread with an 8 MiB stack and joins it.
// Failures end the process with status 101 and the start-up messages.
AppContext build_context_on_startup_thread(const EmbeddedAssetTable& assets);

// "Corvane v{version} [{commit}] - {label}", label "Windows", "Linux" or
// "macOS" for the known platforms, else the platform text unchanged.
std::string build_window_title(const BuildInfo& info);

// The setup step. `set_main_title` is the main window's title setter, or
// empty when there is no window "main". A failed title stops the setup with
// that error; state home problems only go to `err`. It ends with the sweep
// of what killed writers left in the state home.
Result<void> app_setup(const std::function<Result<void>(const std::string&)>& set_main_title,
                       std::FILE* err = stderr);

enum class WindowEvent { CloseRequested, Other };
// The exit code to request for a window event: 0 for a close request on the
// window labelled exactly "main", nothing otherwise.
std::optional<int> app_on_main_window_event(std::string_view label, WindowEvent event);

}  // namespace corvane
