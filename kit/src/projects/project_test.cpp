/*
 * Takes project profiles through escaping, saving, parsing, listing, finding and removal, then
 * checks how allowed paths resolve. Profiles reach a temporary home through `project_save`, or are
 * written straight into `projects` where the save would refuse the text or pick another file name.
 * Listing and finding both rest on `projects_scan_shared`, whose index, watch and last scan are
 * statics of the process; a scan is reused only for the same projects folder, so a test with its
 * own home starts afresh. The tests of kept scans need an order: save, move the index's clock
 * ahead, list once to fill what is kept, change the disk, list again.
 */
#include "projects/project.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "inotify_watches.hpp"
#include "platform/folder_index.hpp"
#include "platform/path_watch.hpp"
#include "projects/validate.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_text;
using corvane::testing::TempDir;
using corvane::testing::write_text;

// Leaves `configured` false, as a caller's fresh profile would; `project_save` sets it on its own
// copy. `folder` must exist for the profile to be listed, since the scan skips a profile whose
// folder has no stamp.
ProjectProfile sample(const fs::path& folder, std::string id, std::string name) {
  ProjectProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = "app";
  p.local_path = folder.string();
  return p;
}

// Has no `kind` line, so the parser falls back to "other". `extra` comes last and needs its own
// line feed; a key repeated there would replace the earlier value.
std::string file_text(const fs::path& folder, std::string_view extra) {
  return "schema=corvane-project-v1\nid=demo\nname=Demo\nlocal_path=" + folder.string() + "\n" + std::string(extra);
}

// Keeps the order of the list, so comparing names checks the sorting as well as the content.
std::vector<std::string> names(const std::vector<ProjectProfile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.name);
  return out;
}

TEST(ProjectFile, EscapingRoundTrips) {
  // Only the backslash, the line feed and "=" are escaped. Carriage return, tab and the list
  // separator U+001F go through as they are.
  EXPECT_EQ(project_value_escape("a\\b\nc=d\r\t\x1f"), "a\\\\b\\nc\\ed\r\t\x1f");
  EXPECT_EQ(project_render_line("local_path", "C:\\"), "local_path=C:\\\\\n");
  // The last pair shows why one pass matters: in backslash, backslash, n the first two give one
  // backslash and the n stays a letter. Replacing the sequences one kind after another could turn
  // the rest into a line feed.
  const std::pair<const char*, const char*> unescapes[] = {
      {"a\\\\b", "a\\b"}, {"x\\e", "x="}, {"\\n", "\n"}, {"\\q", "\\q"}, {"end\\", "end\\"}, {"\\\\n", "\\n"},
  };
  for (const auto& [in, out] : unescapes) EXPECT_EQ(project_value_unescape(in), out) << in;
  // "a\\nb" holds a backslash and an n, not a line feed; doubling the backslash on the way out
  // keeps the two apart on the way back.
  for (const char* v : {"C:\\", "a\\nb", "x=y\n\\e", "\\", ""}) {
    EXPECT_EQ(project_value_unescape(project_value_escape(v)), v);
  }
}

TEST(ProjectFile, SaveAndParseBack) {
  TempDir home;
  TempDir folder;
  ProjectProfile p = sample(folder.path(), "demo", "Démo");
  p.repository = "git@example:demo.git";
  p.remote_alias = "prod-web";
  p.remote_path = "/srv/demo";
  p.allowed_paths = {"src", "web\\assets"};
  // The blanks around " cargo test " must survive: list items are joined and split without
  // trimming.
  p.gates = {"npm test", " cargo test "};
  p.preferred_agents = {"codex"};
  p.notes = "ligne 1\nclé=valeur\\fin\\";
  auto saved = project_save(home.path(), p);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, home / "projects/demo.project");
  const std::string text = read_text(*saved);
  EXPECT_TRUE(text.starts_with("schema=corvane-project-v1\nid=demo\nname=Démo\nkind=app\nlocal_path="));
  // The separator stands raw between the items while the backslash inside an item is doubled: the
  // list is joined first, then escaped as one value.
  EXPECT_NE(text.find("allowed_paths=src\x1fweb\\\\assets\n"), std::string::npos);
  EXPECT_NE(text.find("notes=ligne 1\\nclé\\evaleur\\\\fin\\\\\n"), std::string::npos);
  // One line feed per key. The one inside the notes was written as an escape, otherwise there
  // would be 13 and the rest of the notes would be read as a line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);

  auto parsed = project_profile_parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  // The flag is not in the file: the parser sets it, and the save took `p` by value, so it has to
  // be set here before the two compare equal.
  p.configured = true;
  EXPECT_EQ(*parsed, p);
  EXPECT_EQ(project_clone(*parsed), p);
  EXPECT_EQ(projects_find(home.path(), "demo"), p);
  // Ids are compared byte for byte, so another case is another project.
  EXPECT_FALSE(projects_find(home.path(), "Demo"));
}

