#include "platform/lease.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
  return text_parse_u64(text.substr(0, text.find(':')));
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

// Who holds a lease, beyond the three numbers every reader knows: the
// holder's start in clock ticks since boot (from /proc/<pid>/stat), its pid
// namespace and the boot it runs in. With them a contender on the same
// machine tells a dead holder, or a pid taken over by another process, from
// a live one. They follow the first three numbers, so a reader that takes the
// seconds up to the first colon reads the token as before.
struct ProcessStat {
  std::uint64_t start_ticks = 0;
  char state = '?';
};

std::optional<ProcessStat> read_process_stat(const std::string& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  char buf[1024];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(file.fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The command name in parentheses may hold anything: the fields count
  // from the last closing parenthesis, the state first, the start 20th.
  const std::string_view text(buf, got);
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcessStat stat;
  for (int field = 0; field < 20; ++field) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto piece = rest.substr(0, rest.find(' '));
    if (field == 0) stat.state = piece.front();
    if (field == 19) {
      const auto start = text_parse_u64(piece);
      if (!start) return std::nullopt;
      stat.start_ticks = *start;
    }
    rest.remove_prefix(piece.size());
  }
  return stat;
}

std::optional<std::uint64_t> own_pid_namespace() {
  char link[64];
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
  if (n <= 0) return std::nullopt;
  const std::string_view text(link, static_cast<std::size_t>(n));
  if (!text.starts_with("pid:[") || !text.ends_with("]")) return std::nullopt;
  return text_parse_u64(text.substr(5, text.size() - 6));
}

const std::optional<std::string>& own_boot_id() {
  static const std::optional<std::string> boot = []() -> std::optional<std::string> {
    Fd file(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return std::nullopt;
    char buf[64];
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    std::string id(buf, static_cast<std::size_t>(n));
    while (!id.empty() && id.back() == '\n') id.pop_back();
    if (id.empty() || id.size() > 40) return std::nullopt;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return std::nullopt;
    }
    return id;
  }();
  return boot;
}

// This process as the token names it, or nothing where /proc does not show
// it truly (no /proc, or one mounted for another pid namespace).
std::optional<std::string> own_identity() {
  const auto& boot = own_boot_id();
  const auto ns = own_pid_namespace();
  if (!boot || !ns) return std::nullopt;
  const auto pid = ::getpid();
  const auto stat = read_process_stat(fmt::format("/proc/{}/stat", pid));
  char self[32];
  const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
  if (!stat || n <= 0 || std::string_view(self, static_cast<std::size_t>(n)) != std::to_string(pid)) {
    return std::nullopt;
  }
  return fmt::format("{}:{}:{}", stat->start_ticks, *ns, *boot);
}

std::string owner_token() {
  std::string token = fmt::format("{}:{}:{}", unix_now_secs(), static_cast<std::uint32_t>(::getpid()),
                                  unique_timestamp_nanos());
  if (auto identity = own_identity()) token += ":" + *identity;
  return token;
}

struct OwnerIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0, pid_ns = 0;
  std::string_view boot;
};

// The six pieces of a token that names its holder; a three-piece token, as
// older holders and outside peers write it, names none.
std::optional<OwnerIdentity> parse_identity(std::string_view token) {
  std::string_view pieces[6];
  for (int i = 0; i < 6; ++i) {
    const auto colon = token.find(':');
    if ((colon == std::string_view::npos) != (i == 5)) return std::nullopt;
    pieces[i] = token.substr(0, colon);
    token = colon == std::string_view::npos ? std::string_view() : token.substr(colon + 1);
  }
  const auto pid = text_parse_u64(pieces[1]);
  const auto start = text_parse_u64(pieces[3]);
  const auto ns = text_parse_u64(pieces[4]);
  if (!pid || *pid == 0 || *pid > 0x7fffffff || !start || !ns || pieces[5].empty()) return std::nullopt;
  return OwnerIdentity{static_cast<std::uint32_t>(*pid), *start, *ns, pieces[5]};
}

enum class OwnerLiveness { Gone, Alive, Unknown };

