// corvane_pagehost: the shipped entry point with every command body real,
// for the page tests. Three differences, all test-only:
//   - native dialogs are answered from <home>/page-dialogs/answers, one line
//     per dialog in the order they open ("yes", "no"; a dialog with no line
//     left is refused as without a display); what each dialog showed is
//     appended to <home>/page-dialogs/shown as one JSON line;
//   - `serve` starts with the sealed consultation of
//     <home>/page-fixtures/sealed.json when present ({consultationId,
//     projectId, task, spec, agents, targets: [{agent, target}], intent}),
//     put in the build GO store with its journey, as a seal leaves them;
//   - the window (no argument) runs <home>/page-fixtures/window.js in the
//     page when present: a script that drives the page as a user would.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "lib/native_dialogs.hpp"
#include "journey/transitions.hpp"
#include "orchestration/build_go.hpp"
#include "orchestration/team.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/json.hpp"
#include "shell/entry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

class FileDialogs final : public NativeDialogs {
 public:
  Result<bool> confirm(const ConfirmDialog& d) override {
    auto answer = next("confirm", d.title, d.text);
    if (!answer) return std::unexpected(std::string(kNoDisplayDialogText));
    return *answer == "yes";
  }
  Result<std::optional<fs::path>> choose_folder(const FolderDialog& d) override {
    auto answer = next("folder", d.title, "");
    if (!answer) return std::unexpected(std::string(kNoDisplayDialogText));
    if (*answer == "no") return std::optional<fs::path>();
    return std::optional<fs::path>(*answer);
  }
  Result<std::optional<fs::path>> save_file(const SaveDialog& d) override {
    auto answer = next("save", d.title, d.proposed_name);
    if (!answer) return std::unexpected(std::string(kNoDisplayDialogText));
    if (*answer == "no") return std::optional<fs::path>();
    return std::optional<fs::path>(*answer);
  }

 private:
  std::optional<std::string> next(const char* kind, const std::string& title, const std::string& text) {
    std::lock_guard lock(mutex_);
    const fs::path dir = state_home_dir() / "page-dialogs";
    std::error_code ec;
    fs::create_directories(dir, ec);
    Json shown = {{"kind", kind}, {"title", title}, {"text", text}};
    (void)append_line(dir / "shown", shown.dump() + "\n");
    auto content = read_file(dir / "answers");
    if (!content || content->empty()) return std::nullopt;
    const auto end = content->find('\n');
    std::string first = content->substr(0, end);
    std::string rest = end == std::string::npos ? "" : content->substr(end + 1);
    if (!write_file_whole(dir / "answers", rest)) return std::nullopt;
    return first;
  }
  std::mutex mutex_;
};

Result<void> put_sealed_consultation(const fs::path& home) {
  auto text = read_file(home / "page-fixtures" / "sealed.json");
  if (!text) return {};
  auto parsed = json_parse_strict(*text);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string("sealed.json illisible"));
  const Json& j = *parsed;
  const auto field = [&](const char* key) { return j.value(key, std::string()); };
  std::vector<TeamBinding> targets;
  for (const auto& t : j.value("targets", Json::array())) targets.push_back({t.value("agent", ""), t.value("target", "")});
  auto team = consultation_team_validate(j.value("agents", std::vector<std::string>()), targets);
  if (!team) return std::unexpected(team.error());
  auto sealed = sealed_consultation_new(field("consultationId"), field("projectId"), field("task"), field("spec"), *team,
                                        j.value("intent", std::string("consult_then_build")), unix_now_secs());
  // The journey the seal opens, which the build's GO consumes.
  auto journey = journey_new_consulted(sealed.consultation_id, sealed.project_id, "run-" + sealed.consultation_id,
                                       sealed.task_sha256, sealed.spec_sha256, sealed.team_sha256, unix_now_secs(),
                                       sealed.expires_at);
  if (!journey) return std::unexpected(journey.error());
  if (auto created = journey_create(home, *journey); !created) return std::unexpected(created.error());
  return build_go_put(std::move(sealed));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "serve") {
    if (auto sealed = put_sealed_consultation(corvane::state_home_dir()); !sealed) {
      std::fprintf(stderr, "fixture sealed : %s\n", sealed.error().c_str());
      return 1;
    }
  }
  corvane::EntryHooks hooks;
  hooks.dialogs = std::make_shared<FileDialogs>();
  // The window runs <home>/page-fixtures/window.js in the page when present.
  if (argc <= 1) {
    if (auto script = corvane::read_file(corvane::state_home_dir() / "page-fixtures" / "window.js")) {
      hooks.extra_user_script = std::move(*script);
    }
  }
  corvane::corvane_main(argc, argv, hooks);
}
