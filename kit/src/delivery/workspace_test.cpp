// Whole deliveries made by delivery_create from a registered source project:
// creation, Git isolation, link refusal, the scope walk and the view's rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <fmt/format.h>

#include "delivery/checks.hpp"
#include "delivery/contract.hpp"
#include "delivery/create.hpp"
#include "delivery/files.hpp"
#include "delivery/git.hpp"
#include "delivery/mission.hpp"
#include "delivery/status.hpp"
#include "delivery/test_fixture.hpp"
#include "delivery/view.hpp"
#include "diagnostics/journal.hpp"
#include "journey/record.hpp"
#include "journey/transitions.hpp"
#include "operator/request_support_test.hpp"
#include "operator_execution/store.hpp"
#include "operator_execution/test_support.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "platform/process.hpp"
#include "projects/project.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

using delivery_testing::error_of;

using delivery_testing::Workspace;

// A failing command makes value() throw, so the test stops there instead of comparing empty
// output.
std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  return delivery_git(dir, args).value().stdout_bytes;
}

// A receipt of the created delivery: every check consistent; `failing`
// fails the first scenario.
Receipt receipt(const DeliveryView& v, const std::string& phase, std::uint64_t attempt, const std::string& status,
                const std::string& sha, bool failing) {
  Receipt r;
  r.delivery_id = v.id;
  r.attempt_id = delivery_attempt_id(attempt);
  r.phase = phase;
  r.artifact_sha256 = sha;
  // Both times lie far in the past, which is harmless for a final receipt. Tests of a running
  // check must set them, or it would read as interrupted.
  r.started_at = 1000;
  r.deadline = 1066;
  r.status = status;
  // Two checks, because the view accepts a receipt as consistent only with one check per scenario
  // of the contract.
  for (int i = 0; i < 2; ++i) {
    Check c;
    c.eligible = true;
    c.checks_total = 2;
    // With `failing`, the first check has 1 of 2 and fails while the second has 2 of 2 and passes.
    // The count and the flag agree, so the receipt stays coherent.
    c.checks_passed = failing && i == 0 ? 1 : 2;
    c.passed = c.checks_passed == c.checks_total;
    r.checks.push_back(c);
  }
  return r;
}

// Writes the two files of a check in order: the attempt, running and without checks, then the
// result. With `result` false the check looks as if it were still under way.
void publish(const fs::path& folder, const Receipt& r, bool result = true) {
  Receipt running = r;
  running.status = "running";
  running.checks.clear();
  delivery_write_receipt_new(folder / delivery_attempt_name(r.phase, r.attempt_id), running).value();
  if (result) delivery_write_receipt_new(folder / delivery_result_name(r.phase, r.attempt_id), r).value();
}

TEST(DeliveryCreate, OneAssetLaysDownBothCopiesTheRepositoryAndTheProject) {
  Workspace w;
  // Kept to show at the end that creation did not write to the source.
  const auto source_before = read_text(w.source / "index.html");
  const DeliveryView v = w.create();
  const fs::path folder = w.folder(v);

  auto contract = Contract::deserialize(read_text(folder / "contract.json")).value();
  EXPECT_EQ(contract.schema, "corvane.delivery.v1");
  EXPECT_EQ(*delivery_id_of(contract), v.id);
  EXPECT_EQ(read_text(folder / "ready"), v.id);
  // With an asset the baseline is a folder of files, and the single baseline.html of a lone page
  // must be absent.
  EXPECT_EQ(read_text(folder / "baseline-files/css/style.css"), read_text(w.source / "css/style.css"));
  EXPECT_FALSE(fs::exists(folder / "baseline.html"));
  // A single commit gives later edits a fixed point to be compared with.
  EXPECT_EQ(git_out(folder / "candidate", {"rev-list", "--count", "HEAD"}), "1\n");
  EXPECT_EQ(git_out(folder / "candidate", {"log", "-1", "--format=%s|%an"}), "Delivery baseline|Corvane\n");
  // Git lists tracked files in sorted order, so this exact text also proves that nothing else was
  // committed.
  EXPECT_EQ(git_out(folder / "candidate", {"ls-files"}), "css/style.css\nindex.html\n");

  // The project's id takes the first 24 characters of the delivery id between a fixed prefix and
  // suffix.
  const auto profile = projects_find(w.home.path(), "delivery-" + v.id.substr(0, 24) + "-corvane");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->gates, std::vector<std::string>{"corvane-delivery " + v.id});
  EXPECT_EQ(profile->kind, "site");
  EXPECT_EQ(profile->allowed_paths, (std::vector<std::string>{"css/style.css", "index.html"}));
  EXPECT_EQ(fs::path(profile->local_path), folder / "candidate");

  // No check has run yet: the copies and the source are intact, but there is no candidate receipt
  // and no failed baseline, so the rules end here.
  EXPECT_EQ(v.status, "baseline_not_reproduced");
  EXPECT_EQ(v.project_id, profile->id);
  EXPECT_TRUE(v.source_unchanged);
  EXPECT_EQ(v.current_sha256, contract.baseline_sha256);
  EXPECT_FALSE(v.mission);
  EXPECT_EQ(read_text(w.source / "index.html"), source_before);
  // Not even a .git folder may appear in the source, as the repository belongs to the candidate
  // copy.
  EXPECT_EQ(testing::entry_names(w.source.path()), (std::set<std::string>{"css", "index.html"}));
}