// A copy's profile goes only when it is still the one registered for that
// copy, and only from the home's own folder: never through a planted link.
TEST(ProjectFile, RemovingARegisteredCopyNeverReachesOutside) {
  TempDir home;
  TempDir folder;
  TempDir out;
  ASSERT_TRUE(project_save(home.path(), sample(folder.path(), "copy", "Copie")));
  // The file exists and its id matches; the differing local path alone stops the removal before
  // `unlinkat`.
  EXPECT_FALSE(project_remove_registered(home.path(), "copy", (folder / "other").string()));
  EXPECT_TRUE(fs::exists(home / "projects/copy.project")) << "a profile pointed elsewhere stays";

  // The real folder moves out and a link takes its name, so the profile can still be reached by
  // path. Id and local path both match in the next call, which leaves the link as the only ground
  // for refusing.
  fs::rename(home / "projects", out / "projects");
  fs::create_directory_symlink(out / "projects", home / "projects");
  EXPECT_FALSE(project_remove_registered(home.path(), "copy", folder.path().string()));
  EXPECT_TRUE(fs::exists(out / "projects/copy.project"));

  // `fs::remove` deletes the link and not its target. With the real folder back in place the same
  // arguments now succeed, which shows that the refusal above came from the link.
  fs::remove(home / "projects");
  fs::rename(out / "projects", home / "projects");
  EXPECT_TRUE(project_remove_registered(home.path(), "copy", folder.path().string()));
  EXPECT_FALSE(fs::exists(home / "projects/copy.project"));
}

TEST(ProjectFile, ParsingRules) {
  TempDir folder;
  // Folds the result into one string, "ok" or the error text, so that each case is a single
  // comparison.
  auto parse = [](const std::string& text) {
    auto r = project_profile_parse(text);
    return r ? std::string("ok") : r.error();
  };
  const std::string schema_text = "schéma de fiche projet incompatible";
  EXPECT_EQ(parse(""), schema_text);
  EXPECT_EQ(parse("just a comment\n"), schema_text);
  EXPECT_EQ(parse("schema=corvane-project-v2\nid=demo\nname=Demo\n"), schema_text);
  // Keys are not trimmed: "schema " with its blank is a different key, so the schema counts as
  // absent.
  EXPECT_EQ(parse("schema =corvane-project-v1\n"), schema_text);
  // The last line has no line feed and is still read. With the schema accepted, the missing name
  // reads as empty and fails validation.
  EXPECT_EQ(parse("schema=corvane-project-v1\nid=demo\nkind=app\nlocal_path=" + folder.path().string()),
            "nom de projet vide");

  // One text for several rules: the line without "=" is skipped, the unknown key `other` is
  // ignored, the second `notes` replaces the first and empty list items are dropped. The literal
  // is cut before "doc" because "d" is a hexadecimal digit and would be taken into the \x1f
  // escape.
  auto crlf = project_profile_parse(
      "schema=corvane-project-v1\r\nid=demo\r\nname=Demo\r\nlocal_path=" + folder.path().string() +
      "\r\n# a comment\r\nnotes=first\r\nnotes=second\r\nallowed_paths=\x1fsrc\x1f\x1f" "doc\x1f\r\nother=x\r\nrepository=r\r");
  ASSERT_TRUE(crlf) << crlf.error();
  EXPECT_EQ(crlf->kind, "other");
  EXPECT_EQ(crlf->notes, "second");
  EXPECT_EQ(crlf->allowed_paths, (std::vector<std::string>{"src", "doc"}));
  EXPECT_EQ(crlf->repository, "r\r");  // only a CR before a line feed is part of the break
  EXPECT_TRUE(crlf->configured);
}

