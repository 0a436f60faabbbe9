/*
 * Checks the sessions document from the reference of one pane up to whole documents. The reference
 * and the project match are tested on panes written by hand; the live test starts client doubles
 * and a plain program in a private tmux server, then compares the entries with a direct probe of
 * the same pane. It also searches the finished text for everything that must stay out of it. The
 * last test makes the listing fail and expects a document that says so.
 */
#include "mcp/sessions_document.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "document_support_test.hpp"
#include "interactive_testing.hpp"
#include "pilot/panes/screen.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/fnv1a.hpp"
#include "platform/text.hpp"
#include "projects/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::expect_sorted_keys;
using testing::keys_of;
using testing::PrivateTmux;
using testing::ScopedEnv;
using testing::TempDir;

using testing::app_project;

TEST(McpSessionRef, OpaqueStableAndPadded) {
  const TmuxPane pane{"%1", "s:0.0", "/home/u", "claude"};
  const std::string ref = mcp_session_ref(pane);
  EXPECT_TRUE(std::regex_match(ref, std::regex("session-[0-9a-f]{16}"))) << ref;
  // The expected value is hashed from the joined text, which fixes the separator and the order of
  // place and program.
  EXPECT_EQ(ref, fmt::format("session-{:016x}", fnv1a64("s:0.0:claude")));
  // The pane id and the folder play no part; the place and the program do.
  EXPECT_EQ(mcp_session_ref({"%7", "s:0.0", "/elsewhere", "claude"}), ref);
  EXPECT_NE(mcp_session_ref({"%1", "s:0.0", "/home/u", "bash"}), ref);
  EXPECT_NE(mcp_session_ref({"%1", "s:1.0", "/home/u", "claude"}), ref);
  // Leading zeros are written.
  for (int i = 0;; ++i) {
    const std::string label = fmt::format("s:{}.0", i);
    // Shifting by 60 leaves the top four bits, the first of the sixteen digits. About one label in
    // sixteen has a zero there, so the search ends after a few tries; without padding that
    // reference would lose its first digit.
    if (fnv1a64(label + ":sh") >> 60 != 0) continue;
    EXPECT_TRUE(mcp_session_ref({"%1", label, "/", "sh"}).starts_with("session-0"));
    break;
  }
}

TEST(McpPilotSection, OnlyConfiguredProjectsHoldAPane) {
  TempDir work;
  const auto app = work / "app";
  const auto web = app / "web";
  fs::create_directories(web / "src");
  const TmuxPane pane{"%99", "x:0.0", (web / "src").string(), "sleep"};
  // The pane's folder lies in both projects, and `web` is the deeper one. As `web` is made with
  // `false` it cannot hold a pane, so the match falls back to `app`; with `web` alone, the project
  // is null.
  const std::vector<ProjectProfile> projects = {app_project("app", app), app_project("web", web, false)};
  const Json entry = mcp_pilot_section(pane, projects);
  EXPECT_EQ(entry["project_id"], "app");
  const std::vector<ProjectProfile> none = {app_project("web", web, false)};
  EXPECT_TRUE(mcp_pilot_section(pane, none)["project_id"].is_null());
}