// The same input twice must still give two ids, or the second creation would fall on the first
// one's folder.
TEST(DeliveryCreate, WithoutAssetsThePageAloneAndEveryCreationItsOwnId) {
  Workspace w;
  const DeliveryView a = w.create(false);
  const DeliveryView b = w.create(false);
  EXPECT_NE(a.id, b.id);
  const fs::path folder = w.folder(a);
  EXPECT_EQ(read_text(folder / "baseline.html"), read_text(w.source / "index.html"));
  EXPECT_FALSE(fs::exists(folder / "baseline-files"));
  auto contract = delivery_load_contract(w.home.path(), a.id).value().contract;
  // For a page without assets the baseline digest is the plain SHA-256 of its bytes.
  EXPECT_EQ(contract.baseline_sha256, sha256_hex(read_text(w.source / "index.html")));
}

// Each refusal has its own message, and the last line checks that none of them got as far as
// creating the deliveries folder.
TEST(DeliveryCreate, RefusalsCreateNoFolder) {
  Workspace w;
  auto missing = w.input();
  missing.assets = {"css/absent.css"};
  EXPECT_EQ(error_of(delivery_create(w.home.path(), missing)), "DELIVERY-READ: fichier indisponible");

  auto unknown = w.input();
  unknown.source_project_id = "autre";
  EXPECT_EQ(error_of(delivery_create(w.home.path(), unknown)), "DELIVERY-PROJECT: projet configure requis");

  // Within the compact limit, but the indented contract.json would exceed
  // what the contract reader accepts.
  auto bulky = w.input();
  Json steps = Json::array();
  // Written compactly the zeros take about 3 x 4,000 x 2 = 24,000 bytes. Indented, each sits on
  // its own line behind its leading spaces, which multiplies the size.
  for (int s = 0; s < 3; ++s) steps.push_back(Json(std::vector<int>(4'000, 0)));
  bulky.scenarios[0]["steps"] = steps;
  // These two preconditions show that the input itself is acceptable, so the refusal below can
  // come only from the size of the indented contract.
  ASSERT_TRUE(delivery_check_input(bulky));
  ASSERT_LE(bulky.serialize().size(), 64'512u);
  EXPECT_EQ(error_of(delivery_create(w.home.path(), bulky)), "DELIVERY-SIZE: contrat trop volumineux");

  EXPECT_FALSE(fs::exists(w.home / "deliveries"));
}

// Sets up hooks, a template, line-ending conversion and redirecting variables that Git would
// normally obey, then checks one by one that the delivery's repository shows no trace of them.
TEST(DeliveryGit, HostileUserSetupHasNoEffect) {
  Workspace w;
  TempDir user;
  fs::create_directories(user / "hooks");
  fs::create_directories(user / "template/info");
  write_text(user / "template/info/planted", "x");
  const auto marker = user / "hook-ran";
  write_text(user / "hooks/post-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // This hook also exits with 1, so running it would block the commit as well as leave the marker.
  write_text(user / "hooks/pre-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(user / "hooks/post-commit", fs::perms::owner_all);
  fs::permissions(user / "hooks/pre-commit", fs::perms::owner_all);
  // Global settings are found through HOME, which is pointed at this folder below.
  write_text(user / ".gitconfig", "[core]\n\thooksPath = " + (user / "hooks").string() +
                                      "\n\tautocrlf = true\n[init]\n\ttemplateDir = " + (user / "template").string() +
                                      "\n");
  TempDir elsewhere;
  testing::ScopedEnv home_env("HOME", user.path().string());
  // If passed on to Git, this variable would place the repository in `elsewhere` instead of in the
  // candidate copy.
  testing::ScopedEnv git_dir("GIT_DIR", (elsewhere / "repo.git").string());
  // This variable carries settings the way -c does on the command line, ahead of the configuration
  // files, so ignoring .gitconfig alone would not be enough.
  testing::ScopedEnv params("GIT_CONFIG_PARAMETERS", "'core.autocrlf'='true' 'init.defaultbranch'='intrus'");
  testing::ScopedEnv templates("GIT_TEMPLATE_DIR", (user / "template").string());
  testing::ScopedEnv work_tree("GIT_WORK_TREE", elsewhere.path().string());
  // CRLF endings reveal a conversion: with autocrlf in force, Git would store this page with bare
  // LF.
  write_text(w.source / "index.html", "<html>\r\n<body>ok</body>\r\n</html>\r\n");

  const DeliveryView v = w.create();
  const fs::path candidate = w.folder(v) / "candidate";
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(candidate / ".git/info/planted"));
  // An empty folder shows that neither GIT_DIR nor GIT_WORK_TREE drew any file away.
  EXPECT_TRUE(testing::entry_names(elsewhere.path()).empty());
  // Reads the stored blob rather than the working file, since a conversion at commit time would
  // show only in the blob.
  EXPECT_EQ(git_out(candidate, {"cat-file", "blob", "HEAD:index.html"}), "<html>\r\n<body>ok</body>\r\n</html>\r\n");
  EXPECT_EQ(git_out(candidate, {"rev-list", "--count", "HEAD"}), "1\n");
  // The branch name planted through the environment must not have been used; which name is used
  // instead does not matter here.
  EXPECT_NE(git_out(candidate, {"symbolic-ref", "HEAD"}), "refs/heads/intrus\n");
}

TEST(DeliveryGit, ExitStatusDecides) {
  TempDir dir;
  EXPECT_TRUE(delivery_git(dir.path(), std::vector<std::string>{"init", "--quiet"}));
  // Prints on stderr yet exits 0; then a plain failure.
  EXPECT_TRUE(delivery_git(dir.path(), std::vector<std::string>{"rev-parse", "--git-dir"}));
  // The repository was just initialised and has no commit, so HEAD resolves to nothing and Git
  // exits with an error.
  EXPECT_EQ(error_of(delivery_git(dir.path(), std::vector<std::string>{"rev-parse", "HEAD"})),
            "DELIVERY-GIT: operation impossible");
  // A path that cannot serve as a working folder gets its own message, distinct from a Git command
  // that failed.
  EXPECT_EQ(error_of(delivery_git("C:\\nowhere", std::vector<std::string>{"status"})),
            "DELIVERY-GIT: chemin runtime indisponible");
}

TEST(DeliveryLinks, HomeFifoAndSwappedFiles) {
  Workspace w;
  // A state home reached through a link.
  TempDir outer;
  // The link leads to the real home, so the refusals below come from the link itself and not from
  // a missing folder.
  fs::create_directory_symlink(w.home.path(), outer / "home");
  EXPECT_EQ(error_of(delivery_create(outer / "home", w.input())), "DELIVERY-PATH: lien symbolique interdit");

  const DeliveryView v = w.create();
  const fs::path folder = w.folder(v);
  EXPECT_EQ(error_of(delivery_load_view(outer / "home", v.id)), "DELIVERY-PATH: lien symbolique interdit");

  // A FIFO where a listed file should be: an error, never a wait.
  fs::remove(w.source / "css/style.css");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo((w.source / "css/style.css").c_str(), 0600), 0);
  EXPECT_EQ(error_of(delivery_create(w.home.path(), w.input())), "DELIVERY-READ: fichier ordinaire requis");
  // With O_NONBLOCK a read-only open of a FIFO returns at once, which lets a caller look at the
  // file type and refuse it afterwards.
  const int fifo = open_no_links(w.source / "css/style.css", O_RDONLY | O_NONBLOCK);
  EXPECT_GE(fifo, 0);  // opening does not block either
  ::close(fifo);

  // A listed candidate file swapped for a link to a secret.
  write_text(w.home / "secret.txt", "jeton");
  // The name stays in the contract's list, so a check of names alone would accept it and read the
  // file behind the link.
  fs::remove(folder / "candidate/css/style.css");
  fs::create_symlink(w.home / "secret.txt", folder / "candidate/css/style.css");
  auto contract = delivery_load_contract(w.home.path(), v.id).value().contract;
  EXPECT_EQ(error_of(delivery_read_candidate(folder, contract)), "DELIVERY-SCOPE: lien interdit");
  // The read error does not surface as a failed load: it leaves the view without a digest, which
  // the rules turn into this status.
  EXPECT_EQ(w.status(v), "scope_violation");
  // The opener itself refuses a link at any component, not just the last.
  fs::create_directory_symlink(folder / "candidate/css", folder / "candidate/linked");
  // x.css does not exist behind the link either. ELOOP rather than ENOENT shows that the link was
  // refused before the last component was looked up.
  EXPECT_LT(open_no_links(folder / "candidate/linked/x.css", O_RDONLY), 0);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(error_of(delivery_read_file_limited(folder / "candidate/css/style.css", 100)),
            "DELIVERY-PATH: lien symbolique interdit");
}

TEST(DeliveryScope, WalkRules) {
  TempDir root;
  const std::vector<std::string> files{"assets/app.js", "index.html"};
  // Rebuilds the smallest valid tree, with both listed files and a .git folder, so that each case
  // starts without the previous one's changes.
  const auto fresh = [&] {
    fs::remove_all(root.path());
    fs::create_directories(root / "assets");
    fs::create_directories(root / ".git/objects");
    write_text(root / "index.html", "p");
    write_text(root / "assets/app.js", "j");
  };
  const auto check = [&](bool allow_git) { return error_of(delivery_scope_check(root.path(), root.path(), files, allow_git)); };
  fresh();
  EXPECT_EQ(check(true), "");
  // The same tree is refused once .git is not allowed, so the flag alone makes the difference.
  EXPECT_EQ(check(false), "DELIVERY-SCOPE: modification hors perimetre");
  fs::remove(root / "assets/app.js");
  EXPECT_EQ(check(true), "") << "a missing file is the reader's business";

  struct Case {
    std::function<void()> change;
    std::string error;
  };
  // Each case makes one change to the fresh tree and names the message it must give. Extra files,
  // empty folders, a nested .git and a folder in place of a file count as out of scope; links have
  // their own message.
  const std::vector<Case> cases{
      {[&] { write_text(root / "notes.txt", "x"); }, "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] { fs::create_directories(root / "empty"); }, "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] { fs::create_directories(root / "assets/.git"); }, "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] {
         // The path is still a listed one, but it now names a folder, so matching by name is not
         // sufficient.
         fs::remove(root / "index.html");
         fs::create_directories(root / "index.html");
       },
       "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] {
         fs::remove(root / "index.html");
         fs::create_symlink(root / "assets/app.js", root / "index.html");
       },
       "DELIVERY-SCOPE: lien interdit"},
      {[&] {
         // The listed file can still be reached through the link, which is why parent folders have
         // to be checked too.
         fs::rename(root / "assets", root / "real");
         fs::create_directory_symlink(root / "real", root / "assets");
       },
       "DELIVERY-SCOPE: lien interdit"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    fresh();
    cases[i].change();
    // The index is printed on failure, as several cases share one message.
    EXPECT_EQ(check(true), cases[i].error) << i;
  }

  // The build's hand-off files at the top of the working copy are skipped;
  // anything merely like them, or elsewhere, is not.
  fresh();
  // The four kinds of hand-off file, with numbers from 1 to 19 digits long.
  for (const char* name : {"CORVANE-SPEC-1765811234567890123.md", "CORVANE-IMPLEMENTED-7.md", "CORVANE-REVIEW-42.md",
                           "CORVANE-VALIDATED-42.md"}) {
    write_text(root / name, "x");
  }
  EXPECT_EQ(check(true), "");
  EXPECT_EQ(check(false), "DELIVERY-SCOPE: modification hors perimetre");
  // While .git was present, the refusal above could have come from it alone. Without it, the
  // hand-off files are the one remaining cause.
  fs::remove_all(root / ".git");
  EXPECT_EQ(check(false), "DELIVERY-SCOPE: modification hors perimetre") << "an export folder keeps none";
  // Each entry misses the accepted form in one way: no digits, a letter among them, an unknown
  // kind, a further suffix, 21 digits, a subfolder, a folder or a link instead of a file.
  const std::vector<Case> lookalikes{
      {[&] { write_text(root / "CORVANE-SPEC-.md", "x"); }, "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] { write_text(root / "CORVANE-SPEC-4x.md", "x"); }, "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] { write_text(root / "CORVANE-NOTES-4.md", "x"); }, "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] { write_text(root / "CORVANE-SPEC-4.md.bak", "x"); }, "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] { write_text(root / "CORVANE-SPEC-123456789012345678901.md", "x"); },
       "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] { write_text(root / "assets/CORVANE-SPEC-4.md", "x"); }, "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] { fs::create_directories(root / "CORVANE-SPEC-4.md"); }, "DELIVERY-SCOPE: modification hors perimetre"},
      {[&] { fs::create_symlink(root / "index.html", root / "CORVANE-SPEC-4.md"); }, "DELIVERY-SCOPE: lien interdit"},
  };
  for (std::size_t i = 0; i < lookalikes.size(); ++i) {
    fresh();
    lookalikes[i].change();
    EXPECT_EQ(check(true), lookalikes[i].error) << i;
  }

  // 101 entries in one folder pass; a 102nd fails.
  fs::remove_all(root.path());
  fs::create_directories(root.path());
  // All 102 names are on the list, so the failure below comes from their number and not from an
  // unlisted file.
  std::vector<std::string> many;
  // The zero padding, p000 to p101, makes text order equal to numeric order.
  for (int i = 0; i < 102; ++i) many.push_back(fmt::format("p{:03}.html", i));
  std::sort(many.begin(), many.end());
  for (int i = 0; i < 101; ++i) write_text(root / many[i], "x");
  EXPECT_EQ(error_of(delivery_scope_check(root.path(), root.path(), many, false)), "");
  write_text(root / many[101], "x");
  EXPECT_EQ(error_of(delivery_scope_check(root.path(), root.path(), many, false)),
            "DELIVERY-SCOPE: fichiers supplementaires");
  // A root that does not exist is an error of its own, whereas a missing listed file passes.
  EXPECT_EQ(error_of(delivery_scope_check(root / "absent", root / "absent", many, false)),
            "DELIVERY-SCOPE: copie indisponible");
}

