/*
 * Exercises the spool on the real file system, with the test playing the agent: it prepares a
 * spool, puts something at its path, then reads it back. The fixture redirects TMPDIR, so the
 * private folder is built inside a temporary directory of the test's own. Together the tests
 * follow a spool's life: refused identities, folder preparation, read checks, and removal when the
 * owner goes.
 */
#include "provider/core/spool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// The per-user temporary folder follows TMPDIR: each test gets its own.
class ProviderSpoolTest : public ::testing::Test {
 protected:
  // Rebuilds the expected path independently, with the effective user id in the parent's name; it
  // must follow any change to user_private_temp_dir.
  fs::path folder() const { return tmp_.path() / ("corvane-" + std::to_string(::geteuid())) / "provider-artifacts"; }
  // Declared before env_, whose initializer needs its path.
  TempDir tmp_;
  ScopedEnv env_{"TMPDIR", tmp_.path().string()};
};

TEST_F(ProviderSpoolTest, IdentityIsCheckedFirst) {
  for (auto [agent, nonce] : std::initializer_list<std::pair<const char*, const char*>>{
           {"fa_ble", "1"}, {"fa ble", "1"}, {"", "1"}, {"fable", "12a"}, {"fable", ""}, {"../x", "1"}}) {
    auto got = provider_spool_prepare(agent, nonce);
    ASSERT_FALSE(got) << agent << " " << nonce;
    EXPECT_EQ(got.error(), "identité de spool tmux invalide");
  }
  // No folder at all shows that the identity is refused before any file system work.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ProviderSpoolTest, PreparesAPrivateFolderAndRemovesAStaleFile) {
  // Starts from a folder that is too open, 0755, to show that preparation tightens an existing one
  // to 0700 rather than refusing it.
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  write_text(folder() / "123-fable.artifact", "old deliverable");
  auto spool = provider_spool_prepare("fable", "123");
  ASSERT_TRUE(spool) << spool.error();
  EXPECT_EQ(spool->linux_path(), (folder() / "123-fable.artifact").string());
  EXPECT_EQ(spool->windows_path(), folder() / "123-fable.artifact");
  EXPECT_FALSE(fs::exists(spool->windows_path()));
  struct stat st {};
  ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(provider_spool_read(*spool).error(),
            "agent_error:artifact_spool_missing — le client n'a pas déposé le livrable éphémère");
}

TEST_F(ProviderSpoolTest, ASymlinkInPlaceOfTheFolderIsRefused) {
  TempDir elsewhere;
  // The parent is real and private, which leaves the link as the only reason for refusal.
  fs::create_directories(folder().parent_path());
  ::chmod(folder().parent_path().c_str(), 0700);
  fs::create_directory_symlink(elsewhere.path(), folder());
  auto got = provider_spool_prepare("fable", "1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "protection du spool éphémère tmux impossible");
}

// Each case puts one kind of entry at the spool path; a case without an error must read back in
// full. The bound is tested on both sides, 131,072 and 131,073 bytes, and "caf\xe9" ends on a
// UTF-8 lead byte with no continuation.
TEST_F(ProviderSpoolTest, ReadsOnlyARegularBoundedUtf8File) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> error;
  };
  TempDir outside;
  // The target would pass every check itself, so the symlink case can fail only because of the
  // link.
  write_text(outside / "valid.txt", "contenu");
  const std::vector<Case> cases = {
      {"exact bound", [](const fs::path& p) { write_text(p, std::string(kSpoolMaxBytes, 'a')); }, std::nullopt},
      {"one byte over", [](const fs::path& p) { write_text(p, std::string(kSpoolMaxBytes + 1, 'a')); },
       "artefact éphémère tmux vide ou hors limite"},
      {"empty", [](const fs::path& p) { write_text(p, ""); }, "artefact éphémère tmux vide ou hors limite"},
      {"symlink to a valid file", [&](const fs::path& p) { fs::create_symlink(outside / "valid.txt", p); },
       "artefact éphémère tmux non régulier"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "artefact éphémère tmux non régulier"},
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "artefact éphémère tmux non régulier"},
      {"not utf-8", [](const fs::path& p) { write_text(p, "caf\xe9"); }, "artefact éphémère tmux non UTF-8"},
  };
  for (const auto& c : cases) {
    auto spool = provider_spool_prepare("codex", "9");
    ASSERT_TRUE(spool) << spool.error();
    c.make(spool->windows_path());
    auto got = provider_spool_read(*spool);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->size(), kSpoolMaxBytes);
    }
    std::error_code ec;
    // Every case reuses the name "9-codex.artifact". The spool's own unlink cannot remove a
    // directory, and one left behind would make the next preparation fail.
    fs::remove_all(spool->windows_path(), ec);
  }
}

TEST_F(ProviderSpoolTest, TextIsKeptExactlyAndTheFileGoesWithTheSpool) {
  // The pane filter would drop the frame row and the "tip:" line and trim the outer blanks; the
  // file route must keep them all.
  const std::string deliverable = "  ╭──╮\ntip: gardé tel quel\n\n";
  fs::path path;
  {
    auto spool = provider_spool_prepare("grok", "77");
    ASSERT_TRUE(spool) << spool.error();
    path = spool->windows_path();
    write_text(path, deliverable);
    EXPECT_EQ(provider_spool_read(*spool).value(), deliverable);
    // The file must survive the move, then go at the closing brace: `moved` unlinks it, while the
    // emptied source removes nothing.
    ProviderSpool moved = std::move(*spool);
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(folder()));
}

}  // namespace
}  // namespace corvane