TEST(ProjectFile, ListingDeduplicatesAndSorts) {
  TempDir home;
  // A home without a `projects` folder gives an empty list and zero counts, not a failure.
  EXPECT_TRUE(projects_list(home.path()).empty());
  EXPECT_EQ(projects_count_valid(home.path()).present, 0u);
  TempDir a, b, c, shared;
  ASSERT_TRUE(project_save(home.path(), sample(a.path(), "b", "beta")));
  ASSERT_TRUE(project_save(home.path(), sample(b.path(), "a", "Alpha")));
  ASSERT_TRUE(project_save(home.path(), sample(c.path(), "c", "alpha2")));
  // Same local path under two ids: the later file name wins.
  ASSERT_TRUE(project_save(home.path(), sample(shared.path(), "z-second", "Zulu second")));
  // Saved after "z-second" yet expected to lose to it: file-name order decides, not the time of
  // writing.
  ASSERT_TRUE(project_save(home.path(), sample(shared.path(), "m-first", "Mike first")));
  // These go in without `project_save`, which would refuse the bad contents and could not produce
  // the odd names.
  const auto dir = home / "projects";
  write_text(dir / ".demo.tmp", file_text(a.path(), ""));         // left by an interrupted save
  write_text(dir / ".project", file_text(a.path(), ""));          // no extension
  write_text(dir / "upper.PROJECT", file_text(a.path(), ""));     // wrong case
  write_text(dir / "broken.project", "schema=corvane-project-v9\n");
  write_text(dir / "bytes.project", file_text(a.path(), "notes=\xff\n"));
  fs::create_directories(dir / "folder.project");

  // Lower-casing puts "Alpha" before "alpha2" and "beta" before "Zulu second". Plain byte order
  // would list both capitals first.
  EXPECT_EQ(names(projects_list(home.path())), (std::vector<std::string>{"Alpha", "alpha2", "beta", "Zulu second"}));
  const auto counts = projects_count_valid(home.path());
  // The five saved files, `broken`, `bytes` and even the directory `folder.project` count as
  // present. The three names without the exact extension do not.
  EXPECT_EQ(counts.present, 8u);
  // Both files sharing a folder count as valid, since the count is taken before they are merged: 5
  // valid profiles, 4 listed.
  EXPECT_EQ(counts.valid, 5u);
  EXPECT_FALSE(projects_find(home.path(), "m-first"));  // merged away
  EXPECT_TRUE(projects_find(home.path(), "z-second"));

  // A profile whose folder disappeared is no longer listed or found.
  fs::remove_all(c.path());
  EXPECT_FALSE(projects_find(home.path(), "c"));
}