TEST(McpSessionsDocument, LivePanesOfTheClientDoubles) {
  PrivateTmux tmux;
  TempDir home;
  // No session has been started yet: having no pane counts as a listing that worked, with a count
  // of 0 and no error.
  EXPECT_EQ(json_compact(mcp_sessions_document(home.path())),
            R"({"available":true,"count":0,"local_paths_included":false,"raw_terminal_content_included":false,)"
            R"("schema":"corvane.mcp.sessions.v1","sessions":[],"tmux_targets_included":false})");

  const auto app = tmux.make_folder("home/u/app");
  // The folders are nested so that each pane tests another match: `src` lies in both projects,
  // `docs` only in `app`, and `other` in neither.
  const auto web = tmux.make_folder("home/u/app/web");
  const auto src = tmux.make_folder("home/u/app/web/src");
  const auto docs = tmux.make_folder("home/u/app/docs");
  const auto other = tmux.make_folder("home/u/other");
  ASSERT_TRUE(project_save(home.path(), app_project("app", app)));
  ASSERT_TRUE(project_save(home.path(), app_project("web", web)));

  // The prefixes a, b and c of the session names fix the listing order that the indexes 0 to 2
  // below rely on.
  const auto claude = tmux.start_client("a-claude", "claude", src);
  const auto codex = tmux.start_client("b-codex", "codex", other, {"--model", "gpt-5.1-codex"});
  const auto sleeper = tmux.start("c-shell", docs, {"sleep", "600"});
  // Without these waits the screens could be captured before the clients have drawn them, and the
  // states would vary from run to run.
  tmux.wait_for(claude, "? for shortcuts");
  tmux.wait_for(codex, "? for shortcuts");

  const Json doc = mcp_sessions_document(home.path());
  expect_sorted_keys(doc);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"available", "count", "local_paths_included",
                                                    "raw_terminal_content_included", "schema", "sessions",
                                                    "tmux_targets_included"}));
  ASSERT_EQ(doc["count"], 3);
  const Json& fable = doc["sessions"][0];
  EXPECT_EQ(keys_of(fable), (std::vector<std::string>{"consultation_ready", "detail", "execution_profile",
                                                      "managed_worker", "project_id", "provider", "session_ref",
                                                      "state", "write_ready"}));
  EXPECT_EQ(fable["provider"], "fable");
  EXPECT_EQ(fable["state"], "ready");
  EXPECT_EQ(fable["project_id"], "web");  // the deeper of the two projects holding the folder
  // A second, direct probe of the same pane gives the expected values, so the test does not repeat
  // the probe's own wording.
  const auto probe = pilot_probe_pane(claude, "fable");
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(fable["consultation_ready"], probe->consultation_ready);
  EXPECT_EQ(fable["write_ready"], probe->write_ready);
  EXPECT_EQ(fable["managed_worker"], false);
  // Equal only because this reason fits the limit of 180 characters; a longer one would be cut in
  // the document.
  EXPECT_EQ(fable["detail"], probe->reason);
  const Json& profile = fable["execution_profile"];
  EXPECT_EQ(keys_of(profile), (std::vector<std::string>{"client_id", "effort", "mode_id", "model_id", "provider_id",
                                                        "quota_state", "source"}));
  EXPECT_TRUE(profile["model_id"].is_null());  // the ready screen shows no model
  EXPECT_EQ(profile["client_id"], keep_identifier_chars(probe->execution_profile.client_id, 120));
  EXPECT_EQ(profile["effort"], effort_level_name(probe->execution_profile.effort));

  const Json& codex_entry = doc["sessions"][1];
  EXPECT_EQ(codex_entry["provider"], "codex");
  // The model comes from the `--model` argument the client was started with.
  EXPECT_EQ(codex_entry["execution_profile"]["model_id"], "gpt-5.1-codex");
  EXPECT_TRUE(codex_entry["project_id"].is_null());

  const Json& plain = doc["sessions"][2];
  EXPECT_EQ(plain["provider"], "");
  EXPECT_EQ(plain["state"], "unknown");
  EXPECT_EQ(plain["detail"], "client non attribué ou état indisponible");
  EXPECT_EQ(plain["consultation_ready"], false);
  EXPECT_EQ(plain["write_ready"], false);
  EXPECT_EQ(plain["managed_worker"], false);
  EXPECT_TRUE(plain["execution_profile"].is_null());
  EXPECT_EQ(plain["project_id"], "app");
  // The reference is rebuilt with an empty folder, which is allowed because the folder is not
  // hashed.
  EXPECT_EQ(plain["session_ref"], mcp_session_ref({sleeper, "c-shell:0.0", "", "sleep"}));

  // No pane id, session name, folder or screen text.
  const std::string text = json_compact(doc);
  // The whole text is searched rather than chosen fields, so a leak through a newly added field
  // would show as well.
  for (const std::string& hidden : {claude, codex, sleeper, std::string("a-claude"), tmux.dir().string(),
                                    std::string("shortcuts")}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
}

TEST(McpSessionsDocument, FailedListingIsData) {
  TempDir home;
  // At over 150 bytes the path is longer than a Unix socket address can hold, so the listing fails
  // outright instead of finding no server and no panes.
  const std::string socket = "/tmp/" + std::string(150, 's') + "/sock";
  ScopedEnv env(kTmuxSocketEnv, socket);
  const Json doc = mcp_sessions_document(home.path());
  // `error` takes the place of `count`: a reader cannot mistake a failed listing for zero
  // sessions.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"available", "error", "local_paths_included",
                                                    "raw_terminal_content_included", "schema", "sessions",
                                                    "tmux_targets_included"}));
  EXPECT_EQ(doc["available"], false);
  EXPECT_EQ(doc["sessions"], Json::array());
  const std::string error = doc["error"].get<std::string>();
  // The path is replaced by a marker, and the rest of the message stays readable.
  EXPECT_NE(error.find("<path>"), std::string::npos) << error;
  EXPECT_EQ(error.find(socket), std::string::npos) << error;
}

}  // namespace
}  // namespace corvane
