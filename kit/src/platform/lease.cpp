#include "platform/lease.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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
// A lease folder with no token in it (no owner file, or an empty one) comes
// only from an older holder or an outside peer that makes the folder first
// and writes its token right after: a few system calls with nothing between
// them. Unchanged for this long, its writer was killed in between and will
// never write; only a process stopped outright (a debugger, a frozen machine)
// could still come back, and such a one is no live holder either. Short
// enough that a waiting contender (5 s) takes it over within its own wait.
constexpr std::chrono::seconds kOwnerlessSecs{3};
// How often one process looks for the leftovers of killed contenders next
// to a given lease: they never block anyone, only take room.
constexpr std::chrono::seconds kSweepEvery{30};
// A taker's whole wait, and the longest anyone waits for the parent folder's
// lock.
constexpr std::chrono::seconds kLeaseWait{5};
constexpr std::chrono::milliseconds kLeasePause{25};
// A lease held for less than this can be judged stale by no one before its
// holder has moved it aside: only age breaks the lease of a live holder,
// past kLeaseStaleSecs, and a minute is left for the release itself.
constexpr std::uint64_t kUnbreakableSecs = kLeaseStaleSecs - 60;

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

// The pid a token names in its second piece, whoever wrote it.
std::optional<std::uint32_t> token_pid(std::string_view token) {
  const auto first = token.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  token.remove_prefix(first + 1);
  const auto pid = text_parse_u64(token.substr(0, token.find(':')));
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

// A timed lease is broken by age even while its holder lives; a live one
// stands for as long as its holder is proven alive, and only a holder that
// cannot be judged (or no token at all) falls back on the age rule.
enum class LeaseKind { Timed, Live };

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

// True when the opened lease folder holds no token yet: no owner file, or
// an empty one. `st` (the folder's) then becomes the later change of the
// two, from which the short bound for such a lease counts.
bool no_token_written(int dir, struct stat& st) {
  struct stat owner {};
  if (::fstatat(dir, kOwnerName, &owner, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(owner.st_mode) || owner.st_size != 0) return false;
  const auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  if (later(owner.st_mtim, st.st_mtim)) st.st_mtim = owner.st_mtim;
  return true;
}

// How a held lease stands for a contender: whether anything stands there,
// stale (to break), its holder's process when it is known alive (and the pid
// its token names in any case), and how long the age rule may still keep it
// (unknown when no time can be read, or when only its holder's end frees it).
struct Judgement {
  bool present = false;
  bool stale = false;
  std::optional<std::uint32_t> live_pid;
  std::optional<std::uint32_t> named_pid;
  std::optional<std::uint64_t> left_secs;
};

Judgement judge(const fs::path& lease_dir, LeaseKind kind) {
  Judgement j;
  struct stat st {};
  const Standing standing = standing_at(lease_dir, st);
  if (standing == Standing::Missing) return j;
  if (standing == Standing::Other) {
    j.present = true;
    j.stale = changed_long_ago(st);
    return j;
  }
  Fd dir(open_lease_dir(lease_dir));
  if (dir.fd < 0) return j;
  j.present = true;
  if (auto owner = read_owner(dir.fd); owner && text_is_valid_utf8(*owner)) {
    if (auto secs = parse_owner_secs(*owner)) {
      j.named_pid = token_pid(*owner);
      // An owner proven gone on this machine leaves its lease at once;
      // one that cannot be proven gone keeps it until it is old.
      switch (lease_owner_liveness(*owner)) {
        case OwnerLiveness::Gone: j.stale = true; return j;
        case OwnerLiveness::Alive:
          j.live_pid = lease_owner_pid(*owner);
          if (kind == LeaseKind::Live) return j;
          break;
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
  const auto bound = no_token_written(dir.fd, st) ? kOwnerlessSecs : std::chrono::seconds(kLeaseStaleSecs);
  j.stale = changed_longer_ago_than(st, bound);
  const auto changed = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  if (!j.stale) j.left_secs = secs_until(changed + bound - now);
  return j;
}

bool is_stale(const fs::path& lease_dir, LeaseKind kind) { return judge(lease_dir, kind).stale; }

// The busy text, with what the wait may still cost: until the holder has
// finished, and at most until the age rule lets the lease be broken.
std::string busy_text(std::string_view name, const fs::path& lease_dir, LeaseKind kind) {
  const Judgement j = judge(lease_dir, kind);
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

// A unique name next to the lease, for a lease folder on its way in or out:
// a dot name ending in ".tmp", which every listing of the folders where
// leases live already passes over as a temporary.
fs::path leftover_name(const fs::path& lease_dir) {
  return fs::path(fmt::format("{}.{}.{}.tmp", lease_dir.string(), ::getpid(), unique_timestamp_nanos()));
}

// Writes the owner token into the opened folder `dir`: a new owner file, or
// the existing one truncated. 0 or the errno of the failure; `created` tells
// whether a new owner file was made, whole or not.
int write_owner(int dir, const std::string& token, bool fresh, bool* created = nullptr) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (fresh ? O_CREAT | O_EXCL : O_TRUNC);
  Fd file(::openat(dir, kOwnerName, flags, 0600));
  if (file.fd < 0) return errno;
  if (created) *created = fresh;
  errno = 0;
  if (::write(file.fd, token.data(), token.size()) != static_cast<ssize_t>(token.size())) return errno ? errno : EIO;
  return 0;
}

bool rename_unsupported(int err) { return err == EINVAL || err == ENOSYS; }

// Takes the lease folder open as `dir` off its name: moved aside to a
// leftover name first, so the lease is gone before its token is, then
// removed there. A kill in between leaves a leftover naming a dead owner,
// never a lease. Only that very folder goes: one that took its place while
// this process stood still (the lease broken and taken anew) is put back
// when it was moved, and is never removed.
bool take_down(const fs::path& lease_dir, int dir) {
  if (!path_names_open_file(lease_dir, dir)) return false;
  const fs::path aside = leftover_name(lease_dir);
  if (!move_no_replace(lease_dir, aside)) return false;
  if (!path_names_open_file(aside, dir)) {
    // Should the name be taken again meanwhile, it stays aside, a leftover
    // that no sweep removes while its owner lives.
    (void)move_no_replace(aside, lease_dir);
    return false;
  }
  ::unlinkat(dir, kOwnerName, 0);
  ::rmdir(aside.c_str());
  return true;
}

// Only what a lease holds, its owner file. Anything else was put there by
// someone else, and the folder is not ours to take down.
bool holds_only_owner(int dir) {
  const int listed = ::dup(dir);
  DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!stream) {
    if (listed >= 0) ::close(listed);
    return false;
  }
  bool only = true;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name != kOwnerName || entry->d_type == DT_DIR) only = false;
  }
  ::closedir(stream);
  return only;
}

// The advisory lock of a lease's parent folder, held while it lives. It dies
// with its process, so a crashed holder blocks nobody; one stopped while it
// holds it (a debugger, Ctrl-Z) is waited for until `deadline` only, then
// `busy()`. Polled with a growing pause, so the wait burns no processor.
// Where the file system has no such lock, the work goes on without it.
class FolderLock {
 public:
  FolderLock(const fs::path& folder, Clock::time_point deadline)
      : fd_(::open(dir_or_current(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.fd < 0) return;
    std::chrono::milliseconds pause{1};
    for (;;) {
      if (::flock(fd_.fd, LOCK_EX | LOCK_NB) == 0) return;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return;
      const auto now = Clock::now();
      if (now >= deadline) {
        busy_ = true;
        return;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, kLeasePause);
    }
  }
  bool busy() const { return busy_; }

 private:
  Fd fd_;  // closing it releases the lock
  bool busy_ = false;
};

// Breakers take turns on the parent folder's lock and judge the lease again
// while they hold it: a contender that judged it stale at the same moment as
// another, which has broken it and taken it anew since, now finds it fresh
// and leaves it alone. The folder is opened before it is judged, so what is
// moved aside is the very lease judged, even should its holder have released
// it meanwhile without the lock. A lock held elsewhere past `deadline` leaves
// the lease as it is. A stale link or file at the lease's name is removed as
// it stands.
bool break_stale(const fs::path& folder, const fs::path& lease_dir, Clock::time_point deadline, LeaseKind kind) {
  FolderLock lock(folder, deadline);
  if (lock.busy()) return false;
  Fd dir(open_lease_dir(lease_dir));
  if (!is_stale(lease_dir, kind)) return false;
  struct stat st {};
  if (standing_at(lease_dir, st) == Standing::Other) return ::unlink(lease_dir.c_str()) == 0;
  return dir.fd >= 0 && holds_only_owner(dir.fd) && take_down(lease_dir, dir.fd);
}

// The process a leftover's name starts with (`<pid>.<stamp>.tmp` after the
// lease's own name) is gone: no such process here, or only its zombie.
// Taking a live contender's folder away for a wrong proof costs it one more
// attempt, nothing else.
bool maker_gone(std::string_view rest) {
  const auto pid = text_parse_u64(rest.substr(0, rest.find('.')));
  if (!pid || *pid == 0 || *pid > 0x7fffffff) return false;
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return true;
  const auto stat = read_process_stat(fmt::format("/proc/{}/stat", *pid));
  return stat && (stat->state == 'Z' || stat->state == 'X');
}

// A folder a killed contender left next to the lease, on its way in (made,
// token written or not, never moved into place) or out (moved aside, not yet
// removed): gone when its owner is proven gone, or when it has stood longer
// than any live contender keeps one. `rest` is its name after the lease's.
bool leftover_abandoned(std::string_view rest, int dir, struct stat st) {
  if (auto owner = read_owner(dir); owner && !owner->empty()) {
    return lease_owner_liveness(*owner) == OwnerLiveness::Gone || changed_long_ago(st);
  }
  if (!no_token_written(dir, st)) return changed_long_ago(st);
  return maker_gone(rest) || changed_longer_ago_than(st, kOwnerlessSecs);
}

// Removes the leftovers of killed contenders next to the lease. They block
// nobody; this only keeps them from piling up.
void sweep_leftovers(const fs::path& folder, const fs::path& lease_dir) {
  if (!leftovers_sweep_due(lease_dir.string(), kSweepEvery)) return;
  const std::string prefix = lease_dir.filename().string() + ".";
  Fd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return;
  const int listed = ::dup(parent.fd);
  DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!stream) {
    if (listed >= 0) ::close(listed);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && name.ends_with(".tmp")) names.emplace_back(name);
  }
  ::closedir(stream);
  for (const auto& name : names) {
    Fd dir(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 ||
        !leftover_abandoned(std::string_view(name).substr(prefix.size()), dir.fd, st)) {
      continue;
    }
    ::unlinkat(dir.fd, kOwnerName, 0);
    ::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR);
  }
}