// Finding a project answers what the listing shows first for that id, even
// when several files name it: files sharing a folder (the later valid one
// listed), a later file refused by its fields, a folder gone, names that sort
// apart in lower case.
TEST(ProjectFile, FindAnswersAsTheListing) {
  TempDir home, f1, f2, f3, f4, f5, gone;
  const auto dir = home / "projects";
  fs::create_directories(dir);
  // Writes the file directly so that its name and its id can differ; `project_save` names the file
  // after the id, so two files could not hold the same one.
  const auto put = [&](const std::string& file, const TempDir& folder, const std::string& id, const std::string& name,
                       std::string_view extra = "") {
    write_text(dir / file, "schema=corvane-project-v1\nid=" + id + "\nname=" + name +
                               "\nlocal_path=" + folder.path().string() + "\n" + std::string(extra));
  };
  put("0.project", f3, "x", "X");        // replaced by a3, which takes its place
  put("a1.project", f1, "dup", "alpha");  // replaced by b1
  put("a2.project", f2, "dup", "Beta");
  put("a3.project", f3, "dup", "beta");  // same name in lower case, listed first by its place
  put("b1.project", f1, "other", "Other");
  put("c1.project", f5, "solo", "Solo");
  // `candidates_of` leaves this file out before `scan_of` merges by folder, so it cannot displace
  // c1 although its name sorts later.
  put("c2.project", f5, "solo", "Solo bis", "notes=sk-secret0123456789abcdef\n");  // refused: c1 stays
  put("d1.project", gone, "lost", "Lost");
  put("e0.project", f4, "late", "Early");
  put("e1.project", f4, "late", "Late");
  // Done before the first listing: d1 passes the rules of its fields, but its folder has no stamp
  // and it is skipped.
  fs::remove_all(gone.path());

  const auto listed = projects_list(home.path());
  for (const std::string id : {"dup", "x", "other", "solo", "lost", "late", "none"}) {
    // Works out the answer the slow way, the first listed profile with this id, or nothing when
    // the listing has none.
    std::optional<std::string> expected;
    for (const auto& p : listed) {
      if (p.id == id) {
        expected = p.name;
        break;
      }
    }
    const auto found = projects_find(home.path(), id);
    EXPECT_EQ(found ? std::optional(found->name) : std::nullopt, expected) << id;
  }
  // After merging, the places hold a3, b1, a2, c1, e1. Sorting by lower-cased name is stable, so
  // "beta" (a3) stays ahead of "Beta" (a2), both with the id "dup".
  EXPECT_EQ(projects_find(home.path(), "dup").value().name, "beta");
  EXPECT_EQ(projects_find(home.path(), "solo").value().name, "Solo");
  EXPECT_FALSE(projects_find(home.path(), "x"));
}

