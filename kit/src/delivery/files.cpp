#include "delivery/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "delivery/records.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/files.hpp"

namespace corvane {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

bool delivery_is_id(std::string_view id) { return is_sha256_hex(id); }

bool delivery_is_attempt_id(std::string_view id) {
  return id.size() == 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::filesystem::path delivery_root(const std::filesystem::path& home) { return home / "deliveries"; }

Result<std::filesystem::path> delivery_path_for_id(const std::filesystem::path& home, std::string_view id) {
  if (!delivery_is_id(id)) return std::unexpected(std::string("DELIVERY-ID: identifiant invalide"));
  return delivery_root(home) / std::string(id);
}

Result<std::filesystem::path> delivery_dir_for_id(const std::filesystem::path& home, std::string_view id) {
  auto dir = delivery_path_for_id(home, id);
  if (!dir) return dir;
  if (auto r = delivery_refuse_symlink(*dir); !r) return std::unexpected(r.error());
  return dir;
}

Result<void> delivery_refuse_symlink(const std::filesystem::path& path) {
  // One open that refuses a link at every component answers for the walk
  // below: when it succeeds no prefix is a link (the last one may be opened
  // as the link itself), and when a component is missing every prefix before
  // it was met and was no link, and there is nothing after it.
  if (Fd fd(open_no_links(path, O_PATH)); fd.get() >= 0) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("DELIVERY-PATH: lien symbolique interdit");
      return {};
    }
  } else if (errno == ENOENT) {
    return {};
  }
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) continue;  // absent or unreadable: nothing to refuse
    if (S_ISLNK(st.st_mode)) return fail("DELIVERY-PATH: lien symbolique interdit");
  }
  return {};
}

Result<void> delivery_check_html_path(std::string_view relative) {
  const auto refused = [] { return fail("DELIVERY-PATH: fichier HTML relatif explicite requis"); };
  if (relative.size() < 5 || relative.size() > 180 || !relative.ends_with(".html")) return refused();
  std::size_t start = 0;
  while (true) {
    const auto slash = relative.find('/', start);
    const auto segment = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment.front() == '.') return refused();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (char c : relative) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '-' || c == '_' || c == '.' || c == '/';
    if (!plain) return refused();  // also NUL, ':', '\\' and every non-ASCII byte
  }
  return {};
}

namespace {

// The bytes of the file open in `fd`, at most `limit` of them, once it is
// known to be a regular file.
Result<std::string> read_regular_file(const Fd& fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string("DELIVERY-READ: type inconnu"));
  // The entry may have been swapped between the two looks.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("DELIVERY-READ: fichier ordinaire requis"));
  // Read straight into the text's room, which is never zeroed first: only
  // the bytes read are kept. One byte more than the size, to see the end: a
  // regular file that gives fewer bytes than asked has given them all.
  std::string bytes;
  const std::size_t want = limit + 1;
  std::size_t room = std::min<std::size_t>(want, static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  bool failed = false;
  bool ended = false;
  while (!failed && !ended) {
    bytes.resize_and_overwrite(room, [&](char* data, std::size_t size) {
      while (have < size) {
        const ssize_t n = ::read(fd.get(), data + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed = n < 0;
          ended = n == 0;
          break;
        }
        have += static_cast<std::size_t>(n);
        if (have < size) {
          ended = true;
          break;
        }
      }
      return have;
    });
    if (room == want) break;
    room = std::min(want, room * 2 + 4096);  // the file grew since its size was read
  }
  if (failed) return std::unexpected(std::string("DELIVERY-READ: lecture impossible"));
  if (have > limit) return std::unexpected(std::string("DELIVERY-SIZE: fichier trop volumineux"));
  return bytes;
}

}  // namespace