// Each mission leaves three or four hand-off files at the top of the copy,
// and none is ever removed: however many pile up, the copy stays in scope
// and its content unchanged. Look-alikes among them are refused as ever.
TEST(DeliveryScope, HandOffFilesPileUpWithoutCounting) {
  Workspace w;
  const DeliveryView v = w.create();
  const fs::path candidate = w.folder(v) / "candidate";
  // Compared with later rather than spelled out, as the test is about the status not moving.
  const std::string status = w.status(v);
  ASSERT_NE(status, "scope_violation");
  // 30 missions of 4 files make 120 entries at the top of the copy, more than the 101 that
  // WalkRules shows to be the limit for counted files.
  for (int mission = 1; mission <= 30; ++mission) {
    for (const char* kind : {"SPEC", "IMPLEMENTED", "REVIEW", "VALIDATED"}) {
      write_text(candidate / fmt::format("CORVANE-{}-{}.md", kind, mission), "mission");
    }
  }
  EXPECT_EQ(w.status(v), status);
  // The digest must stay the same too, or a finished check would turn stale as soon as an agent
  // left its notes.
  EXPECT_EQ(delivery_load_view(w.home.path(), v.id)->current_sha256, v.current_sha256);
  // Pairs of a change and its undoing. Number 31 is unused by the loop above, so no real hand-off
  // file is overwritten or removed.
  const std::vector<std::pair<std::function<void()>, std::function<void()>>> lookalikes{
      {[&] { fs::create_directory(candidate / "CORVANE-SPEC-31.md"); },
       [&] { fs::remove(candidate / "CORVANE-SPEC-31.md"); }},
      {[&] { fs::create_symlink(candidate / "index.html", candidate / "CORVANE-SPEC-31.md"); },
       [&] { fs::remove(candidate / "CORVANE-SPEC-31.md"); }},
      {[&] { write_text(candidate / "css/CORVANE-SPEC-31.md", "x"); },
       [&] { fs::remove(candidate / "css/CORVANE-SPEC-31.md"); }},
  };
  for (std::size_t i = 0; i < lookalikes.size(); ++i) {
    lookalikes[i].first();
    EXPECT_EQ(w.status(v), "scope_violation") << i;
    lookalikes[i].second();
    // The status must come back after the undoing, which shows that the view is derived afresh and
    // that the cases do not affect each other.
    EXPECT_EQ(w.status(v), status) << i;
  }
}

