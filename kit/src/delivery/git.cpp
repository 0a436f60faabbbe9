#include "delivery/git.hpp"

#include <array>
#include <chrono>
#include <system_error>

#include "platform/files.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

constexpr auto kGitLimit = std::chrono::seconds(10);
constexpr std::size_t kGitCaptureLimit = 32'000'001;
constexpr std::array<std::string_view, 6> kUnset{"GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
                                                  "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES"};
constexpr std::string_view kNoPrompt = "GIT_TERMINAL_PROMPT";
constexpr std::string_view kCommitter = "delivery@corvane.invalid";

// An empty folder of our own as HOME, removed when the command is done.
struct PrivateHome {
  std::filesystem::path path;
  ~PrivateHome() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

Result<ProcessOutput> delivery_git(const std::filesystem::path& folder, std::span<const std::string> args) {
  auto command = wsl_command_in_dir("env", folder.string());
  if (!command) return fail("DELIVERY-GIT: chemin runtime indisponible");
  PrivateHome home;
  if (auto temp = user_private_temp_dir()) {
    if (auto made = make_private_temp_dir(*temp, "delivery-git-home")) home.path = *made;
  }
  if (home.path.empty()) return fail("DELIVERY-GIT: operation interrompue");
  // Nothing of the caller's environment reaches Git (GIT_CONFIG_PARAMETERS,
  // GIT_EXEC_PATH, ...): only the login PATH given by `env` and these.
  command->env_clear = true;
  command->env = {{"HOME", home.path.string()}, {"LC_ALL", "C"}, {std::string(kNoPrompt), "0"}};
  for (std::string_view name : kUnset) {
    command->arg("-u");
    command->arg(std::string(name));
  }
  command->arg("GIT_CONFIG_NOSYSTEM=1").arg("GIT_CONFIG_GLOBAL=/dev/null").arg("GIT_CONFIG_COUNT=0").arg("git");
  command->arg("-c").arg("init.templateDir=").arg("-c").arg("core.hooksPath=/dev/null");
  command->arg("-c").arg("core.autocrlf=false").arg("-c").arg("core.safecrlf=false");
  for (const auto& a : args) command->arg(a);
  // Room for the largest export patch and one byte more, so that an
  // oversized diff is seen as such rather than cut into a corrupt patch.
  command->capture_limit = kGitCaptureLimit;
  auto output = run_command_with_timeout(std::move(*command), kGitLimit);
  if (!output) return fail("DELIVERY-GIT: operation interrompue");
  if (output->exit_code != 0) return fail("DELIVERY-GIT: operation impossible");
  return std::move(*output);
}

Result<void> delivery_git_baseline(const std::filesystem::path& folder, const StaticSnapshot& snapshot) {
  const std::vector<std::string> init{"init", "--quiet"};
  if (auto r = delivery_git(folder, init); !r) return std::unexpected(r.error());
  std::vector<std::string> add{"add", "--"};
  for (const auto& [path, content] : snapshot) add.push_back(path);
  if (auto r = delivery_git(folder, add); !r) return std::unexpected(r.error());
  const std::vector<std::string> commit{"-c",     "user.name=Corvane", "-c", "user.email=" + std::string(kCommitter),
                                        "-c",     "commit.gpgSign=false", "commit", "--quiet",
                                        "-m",     "Delivery baseline"};
  if (auto r = delivery_git(folder, commit); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace corvane
