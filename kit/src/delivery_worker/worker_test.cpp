// Worker sessions of a real delivery on a private tmux server, with the
// interactive client doubles found on the PATH.
#include "delivery_worker/worker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "delivery/test_fixture.hpp"
#include "interactive_testing.hpp"
#include "pilot/panes/worker.hpp"
#include "platform/wsl.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_testing::error_of;
using delivery_testing::Workspace;
using testing::PrivateTmux;

// The Linux tools' search path for the length of a test.
struct LoginPath {
  // The destructor also runs when an ASSERT leaves the test early, so the override never reaches
  // the next test.
  explicit LoginPath(const std::string& path) { wsl_override_login_path(path); }
  ~LoginPath() { wsl_override_login_path(std::nullopt); }
};

// Member order matters: path needs tmux.bin(), view needs site, and candidate needs both site and
// view, so each must be declared after what it uses.
struct Workers {
  PrivateTmux tmux;
  // The private bin folder comes first, so a client double there wins over a program of the same
  // name in /usr/bin.
  LoginPath path{tmux.bin().string() + ":/usr/bin:/bin"};
  Workspace site;
  DeliveryView view = site.create();
  fs::path candidate = site.folder(view) / "candidate";
};

TEST(DeliveryWorker, OpensInTheCandidateCopyReusesAndNeverTypes) {
  Workers w;
  const std::string session = "corvane-codex-worker-delivery-" + w.view.id.substr(0, 24) + "-corvane";
  EXPECT_EQ(delivery_worker_session_name("codex", w.view.id), session);

  auto first = delivery_open_worker(w.site.home.path(), w.view.id, "codex");
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ(first->agent, "codex");
  EXPECT_TRUE(first->managed_worker);
  EXPECT_FALSE(first->injection_performed);
  EXPECT_EQ(first->to_value().at("injection_performed"), false);
  // The session may open before its client has begun: its screen shows once it has.
  w.tmux.wait_for(session + ":0.0", "OpenAI Codex");
  const auto log = w.tmux.log("codex");
  ASSERT_FALSE(log.empty());
  const auto& start = log.front();
  // Compared in canonical form, since the temporary folder may be reached through a link.
  EXPECT_EQ(start["cwd"], fs::canonical(w.candidate).string());
  EXPECT_EQ(w.tmux.tmux({"display-message", "-p", "-t", session + ":", "#{session_name}"}).stdout_bytes,
            session + "\n");

  auto again = delivery_open_worker(w.site.home.path(), w.view.id, "codex");
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_FALSE(again->injection_performed);
  // One start event after two openings shows that the second call found the running session
  // instead of launching a second client.
  int starts = 0;
  for (const auto& e : w.tmux.log("codex")) starts += e["event"] == "start";
  EXPECT_EQ(starts, 1);
}

TEST(DeliveryWorker, Refusals) {
  Workers w;
  EXPECT_EQ(error_of(delivery_open_worker(w.site.home.path(), w.view.id, "kimi")),
            "DELIVERY-WORKER: agent non pris en charge");
  // An id that site.create() did not return. Only the presence of an error is checked, not its
  // wording.
  EXPECT_FALSE(error_of(delivery_open_worker(w.site.home.path(), std::string(64, '0'), "codex")).empty());

  // A session of that name left in another folder is refused, not moved.
  const auto elsewhere = w.tmux.make_folder("elsewhere");
  // Built by the same function the opening uses, so the two names are bound to collide.
  const std::string session = delivery_worker_session_name("fable", w.view.id);
  auto other = tmux_open_worker_session_default(session, "fable", (w.tmux.bin() / "claude").string(),
                                                elsewhere.string());
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(error_of(delivery_open_worker(w.site.home.path(), w.view.id, "fable")),
            "DELIVERY-WORKER: session existante dans un autre dossier");
  // The pane still reports the other folder after the refusal, so the existing session was left
  // where it was.
  EXPECT_EQ(w.tmux.tmux({"display-message", "-p", "-t", other->target, "#{pane_current_path}"}).stdout_bytes,
            fs::canonical(elsewhere).string() + "\n");
}

TEST(DeliveryWorker, AClientMissingFromThePathIsNotInstalled) {
  Workspace site;
  const DeliveryView view = site.create();
  // Declared after site.create(), so the delivery is made with the normal search path and only the
  // opening runs without a client to find.
  LoginPath path{"/nonexistent"};
  EXPECT_EQ(error_of(delivery_open_worker(site.home.path(), view.id, "grok")), "DELIVERY-WORKER: client non installe");
}

}  // namespace
}  // namespace corvane