// One delivery is led through its states in order, each step building on the files left by the
// earlier ones. Attempt and job numbers rise throughout so that the newest file is the one meant,
// and inserting a step means choosing a number that fits.
TEST(DeliveryView, StatusRulesOnARealDelivery) {
  Workspace w;
  const DeliveryView v = w.create();
  const fs::path folder = w.folder(v);
  const std::string base = *v.current_sha256;
  const std::uint64_t now = unix_now_secs();

  // A running baseline one second past its deadline, whatever else says.
  {
    // A delivery of its own, because the running receipt would stay in the folder and hide every
    // later rule.
    Workspace w2;
    const DeliveryView v2 = w2.create();
    auto r = receipt(v2, "baseline", 5, "running", base, true);
    r.started_at = now - 60;
    r.deadline = now - 1;
    publish(w2.folder(v2), r, false);
    EXPECT_EQ(w2.status(v2), "interrupted");
  }

  publish(folder, receipt(v, "baseline", 10, "failed", base, true));
  // The baseline failed on its own bytes, so the fault is reproduced, and no candidate has been
  // checked yet.
  EXPECT_EQ(w.status(v), "awaiting_candidate");

  // A passed candidate on the untouched copy.
  publish(folder, receipt(v, "candidate", 20, "passed", base, false));
  // Attempt 10 failed and attempt 20 passed on the same bytes, which cannot both hold.
  EXPECT_EQ(w.status(v), "receipt_inconsistent");

  // The agent's edit, checked and passed, then accepted, then edited again.
  write_text(folder / "candidate/index.html", "<html><body>corrige</body></html>\n");
  const std::string fixed = *delivery_load_view(w.home.path(), v.id)->current_sha256;
  // The newest receipt, attempt 20, still names the baseline digest while the copy now has
  // another.
  EXPECT_EQ(w.status(v), "stale");
  publish(folder, receipt(v, "candidate", 30, "passed", fixed, false));
  EXPECT_EQ(w.status(v), "technical_checks_passed");
  LocalReview review{v.id, fixed, delivery_attempt_id(30), now};
  // The file is named after the digest of the edited copy, which is how the view finds it.
  delivery_write_local_review(folder / delivery_review_name(fixed), review).value();
  const auto accepted = delivery_load_view(w.home.path(), v.id).value();
  EXPECT_EQ(accepted.status, "accepted");
  // The entry asking for local acceptance is gone, leaving the two that remain for every status.
  EXPECT_EQ(accepted.remaining.size(), 2u);

  // A queued job: verifying before its deadline, interrupted after, unless
  // its own check already has a result.
  const auto queue = [&](std::uint64_t queued_at, std::uint64_t deadline, const std::string& phase) {
    CheckJob job{queued_at, phase, deadline};
    delivery_write_json_new(folder / delivery_check_job_name(queued_at), job).value();
  };
  queue(40, now + 60, "candidate");
  // The newest candidate attempt is 30, below the job's 40, so the job has no result yet and its
  // state hides the acceptance.
  EXPECT_EQ(w.status(v), "verifying");
  queue(50, now - 1, "candidate");
  // Job 50 is now the latest and its deadline is a second past, with still no attempt at or above
  // 50.
  EXPECT_EQ(w.status(v), "interrupted");
  // The worker died after its result but before its end marker.
  publish(folder, receipt(v, "candidate", 55, "passed", fixed, false));
  // Attempt 55 is at least 50, so the job counts as done without a marker, and the review for the
  // same digest applies again.
  EXPECT_EQ(w.status(v), "accepted");
  queue(60, now + 60, "baseline");
  delivery_write_json_new(folder / delivery_check_finished_name(60), Json{{"error", "worker_unavailable"}}).value();
  // The job asks for a baseline check, and the newest baseline attempt is 10, so the marker's
  // error is not outweighed by a result.
  EXPECT_EQ(w.status(v), "blocked_prerequisite");

  // A newer stopped baseline decides; the contract's protections come first.
  publish(folder, receipt(v, "baseline", 70, "timeout", base, true));
  // The marker is written before its job, so the job is already finished at the first load that
  // sees it. An empty object carries no error.
  delivery_write_json_new(folder / delivery_check_finished_name(61), Json::object()).value();
  queue(61, now + 60, "baseline");
  // Baseline attempt 70 is newer than candidate 55, so its timeout decides even though the
  // candidate passed.
  EXPECT_EQ(w.status(v), "timeout");
  write_text(w.source / "css/style.css", "body { color: blue; }\n");
  // The source rule stands before the stopped baseline, so the timeout no longer shows.
  EXPECT_EQ(w.status(v), "source_changed");
  // The build's hand-off files neither break the scope nor change the copy.
  const std::string before = *delivery_load_view(w.home.path(), v.id)->current_sha256;
  write_text(folder / "candidate/CORVANE-SPEC-9.md", "mission");
  write_text(folder / "candidate/CORVANE-IMPLEMENTED-9.md", "fait");
  EXPECT_EQ(delivery_load_view(w.home.path(), v.id)->current_sha256, before);
  EXPECT_EQ(w.status(v), "source_changed");
  write_text(folder / "candidate/stray.txt", "x");
  // The source is still changed, but an unlisted file in the copy is reported ahead of it.
  EXPECT_EQ(w.status(v), "scope_violation");
  fs::remove(folder / "baseline-files/css/style.css");
  // The damaged baseline comes before both the stray file and the changed source, which are still
  // there.
  EXPECT_EQ(w.status(v), "baseline_changed");
}

