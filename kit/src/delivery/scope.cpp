#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "delivery/contract.hpp"
#include "delivery/files.hpp"
#include "delivery/scans.hpp"
#include "platform/files.hpp"

namespace corvane {
namespace {

constexpr std::size_t kFolderEntryLimit = 101;

// `relative` seen as components: equal, or a folder on the way to `listed`.
bool leads_to(std::string_view folder, std::string_view listed) {
  return listed.size() > folder.size() && listed.starts_with(folder) && listed[folder.size()] == '/';
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool delivery_is_handoff_name(std::string_view name) {
  constexpr std::string_view kPrefix = "CORVANE-";
  constexpr std::string_view kSuffix = ".md";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const auto middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  for (std::string_view kind : {"SPEC-", "IMPLEMENTED-", "REVIEW-", "VALIDATED-"}) {
    if (middle.starts_with(kind)) return is_digits(middle.substr(kind.size()));
  }
  return false;
}

namespace {

// Walks the open folder `dir` whose path relative to the root is `relative`
// (empty at the root).
Result<void> walk(int dir, const std::string& relative, std::span<const std::string> files, bool allow_git) {
  // Gathered first: no folder's listing is held open while its subfolders
  // are walked.
  // The build's hand-off files at the top of the working copy are the
  // orchestration's own, never part of the copy's content, and they pile up
  // mission after mission: they are left out here, uncounted. Only a plain
  // file is one; a link or a folder of that name is judged as any entry.
  const bool top = allow_git && relative.empty();
  std::vector<std::pair<std::string, unsigned char>> entries;
  const bool complete = delivery_visit_entries(dir, [&](std::string_view name, unsigned char type) {
    if (top && delivery_is_handoff_name(name)) {
      struct stat st {};
      const bool plain = type == DT_REG || (type == DT_UNKNOWN && ::fstatat(dir, std::string(name).c_str(), &st,
                                                                             AT_SYMLINK_NOFOLLOW) == 0 &&
                                            S_ISREG(st.st_mode));
      if (plain) return true;
    }
    entries.emplace_back(name, type);
    return entries.size() <= kFolderEntryLimit;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == kFolderEntryLimit) return fail("DELIVERY-SCOPE: fichiers supplementaires");
    const auto& [name, type] = entries[i];
    // The kind the listing gives, looked up only where it gives none.
    bool link = type == DT_LNK;
    bool folder = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("DELIVERY-SCOPE");
      link = S_ISLNK(st.st_mode);
      folder = S_ISDIR(st.st_mode);
    }
    if (link) return fail("DELIVERY-SCOPE: lien interdit");
    const std::string path = relative.empty() ? name : relative + "/" + name;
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
    const UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return fail("DELIVERY-SCOPE: lien interdit");
      return fail("DELIVERY-SCOPE: copie indisponible");
    }
    if (auto r = walk(sub.fd, path, files, allow_git); !r) return r;
  }
  // A listing that failed part way is judged after the entries it gave.
  if (!complete) return fail("DELIVERY-SCOPE");
  return {};
}

}  // namespace

Result<void> delivery_scope_check(const std::filesystem::path& root, const std::filesystem::path& folder,
                                  std::span<const std::string> files, bool allow_git) {
  std::string relative;
  if (folder != root) {
    const auto rel = folder.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return fail("DELIVERY-SCOPE");
    relative = rel.generic_string();
  }
  // Entered through descriptors: a folder swapped for a link mid-walk is
  // refused, not followed.
  const UniqueFd dir(open_no_links(folder, O_RDONLY | O_DIRECTORY));
  if (dir.fd < 0) {
    if (errno == ELOOP) return fail("DELIVERY-SCOPE: lien interdit");
    return fail("DELIVERY-SCOPE: copie indisponible");
  }
  return walk(dir.fd, relative, files, allow_git);
}

Result<void> delivery_scope_check_at(int root, std::span<const std::string> files, bool allow_git) {
  return walk(root, {}, files, allow_git);
}

}  // namespace corvane