// A lease folder about to appear, under its leftover name with the owner
// token already written: removed when it ends, unless moved into place.
struct Incoming {
  fs::path path;
  std::string token;
  std::uint64_t token_secs = 0;
  Fd dir;

  ~Incoming() { drop(); }
  void drop() {
    if (!path.empty()) remove_lease_dir(path);
    path.clear();
    if (dir.fd >= 0) ::close(std::exchange(dir.fd, -1));
  }
  // 0 or the errno of the failure; `made` tells whether the folder was made.
  // The token is composed first: the folder stands without it only for the
  // two calls that write it.
  int make(const fs::path& lease_dir, bool& made) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      compose();
      path = leftover_name(lease_dir);
      if (::mkdir(path.c_str(), 0700) != 0) {
        const int err = errno;
        path.clear();
        if (err == EEXIST && attempt < 15) continue;
        return err;
      }
      made = true;
      dir.fd = open_lease_dir(path);
      const int err = dir.fd < 0 ? errno : write_owner(dir.fd, token, true);
      // Swept away by a contender that took this one for a dead one's.
      if (err == ENOENT && attempt < 15) {
        drop();
        continue;
      }
      return err;
    }
    return EEXIST;
  }
  // The token as of now; the owner seconds are those of the acquisition.
  void compose() {
    token = owner_token();
    token_secs = parse_owner_secs(token).value_or(0);
  }
  int write_token(bool fresh) {
    compose();
    return write_owner(dir.fd, token, fresh);
  }
  int refresh() { return unix_now_secs() == token_secs ? 0 : write_token(false); }
};