// The listing reads again only the files that changed, yet checks every
// profile on every call: a profile long kept by the index whose folder
// disappears leaves the listing, and a saved one shows at once.
TEST(ProjectFile, KeptProfilesAreStillCheckedOnEveryListing) {
  TempDir home;
  TempDir a, b;
  ASSERT_TRUE(project_save(home.path(), sample(a.path(), "a", "Alpha")));
  ASSERT_TRUE(project_save(home.path(), sample(b.path(), "b", "Beta")));
  // Created after the saves and held to the end of the test, so that the listings below run with
  // the index's clock ahead and the files just written count as settled.
  const FolderIndexClockAheadForTests ahead(std::chrono::seconds(10));
  EXPECT_EQ(names(projects_list(home.path())), (std::vector<std::string>{"Alpha", "Beta"}));
  // The profile file itself is untouched, so the projects folder keeps its version; only the look
  // at the project's own folder can drop "Beta".
  fs::remove_all(b.path());
  EXPECT_EQ(names(projects_list(home.path())), (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(projects_count_valid(home.path()).valid, 1u);
  ASSERT_TRUE(project_save(home.path(), sample(a.path(), "a", "Alpha bis")));
  EXPECT_EQ(names(projects_list(home.path())), (std::vector<std::string>{"Alpha bis"}));
}

// A poll that finds nothing changed gets the scan it got before; a profile
// rewritten in place or replaced, a folder gone, back or replaced by another
// shows at the next call, and the folders' stamps follow.
TEST(ProjectFile, TheSharedScanIsKeptUntilAFileOrAFolderChanges) {
  TempDir home, a, b;
  ASSERT_TRUE(project_save(home.path(), sample(a.path(), "a", "Alpha")));
  ASSERT_TRUE(project_save(home.path(), sample(b.path(), "b", "Beta")));
  const FolderIndexClockAheadForTests ahead(std::chrono::seconds(10));
  const auto first = projects_scan_shared(home.path());
  // Comparing shared pointers compares addresses: the very same scan must come back, not an equal
  // copy.
  EXPECT_EQ(projects_scan_shared(home.path()), first);
  ASSERT_EQ(first->folders.size(), 2u);
  EXPECT_TRUE(first->folders[0].same_entry(*project_local_folder_stamp(first->profiles[0])));

  // Rewritten in place, the same file and a longer text.
  const auto file = home / "projects" / "a.project";
  std::string text = read_text(file);
  // The 10 characters replaced are exactly "name=Alpha"; the new text is longer, so the file's
  // size changes too.
  text.replace(text.find("name=Alpha"), 10, "name=Alpha prime");
  write_text(file, text);
  const auto renamed = projects_scan_shared(home.path());
  EXPECT_NE(renamed, first);
  EXPECT_EQ(names(renamed->profiles), (std::vector<std::string>{"Alpha prime", "Beta"}));
  EXPECT_EQ(projects_scan_shared(home.path()), renamed);

  // The folder of b gone, then made again.
  fs::remove_all(b.path());
  EXPECT_EQ(names(projects_scan_shared(home.path())->profiles), (std::vector<std::string>{"Alpha prime"}));
  EXPECT_EQ(projects_scan_shared(home.path())->counts.valid, 1u);
  fs::create_directories(b.path());
  const auto back = projects_scan_shared(home.path());
  EXPECT_EQ(names(back->profiles), (std::vector<std::string>{"Alpha prime", "Beta"}));
  // Index 1 is "Beta", listed after "Alpha prime". The remade folder may be another entry on disk,
  // so the kept stamp is compared with one taken now.
  EXPECT_TRUE(back->folders[1].same_entry(*project_local_folder_stamp(back->profiles[1])));

  // A profile file added and one removed.
  TempDir c;
  ASSERT_TRUE(project_save(home.path(), sample(c.path(), "c", "Gamma")));
  EXPECT_EQ(names(projects_scan_shared(home.path())->profiles),
            (std::vector<std::string>{"Alpha prime", "Beta", "Gamma"}));
  fs::remove(home / "projects" / "b.project");
  EXPECT_EQ(names(projects_scan_shared(home.path())->profiles), (std::vector<std::string>{"Alpha prime", "Gamma"}));
  EXPECT_EQ(projects_scan(home.path()).profiles, projects_scan_shared(home.path())->profiles);
}

// Once every file has settled, polls that find nothing changed look at no
// file; each change below still shows at the next poll, whatever way it
// took, and so it does without inotify.
TEST(ProjectFile, QuietPollsStillSeeEveryChangeAtTheNext) {
  // `change` alters the disk under `root` or `home`; `expected` is the whole listing afterwards,
  // in its sorted order.
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& home)> change;
    std::vector<std::string> expected;
  };
  const auto projects = [](const fs::path& home) { return home / "projects"; };
  const Case cases[] = {
      {"fiche réécrite sur place",
       [&](const fs::path&, const fs::path& home) {
         std::string text = read_text(projects(home) / "a.project");
         // "Alpho" is as long as "Alpha", so the file's size gives nothing away. The stream is a
         // temporary, closed at the end of its statement, so the text is on disk before the next
         // poll.
         text.replace(text.find("name=Alpha"), 10, "name=Alpho");
         std::ofstream(projects(home) / "a.project", std::ios::trunc) << text;
       },
       {"Alpho", "Beta", "Lien"}},
      {"fiche remplacée par renommage",
       [&](const fs::path& root, const fs::path& home) {
         // Same id, so `b.project` is replaced by a newly written file. A failed ASSERT leaves
         // only this lambda, and the listing check after it still runs.
         ASSERT_TRUE(project_save(home, sample(root / "b", "b", "Bravo")));
       },
       {"Alpha", "Bravo", "Lien"}},
      {"fiche supprimée", [&](const fs::path&, const fs::path& home) { fs::remove(projects(home) / "b.project"); },
       {"Alpha", "Lien"}},
      {"fiche liée en dur, écrite par l'autre nom",
       [&](const fs::path& root, const fs::path& home) {
         std::string text = read_text(projects(home) / "a.project");
         // The write goes through a name outside the projects folder. A watch on a directory is
         // not told of writes made through another link to a file in it, so that watch alone would
         // miss this change.
         fs::create_hard_link(projects(home) / "a.project", root / "alias");
         text.replace(text.find("name=Alpha"), 10, "name=Alpho");
         std::ofstream(root / "alias", std::ios::trunc) << text;
       },
       {"Alpho", "Beta", "Lien"}},
      {"dossier du projet supprimé", [](const fs::path& root, const fs::path&) { fs::remove_all(root / "b"); },
       {"Alpha", "Lien"}},
      {"dossier du projet renommé", [](const fs::path& root, const fs::path&) { fs::rename(root / "b", root / "b2"); },
       {"Alpha", "Lien"}},
      {"dossier au-dessus du projet renommé",
       [](const fs::path& root, const fs::path&) { fs::rename(root / "deep", root / "deep2"); }, {"Beta", "Lien"}},
      {"dossier de la cible d'un lien supprimé",
       [](const fs::path& root, const fs::path&) { fs::remove_all(root / "target"); }, {"Alpha", "Beta"}},
      {"dossier des fiches remplacé",
       [&](const fs::path& root, const fs::path& home) {
         // The old profiles still exist under `old`, but the save creates a new `projects` folder
         // holding only "Gamma", and nothing kept from the former folder may show.
         fs::rename(projects(home), home / "old");
         ASSERT_TRUE(project_save(home, sample(root / "b", "g", "Gamma")));
       },
       {"Gamma"}},
  };
  for (const bool inotify : {true, false}) {
    for (const auto& c : cases) {
      // An optional, so that the switch can be left unset, or stay in force until the end of this
      // case.
      std::optional<PathWatchOffForTests> off;
      if (!inotify) off.emplace();
      // A fresh tree per case, because the changes are destructive.
      TempDir made;
      const fs::path& root = made.path();
      const fs::path home = root / "home";
      for (const char* folder : {"deep/a", "b", "target"}) fs::create_directories(root / folder);
      // "Lien" has the link as its local path. Folder stamps follow links, so it is listed only
      // while `target` exists.
      fs::create_directory_symlink(root / "target", root / "link");
      ASSERT_TRUE(project_save(home, sample(root / "deep/a", "a", "Alpha")));
      ASSERT_TRUE(project_save(home, sample(root / "b", "b", "Beta")));
      ASSERT_TRUE(project_save(home, sample(root / "link", "l", "Lien")));
      const FolderIndexClockAheadForTests ahead(std::chrono::seconds(10));
      EXPECT_EQ(names(projects_list(home)), (std::vector<std::string>{"Alpha", "Beta", "Lien"})) << c.what;
      // Two equal pointers prove that a scan was being reused just before the change; without
      // that, the next check would say nothing about kept state.
      const auto kept = projects_scan_shared(home);
      EXPECT_EQ(projects_scan_shared(home), kept) << c.what;
      c.change(root, home);
      const auto& expected = c.expected;
      EXPECT_EQ(names(projects_list(home)), expected) << c.what << (inotify ? "" : " (sans inotify)");
      const bool linked = std::find(expected.begin(), expected.end(), "Lien") != expected.end();
      // Finding must agree with the listing: "Lien" is lost both when its target goes and when the
      // profiles' folder is replaced.
      EXPECT_EQ(projects_find(home, "l").has_value(), linked) << c.what;
    }
  }
}

