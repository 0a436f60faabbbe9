/*
 * Exercises the folder choice and the source listing on temporary state homes, first by direct
 * calls, then through the page command with scripted dialogs. The folders to pick live in a second
 * temporary directory, so writes to the home and to the folders can be checked apart. Much of the
 * proof is in the home's `projects` folder: its entries show whether a choice registered a
 * project, reused one or was refused.
 */
#include "delivery_commands/delivery_sources.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "test_support/invoke_calls.hpp"
#include "test_support/scripted_dialogs.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::entry_names;
using testing::write_text;

std::string error_of(const Result<Json>& r) { return r ? "" : r.error(); }

ProjectProfile profile(const std::string& id, const std::string& name, const fs::path& folder,
                       const std::string& kind = "app") {
  ProjectProfile p;
  p.id = id;
  p.name = name;
  p.kind = kind;
  p.local_path = folder.string();
  return p;
}

TEST(DeliverySourceChoice, OneFolderOneIdWhateverThePath) {
  TempDir home;
  TempDir work;
  fs::create_directories(work / "site/sub");
  fs::create_directory_symlink(work / "site", work / "link");
  const auto first = delivery_choose_source_folder(home.path(), work / "site");
  ASSERT_TRUE(first) << first.error();
  const std::string canonical = fs::canonical(work / "site").string();
  const std::string id = (*first)["id"];
  // Cuts the hash alone to 24 digits, where the code under test cuts the prefixed text to 31; both
  // must give the same id.
  EXPECT_EQ(id, "source-" + sha256_hex(canonical).substr(0, 24));
  EXPECT_EQ(id.size(), 31u);
  EXPECT_EQ((*first)["name"], "site");
  EXPECT_EQ(*first, (Json{{"id", id}, {"name", "site"}}));
  const auto stored = projects_find(home.path(), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, "site");
  EXPECT_EQ(stored->local_path, canonical);
  EXPECT_EQ(stored->notes, "Source selectionnee pour copie de livraison, aucune ecriture autorisee ici.");
  // The choice sets none of these lists, so the stored project must come back with them empty.
  EXPECT_TRUE(stored->allowed_paths.empty() && stored->gates.empty() && stored->preferred_agents.empty());
  // Taken before the repeated choices, as the baseline that shows they add no file.
  const auto files = entry_names(home / "projects");
  // Four spellings of one folder: direct, through the link, and both with a step into `sub` and
  // back. They all canonicalise to `work/site`, hence one id.
  for (const fs::path& again : {work / "site", work / "link", work / "site/sub/..", work / "link/sub/../"}) {
    EXPECT_EQ(delivery_choose_source_folder(home.path(), again).value(), *first) << again;
  }
  EXPECT_EQ(entry_names(home / "projects"), files);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_TRUE(entry_names(work / "site") == std::set<std::string>{"sub"});  // the folder is never written
}

TEST(DeliverySourceChoice, ExistingProjectsAnswerForTheirFolder) {
  TempDir home;
  TempDir work;
  fs::create_directories(work / "app");
  fs::create_directories(work / "copy");
  fs::create_directory_symlink(work / "app", work / "app-link");
  // Registered through a link, of another kind: still the same folder.
  ASSERT_TRUE(project_save(home.path(), profile("mon-app", "Mon app", work / "app-link")));
  // The listing leaves out this `delivery-` project, but the choice must still find it, or the
  // folder would be registered twice.
  ASSERT_TRUE(project_save(home.path(), profile("delivery-0123456789abcdef01234567-corvane", "Copie", work / "copy")));
  EXPECT_EQ(delivery_choose_source_folder(home.path(), work / "app").value(),
            (Json{{"id", "mon-app"}, {"name", "Mon app"}}));
  EXPECT_EQ(delivery_choose_source_folder(home.path(), work / "copy").value()["id"],
            "delivery-0123456789abcdef01234567-corvane");
  // Still the two files saved above: neither choice registered a project.
  EXPECT_EQ(entry_names(home / "projects").size(), 2u);
}

TEST(DeliverySourceChoice, RefusedFolders) {
  TempDir home;
  TempDir work;
  write_text(work / "page.html", "<p>");
  fs::create_directories(work / "gone");
  // Created and then removed, so canonicalising fails and the refusal comes from the very first
  // check.
  const fs::path gone = work / "gone";
  fs::remove(gone);
  fs::create_directories(work / "a\nb");
  fs::create_directories(work / "c\rd");
  // The byte 0xFF never occurs in UTF-8. The folder does exist, so it passes canonicalisation and
  // is stopped by the encoding check, before the test for an ordinary folder.
  fs::create_directories(work / "bad\xff");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {work / "page.html", "DELIVERY-SOURCE: dossier ordinaire requis"},
      {work / "a\nb", "DELIVERY-SOURCE: dossier ordinaire requis"},
      {work / "c\rd", "DELIVERY-SOURCE: dossier ordinaire requis"},
      {gone, "DELIVERY-SOURCE: dossier indisponible"},
      {work / "bad\xff", "DELIVERY-SOURCE: nom de dossier non pris en charge"},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(error_of(delivery_choose_source_folder(home.path(), path)), error) << path;
  // Every refusal above returns before the project is saved, so the store's folder was never
  // created.
  EXPECT_FALSE(fs::exists(home / "projects"));
  // The project store cannot write: the cause is not reported.
  fs::create_directories(work / "ok");
  // A regular file now sits where the store needs a folder, which makes the save itself fail.
  write_text(home / "projects", "");
  EXPECT_EQ(error_of(delivery_choose_source_folder(home.path(), work / "ok")),
            "DELIVERY-SOURCE: enregistrement impossible");
}

