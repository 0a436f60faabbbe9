#pragma once
// The project's worktree seen through Git: a baseline taken before a piloted
// run, then the changes made since, judged against the run's allowed paths.
// Files are compared by what they hold (fingerprints), never by Git objects,
// so a file already dirty at the start counts as changed when touched again.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"

namespace corvane {

// What one path held at one moment.
struct FileFingerprint {
  enum class Kind : std::uint8_t { Absent, Link, File };
  Kind kind = Kind::Absent;
  std::string link_target;  // Link only
  std::uint64_t size = 0;   // File only
  std::uint64_t hash = 0;   // File only: FNV-1a 64 of the content

  static FileFingerprint absent() { return {}; }
  static FileFingerprint link(std::string target) {
    return {Kind::Link, std::move(target), 0, 0};
  }
  static FileFingerprint file(std::uint64_t size, std::uint64_t hash) {
    return {Kind::File, {}, size, hash};
  }
  bool is_link() const { return kind == Kind::Link; }
  friend bool operator==(const FileFingerprint& a, const FileFingerprint& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case Kind::Absent: return true;
      case Kind::Link: return a.link_target == b.link_target;
      case Kind::File: return a.size == b.size && a.hash == b.hash;
    }
    return false;
  }
};

// The worktree as it stood before a run. Immutable once made.
struct WorktreeBaseline {
  std::filesystem::path project_dir;
  std::vector<std::string> allowed_paths;
  // Paths that already differed from HEAD, within / outside the allowed paths.
  std::unordered_map<std::string, FileFingerprint> inside;
  std::unordered_map<std::string, FileFingerprint> outside;
};

// Git in the project folder, 20 s limit; Git's standard output, untrimmed,
// or its trimmed standard error when it fails.
Result<std::string> run_git(const std::filesystem::path& project_dir,
                            const std::vector<std::string>& args);

// Tracked files that differ from HEAD plus untracked, non-ignored files,
// relative to the project folder, sorted by bytes, without duplicates.
Result<std::vector<std::string>> git_changed_paths(const std::filesystem::path& project_dir);

Result<void> pilot_validate_allowed_path(std::string_view path);
// Textual, case-sensitive: equal to an allowed path or below it.
bool path_within_allowed(std::string_view path, const std::vector<std::string>& allowed);

FileFingerprint file_fingerprint(const std::filesystem::path& full_path);

Result<WorktreeBaseline> pilot_worktree_baseline(const std::filesystem::path& project_dir,
                                                 const std::vector<std::string>& allowed_paths);
// Paths the run must not have touched: changes outside the allowed paths
// since the baseline, and links within them. Sorted; empty when clean.
Result<std::vector<std::string>> pilot_worktree_changes(const WorktreeBaseline& baseline);
// Whether anything within the allowed paths changed since the baseline.
Result<bool> pilot_allowed_area_changed(const WorktreeBaseline& baseline);

}  // namespace corvane