// What a guard holds, once acquired.
struct LeaseTaken {
  fs::path lease_dir, owner_file;
  std::string token;
};

std::unexpected<std::string> owner_failure(int err) {
  return std::unexpected(
      fmt::format("proprietaire du verrou indisponible ({})", error_kind_name(error_kind_from_errno(err))));
}

std::unexpected<std::string> lease_failure(std::string_view name, int err) {
  return std::unexpected(fmt::format("verrou inter-processus {} indisponible ({})", name,
                                     error_kind_name(error_kind_from_errno(err))));
}

// What lease_set_pause_after_folder_made sets.
std::function<void()>& pause_after_folder_made() {
  static std::function<void()> pause;
  return pause;
}

// How a taking in place ended.
struct InPlace {
  int err = 0;                // 0, EEXIST while held, or the errno of the failure
  bool owner_failed = false;  // the token could not be written
  bool overtaken = false;     // the folder made was taken over before its token was in
};

// Where a folder cannot be moved without replacing: the folder made at its
// name, then the token written into it, as older holders do. A taker that
// stood still longer than the rule for leases without a token allows finds
// its folder taken over: no longer the one at the name, or holding another's
// token. It then takes nothing down, and leaves the token it wrote nowhere.
InPlace take_in_place(const fs::path& lease_dir, std::string& token) {
  if (::mkdir(lease_dir.c_str(), 0700) != 0) return {errno};
  // Opened at once, then known by its descriptor: neither a link nor a folder
  // put at its name later is taken for it.
  Fd dir(open_lease_dir(lease_dir));
  if (dir.fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return {.overtaken = true};
    return {err, true};
  }
  if (const auto& pause = pause_after_folder_made()) pause();
  token = owner_token();
  bool created = false;
  const int err = write_owner(dir.fd, token, true, &created);
  const bool at_name = path_names_open_file(lease_dir, dir.fd);
  if (err == 0 && at_name) return {};
  if (created) ::unlinkat(dir.fd, kOwnerName, 0);
  if (!at_name || err == EEXIST) return {.overtaken = true};
  take_down(lease_dir, dir.fd);
  return {err, true};
}

