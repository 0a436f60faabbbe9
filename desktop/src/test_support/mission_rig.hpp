#pragma once
// Test-only: missions of `run_orch` on real components, in a scoped state
// home, with the page's events recorded.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/journal.hpp"
#include "lib/page_events.hpp"
#include "ollama_double.hpp"
#include "operator_lane/operator_lane.hpp"
#include "orchestration/build_go.hpp"
#include "orchestration/mission_run.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/wsl.hpp"
#include "run_state/engine_records.hpp"
#include "test_support/invoke_calls.hpp"
#include "test_support/project_fixture.hpp"
#include "testing.hpp"

namespace corvane::testing {

// A state home with project "app" in a folder of its own, the Ollama double
// for the local models, the one-shot client doubles on the login PATH, and
// the page's events recorded.
struct MissionRig {
  TempDir home, project, calls;
  ScopedEnv state{"CORVANE_HOME", home.path().string()};
  ScopedEnv oneshot{"ONESHOT_DOUBLE_DIR", calls.path().string()};
  OllamaDouble ollama;
  ScopedEnv host{"OLLAMA_HOST", ollama.host()};
  ScopedEngineRecordsForTests engines;
  ScopedOperatorLaneForTests lane;
  ScopedBuildGoStateForTests registry;
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, Json>> page;
  // Called with each page event on the emitting thread, after it is kept.
  std::function<void(const std::string&, const Json&)> on_event;

  MissionRig() {
    if (!project_save(home.path(), app_profile("app", "App", project.path())))
      throw std::runtime_error("profil de projet");
    set_page_event_sink([this](std::string_view event, const Json& payload) {
      {
        std::lock_guard lock(mutex);
        page.emplace_back(std::string(event), payload);
      }
      if (on_event) on_event(std::string(event), payload);
    });
  }
  ~MissionRig() {
    set_page_event_sink({});
    wsl_override_login_path(std::nullopt);
  }

  void git(std::initializer_list<std::string> args) const {
    Command c("git");
    c.arg("-C").arg(project.path().string());
    for (const auto& a : args) c.arg(a);
    auto out = run_command_with_timeout(std::move(c), std::chrono::seconds(30));
    ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_bytes : out.error().display());
  }
  void make_git_project() const {
    git({"init", "-q"});
    git({"config", "user.email", "t@example.invalid"});
    git({"config", "user.name", "T"});
    write_text(project.path() / "README.md", "projet\n");
    git({"add", "README.md"});
    git({"commit", "-q", "-m", "init"});
  }
  void clients_on_path() const {
    wsl_override_login_path((doubles_dir() / "oneshot").string() + ":" + std::string(kFallbackPath));
  }
  void script_client(std::string_view program, const Json& script) const {
    write_text(calls.path() / (std::string(program) + ".json"), script.dump());
  }
  std::filesystem::path stop(std::string_view id) const { return home.path() / "orchestra" / (std::string(id) + ".stop"); }

  // The mission's journal codes, oldest first.
  std::vector<std::string> codes(std::string_view run_id) const {
    std::vector<std::string> out;
    for (const auto& e : diag_read_events(home.path(), 200))
      if (e.run_id == run_id && e.component == "mission") out.push_back(e.code);
    std::ranges::reverse(out);
    return out;
  }
  std::vector<std::string> page_events() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : page) out.push_back(name);
    return out;
  }
  std::optional<OrchMissionRun> record() const {
    return orch_mission_state().with([](std::optional<OrchMissionRun>& run) { return run; }, "").value();
  }

  // None of `leaks` in any file of the state home, any page event or any
  // request the local model double received.
  void expect_kept_nowhere(const std::vector<std::string>& leaks) const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = read_text(entry.path());
      for (const auto& leak : leaks) EXPECT_EQ(text.find(leak), std::string::npos) << entry.path() << " : " << leak;
    }
    {
      std::lock_guard lock(mutex);
      for (const auto& [name, payload] : page) {
        const std::string text = payload.dump();
        for (const auto& leak : leaks) EXPECT_EQ(text.find(leak), std::string::npos) << name << " : " << leak;
      }
    }
    for (const auto& request : ollama.requests())
      for (const auto& leak : leaks) EXPECT_EQ(request.find(leak), std::string::npos) << leak;
  }
  // The run's answer file of `agent`, when there is one.
  std::optional<std::string> answer_file(std::string_view agent) const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
      if (entry.path().filename() == fmt::format("reponse-{}.md", agent)) return read_text(entry.path());
    return std::nullopt;
  }
  // The text of the `orch:response` of `agent`, when there is one.
  std::optional<std::string> response(std::string_view agent) const {
    std::lock_guard lock(mutex);
    for (const auto& [name, payload] : page)
      if (name == "orch:response" && payload.value("agent", "") == agent) return payload.value("text", "");
    return std::nullopt;
  }
};

// `run_orch` through the dispatcher, as the page sends it.
inline Answer deliver_run_orch(const OrchMissionArgs& a) {
  Json targets = Json::array();
  for (const auto& t : a.targets) targets.push_back({{"agent", t.agent}, {"target", t.target}});
  Json args{{"task", a.task}, {"projectId", a.project_id}, {"agents", a.agents}, {"targets", targets},
            {"operatorRequestId", json_optional(a.operator_request_id)},
            {"operatorRequestSha256", json_optional(a.operator_request_sha256)},
            {"traceId", json_optional(a.trace_id)}};
  const InvokeAnswer answer = deliver_and_await("run_orch", std::move(args));
  if (answer.json.empty()) return {};
  return {answer.ok, Json::parse(answer.json)};
}

}  // namespace corvane::testing
