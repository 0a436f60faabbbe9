// Readiness and the diagnostic snapshot follow a mount over the folder that
// holds a project, with the kept project scan and inotify in use. The body
// runs in a copy of this test program started in a private mount namespace,
// so that its mounts are seen by no one else.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "interactive_testing.hpp"
#include "mcp/snapshot.hpp"
#include "ollama_double.hpp"
#include "operator_radar/readiness.hpp"
#include "platform/folder_index.hpp"
#include "platform/process.hpp"
#include "projects/project.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

constexpr const char* kInsideNamespace = "CORVANE_TEST_PRIVATE_MOUNTS";

// What a poll of `corvane serve` shows of project "app": its readiness
// (an error while it is not listed) and its row in the snapshot.
struct Seen {
  bool ready_listed = false;
  bool ready_git = false;
  bool snapshot_listed = false;
  bool snapshot_git = false;
};

Seen poll(const fs::path& home) {
  Seen seen;
  const auto ready = operator_project_readiness(home, std::string("app"), std::nullopt);
  seen.ready_listed = ready.has_value();
  seen.ready_git = ready && (*ready)["gitReady"] == true;
  const Json snapshot = mcp_diagnostic_snapshot(home);
  for (const auto& row : snapshot["projects"]["projects"]) {
    if (row["id"] != "app") continue;
    seen.snapshot_listed = true;
    seen.snapshot_git = row["git_ready"] == true;
  }
  return seen;
}

void expect_seen(const fs::path& home, bool listed, const std::string& what) {
  const Seen seen = poll(home);
  EXPECT_EQ(seen.ready_listed, listed) << what;
  EXPECT_EQ(seen.ready_git, listed) << what;
  EXPECT_EQ(seen.snapshot_listed, listed) << what;
  EXPECT_EQ(seen.snapshot_git, listed) << what;
}

void mounted(int result, const char* what) {
  if (result != 0 && (errno == EPERM || errno == EACCES)) GTEST_SKIP() << what << " refusé : " << std::strerror(errno);
  ASSERT_EQ(result, 0) << what << " : " << std::strerror(errno);
}

// Each case mounts over `drive`, the folder that holds the project folder
// `drive/app`, then unmounts it; each step shows at the next poll, after a
// poll that kept the scan.
void mounts_show_at_the_next_poll() {
  struct Case {
    const char* what;
    bool app_beneath;  // the project folder in `drive` itself
    std::function<int(const fs::path& media, const fs::path& drive)> mount;
  };
  const Case cases[] = {
      {"dossier lié par-dessus le parent, apportant le projet", false,
       [](const fs::path& media, const fs::path& drive) {
         return ::mount(media.c_str(), drive.c_str(), nullptr, MS_BIND, nullptr);
       }},
      {"tmpfs vide par-dessus le parent, cachant le projet", true,
       [](const fs::path&, const fs::path& drive) {
         return ::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=1m");
       }},
  };
  for (const auto& c : cases) {
    corvane::testing::PrivateTmux tmux;
    corvane::testing::OllamaDouble ollama;
    TempDir home;
    TempDir root;
    ScopedEnv host{"OLLAMA_HOST", ollama.host()};
    ScopedEnv relay{"CORVANE_DESKTOP_RELAY_DIR", (root / "relay").string()};
    ScopedEnv hermes{"CORVANE_HERMES_BIN", (root / "no-hermes").string()};
    const fs::path media = root / "media";
    const fs::path drive = root / "drive";
    corvane::testing::write_gated_project(media / "app");
    fs::create_directories(drive);
    fs::create_directories(root / "relay");
    if (c.app_beneath) corvane::testing::write_gated_project(drive / "app");
    ProjectProfile profile;
    profile.id = "app";
    profile.name = "app";
    profile.kind = "app";
    profile.local_path = (drive / "app").string();
    profile.allowed_paths = {"src"};
    profile.gates = {"./gate.sh"};
    corvane::testing::write_text(projects_dir(home.path()) / "app.project", project_render(profile));
    const FolderIndexClockAheadForTests ahead(std::chrono::seconds(10));

    const bool before = c.app_beneath;
    expect_seen(home.path(), before, std::string(c.what) + " : avant");
    expect_seen(home.path(), before, std::string(c.what) + " : avant, scan gardé");
    mounted(c.mount(media, drive), c.what);
    if (::testing::Test::IsSkipped()) return;
    expect_seen(home.path(), !before, std::string(c.what) + " : monté");
    expect_seen(home.path(), !before, std::string(c.what) + " : monté, scan gardé");
    ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    expect_seen(home.path(), before, std::string(c.what) + " : démonté");
  }
}

TEST(OperatorReadinessMounts, AMountOverAProjectsParentShowsAtTheNextPoll) {
  if (std::getenv(kInsideNamespace) != nullptr) {
    mounts_show_at_the_next_poll();
    return;
  }
  // A namespace whose mounts propagate nowhere, for a fresh copy of this
  // program: its watches and kept scan start there.
  Command probe("unshare");
  probe.arg("--mount").arg("--propagation").arg("private").arg("true");
  const auto probed = run_command_with_timeout(std::move(probe), std::chrono::seconds(60));
  if (!probed || probed->exit_code != 0) GTEST_SKIP() << "espace de montage privé refusé";
  Command child("unshare");
  child.arg("--mount").arg("--propagation").arg("private").arg(fs::read_symlink("/proc/self/exe").string());
  child.arg("--gtest_filter=OperatorReadinessMounts.AMountOverAProjectsParentShowsAtTheNextPoll");
  child.set_env(kInsideNamespace, "1");
  const auto ran = run_command_with_timeout(std::move(child), std::chrono::seconds(300));
  ASSERT_TRUE(ran) << ran.error().display();
  if (ran->exit_code == 0 && ran->stdout_bytes.find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << ran->stdout_bytes;
  }
  EXPECT_EQ(ran->exit_code, 0u) << ran->stdout_bytes << ran->stderr_bytes;
  EXPECT_NE(ran->stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos) << ran->stdout_bytes;
}

}  // namespace
}  // namespace corvane