// A project added then removed every ten polls, its folder left on disk:
// the watches stay those the listed projects need.
TEST(ProjectFile, RemovedProjectsLeaveNoWatchBehind) {
  TempDir made;
  const fs::path& root = made.path();
  const fs::path home = root / "home";
  fs::create_directories(root / "kept");
  ASSERT_TRUE(project_save(home, sample(root / "kept", "kept", "Gardé")));
  const FolderIndexClockAheadForTests ahead(std::chrono::seconds(10));
  // Each cycle uses a new folder and leaves it on disk, so no deletion can release its watches;
  // only the look that follows the removal can.
  const auto cycle = [&](int i) {
    const std::string id = "p" + std::to_string(i);
    fs::create_directories(root / "drives" / id / "work");
    ASSERT_TRUE(project_save(home, sample(root / "drives" / id / "work", id, id)));
    for (int poll = 0; poll < 5; ++poll) ASSERT_EQ(projects_list(home).size(), 2u);
    ASSERT_TRUE(project_remove_registered(home, id, (root / "drives" / id / "work").string()));
    for (int poll = 0; poll < 5; ++poll) ASSERT_EQ(projects_list(home).size(), 1u);
  };
  // The first cycle sets the baseline, after the common parent `drives` has been created and the
  // added project has come and gone.
  cycle(0);
  const std::size_t first = corvane::testing::inotify_watches();
  // Without any watch the final equality would hold trivially.
  ASSERT_GT(first, 0u);
  // 39 further cycles: a single watch left by each would end at `first` + 39.
  for (int i = 1; i < 40; ++i) cycle(i);
  EXPECT_EQ(corvane::testing::inotify_watches(), first);
}

