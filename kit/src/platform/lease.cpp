#include "platform/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

bool is_stale(const fs::path& lease_dir, const fs::path& owner_file) {
  if (auto owner = read_file(owner_file); owner && text_is_valid_utf8(*owner)) {
    if (auto secs = parse_owner_secs(*owner)) {
      const auto now_ns = unix_now_nanos();
      if (now_ns == 0) return false;
      const auto now = now_ns / 1'000'000'000ull;
      const auto age = *secs > now ? 0 : now - *secs;
      return age >= kLeaseStaleSecs + 1;
    }
  }
  struct stat st {};
  if (::lstat(lease_dir.c_str(), &st) != 0) return false;
  const auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (modified > now) return false;
  return now - modified > std::chrono::seconds(kLeaseStaleSecs);
}

// Breakers take turns on an advisory lock of the lease's parent folder and
// judge the lease again while they hold it: a contender that judged it stale
// at the same moment as another, which has broken it and taken it anew since,
// now finds it fresh and leaves it alone. Moving the folder aside instead
// would need a move back, and a third contender could take the name in
// between. The lock dies with its process, so a crashed breaker blocks
// nobody; where the file system has no such lock, breaking goes on without it.
bool break_stale(const fs::path& folder, const fs::path& lease_dir, const fs::path& owner_file) {
  const int fd = ::open(dir_or_current(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  bool broken = false;
  if (is_stale(lease_dir, owner_file)) {
    ::unlink(owner_file.c_str());
    broken = ::rmdir(lease_dir.c_str()) == 0;
  }
  if (fd >= 0) ::close(fd);  // releases the lock
  return broken;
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

Result<LeaseGuard> lease_lock_acquire(const fs::path& given, std::string_view name) {
  if (!lease_name_valid(name)) return std::unexpected(std::string("nom de verrou inter-processus invalide"));
  const fs::path folder = dir_or_current(given);
  if (auto made = ensure_dirs(folder); !made) {
    return std::unexpected(fmt::format("repertoire de verrou indisponible ({})",
                                       error_kind_name(made.error().kind())));
  }
  const fs::path lease_dir = folder / fmt::format(".{}.lease", name);
  const fs::path owner_file = lease_dir / "owner";
  const auto start = Clock::now();
  for (;;) {
    if (::mkdir(lease_dir.c_str(), 0700) == 0) break;
    const int err = errno;
    if (err != EEXIST) {
      return std::unexpected(fmt::format("verrou inter-processus {} indisponible ({})", name,
                                         error_kind_name(error_kind_from_errno(err))));
    }
    if (is_stale(lease_dir, owner_file) && break_stale(folder, lease_dir, owner_file)) continue;
    if (Clock::now() - start >= std::chrono::seconds(5)) {
      return std::unexpected(
          fmt::format("verrou inter-processus {} occupe; reessaie dans quelques secondes", name));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string token = fmt::format("{}:{}:{}", unix_now_secs(), static_cast<std::uint32_t>(::getpid()),
                                  unique_timestamp_nanos());
  int fd = ::open(owner_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  int err = written ? 0 : errno;
  if (written) {
    written = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
    if (!written) err = errno ? errno : EIO;
    ::close(fd);
  }
  if (!written) {
    ::unlink(owner_file.c_str());
    ::rmdir(lease_dir.c_str());
    return std::unexpected(fmt::format("proprietaire du verrou indisponible ({})",
                                       error_kind_name(error_kind_from_errno(err))));
  }
  return LeaseGuard(lease_dir, owner_file, std::move(token));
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
  auto owner = read_file(owner_file_);
  if (owner && *owner == token_) {
    ::unlink(owner_file_.c_str());
    ::rmdir(lease_dir_.c_str());
  }
  token_.clear();
}

}  // namespace corvane