Result<std::string> delivery_read_file_limited(const std::filesystem::path& path, std::size_t limit) {
  // No link at any component and no wait on a FIFO. An open that succeeds
  // or finds a component missing has met no link, so it needs no look at
  // each prefix first; another failure is explained by the looks, each
  // refusal with its own text.
  Fd fd(open_no_links(path, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 && errno == ENOENT) return std::unexpected(std::string("DELIVERY-READ: fichier indisponible"));
  if (fd.get() < 0) {
    if (auto r = delivery_refuse_symlink(path); !r) return std::unexpected(r.error());
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::string("DELIVERY-READ: fichier indisponible"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("DELIVERY-READ: fichier ordinaire requis"));
    // The entry may have changed since the failed open.
    Fd again(open_no_links(path, O_RDONLY | O_NONBLOCK));
    if (again.get() < 0) {
      if (errno == ELOOP) return std::unexpected(std::string("DELIVERY-READ: fichier ordinaire requis"));
      return std::unexpected(std::string("DELIVERY-READ: fichier indisponible"));
    }
    fd = std::move(again);
  }
  return read_regular_file(fd, limit);
}

Result<std::string> delivery_read_file_at(int dir, const std::filesystem::path& folder, std::string_view name,
                                          std::size_t limit) {
  if (dir < 0) return delivery_read_file_limited(folder / name, limit);
  // The folder was opened without a link, so one open below it that meets
  // none answers for the whole path; any failure but a missing file is
  // explained by the reader of the whole path.
  Fd fd(open_no_links_at(dir, std::string(name), O_RDONLY | O_NONBLOCK));
  if (fd.get() < 0 && errno == ENOENT) return std::unexpected(std::string("DELIVERY-READ: fichier indisponible"));
  if (fd.get() < 0) return delivery_read_file_limited(folder / name, limit);
  return read_regular_file(fd, limit);
}

Result<void> delivery_write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto r = delivery_refuse_symlink(path); !r) return r;
  Fd fd(open_no_links(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (fd.get() < 0) return fail("DELIVERY-WRITE: creation impossible");
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd.get()) != 0) ok = false;
  if (::close(fd.release()) != 0) ok = false;
  if (!ok) {
    // A half-written file is no record: leave nothing behind.
    ::unlink(path.c_str());
    return fail("DELIVERY-WRITE: ecriture impossible");
  }
  return {};
}

Result<void> delivery_publish_text(const std::filesystem::path& target, std::string_view text) {
  auto temp = target;
  temp.replace_extension(std::to_string(unique_timestamp_nanos()) + ".tmp");
  if (auto r = delivery_write_new_file(temp, text); !r) return r;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    ::unlink(temp.c_str());
    return fail("DELIVERY-WRITE: recu deja present");
  }
  if (auto moved = move_no_replace(temp, target); !moved) {
    ::unlink(temp.c_str());
    // Another writer got there between the look and the move.
    if (moved.error().kind() == ErrorKind::AlreadyExists) return fail("DELIVERY-WRITE: recu deja present");
    return fail("DELIVERY-WRITE: publication du recu impossible");
  }
  sync_dir(target.parent_path());
  return {};
}

namespace {

Result<void> publish_json(const std::filesystem::path& target, const Json& value) {
  std::string text;
  try {
    text = json_pretty(value);
  } catch (const std::exception&) {
    return fail("DELIVERY-JSON: serialisation impossible");
  }
  return delivery_publish_text(target, text);
}

}  // namespace

Result<void> delivery_write_json_new(const std::filesystem::path& target, const Json& value) {
  return publish_json(target, json_sorted_keys(value));
}
Result<void> delivery_write_json_new(const std::filesystem::path& target, const Contract& contract) {
  return publish_json(target, contract.to_json());
}
Result<void> delivery_write_json_new(const std::filesystem::path& target, const CheckJob& job) {
  return publish_json(target, job.to_json());
}
Result<void> delivery_write_receipt_new(const std::filesystem::path& target, const Receipt& receipt) {
  return publish_json(target, receipt.to_json());
}
Result<void> delivery_write_local_review(const std::filesystem::path& target, const LocalReview& review) {
  return publish_json(target, review.to_json());
}
Result<void> delivery_write_manifest(const std::filesystem::path& target, const DeliveryExport& manifest) {
  return publish_json(target, manifest.to_json());
}

}  // namespace corvane
