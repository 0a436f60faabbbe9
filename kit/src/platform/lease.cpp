#include "platform/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kOwnerName = "owner";
// An owner token is three decimal numbers: anything longer is not one.
constexpr std::size_t kOwnerReadMax = 128;

std::optional<std::uint64_t> parse_owner_secs(std::string_view text) {
  auto piece = text.substr(0, text.find(':'));
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
  return value;
}

using Fd = UniqueFd;

// The lease folder itself, never through a link standing at its name: a
// link opens nothing (ENOTDIR or ELOOP).
int open_lease_dir(const fs::path& lease_dir) {
  return ::open(lease_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The owner token, read inside the opened lease folder, never through a link.
std::optional<std::string> read_owner(int dir) {
  Fd file(::openat(dir, kOwnerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(kOwnerReadMax + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kOwnerReadMax) return std::nullopt;  // no token of ours
  text.resize(got);
  return text;
}

bool changed_long_ago(const struct stat& st) {
  return changed_longer_ago_than(st, std::chrono::seconds(kLeaseStaleSecs));
}

// What stands at the lease's name. A link or a file there is no lease of
// ours: it is judged by its own time and never followed.
enum class Standing { Missing, Folder, Other };

Standing standing_at(const fs::path& lease_dir, struct stat& st) {
  if (::lstat(lease_dir.c_str(), &st) != 0) return Standing::Missing;
  return S_ISDIR(st.st_mode) ? Standing::Folder : Standing::Other;
}

bool is_stale(const fs::path& lease_dir) {
  struct stat st {};
  const Standing standing = standing_at(lease_dir, st);
  if (standing == Standing::Missing) return false;
  if (standing == Standing::Other) return changed_long_ago(st);
  Fd dir(open_lease_dir(lease_dir));
  if (dir.fd < 0) return false;
  if (auto owner = read_owner(dir.fd); owner && text_is_valid_utf8(*owner)) {
    if (auto secs = parse_owner_secs(*owner)) {
      const auto now_ns = unix_now_nanos();
      if (now_ns == 0) return false;
      const auto now = now_ns / 1'000'000'000ull;
      const auto age = *secs > now ? 0 : now - *secs;
      return age >= kLeaseStaleSecs + 1;
    }
  }
  if (::fstat(dir.fd, &st) != 0) return false;
  return changed_long_ago(st);
}

// Removes the lease folder with its owner file, working inside the folder
// itself: a link put at the folder's name in the meantime is not entered,
// so nothing outside is ever deleted through it.
bool remove_lease_dir(const fs::path& lease_dir) {
  {
    Fd dir(open_lease_dir(lease_dir));
    if (dir.fd < 0) return false;
    ::unlinkat(dir.fd, kOwnerName, 0);
  }
  return ::rmdir(lease_dir.c_str()) == 0;
}

// Breakers take turns on an advisory lock of the lease's parent folder and
// judge the lease again while they hold it: a contender that judged it stale
// at the same moment as another, which has broken it and taken it anew since,
// now finds it fresh and leaves it alone. Moving the folder aside instead
// would need a move back, and a third contender could take the name in
// between. The lock dies with its process, so a crashed breaker blocks
// nobody; where the file system has no such lock, breaking goes on without it.
// A stale link or file at the lease's name is removed as it stands.
bool break_stale(const fs::path& folder, const fs::path& lease_dir) {
  const int fd = ::open(dir_or_current(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  bool broken = false;
  if (is_stale(lease_dir)) {
    struct stat st {};
    broken = standing_at(lease_dir, st) == Standing::Other ? ::unlink(lease_dir.c_str()) == 0
                                                             : remove_lease_dir(lease_dir);
  }
  if (fd >= 0) ::close(fd);  // releases the lock
  return broken;
}

// What a guard holds, once acquired.
struct LeaseTaken {
  fs::path lease_dir, owner_file;
  std::string token;
};

// Acquisition that gives up after `wait`.
Result<LeaseTaken> acquire_within(const fs::path& given, std::string_view name, Clock::duration wait) {
  if (!lease_name_valid(name)) return std::unexpected(std::string("nom de verrou inter-processus invalide"));
  const fs::path folder = dir_or_current(given);
  if (auto made = ensure_dirs(folder); !made) {
    return std::unexpected(fmt::format("repertoire de verrou indisponible ({})",
                                       error_kind_name(made.error().kind())));
  }
  const fs::path lease_dir = folder / fmt::format(".{}.lease", name);
  const fs::path owner_file = lease_dir / kOwnerName;
  const auto start = Clock::now();
  for (;;) {
    if (::mkdir(lease_dir.c_str(), 0700) == 0) break;
    const int err = errno;
    if (err != EEXIST) {
      return std::unexpected(fmt::format("verrou inter-processus {} indisponible ({})", name,
                                         error_kind_name(error_kind_from_errno(err))));
    }
    if (is_stale(lease_dir) && break_stale(folder, lease_dir)) continue;
    // A fresh link or file where the lease folder belongs is no holder to
    // wait for: it is refused at once and left as it is.
    if (struct stat st {}; standing_at(lease_dir, st) == Standing::Other) {
      return std::unexpected(fmt::format("verrou inter-processus {} refuse: {} a la place du dossier de verrou",
                                         name, S_ISLNK(st.st_mode) ? "lien symbolique" : "fichier"));
    }
    if (Clock::now() - start >= wait) {
      return std::unexpected(
          fmt::format("verrou inter-processus {} occupe; reessaie dans quelques secondes", name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string token = fmt::format("{}:{}:{}", unix_now_secs(), static_cast<std::uint32_t>(::getpid()),
                                  unique_timestamp_nanos());
  // The owner file is made inside the folder just created, through its
  // descriptor: a link swapped in at the folder's name is never entered.
  int err = 0;
  {
    Fd dir(open_lease_dir(lease_dir));
    Fd file(dir.fd < 0 ? -1 : ::openat(dir.fd, kOwnerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) {
      err = errno;
    } else if (::write(file.fd, token.data(), token.size()) != static_cast<ssize_t>(token.size())) {
      err = errno ? errno : EIO;
    }
  }
  if (err != 0) {
    remove_lease_dir(lease_dir);
    return std::unexpected(fmt::format("proprietaire du verrou indisponible ({})",
                                       error_kind_name(error_kind_from_errno(err))));
  }
  return LeaseTaken{lease_dir, owner_file, std::move(token)};
}

}  // namespace

bool lease_name_valid(std::string_view name) {
  if (name.empty() || name.size() > kLeaseNameMax) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<LeaseGuard> lease_lock_acquire(const fs::path& folder, std::string_view name) {
  auto taken = acquire_within(folder, name, std::chrono::seconds(5));
  if (!taken) return std::unexpected(taken.error());
  return LeaseGuard(std::move(taken->lease_dir), std::move(taken->owner_file), std::move(taken->token));
}

Result<LeaseGuard> lease_lock_try_acquire(const fs::path& folder, std::string_view name) {
  auto taken = acquire_within(folder, name, Clock::duration::zero());
  if (!taken) return std::unexpected(taken.error());
  return LeaseGuard(std::move(taken->lease_dir), std::move(taken->owner_file), std::move(taken->token));
}

Result<LeaseGuard> lease_lock_acquire_below(const fs::path& home, const fs::path& folder, std::string_view name) {
  if (!lease_name_valid(name)) return std::unexpected(std::string("nom de verrou inter-processus invalide"));
  if (auto made = ensure_dirs_below(home, folder); !made) return std::unexpected(made.error().display());
  return lease_lock_acquire(folder, name);
}

LeaseGuard::LeaseGuard(LeaseGuard&& other) noexcept
    : lease_dir_(std::move(other.lease_dir_)),
      owner_file_(std::move(other.owner_file_)),
      token_(std::exchange(other.token_, {})) {}

LeaseGuard& LeaseGuard::operator=(LeaseGuard&& other) noexcept {
  if (this != &other) {
    release();
    lease_dir_ = std::move(other.lease_dir_);
    owner_file_ = std::move(other.owner_file_);
    token_ = std::exchange(other.token_, {});
  }
  return *this;
}

LeaseGuard::~LeaseGuard() { release(); }

void LeaseGuard::release() {
  if (token_.empty()) return;
  bool ours = false;
  {
    Fd dir(open_lease_dir(lease_dir_));
    if (dir.fd >= 0) {
      auto owner = read_owner(dir.fd);
      ours = owner && *owner == token_;
    }
  }
  if (ours) remove_lease_dir(lease_dir_);
  token_.clear();
}

}  // namespace corvane