// Acquisition that gives up after `wait`. The lease appears with its owner
// token already in it: made under a leftover name, token written, then moved
// to the lease's name unless something stands there. A kill at any point
// leaves either no lease or one whose owner can be proven gone.
Result<LeaseTaken> acquire_within(const fs::path& given, std::string_view name, Clock::duration wait,
                                  LeaseKind kind = LeaseKind::Timed) {
  if (!lease_name_valid(name)) return std::unexpected(std::string("nom de verrou inter-processus invalide"));
  const fs::path folder = dir_or_current(given);
  if (auto made = ensure_dirs(folder); !made) {
    return std::unexpected(fmt::format("repertoire de verrou indisponible ({})",
                                       error_kind_name(made.error().kind())));
  }
  const fs::path lease_dir = folder / fmt::format(".{}.lease", name);
  const fs::path owner_file = lease_dir / kOwnerName;
  const auto start = Clock::now();
  sweep_leftovers(folder, lease_dir);
  Incoming incoming;
  bool in_place = false;
  for (;;) {
    int err = 0;
    if (in_place) {
      std::string token;
      const InPlace taken = take_in_place(lease_dir, token);
      if (taken.overtaken) continue;  // it waited for no one: at once again
      if (taken.owner_failed) return owner_failure(taken.err);
      err = taken.err;
      if (err == 0) return LeaseTaken{lease_dir, owner_file, std::move(token)};
    } else {
      if (incoming.path.empty()) {
        bool made = false;
        if (const int failed = incoming.make(lease_dir, made); failed != 0) {
          return made ? owner_failure(failed) : lease_failure(name, failed);
        }
      } else if (const int failed = incoming.refresh(); failed != 0) {
        return owner_failure(failed);
      }
      if (::renameat2(AT_FDCWD, incoming.path.c_str(), AT_FDCWD, lease_dir.c_str(), RENAME_NOREPLACE) == 0) {
        incoming.path.clear();
        return LeaseTaken{lease_dir, owner_file, std::move(incoming.token)};
      }
      err = errno;
      if (rename_unsupported(err)) {
        incoming.drop();
        in_place = true;
        continue;
      }
      if (err == ENOENT) {
        // Swept away while this contender stood still for long: made anew.
        incoming.drop();
        if (Clock::now() - start < wait) continue;
        return std::unexpected(busy_text(name, lease_dir, kind));
      }
      if (err == ENOTEMPTY) err = EEXIST;
    }
    if (err != EEXIST) return lease_failure(name, err);
    // A single attempt has no wait of its own: its breaker waits as long as a lease's.
    const auto lock_deadline = wait > Clock::duration::zero() ? start + wait : Clock::now() + kLeaseWait;
    if (is_stale(lease_dir, kind) && break_stale(folder, lease_dir, lock_deadline, kind)) continue;
    // A fresh link or file where the lease folder belongs is no holder to
    // wait for: it is refused at once and left as it is.
    if (struct stat st {}; standing_at(lease_dir, st) == Standing::Other) {
      return std::unexpected(fmt::format("verrou inter-processus {} refuse: {} a la place du dossier de verrou",
                                         name, S_ISLNK(st.st_mode) ? "lien symbolique" : "fichier"));
    }
    if (Clock::now() - start >= wait) {
      return std::unexpected(busy_text(name, lease_dir, kind));
    }
    std::this_thread::sleep_for(kLeasePause);
  }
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
  auto taken = acquire_within(folder, name, kLeaseWait);
  if (!taken) return std::unexpected(taken.error());
  return LeaseGuard(std::move(taken->lease_dir), std::move(taken->owner_file), std::move(taken->token));
}

