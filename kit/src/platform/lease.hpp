#pragma once
// Named cross-process lease: a folder `.<name>.lease` created atomically,
// holding an `owner` file with the holder's token. Released when the guard
// ends, and only while the owner file still holds this guard's token.
// The folder appears with its token already in it (made under a hidden
// ".tmp" name beside it, then moved into place) and is moved aside before
// its token goes, so a kill at any instant never leaves a lease whose owner
// cannot be proven gone. A lease without a token, as older holders leave
// one when killed between making the folder and writing it, is taken over
// after a few seconds without change.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/sync.hpp"

namespace corvane {

class LeaseGuard {
 public:
  LeaseGuard(LeaseGuard&& other) noexcept;
  LeaseGuard& operator=(LeaseGuard&& other) noexcept;
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  ~LeaseGuard();

  const std::filesystem::path& lease_dir() const { return lease_dir_; }
  const std::filesystem::path& owner_file() const { return owner_file_; }
  const std::string& token() const { return token_; }

 private:
  friend Result<LeaseGuard> lease_lock_acquire(const std::filesystem::path&, std::string_view);
  friend Result<LeaseGuard> lease_lock_try_acquire(const std::filesystem::path&, std::string_view);
  friend Result<LeaseGuard> lease_live_try_acquire(const std::filesystem::path&, std::string_view);
  LeaseGuard(std::filesystem::path dir, std::filesystem::path owner, std::string token)
      : lease_dir_(std::move(dir)), owner_file_(std::move(owner)), token_(std::move(token)) {}
  void release();

  std::filesystem::path lease_dir_;
  std::filesystem::path owner_file_;
  std::string token_;
};

inline constexpr std::size_t kLeaseNameMax = 40;
inline constexpr std::uint64_t kLeaseStaleSecs = 300;

bool lease_name_valid(std::string_view name);

// Blocks at most about 5 s (25 ms between attempts). Error texts are plain
// ASCII as the callers show them. A link (or a file) where the lease folder
// belongs is never followed: refused at once while fresh, removed as it
// stands once stale.
Result<LeaseGuard> lease_lock_acquire(const std::filesystem::path& folder, std::string_view name);
// One attempt, without waiting: a stale lease is broken first (its breaker
// waits at most 5 s for the parent folder's lock), a held one gives the busy
// text at once.
Result<LeaseGuard> lease_lock_try_acquire(const std::filesystem::path& folder, std::string_view name);

// A live lease: held for as long as its holder lives, as a process's claim on
// work it runs. One attempt, without waiting, as lease_lock_try_acquire; the
// lease is broken only when its holder is proven gone on this machine. Age
// breaks it only where its holder cannot be judged (another machine or pid
// namespace, a token that names no start) or has written no token.
Result<LeaseGuard> lease_live_try_acquire(const std::filesystem::path& folder, std::string_view name);
// The same, in `folder` below the state home `home`, made first as
// lease_lock_acquire_below makes it.
Result<LeaseGuard> lease_live_try_acquire_below(const std::filesystem::path& home,
                                                const std::filesystem::path& folder, std::string_view name);

struct LeaseHolder {
  std::optional<std::uint32_t> pid;  // as its token names it, when it does
};
// Who holds the live lease `name` in `folder`, when it stands and its next
// taker would not break it: a holder alive, or one that cannot be judged and
// is not yet old. This process included. Touches nothing.
std::optional<LeaseHolder> lease_live_holder(const std::filesystem::path& folder, std::string_view name);

// True while the lease `name` in `folder` is held by a holder proven gone on
// this machine (its next taker breaks it at once): what it guarded was cut
// short. Touches nothing.
bool lease_holder_gone(const std::filesystem::path& folder, std::string_view name);

// Removes the lease `name` in `folder` when its holder is proven gone on
// this machine, judged again under the lock its breakers take, so a holder
// alive (or one that cannot be judged) always keeps it. The leftovers of
// killed contenders beside it go too. True when the lease went.
bool lease_remove_if_holder_gone(const std::filesystem::path& folder, std::string_view name);

// The lease `name` in `folder`, which lies in the state home `home`: the
// folder is made first, with its parents, none of them a link below `home`
// (`ensure_dirs_below`, whose text a refusal carries).
Result<LeaseGuard> lease_lock_acquire_below(const std::filesystem::path& home, const std::filesystem::path& folder,
                                            std::string_view name);

// For tests: run by a taker on a file system without RENAME_NOREPLACE right
// after it has made the lease folder at its name, before its token is
// written there. None by default.
void lease_set_pause_after_folder_made(std::function<void()> pause);

// Runs `body()` under a process-wide mutex, then the lease `name` in `folder`
// (created with its parents, none of them a link below the state home
// `home`). The lease is a local of the locked call, so it is released before
// the mutex on every path, a throw included; a broken mutex gives
// `broken_text`.
template <class T, class Tag, class F>
Result<T> with_mutex_and_lease(PoisonMutex<Tag>& mutex, std::string_view broken_text, const std::filesystem::path& home,
                               const std::filesystem::path& folder, std::string_view name, F&& body) {
  auto outcome = mutex.with(
      [&](Tag&) -> Result<T> {
        auto lease = lease_lock_acquire_below(home, folder, name);
        if (!lease) return std::unexpected(lease.error());
        return body();
      },
      broken_text);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(*outcome);
}

}  // namespace corvane
