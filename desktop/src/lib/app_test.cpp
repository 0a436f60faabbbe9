/*
 * Checks the start-up code from the outside: the context it builds, the window title, the close
 * rule and the effects of the setup step on a temporary state home. Setup writes its messages to a
 * temporary stream that the tests read back, so that silence can be asserted as well as text. The
 * icon tests decode the real files of the application folder, and the same decoder is used on the
 * icon embedded in the context.
 */
#include "lib/app.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "test_support/waiting_builds.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

std::string captured(std::FILE* f) {
  // The stream was just written to, so its position is at the end. Rewinding brings it back to the
  // start and is also what C requires between writing and reading the same stream.
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

struct Decoded {
  int width = 0;
  int height = 0;
  int channels = 0;
  bool alpha = false;
  // Both alpha fields stay at -1 unless the image has four 8-bit channels, so an unread pixel
  // cannot pass for a transparent one.
  int corner_alpha = -1;  // top-left pixel
  int centre_alpha = -1;
};

// Decodes `bytes` strictly as PNG.
std::optional<Decoded> decode_png(std::string_view bytes) {
  // Naming the type keeps the loader from guessing the format, so a valid image of another kind
  // fails here.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  // The loader is closed even after a failed write, as it must be before its last reference is
  // dropped. Closing also reports data that ended too early.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  std::optional<Decoded> out;
  // The pixbuf belongs to the loader, so everything needed is copied into `d` before the loader is
  // released below.
  if (GdkPixbuf* p = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    Decoded d{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), gdk_pixbuf_get_n_channels(p),
              gdk_pixbuf_get_has_alpha(p) != FALSE};
    if (d.alpha && d.channels == 4 && gdk_pixbuf_get_bits_per_sample(p) == 8) {
      const guchar* pixels = gdk_pixbuf_read_pixels(p);
      const int stride = gdk_pixbuf_get_rowstride(p);
      d.corner_alpha = pixels[3];
      // Rows may be padded, so the row offset uses the stride and not width times four. Alpha is
      // the fourth byte of a pixel: for a 32 by 32 image this reads row 16, column 16, at 16 *
      // stride + 67.
      d.centre_alpha = pixels[(d.height / 2) * stride + (d.width / 2) * 4 + 3];
    }
    out = d;
  }
  g_object_unref(loader);
  return out;
}

// Reads a little-endian number of `width` bytes, at most four: the bytes 00 01 give 256. Bytes go
// through unsigned char so that values from 0x80 up are not sign-extended into the higher bits.
// The caller has to make sure that the range lies inside `bytes`.
std::uint32_t le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

TEST(BundleIcons, DecodeAsPngAtTheirSizes) {
  const std::filesystem::path icons = CORVANE_DESKTOP_ICONS_DIR;
  // A failed ASSERT leaves only this lambda, so the remaining icons are still checked.
  const auto expect_icon = [](std::string_view bytes, int size, const std::string& what) {
    const auto d = decode_png(bytes);
    ASSERT_TRUE(d) << what;
    EXPECT_EQ(d->width, size) << what;
    EXPECT_EQ(d->height, size) << what;
    EXPECT_TRUE(d->alpha && d->channels == 4) << what;
    // A drawn mark on a tile with transparent corners.
    EXPECT_EQ(d->corner_alpha, 0) << what;
    EXPECT_EQ(d->centre_alpha, 255) << what;
  };
  for (const auto& [name, size] : {std::pair{"32x32.png", 32}, {"128x128.png", 128}, {"icon.png", 256}})
    expect_icon(testing::read_text(icons / name), size, name);

  // The icon group: seven 32-bit images stored as PNG, 0 standing for 256.
  const std::string ico = testing::read_text(icons / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // An icon file starts with a reserved zero, then type 1 for icons, then the number of images.
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);
  const std::uint32_t count = le(ico, 4, 2);
  // The directory has 16 bytes per image after the six-byte header, so seven images need at least
  // 118 bytes. Checking this first keeps the reads in the loop inside the file.
  ASSERT_GE(ico.size(), 6u + 16u * count);
  std::vector<int> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const int width = le(ico, entry, 1) == 0 ? 256 : static_cast<int>(le(ico, entry, 1));
    const int height = le(ico, entry + 1, 1) == 0 ? 256 : static_cast<int>(le(ico, entry + 1, 1));
    EXPECT_EQ(width, height);
    EXPECT_EQ(le(ico, entry + 4, 2), 1u);   // planes
    EXPECT_EQ(le(ico, entry + 6, 2), 32u);  // bits per pixel
    const std::uint32_t length = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
    // The sum is made in 64 bits because two large 32-bit values could wrap and pass. It also
    // guarantees that the substr below gets a start within the file.
    ASSERT_LE(std::uint64_t{offset} + length, ico.size()) << width;
    const std::string_view image = std::string_view(ico).substr(offset, length);
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n") << width;
    expect_icon(image, width, "icon.ico " + std::to_string(width));
    sizes.push_back(width);
  }
  // Compares the order as well as the sizes: the images must be stored from smallest to largest.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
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
  // The commit changes from build to build, so only the text before it and the platform after it
  // are compared.
  EXPECT_EQ(build_window_title(build_info()).rfind("Corvane v0.8.0 [", 0), 0u);
  EXPECT_TRUE(build_window_title(build_info()).ends_with("] - Linux"));
}