// A check whose runner was killed reads as interrupted at once, not only
// once its deadline has passed: the runner's lease names a process gone.
TEST(DeliveryView, CheckOfAProcessGoneIsInterruptedAtOnce) {
  Workspace w;
  const DeliveryView v = w.create();
  const fs::path folder = w.folder(v);
  auto r = receipt(v, "candidate", 5, "running", *v.current_sha256, false);
  r.started_at = unix_now_secs();
  // The deadline lies 66 seconds ahead, so the interruption at the end cannot be explained by time
  // running out.
  r.deadline = r.started_at + 66;
  publish(folder, r, false);
  // No lease has been taken here: its absence does not count as a runner that is gone.
  EXPECT_EQ(w.status(v), "verifying");
  {
    auto held = lease_lock_acquire(folder, "delivery");
    ASSERT_TRUE(held);
    // A lease held by a live process, this one, leaves the check under way.
    EXPECT_EQ(w.status(v), "verifying");
  }
  // A real child process is needed, because the lease must name a process that has ended. _exit
  // skips destructors, so the guard does not release it on the way out.
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    auto held = lease_lock_acquire(folder, "delivery");
    ::_exit(held ? 0 : 3);  // gone with its lease held
  }
  int status = 0;
  // Waiting also reaps the child. Until then its process id would still exist, and the runner
  // could look alive.
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  // Exit code 3 would mean that the child did not get the lease, and the last check would then
  // prove nothing.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(w.status(v), "interrupted");
}

