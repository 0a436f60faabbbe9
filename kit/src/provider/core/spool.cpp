/*
 * Hands an agent a fresh file name for its deliverable, then reads the file back under strict
 * checks. Preparation validates the identity, secures the folder, clears the name and returns a
 * ProviderSpool that owns the path; the caller puts that path in the prompt and reads once the
 * pane answer is complete. A non-empty windows_path_ marks ownership, and the destructor unlinks
 * the file it names, so the text must be read while the spool is still held.
 */
#include "provider/core/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCreateFailed = "création du spool éphémère tmux impossible";
constexpr std::string_view kProtectFailed = "protection du spool éphémère tmux impossible";
constexpr std::string_view kNotRegular = "artefact éphémère tmux non régulier";
constexpr std::string_view kOutOfBounds = "artefact éphémère tmux vide ou hors limite";
constexpr std::string_view kNotUtf8 = "artefact éphémère tmux non UTF-8";

// The agent becomes part of a file name: without "/" or "." it cannot leave the folder, so "../x"
// is refused.
bool agent_ok(std::string_view agent) {
  if (agent.empty()) return false;
  for (char c : agent) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// With digits only, the first "-" in the file name ends the nonce, so two different identities
// cannot share a name.
bool nonce_ok(std::string_view nonce) {
  return !nonce.empty() && nonce.find_first_not_of("0123456789") == std::string_view::npos;
}

// Closes the descriptor on every return of the read; -1 means nothing was opened.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

// A refused private folder (a link, a foreign owner, no right) reads as a
// protection failure; anything else as a creation failure.
std::string private_dir_failure(const IoError& error) {
  return std::string(error.kind() == ErrorKind::PermissionDenied ? kProtectFailed : kCreateFailed);
}

}  // namespace

Result<fs::path> provider_spool_folder() {
  auto parent = user_private_temp_dir();
  if (!parent) return std::unexpected(private_dir_failure(parent.error()));
  return *parent / "provider-artifacts";
}

ProviderSpool::ProviderSpool(ProviderSpool&& other) noexcept
    : linux_path_(std::move(other.linux_path_)), windows_path_(std::move(other.windows_path_)) {
  // A moved-from path has an unspecified value; clearing it keeps the source's destructor from
  // unlinking the file now owned here.
  other.windows_path_.clear();
}

ProviderSpool& ProviderSpool::operator=(ProviderSpool&& other) noexcept {
  if (this != &other) {
    // The old file goes before its path is overwritten, or nothing would remove it later. The
    // self-assignment test keeps a spool from deleting its own file.
    provider_spool_remove(*this);
    linux_path_ = std::move(other.linux_path_);
    windows_path_ = std::move(other.windows_path_);
    other.windows_path_.clear();
  }
  return *this;
}

ProviderSpool::~ProviderSpool() { provider_spool_remove(*this); }

void provider_spool_remove(const ProviderSpool& spool) {
  if (!spool.windows_path().empty()) ::unlink(spool.windows_path().c_str());
}

Result<ProviderSpool> provider_spool_prepare(std::string_view agent, std::string_view run_nonce) {
  if (!agent_ok(agent) || !nonce_ok(run_nonce)) {
    return std::unexpected(std::string("identité de spool tmux invalide"));
  }
  auto folder = provider_spool_folder();
  if (!folder) return std::unexpected(folder.error());
  // The folder must be ours alone: a real folder, not a symlink planted in
  // its place, owned by this user, closed to everyone else.
  if (auto made = ensure_private_dir(*folder); !made) return std::unexpected(private_dir_failure(made.error()));
  const std::string linux_path = fmt::format("{}/{}-{}.artifact", folder->string(), run_nonce, agent);
  ProviderSpool spool(linux_path, fs::path(wsl_path_to_windows(linux_path)));
  // ENOENT is the usual case for a new nonce. Any other failure stops here, since an old file left
  // in place could be read as this run's deliverable.
  if (::unlink(spool.windows_path().c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::string("nettoyage initial du spool éphémère tmux impossible"));
  }
  return spool;
}

Result<std::string> provider_spool_read(const ProviderSpool& spool) {
  const fs::path& path = spool.windows_path();
  struct stat st {};
  // lstat describes a symlink itself rather than its target, so a link fails the regular-file test
  // below.
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(errno == ENOENT ? kSpoolMissing : std::string_view("artefact éphémère tmux illisible"));
  }
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kSpoolMaxBytes) return fail(kOutOfBounds);

  // Opened without following a symlink, then checked again: the name may
  // have been replaced since the first look.
  Fd file;
  // O_NONBLOCK matters if the name has become a FIFO since lstat: a plain read-only open would
  // wait for a writer.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return fail(errno == ELOOP ? kNotRegular : kNotUtf8);
  if (::fstat(file.fd, &st) != 0) return fail(kNotUtf8);
  // fstat describes the opened file, so a later change of name cannot alter what was checked.
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  std::string bytes;
  // One byte beyond the limit exposes a file that grew after the size check: 131,073 bytes read is
  // out of bounds, where a buffer of 131,072 would silently cut it.
  bytes.resize(kSpoolMaxBytes + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    // A signal may interrupt a read before any data arrives; the loop retries, and it also goes on
    // after short reads until end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kNotUtf8);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (bytes.empty() || bytes.size() > kSpoolMaxBytes) return fail(kOutOfBounds);
  if (!text_is_valid_utf8(bytes)) return fail(kNotUtf8);
  return bytes;
}

}  // namespace corvane