TEST(DeliverySourceChoice, RootIsNamedStaticSource) {
  TempDir home;
  // Canonicalising "/" gives "/" again, whose last component is empty; this is the one path here
  // that reaches the fixed name.
  const auto chosen = delivery_choose_source_folder(home.path(), "/");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["name"], "Source statique");
  EXPECT_EQ((*chosen)["id"], delivery_static_source_id("/"));
}

TEST(DeliverySourceList, OnlyConfiguredSourcesWhoseFolderExists) {
  TempDir home;
  TempDir work;
  for (const char* f : {"b", "a", "copy", "gone"}) fs::create_directories(work / f);
  // Saved as beta then alpha but expected as alpha then beta: the listing does not follow the
  // order of saving.
  ASSERT_TRUE(project_save(home.path(), profile("beta", "Beta", work / "b")));
  ASSERT_TRUE(project_save(home.path(), profile("alpha", "alpha", work / "a")));
  ASSERT_TRUE(project_save(home.path(), profile("delivery-0123456789abcdef01234567-corvane", "Copie", work / "copy")));
  ASSERT_TRUE(project_save(home.path(), profile("gone", "Disparu", work / "gone")));
  // Removed only after its project was saved, so the profile remains while its folder does not.
  fs::remove(work / "gone");
  EXPECT_EQ(delivery_list_sources(home.path()),
            (Json::array({Json{{"id", "alpha"}, {"name", "alpha"}}, Json{{"id", "beta"}, {"name", "Beta"}}})));
  TempDir empty;
  EXPECT_EQ(delivery_list_sources(empty.path()), Json::array());
  // A chosen folder is listed from then on.
  const auto chosen = delivery_choose_source_folder(home.path(), work / "a").value();
  // The folder already belongs to `alpha`, so its own id is answered and not a `source-` one.
  EXPECT_EQ(chosen["id"], "alpha");
}

// The page command: the folder dialog first, the state home only once a
// folder was chosen, null when the dialog is dismissed.
TEST(DeliveryChooseSourceCommand, DialogThenSourceNullWhenDismissed) {
  TempDir home;
  TempDir work;
  fs::create_directories(work / "site");
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  testing::ScopedDialogs dialogs;
  auto choose = [] {
    const InvokeAnswer a = testing::deliver_and_await("delivery_choose_source");
    // Parsing an empty text would throw, so an empty answer becomes a null value.
    return testing::Answer{a.ok, a.json.empty() ? Json() : Json::parse(a.json)};
  };

  // An empty optional plays the user dismissing the dialog: the command succeeds with null and
  // registers nothing.
  dialogs.dialogs->push(std::optional<fs::path>());
  auto dismissed = choose();
  ASSERT_TRUE(dismissed.ok) << dismissed.value.dump();
  EXPECT_TRUE(dismissed.value.is_null());
  EXPECT_FALSE(fs::exists(home / "projects"));

  dialogs.dialogs->push(std::optional<fs::path>(work / "site"));
  auto chosen = choose();
  ASSERT_TRUE(chosen.ok) << chosen.value.dump();
  // The direct call comes second and finds the project the command has just saved, so equality
  // also shows that the folder was registered.
  EXPECT_EQ(chosen.value, delivery_choose_source_folder(home.path(), work / "site").value());
  EXPECT_EQ(chosen.value["name"], "site");
  EXPECT_EQ(delivery_list_sources(home.path()), Json::array({chosen.value}));

  // A refused folder and a dialog that cannot open answer their own texts.
  write_text(work / "page.html", "<p>");
  dialogs.dialogs->push(std::optional<fs::path>(work / "page.html"));
  auto refused = choose();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "DELIVERY-SOURCE: dossier ordinaire requis");
  // No dialog answer is queued for this fourth call, which plays a dialog that cannot open.
  auto no_display = choose();
  EXPECT_FALSE(no_display.ok);
  EXPECT_EQ(no_display.value, std::string(kNoDisplayDialogText));

  // One entry for each of the four calls, the failed opening included.
  EXPECT_EQ(dialogs.dialogs->shown(), std::vector<std::string>(4, "folder:Choisir le dossier source statique"));
  // Only `site` was registered; the refused file and the failed dialog added nothing.
  EXPECT_EQ(delivery_list_sources(home.path()).size(), 1u);
}

}  // namespace
}  // namespace corvane