TEST(DeliveryMission, JoinedOnlyWithARequestOfThisCopy) {
  Workspace w;
  const DeliveryView v = w.create();
  const fs::path folder = w.folder(v);
  auto request = testing::pending_request("op1800000000000000001");
  request.project_id = v.project_id;
  // The project id was changed after the request was built, so its digest is renewed before it is
  // stored and cited.
  request = testing::refingerprinted(request);
  operator_request_store(w.home.path(), request).value();
  // Left with the project it was built with, so it is a stored request that does not belong to
  // this copy.
  auto other = testing::pending_request("op1800000000000000002");
  operator_request_store(w.home.path(), other).value();

  // The number is padded to 20 digits so that the names sort in numeric order and the highest is
  // the newest.
  const auto mission_file = [&](std::uint64_t n, const OperatorRequest& r, const std::string& sha) {
    delivery_write_json_new(folder / fmt::format("mission-{:020}.json", n),
                            Json{{"request_id", r.request_id}, {"request_sha256", sha}})
        .value();
  };
  mission_file(1, request, request.request_sha256);
  auto mission = delivery_load_view(w.home.path(), v.id)->mission;
  ASSERT_TRUE(mission);
  EXPECT_EQ((*mission)["request_id"], request.request_id);
  EXPECT_EQ((*mission)["agents"], Json(request.selected_agents));
  EXPECT_EQ((*mission)["status"], "pending");
  // No execution and no journey exist yet, so both fields are present but null.
  EXPECT_TRUE((*mission)["execution_id"].is_null());
  EXPECT_TRUE((*mission)["execution_status"].is_null());
  EXPECT_EQ(mission->size(), 8u);
  // The keys come out sorted, with "agents" first, as the tools' output expects.
  EXPECT_EQ(mission->begin().key(), "agents");

  // The newest file names another project's request; then a wrong digest.
  mission_file(2, other, other.request_sha256);
  // The digest is right and the request exists; its project alone rules it out.
  EXPECT_FALSE(delivery_load_mission(w.home.path(), folder, v.id));
  mission_file(3, request, std::string(64, '0'));
  // Mission 1 is still valid, but the newest file decides and the view does not fall back to an
  // older one.
  EXPECT_FALSE(delivery_load_view(w.home.path(), v.id)->mission);
  write_text(folder / fmt::format("mission-{:020}.json", 4), "{\"request_id\": 7, \"request_sha256\": \"x\"}");
  // A number where text is expected gives no mission, not an exception.
  EXPECT_FALSE(delivery_load_mission(w.home.path(), folder, v.id));
}

