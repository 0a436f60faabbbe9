/*
 * Gives the construction tests a throwaway project folder, helpers to write and look up files by
 * relative path, and ready-made requests and answers.
 */
#pragma once
// A temporary project for the construction tests, and a request on it whose
// answer is supplied (no model) unless a test says otherwise.
#include <filesystem>
#include <string>

#include "local_construct/local_construct.hpp"
#include "testing.hpp"

namespace corvane::testing {

struct TestProject {
  TempDir dir;
  // Declared after dir because members are initialized in that order. The canonical form matches
  // resolved paths even where the temporary folder is reached through a link.
  std::filesystem::path root = std::filesystem::canonical(dir.path());

  std::filesystem::path at(const std::string& relative) const { return root / relative; }
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories(at(relative).parent_path());
    write_text(at(relative), text);
  }
  // Does not follow links, so a dangling link counts as existing.
  bool exists(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::symlink_status(at(relative)));
  }

  LocalConstructRequest request(const std::string& relative, const std::string& gate) const {
    LocalConstructRequest r;
    r.project = root;
    r.relative_path = relative;
    r.objective = "écris le fichier";
    r.model = "qwen2.5:latest";
    r.gates = {gate};
    r.allowed_prefixes = {"src/", "tests/", "scripts/"};
    r.gate_time_limit = std::chrono::seconds(60);
    r.max_turns = 3;
    return r;
  }
};

// The line break before the closing fence belongs to the fence, not to the body.
inline std::string fenced(const std::string& body, const std::string& language = "text") {
  return "Voici :\n```" + language + "\n" + body + "\n```\nFin.";
}

}  // namespace corvane::testing
