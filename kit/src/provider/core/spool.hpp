#pragma once
// The spool of a pane contribution whose deliverable is a whole file: the
// agent writes it into one temporary file outside the project, the provider
// reads it back once the pane answer is complete, checks it and removes it.
// The file lives in a private per-user folder (mode 0700, owned by this
// user, never a symlink), and is read without following a symlink.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

inline constexpr std::size_t kSpoolMaxBytes = 131072;
inline constexpr std::string_view kSpoolMissing =
    "agent_error:artifact_spool_missing — le client n'a pas déposé le livrable éphémère";

// The spool folder: "provider-artifacts" inside the user's private temporary
// folder. Not created here.
Result<std::filesystem::path> provider_spool_folder();

// One contribution's spool file. Move-only; the file is removed when the
// value is released, on every path.
class ProviderSpool {
 public:
  ProviderSpool(std::string linux_path, std::filesystem::path windows_path)
      : linux_path_(std::move(linux_path)), windows_path_(std::move(windows_path)) {}
  ProviderSpool(ProviderSpool&& other) noexcept;
  ProviderSpool& operator=(ProviderSpool&& other) noexcept;
  ProviderSpool(const ProviderSpool&) = delete;
  ProviderSpool& operator=(const ProviderSpool&) = delete;
  ~ProviderSpool();

  // The path given to the agent, as seen inside the distribution.
  const std::string& linux_path() const { return linux_path_; }
  // The same file as this program opens it.
  const std::filesystem::path& windows_path() const { return windows_path_; }

 private:
  std::string linux_path_;
  std::filesystem::path windows_path_;
};

// Checks the identity (agent: ASCII letters, digits, "-"; nonce: digits),
// makes sure of the private folder and removes a file left under the same
// name. The file is "<nonce>-<agent>.artifact".
Result<ProviderSpool> provider_spool_prepare(std::string_view agent, std::string_view run_nonce);

// The file's text exactly as written: a regular file (no symlink) of 1 to
// 131,072 bytes of UTF-8.
Result<std::string> provider_spool_read(const ProviderSpool& spool);

// Removes the file; any error is ignored.
void provider_spool_remove(const ProviderSpool& spool);

}  // namespace corvane
