#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "platform/files.hpp"

namespace corvane {
namespace {

constexpr std::size_t kFolderEntryLimit = 101;

// `relative` seen as components: equal, or a folder on the way to `listed`.
bool leads_to(std::string_view folder, std::string_view listed) {
  return listed.size() > folder.size() && listed.starts_with(folder) && listed[folder.size()] == '/';
}

// Walks the open folder `dir` (owned) whose path relative to the root is
// `relative` (empty at the root).
Result<void> walk(int dir, const std::string& relative, std::span<const std::string> files, bool allow_git) {
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    ::close(dir);
    return fail("DELIVERY-SCOPE: copie indisponible");
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};
  std::size_t count = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno != 0) return fail("DELIVERY-SCOPE");
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (++count > kFolderEntryLimit) return fail("DELIVERY-SCOPE: fichiers supplementaires");
    struct stat st {};
    if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("DELIVERY-SCOPE");
    if (S_ISLNK(st.st_mode)) return fail("DELIVERY-SCOPE: lien interdit");
    const std::string path = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
    const bool folder = S_ISDIR(st.st_mode);
    if (allow_git && folder && path == ".git") continue;
    if (!folder) {
      if (std::find(files.begin(), files.end(), path) == files.end()) {
        return fail("DELIVERY-SCOPE: modification hors perimetre");
      }
      continue;
    }
    if (std::none_of(files.begin(), files.end(), [&](const std::string& f) { return leads_to(path, f); })) {
      return fail("DELIVERY-SCOPE: modification hors perimetre");
    }
    const int sub = ::openat(::dirfd(stream), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return fail("DELIVERY-SCOPE: lien interdit");
      return fail("DELIVERY-SCOPE: copie indisponible");
    }
    if (auto r = walk(sub, path, files, allow_git); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> delivery_scope_check(const std::filesystem::path& root, const std::filesystem::path& folder,
                                  std::span<const std::string> files, bool allow_git) {
  std::string relative;
  if (folder != root) {
    std::error_code ec;
    const auto rel = folder.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return fail("DELIVERY-SCOPE");
    relative = rel.generic_string();
  }
  // Entered through descriptors: a folder swapped for a link mid-walk is
  // refused, not followed.
  const int dir = open_no_links(folder, O_RDONLY | O_DIRECTORY);
  if (dir < 0) {
    if (errno == ELOOP) return fail("DELIVERY-SCOPE: lien interdit");
    return fail("DELIVERY-SCOPE: copie indisponible");
  }
  return walk(dir, relative, files, allow_git);
}

}  // namespace corvane