TEST(DeliveryMission, ExecutionFirstThenTheJourneyOfThisRequest) {
  Workspace w;
  const DeliveryView v = w.create();
  auto request = testing::pending_request("op1800000000000000001");
  request.project_id = v.project_id;
  request.status = "consulted";
  // The request points at journey j-1, which is stored below under the same id.
  request.consultation_id = "j-1";
  request.consultation_run_id = "run-c";
  request = testing::refingerprinted(request);
  operator_request_store(w.home.path(), request).value();
  delivery_write_json_new(w.folder(v) / "mission-00000000000000000001.json",
                          Json{{"request_id", request.request_id}, {"request_sha256", request.request_sha256}})
      .value();
  // value() throws when there is no mission, so each check below also confirms that the request
  // was joined.
  const auto mission = [&] { return delivery_load_view(w.home.path(), v.id)->mission.value(); };

  // A journey bound to another request says nothing; this request's does.
  auto journey = journey_new_consulted("j-1", v.project_id, "run-c", std::string(64, '1'), std::string(64, '2'),
                                       std::string(64, '3'), 100, unix_now_secs() + 3600)
                     .value();
  // The digest set next is the right one, so the foreign id alone must keep this journey out.
  journey.operator_request_id = "op1800000000000000009";
  journey.operator_request_sha256 = request.request_sha256;
  fs::create_directories(journey_dir(w.home.path()));
  journey_write_state(w.home.path(), journey).value();
  EXPECT_TRUE(mission()["execution_status"].is_null());
  journey.operator_request_id = request.request_id;
  journey_write_state(w.home.path(), journey).value();
  EXPECT_EQ(mission()["execution_status"], journey.status);
  // The journey supplies a status but no execution id, as nothing has been executed yet.
  EXPECT_TRUE(mission()["execution_id"].is_null());

  // Tied to the request by its id. The journey stays in place, so the running status below shows
  // that the execution takes precedence.
  auto execution = testing::sample_execution("exec-1", request.request_id);
  execution.status = "running";
  operator_execution_store(w.home.path(), execution).value();
  EXPECT_EQ(mission()["execution_id"], "exec-1");
  EXPECT_EQ(mission()["execution_status"], "running");
}