TEST(MainWindowEvents, OnlyACloseRequestOnMainEndsTheApplication) {
  EXPECT_EQ(app_on_main_window_event("main", WindowEvent::CloseRequested), 0);
  EXPECT_FALSE(app_on_main_window_event("main", WindowEvent::Other));
  // The label has to match exactly: another window, or "main" with a trailing space, does not end
  // the application.
  EXPECT_FALSE(app_on_main_window_event("dialog", WindowEvent::CloseRequested));
  EXPECT_FALSE(app_on_main_window_event("main ", WindowEvent::CloseRequested));
}

TEST(AppSetup, TitlesThenLaysOutTheHomeQuietly) {
  testing::TempDir dir;
  // The home is a folder that does not exist yet, so the directories checked below can only come
  // from the setup.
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
  // The title is set before the home is touched, so its failure must leave no trace on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home"));
}

TEST(AppSetup, AHomeUnderAFileIsOneLineOnStandardErrorAndNoFailure) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "file", "x");
  // A directory cannot be created below a regular file, which makes the layout fail without
  // relying on permissions.
  testing::ScopedEnv home("CORVANE_HOME", (dir.path() / "file" / "home").string());
  std::FILE* err = std::tmpfile();
  // The empty function stands for having no main window: the title step is skipped and setup goes
  // straight to the home.
  EXPECT_TRUE(app_setup({}, err));
  auto text = captured(err);
  EXPECT_EQ(text.rfind("Corvane continuity init: ", 0), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  std::fclose(err);
}

// A cancellation or an outcome cut short between its two writes is finished
// without a word; a run that cannot be reconciled is one line, the others
// marked.
TEST(AppSetup, MarksEveryRunAndReportsOnlyOneThatCannotBeReconciled) {
  using CS = ContinuityStatus;
  // The same cases run twice, without and with the run that cannot be reconciled, to show that it
  // does not change the outcome of the others.
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "with a run pointing at a journey another run finished" : "cuts only");
    testing::RecoveryHome h;
    h.add_all({{"b1", CS::Building}, {.run = "cut"}, {"ok", CS::Building}, {"ko", CS::Building}});
    // Only the journey is updated for these three runs, which leaves their continuity record
    // behind, as if the process had ended between the two writes.
    h.cancel_journey_only("cut");
    h.finish_journey_only("ok", true);
    h.finish_journey_only("ko", false, "gate_error");
    // "b2" is still building but points at the journey of "ok", which has already succeeded. This
    // is the one conflict that should be reported.
    if (broken) h.add({.run = "b2", .status = CS::Building, .journey = testing::RecoveryHome::journey_of("ok")});
    std::FILE* err = std::tmpfile();
    EXPECT_TRUE(app_setup({}, err));
    EXPECT_EQ(captured(err),
              broken ? "Corvane continuity recovery: parcours terminal non reconciliable depuis succeeded\n" : "");
    std::fclose(err);
    // An interrupted run goes back to waiting and its journey is paused, whereas the half-written
    // ones take over the end their journey recorded: cancelled, succeeded, or blocked with its
    // reason.
    EXPECT_EQ(h.continuity("b1").status, CS::WaitingResources);
    EXPECT_EQ(h.journey("b1").status, "paused");
    EXPECT_EQ(h.continuity("cut").status, CS::Cancelled);
    EXPECT_EQ(h.continuity("ok").status, CS::Succeeded);
    EXPECT_EQ(h.continuity("ko").status, CS::Blocked);
    EXPECT_EQ(h.continuity("ko").last_reason, "gate_error");
    if (broken) {
      // Being reported does not exempt the run: it is still moved out of the building state.
      EXPECT_EQ(h.continuity("b2").status, CS::WaitingResources);
    }
  }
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
  // Compares addresses: the context must refer to the table it was given, not to a copy.
  EXPECT_EQ(context.assets, &embedded_assets());
  EXPECT_FALSE(context.page_api_script.empty());
}

TEST(AppContext, ListsTheBundleIconsAndShowsTheLargest) {
  const auto context = app_context(embedded_assets());
  EXPECT_EQ(context.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.png", "icons/icon.ico"}));
  // Each names a file of the application folder.
  const auto app_dir = std::filesystem::path(CORVANE_DESKTOP_ICONS_DIR).parent_path();
  for (const auto& icon : context.icons) EXPECT_TRUE(std::filesystem::is_regular_file(app_dir / icon)) << icon;
  // The embedded bytes must equal the file on disk, which catches an icon that was changed without
  // being embedded again.
  EXPECT_EQ(context.window_icon, testing::read_text(app_dir / "icons/icon.png"));
  const auto shown = decode_png(context.window_icon);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 256);
}

}  // namespace
}  // namespace corvane
