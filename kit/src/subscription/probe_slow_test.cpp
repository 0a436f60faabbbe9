#include <gtest/gtest.h>

#include <filesystem>

#include "interactive_testing.hpp"
#include "subscription/catalog.hpp"
#include "subscription/probe.hpp"
#include "subscription/probe_test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A codex client that never stops loading: the fallback gives up after its
// forty looks and the row stays as the diagnostic step left it.
TEST(CodexStatusFallbackSlow, ClientStillLoadingLeavesTheDiagnosticRow) {
  testing::PrivateTmux tmux;
  testing::TempDir wrapper;
  testing::write_text(wrapper / "codex", "#!/bin/sh\nif [ \"$1\" = doctor ]; then echo '[]'; exit 0; fi\nexec '" +
                                             (tmux.bin() / "codex").string() + "' \"$@\"\n");
  fs::permissions(wrapper / "codex", fs::perms::owner_all);
  testing::OneshotDoubles doubles(wrapper.path().string());
  tmux.script("codex", "set boot_ms 600000\nscreen boot\n>_ OpenAI Codex\n model: loading\nend\n");

  const auto o = subscription_probe_cli("codex", 1);
  EXPECT_EQ(o.plan_source, "not_exposed");
  EXPECT_EQ(o.detail, "le CLI confirme son état mais n'expose pas le palier du forfait");
  EXPECT_FALSE(o.plan_id);
  EXPECT_EQ(o.monthly_cost, subscription_unknown_cost());
  auto listed = tmux.tmux({"list-sessions", "-F", "#{session_name}"});
  EXPECT_EQ(listed.stdout_bytes.find("corvane-subscription-probe-"), std::string::npos);
  for (const auto& e : tmux.log("codex")) {
    if (e["event"] == "start") {
      EXPECT_FALSE(fs::exists(e["cwd"].get<std::string>()));
    }
  }
}

}  // namespace
}  // namespace corvane