// Gone only when proven on this machine, in this pid namespace: no such
// process, or another one (started at another tick) under its pid, or one
// that has ended and waits to be reaped.
OwnerLiveness lease_owner_liveness(std::string_view token) {
  const auto owner = parse_identity(token);
  const auto& boot = own_boot_id();
  const auto ns = own_pid_namespace();
  if (!owner || !boot || !ns || owner->boot != *boot || owner->pid_ns != *ns) return OwnerLiveness::Unknown;
  const auto pid = static_cast<pid_t>(owner->pid);
  if (::kill(pid, 0) != 0 && errno == ESRCH) return OwnerLiveness::Gone;
  const auto stat = read_process_stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return OwnerLiveness::Unknown;
  if (stat->start_ticks != owner->start_ticks || stat->state == 'Z' || stat->state == 'X') {
    return OwnerLiveness::Gone;
  }
  return OwnerLiveness::Alive;
}

std::uint32_t lease_owner_pid(std::string_view token) { return parse_identity(token)->pid; }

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

// Whole seconds, rounded up, until `remaining` has passed; at least 1.
std::uint64_t secs_until(std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds(0)) return 1;
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(remaining).count()) + 1;
}

// How a held lease stands for a contender: stale (to break), its holder's
// process when it is known alive, and how long the age rule may still keep
// it (unknown when no time can be read).
struct Judgement {
  bool stale = false;
  std::optional<std::uint32_t> live_pid;
  std::optional<std::uint64_t> left_secs;
};

Judgement judge(const fs::path& lease_dir) {
  Judgement j;
  struct stat st {};
  const Standing standing = standing_at(lease_dir, st);
  if (standing == Standing::Missing) return j;
  if (standing == Standing::Other) {
    j.stale = changed_long_ago(st);
    return j;
  }
  Fd dir(open_lease_dir(lease_dir));
  if (dir.fd < 0) return j;
  if (auto owner = read_owner(dir.fd); owner && text_is_valid_utf8(*owner)) {
    if (auto secs = parse_owner_secs(*owner)) {
      // An owner proven gone on this machine leaves its lease at once;
      // one that cannot be proven gone keeps it until it is old.
      switch (lease_owner_liveness(*owner)) {
        case OwnerLiveness::Gone: j.stale = true; return j;
        case OwnerLiveness::Alive: j.live_pid = lease_owner_pid(*owner); break;
        case OwnerLiveness::Unknown: break;
      }
      const auto now_ns = unix_now_nanos();
      if (now_ns == 0) return j;
      const auto now = now_ns / 1'000'000'000ull;
      const auto age = *secs > now ? 0 : now - *secs;
      j.stale = age >= kLeaseStaleSecs + 1;
      // An owner time ahead of the clock counts from that time on.
      if (!j.stale) j.left_secs = *secs + kLeaseStaleSecs + 1 - now;
      return j;
    }
  }
  if (::fstat(dir.fd, &st) != 0) return j;
  j.stale = changed_long_ago(st);
  const auto changed = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (!j.stale) j.left_secs = secs_until(changed + std::chrono::seconds(kLeaseStaleSecs) - now);
  return j;
}

bool is_stale(const fs::path& lease_dir) { return judge(lease_dir).stale; }

// The busy text, with what the wait may still cost: until the holder has
// finished, and at most until the age rule lets the lease be broken.
std::string busy_text(std::string_view name, const fs::path& lease_dir) {
  const Judgement j = judge(lease_dir);
  if (j.stale) {
    return fmt::format("verrou inter-processus {} occupe; verrou abandonne impossible a retirer ({})", name,
                       lease_dir.string());
  }
  const std::string holder = j.live_pid ? fmt::format("le processus {}", *j.live_pid) : "son detenteur";
  if (!j.left_secs) return fmt::format("verrou inter-processus {} occupe; libre des que {} a fini", name, holder);
  return fmt::format("verrou inter-processus {} occupe; libre des que {} a fini, au plus tard dans {} s", name,
                     holder, *j.left_secs);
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
      return std::unexpected(busy_text(name, lease_dir));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string token = owner_token();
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

bool lease_holder_gone(const fs::path& folder, std::string_view name) {
  if (!lease_name_valid(name)) return false;
  Fd dir(open_lease_dir(dir_or_current(folder) / fmt::format(".{}.lease", name)));
  if (dir.fd < 0) return false;
  const auto owner = read_owner(dir.fd);
  return owner && lease_owner_liveness(*owner) == OwnerLiveness::Gone;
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