TEST(DeliveryDecision, FirstPublishedWinsAcrossProcesses) {
  TempDir folder;
  // False stands for publish and true for cancel. The call returns the decision in force, so the
  // second one, asking for cancel, gets the earlier publish back.
  EXPECT_EQ(delivery_publish_decision(folder.path(), "00000000000000000001", false), false);
  EXPECT_EQ(delivery_publish_decision(folder.path(), "00000000000000000001", true), false);
  EXPECT_EQ(delivery_publish_decision(folder.path(), "00000000000000000002", true), true);
  EXPECT_EQ(read_text(folder / "decision-00000000000000000001/payload"), "publish");
  // The content must match exactly, so a trailing newline makes the decision invalid.
  write_text(folder / "decision-00000000000000000003", "publish\n");
  EXPECT_EQ(error_of(delivery_read_decision(folder / "decision-00000000000000000003")),
            "DELIVERY-RECEIPT: decision invalide");
  write_text(folder / "decision-00000000000000000004", "cancelled");
  // A decision stored as a plain file is readable as well, next to the folder with a payload seen
  // above.
  EXPECT_EQ(delivery_read_decision(folder / "decision-00000000000000000004"), true);

  // Two processes decide opposite things for each attempt at once.
  constexpr int kAttempts = 40;
  const int failures = testing::run_contending(2, 1, [&](int process, int) {
    std::string seen;
    for (int a = 0; a < kAttempts; ++a) {
      // Process 0 asks to publish and process 1 to cancel, for the same 40 attempts. Who wins each
      // one is left to chance.
      auto decided = delivery_publish_decision(folder.path(), fmt::format("{:020}", 100 + a), process == 1);
      if (!decided) return false;
      seen += *decided ? 'c' : 'p';
    }
    write_text(folder / fmt::format("seen-{}", process), seen);
    return true;
  });
  EXPECT_EQ(failures, 0);
  // Each process recorded one letter per attempt for the answer it got. Equal strings mean that
  // both were told the same winner every time.
  EXPECT_EQ(read_text(folder / "seen-0"), read_text(folder / "seen-1"));
  // The loser of each race must clean up too, so no temporary may remain from either side.
  for (const auto& name : testing::entry_names(folder.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST(DeliveryDecision, CancelRequestNumbers) {
  TempDir folder;
  EXPECT_FALSE(dir_has_cancel_request_from(folder.path(), 0));
  // A missing number, a negative one, trailing text and a bare plus sign are not requests, even
  // when asking from 0.
  for (const char* name : {"cancel-request-", "cancel-request--5", "cancel-request-1x", "cancel-request-+"}) {
    write_text(folder / name, "cancelled");
  }
  EXPECT_FALSE(dir_has_cancel_request_from(folder.path(), 0));
  // A leading plus sign before the digits is accepted, and the padded text reads as 100.
  write_text(folder / ("cancel-request-+" + fmt::format("{:020}", 100)), "cancelled");
  EXPECT_TRUE(dir_has_cancel_request_from(folder.path(), 100));
  // The bound is inclusive: request 100 counts from 100 but not from 101.
  EXPECT_FALSE(dir_has_cancel_request_from(folder.path(), 101));
}

// What a killed creator or check writer left is swept; a creation still
// under way, a delivery with more than creation writes and fresh temporaries
// stay. A `ready` marker cut short by a killed creator (empty, or the start
// of the id) is no finished delivery: no reader loads it, and it goes too.
// Each removal is journalled once.
TEST(DeliverySweep, HalfMadeDeliveriesAndStaleTemporariesGo) {
  Workspace ws;
  const fs::path home = ws.home.path();
  // Access and modification times of 1,000 seconds after the epoch, old enough to be stale
  // whatever the clock says.
  const timespec past[2] = {{1000, 0}, {1000, 0}};
  auto age = [&](const fs::path& p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), past, AT_SYMLINK_NOFOLLOW), 0); };
  // Turns a finished delivery back into one cut short: no ready marker, a lease left behind and a
  // temporary file. The first field of the owner is a time in seconds, so the caller chooses
  // between an old lease and a fresh one.
  auto half_made = [&](const std::string& owner) {
    const DeliveryView v = ws.create();
    const fs::path folder = ws.folder(v);
    fs::remove(folder / "ready");
    fs::create_directory(folder / ".delivery.lease");
    write_text(folder / ".delivery.lease" / "owner", owner);
    write_text(folder / "contract.7.tmp", "{");
    return v;
  };
  const DeliveryView killed = half_made("100:1:1");
  // Its folder is aged like the others below, so the fresh lease is what keeps it.
  const DeliveryView running = half_made(fmt::format("{}:1:1", unix_now_secs()));
  const DeliveryView checked = half_made("100:1:1");
  // A check attempt is more than creation writes, so this folder must stay although its lease is
  // old and its marker missing.
  write_text(ws.folder(checked) / "attempt-baseline-00000000000000000001.json", "{}");
  std::vector<DeliveryView> torn;
  // Nothing, one character and 63 characters of the id: an empty marker, a short one and one that
  // stops just before the end.
  for (const std::size_t kept : {0u, 1u, 63u}) {
    const DeliveryView v = half_made("100:1:1");
    write_text(ws.folder(v) / "ready", v.id.substr(0, kept));
    ASSERT_FALSE(delivery_load_view(home, v.id)) << kept;
    torn.push_back(v);
  }
  const DeliveryView ready = ws.create();
  write_text(ws.folder(ready) / "result-candidate-1.5.tmp", "{");
  // Differs from the file before it in age alone, as it is not aged below, and has to survive.
  write_text(ws.folder(ready) / "result-candidate-1.6.tmp", "{");
  ASSERT_EQ(::mkdir((ws.folder(ready) / "decision-9.tmp").c_str(), 0700), 0);
  age(ws.folder(ready) / "result-candidate-1.5.tmp");
  age(ws.folder(ready) / "decision-9.tmp");
  // Done last, because adding or removing an entry renews the folder's modification time and would
  // undo the ageing.
  for (const auto& v : {killed, running, checked}) age(ws.folder(v));
  for (const auto& v : torn) age(ws.folder(v));

  // Three torn deliveries, the killed one and two stale temporaries make six removals.
  EXPECT_EQ(delivery_sweep_leftovers(home), 3u + torn.size());
  for (const auto& v : torn) {
    EXPECT_FALSE(fs::exists(ws.folder(v))) << read_text(ws.folder(v) / "ready");
    // The registered project goes with the folder, or it would point at a copy that no longer
    // exists.
    EXPECT_FALSE(projects_find(home, delivery_copy_project_id(v.id)));
  }
  EXPECT_FALSE(fs::exists(ws.folder(killed)));
  EXPECT_FALSE(projects_find(home, delivery_copy_project_id(killed.id)));
  EXPECT_TRUE(fs::exists(ws.folder(running) / "contract.json"));
  EXPECT_TRUE(projects_find(home, delivery_copy_project_id(running.id)));
  EXPECT_TRUE(fs::exists(ws.folder(checked) / "contract.json"));
  EXPECT_FALSE(fs::exists(ws.folder(ready) / "result-candidate-1.5.tmp"));
  EXPECT_FALSE(fs::exists(ws.folder(ready) / "decision-9.tmp"));
  EXPECT_TRUE(fs::exists(ws.folder(ready) / "result-candidate-1.6.tmp"));
  EXPECT_TRUE(delivery_load_view(home, ready.id));
  EXPECT_EQ(delivery_sweep_leftovers(home), 0u) << "journalled once: nothing is left to sweep";

  std::map<std::string, std::size_t> half;
  std::size_t temps = 0;
  for (const auto& e : diag_read_events(home, 200)) {
    // The delivery id is the last word of the message, so the events are counted per delivery and
    // a removal journalled twice would show as 2.
    if (e.code == "delivery_half_made_removed") ++half[e.message.substr(e.message.rfind(' ') + 1)];
    temps += e.code == "stale_temp_removed";
  }
  // One killed and three torn deliveries give four ids. The running and the checked ones must not
  // be among them.
  EXPECT_EQ(half.size(), 1u + torn.size());
  for (const auto& v : torn) EXPECT_EQ(half[v.id], 1u);
  EXPECT_EQ(half[killed.id], 1u);
  // The aged file and the aged decision folder. The contract temporaries inside removed deliveries
  // are not journalled separately.
  EXPECT_EQ(temps, 2u);
}

}  // namespace
}  // namespace corvane
