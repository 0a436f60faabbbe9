// Links planted in the state home where the program expects its own folders
// and files: every writer refuses them in words, nothing outside the home is
// written or deleted, and the next write once the link is gone works.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "budget/budget.hpp"
#include "diagnostics/journal.hpp"
#include "orch_state/orch_ui_state.hpp"
#include "platform/home.hpp"
#include "projects/project.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Every file below `dir` with its bytes, links as their targets' names.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = testing::read_text(it->path());
    } else {
      out[rel] = "/";
    }
  }
  return out;
}

std::string error_of(const Result<void>& r) { return r ? "" : r.error(); }
std::string error_of(const IoResult<void>& r) { return r ? "" : r.error().display(); }

TEST(StateHomeLinks, EveryPlantedLinkIsRefusedAndNothingLeavesTheHome) {
  testing::TempDir home;
  testing::TempDir out;
  // What a link may point at: a folder with an owner file that looks long
  // stale, and a journal-like file.
  testing::write_text(out / "owner", "100:1:1");
  testing::write_text(out / "events.jsonl", "");
  const auto before = contents(out.path());

  ProjectProfile project;
  project.id = "site";
  project.name = "Site";
  project.kind = "site";
  fs::create_directories(home / "copie");
  project.local_path = (home / "copie").string();
  OrchUiState screen = orch_ui_state_default();
  screen.task = "Relire la page";

  struct Case {
    std::string link;     // below the home
    bool to_file;         // the link names out/events.jsonl, else out/
    std::string refusal;  // what the writer answers
    std::function<std::string()> write;
  };
  const std::string folder_refused = "lien symbolique refusé à la place d'un dossier du programme : ";
  const Case cases[] = {
      {".budgets.lease", false, "verrou inter-processus budgets refuse: lien symbolique a la place du dossier de verrou",
       [&] { return error_of(budget_declare(home.path(), "fable", 10, 1)); }},
      {"diagnostics", false, folder_refused + "diagnostics",
       [&] { return error_of(diag_append_event(home.path(), diag_event_new("test", "info", "probe", "x"))); }},
      {"diagnostics/events.jsonl", true, "lien symbolique refusé à la place d'un fichier du programme : events.jsonl",
       [&] { return error_of(diag_append_event(home.path(), diag_event_new("test", "info", "probe", "x"))); }},
      {"orchestra", false, folder_refused + "orchestra",
       [&] {
         auto r = orch_ui_state_write(home.path(), screen);
         return r ? "" : r.error();
       }},
      {"projects", false, folder_refused + "projects",
       [&] {
         auto r = project_save(home.path(), project);
         return r ? "" : r.error();
       }},
      {"bus", false, folder_refused + "bus", [&] { return error_of(home_ensure_layout(home.path())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path link = home / c.link;
    fs::create_directories(link.parent_path());
    fs::remove(link);  // a file an earlier case wrote there
    if (c.to_file) {
      fs::create_symlink(out / "events.jsonl", link);
    } else {
      fs::create_directory_symlink(out.path(), link);
    }
    EXPECT_EQ(c.write(), c.refusal);
    EXPECT_EQ(contents(out.path()), before);
    EXPECT_TRUE(fs::is_symlink(link));
    fs::remove(link);
    EXPECT_EQ(c.write(), "") << "the next write once the link is gone";
  }
  EXPECT_EQ(contents(out.path()), before);
}

}  // namespace
}  // namespace corvane