TEST(ProjectFile, RefusedSaveLeavesThePreviousFile) {
  TempDir home;
  TempDir folder;
  ASSERT_TRUE(project_save(home.path(), sample(folder.path(), "demo", "Demo")));
  const auto before = read_text(home / "projects/demo.project");
  // Same id as the good profile, so a write would land on its file. Validation comes before
  // anything touches the disk.
  auto bad = sample(folder.path(), "demo", "Demo");
  bad.gates = {"rm -rf /"};  // refused by the firewall first
  auto r = project_save(home.path(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gate refusé par le pare-feu : suppression de fichier");
  EXPECT_EQ(read_text(home / "projects/demo.project"), before);

  // The projects folder cannot be created where a file stands.
  TempDir other;
  // A plain file named `projects` makes creating the folder fail, which must come back as an
  // error.
  write_text(other / "projects", "");
  EXPECT_FALSE(project_save(other.path(), sample(folder.path(), "demo", "Demo")));
}

TEST(ProjectFile, ConcurrentSavesOfOneIdNeverCollide) {
  TempDir home;
  TempDir folder;
  std::vector<std::thread> threads;
  // Threads only count their failures; the total is read after they are joined.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!project_save(home.path(), sample(folder.path(), "demo", "Demo " + std::to_string(t)))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Which thread wrote last is not known, so only the number of profiles is checked: the file left
  // after 160 saves must be whole and parse.
  ASSERT_EQ(projects_list(home.path()).size(), 1u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home / "projects")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST(ProjectFile, AllowedPathsStayInsideTheProject) {
  TempDir project;
  TempDir outside;
  // Only `src` exists, not `src/lib`: paths are resolved as far as they exist, so a folder yet to
  // be made is accepted.
  fs::create_directories(project / "src");
  fs::create_symlink(outside.path(), project / "escape");
  const std::string root = project.path().string();

  auto ok = project_resolve_allowed_path(root, "src\\lib");
  ASSERT_TRUE(ok) << ok.error();
  // The joined path is what is returned, with the backslash read as a separator; the link-free
  // form serves only for the check.
  EXPECT_EQ(*ok, project / "src/lib");
  // Normalising removes the "./", and the empty last component left by the base's trailing slash
  // is skipped in the comparison.
  EXPECT_EQ(*project_resolve_allowed_path(root + "/", "./web/assets"), project / "web/assets");
  // "invalide" comes from the check of the text alone, before any joining; "hors du projet" below
  // comes from the resolved location.
  EXPECT_EQ(project_resolve_allowed_path(root, "../x").error(), "chemin autorisé invalide : ../x");
  EXPECT_EQ(project_resolve_allowed_path(root, "/etc").error(), "chemin autorisé invalide : /etc");
  // By its text the path lies inside the project; following `escape` puts it in the other folder.
  EXPECT_EQ(project_resolve_allowed_path(root, "escape/file").error(), "chemin autorisé hors du projet : escape/file");
  // The allowed path is fine here. The base is refused because it is not absolute, rather than
  // being resolved against the working folder.
  EXPECT_EQ(project_resolve_allowed_path("relative/base", "src").error(), "chemin autorisé hors du projet : src");
}

}  // namespace
}  // namespace corvane