Result<LeaseGuard> lease_lock_try_acquire(const fs::path& folder, std::string_view name) {
  auto taken = acquire_within(folder, name, Clock::duration::zero());
  if (!taken) return std::unexpected(taken.error());
  return LeaseGuard(std::move(taken->lease_dir), std::move(taken->owner_file), std::move(taken->token));
}

Result<LeaseGuard> lease_live_try_acquire(const fs::path& folder, std::string_view name) {
  auto taken = acquire_within(folder, name, Clock::duration::zero(), LeaseKind::Live);
  if (!taken) return std::unexpected(taken.error());
  return LeaseGuard(std::move(taken->lease_dir), std::move(taken->owner_file), std::move(taken->token));
}

Result<LeaseGuard> lease_live_try_acquire_below(const fs::path& home, const fs::path& folder, std::string_view name) {
  if (!lease_name_valid(name)) return std::unexpected(std::string("nom de verrou inter-processus invalide"));
  if (auto made = ensure_dirs_below(home, folder); !made) return std::unexpected(made.error().display());
  return lease_live_try_acquire(folder, name);
}

std::optional<LeaseHolder> lease_live_holder(const fs::path& folder, std::string_view name) {
  if (!lease_name_valid(name)) return std::nullopt;
  const Judgement j = judge(dir_or_current(folder) / fmt::format(".{}.lease", name), LeaseKind::Live);
  if (!j.present || j.stale) return std::nullopt;
  return LeaseHolder{j.live_pid ? j.live_pid : j.named_pid};
}

bool lease_holder_gone(const fs::path& folder, std::string_view name) {
  if (!lease_name_valid(name)) return false;
  Fd dir(open_lease_dir(dir_or_current(folder) / fmt::format(".{}.lease", name)));
  if (dir.fd < 0) return false;
  const auto owner = read_owner(dir.fd);
  return owner && lease_owner_liveness(*owner) == OwnerLiveness::Gone;
}

bool lease_remove_if_holder_gone(const fs::path& folder, std::string_view name) {
  if (!lease_name_valid(name)) return false;
  const fs::path parent = dir_or_current(folder);
  const fs::path lease_dir = parent / fmt::format(".{}.lease", name);
  sweep_leftovers(parent, lease_dir);
  FolderLock lock(parent, Clock::now() + kLeaseWait);
  if (lock.busy()) return false;
  // The very folder judged is the one taken down, and only while it still
  // stands at its name.
  Fd dir(open_lease_dir(lease_dir));
  if (dir.fd < 0) return false;
  const auto owner = read_owner(dir.fd);
  if (!owner || lease_owner_liveness(*owner) != OwnerLiveness::Gone) return false;
  return holds_only_owner(dir.fd) && take_down(lease_dir, dir.fd);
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
  {
    // Under the breakers' lock no breaker can take the lease away, and
    // another take it, between the check and the move aside. Only a lease
    // held this long can be broken at all: its release waits for that lock
    // as long as a lease's own wait; a younger one's tries it once. Past
    // that the move aside still takes down this very folder, nothing else.
    const auto secs = parse_owner_secs(token_);
    const bool breakable = !secs || unix_now_secs() >= *secs + kUnbreakableSecs;
    const auto lock_wait = breakable ? Clock::duration(kLeaseWait) : Clock::duration::zero();
    FolderLock lock(lease_dir_.parent_path(), Clock::now() + lock_wait);
    Fd dir(open_lease_dir(lease_dir_));
    if (dir.fd >= 0) {
      auto owner = read_owner(dir.fd);
      if (owner && *owner == token_) take_down(lease_dir_, dir.fd);
    }
  }
  token_.clear();
}

void lease_set_pause_after_folder_made(std::function<void()> pause) {
  pause_after_folder_made() = std::move(pause);
}

}  // namespace corvane
