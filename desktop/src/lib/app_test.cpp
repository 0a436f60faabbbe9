#include "lib/app.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "testing.hpp"

namespace corvane {
namespace {

std::string captured(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

TEST(WindowTitle, LabelsKnownPlatformsAndKeepsOthers) {
  const std::pair<const char*, const char*> cases[] = {
      {"linux", "Corvane v0.8.0 [abc12345] - Linux"},
      {"windows", "Corvane v0.8.0 [abc12345] - Windows"},
      {"macos", "Corvane v0.8.0 [abc12345] - macOS"},
      {"freebsd", "Corvane v0.8.0 [abc12345] - freebsd"},
  };
  for (const auto& [platform, title] : cases)
    EXPECT_EQ(build_window_title({"0.8.0", "abc12345", platform, "x86_64", "release"}), title);
  EXPECT_EQ(build_window_title(build_info()).rfind("Corvane v0.8.0 [", 0), 0u);
  EXPECT_TRUE(build_window_title(build_info()).ends_with("] - Linux"));
}

TEST(MainWindowEvents, OnlyACloseRequestOnMainEndsTheApplication) {
  EXPECT_EQ(app_on_main_window_event("main", WindowEvent::CloseRequested), 0);
  EXPECT_FALSE(app_on_main_window_event("main", WindowEvent::Other));
  EXPECT_FALSE(app_on_main_window_event("dialog", WindowEvent::CloseRequested));
  EXPECT_FALSE(app_on_main_window_event("main ", WindowEvent::CloseRequested));
}

TEST(AppSetup, TitlesThenLaysOutTheHomeQuietly) {
  testing::TempDir dir;
  testing::ScopedEnv home("CORVANE_HOME", (dir.path() / "home").string());
  std::string title;
  std::FILE* err = std::tmpfile();
  auto done = app_setup([&](const std::string& t) -> Result<void> { title = t; return {}; }, err);
  EXPECT_TRUE(done);
  EXPECT_EQ(title, build_window_title(build_info()));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "home" / "bus" / "global"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "home" / "vault"));
  EXPECT_EQ(captured(err), "");
  std::fclose(err);
}

TEST(AppSetup, AFailedTitleStopsBeforeTheHome) {
  testing::TempDir dir;
  testing::ScopedEnv home("CORVANE_HOME", (dir.path() / "home").string());
  auto done = app_setup([](const std::string&) -> Result<void> { return std::unexpected(std::string("fenêtre perdue")); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "fenêtre perdue");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home"));
}

TEST(AppSetup, AHomeUnderAFileIsOneLineOnStandardErrorAndNoFailure) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "file", "x");
  testing::ScopedEnv home("CORVANE_HOME", (dir.path() / "file" / "home").string());
  std::FILE* err = std::tmpfile();
  EXPECT_TRUE(app_setup({}, err));
  auto text = captured(err);
  EXPECT_EQ(text.rfind("Corvane continuity init: ", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  std::fclose(err);
}

TEST(AppContext, CarriesTheWindowAndThePage) {
  auto context = build_context_on_startup_thread(embedded_assets());
  EXPECT_EQ(context.version, "0.8.0");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "Corvane - orchestre d'IA");
  EXPECT_EQ(context.window.width, 1520);
  EXPECT_EQ(context.window.height, 960);
  EXPECT_EQ(context.window.min_width, 390);
  EXPECT_EQ(context.window.min_height, 600);
  EXPECT_TRUE(context.window.maximized);
  EXPECT_EQ(context.assets, &embedded_assets());
  EXPECT_FALSE(context.page_api_script.empty());
}

}  // namespace
}  // namespace corvane
