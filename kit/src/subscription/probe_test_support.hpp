#pragma once
// The one-shot doubles first on the login PATH, their calls logged, and no
// tmux command reaching the user's own server.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/wsl.hpp"
#include "testing.hpp"

namespace corvane::testing {

class OneshotDoubles {
 public:
  // `first`: a folder searched before the doubles (empty: none).
  explicit OneshotDoubles(const std::string& first = "") {
    std::string path = (doubles_dir() / "oneshot").string() + ":" + std::string(kFallbackPath);
    if (!first.empty()) path = first + ":" + path;
    wsl_override_login_path(path);
  }
  ~OneshotDoubles() { wsl_override_login_path(std::nullopt); }
  OneshotDoubles(const OneshotDoubles&) = delete;
  OneshotDoubles& operator=(const OneshotDoubles&) = delete;

  void script(const std::string& program, const Json& script) const {
    write_text(calls_ / (program + ".json"), json_compact(script));
  }
  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(calls_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  void forget_calls() const { std::filesystem::remove(calls_ / "calls.jsonl"); }
  const std::filesystem::path& dir() const { return calls_.path(); }

 private:
  TempDir calls_;
  ScopedEnv dir_{"ONESHOT_DOUBLE_DIR", calls_.path().string()};
};

}  // namespace corvane::testing
