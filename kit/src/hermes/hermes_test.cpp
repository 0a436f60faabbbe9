/*
 * Tests the Hermes layer from text cleaning up to the full audit, mostly by running a scripted
 * double in place of the real command. A test sets the replies with hermes.script, builds settings
 * with hermes_locate, calls the function, and then reads hermes.calls() to see what was really
 * started. Environment variables are set through ScopedEnv objects, and they must be in place
 * before hermes_locate reads them.
 */
#include <gtest/gtest.h>
#include <chrono>

#include "hermes/audit.hpp"
#include "hermes/run.hpp"
#include "hermes/settings.hpp"
#include "hermes_double.hpp"

namespace corvane {
namespace {

using testing::HermesDouble;
using testing::ScopedEnv;
using testing::TempDir;

// Looks for the process group under the pid that the double recorded for this call.
bool group_gone(const Json& call) { return testing::process_group_gone(call["pid"].get<long>()); }

TEST(HermesFirstLine, CleansBoundsAndTrims) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // The limit counts characters, not bytes: "été" takes five bytes and passes whole with a limit
  // of 3. The cut comes before the trim, so 100 blanks before "text" leave nothing at 96. A
  // leading line break gives an empty result, as later lines are not searched. The literal "\x01"
  // "c" is split because the hex escape would otherwise swallow the c.
  const std::vector<Case> cases = {
      {"  qwen2.5 \nsecond line", 160, "qwen2.5"},
      {"v0.20.0\r\nnext", 120, "v0.20.0"},
      {"\nv0.20.0", 120, ""},
      {"a\tb\x01" "c", 10, "abc"},
      {std::string(100, ' ') + "text", 96, ""},
      {"\xC3\xA9t\xC3\xA9 long", 3, "été"},
      {"\xC2\x85x", 5, "x"},  // U+0085 is a control character
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hermes_first_line(c.in, c.max), c.want) << c.in;
}

TEST(HermesLocate, ReadsTheDeclaredValues) {
  ScopedEnv bin("CORVANE_HERMES_BIN", std::nullopt);
  // Blanks alone count as not declared, so the audit would ask Hermes for this value.
  ScopedEnv provider("CORVANE_HERMES_PROVIDER", "   ");
  ScopedEnv model("CORVANE_HERMES_MODEL", "  qwen \nsecond");
  // 300 characters are cut to 240, the same bound that the audit uses when it reads model.base_url
  // from Hermes.
  ScopedEnv url("CORVANE_HERMES_BASE_URL", std::string(300, 'u'));
  auto settings = hermes_locate("/tmp");
  EXPECT_EQ(settings.bin, "hermes");
  EXPECT_FALSE(settings.provider);
  EXPECT_EQ(settings.model, "qwen");
  EXPECT_EQ(settings.base_url, std::string(240, 'u'));
  {
    // The program path keeps its blanks, inner and outer, unlike the other three values, which are
    // trimmed.
    ScopedEnv spaced("CORVANE_HERMES_BIN", " /opt/my tools/hermes ");
    // The byte FF cannot occur in UTF-8; such a value is dropped as if it were not declared, not
    // repaired.
    ScopedEnv bad("CORVANE_HERMES_PROVIDER", "cust\xFFom");
    auto other = hermes_locate("/tmp");
    EXPECT_EQ(other.bin, " /opt/my tools/hermes ");
    EXPECT_FALSE(other.provider);
  }
}

TEST(HermesFailureClasses, FirstGroupWins) {
  struct Case {
    std::string stderr_text;
    HermesState state;
    std::string message;
  };
  // The order of the groups matters where a text fits two: "Permission denied and quota exceeded"
  // is an approval, not a quota. Matching ignores ASCII case and accepts parts of words, as
  // "Author" shows. The accented capitals of "NON DÉTECTÉ" are not matched with the small ones, so
  // that text falls through to the general message.
  const std::vector<Case> cases = {
      {"usage: hermes [-h]", HermesState::unknown,
       "CLI Hermes incompatible avec le contrat Corvane courant"},
      {"Permission denied and quota exceeded", HermesState::approval_dialog,
       "Hermes attend ou refuse une approbation de commande"},
      {"Rate Limit reached", HermesState::quota_dialog,
       "le provider configuré dans Hermes signale une limite de quota"},
      {"see the Author", HermesState::authentication,
       "Hermes nécessite une authentification ou un modèle configuré"},
      {"request Timed Out", HermesState::timeout, "Hermes signale un délai dépassé"},
      {"hermes non détecté", HermesState::unknown, std::string(kHermesNotDetected)},
      {"hermes NON DÉTECTÉ", HermesState::unknown,
       "Hermes a échoué ; consultez `hermes doctor` sans exposer ses secrets"},
      {"", HermesState::unknown,
       "Hermes a échoué ; consultez `hermes doctor` sans exposer ses secrets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hermes_failure_from_output(c.stderr_text), (HermesFailure{c.message, c.state}))
        << c.stderr_text;
  }
  EXPECT_EQ(hermes_state_label(HermesState::quota_dialog), "quota_dialog");
}

TEST(HermesVersion, ThroughTheDouble) {
  HermesDouble hermes;
  TempDir work;
  auto settings = hermes_locate(work.path());
  struct Case {
    Json version;
    std::string want;  // the line, or the failure message
    HermesState state;
  };
  // The version is taken from stdout alone, so the right text on stderr is still unreadable. The
  // bytes 76 c3 are a "v" and the start of an unfinished UTF-8 sequence, which becomes U+FFFD
  // instead of failing the call. With a non-zero exit code the stderr text picks the message, and
  // without any text the general one is used.
  const std::vector<Case> cases = {
      {{{"stdout", "Hermes Agent v0.20.0\r\nbuild 7\n"}}, "Hermes Agent v0.20.0", HermesState::ready},
      {{{"stdout", "\nv0.20.0\n"}}, "Hermes détecté mais sa version est illisible",
       HermesState::unknown},
      {{{"stderr", "v0.20.0\n"}}, "Hermes détecté mais sa version est illisible",
       HermesState::unknown},
      {{{"stdout_hex", "76c3"}}, "v\xEF\xBF\xBD", HermesState::ready},
      {{{"stderr", "error: unrecognized arguments"}, {"exit", 2}},
       "CLI Hermes incompatible avec le contrat Corvane courant", HermesState::unknown},
      {{{"stderr", "approval required"}, {"exit", 1}},
       "Hermes attend ou refuse une approbation de commande", HermesState::approval_dialog},
      {{{"stderr", "quota"}, {"exit", 1}},
       "le provider configuré dans Hermes signale une limite de quota", HermesState::quota_dialog},
      {{{"stderr", "no credential"}, {"exit", 1}},
       "Hermes nécessite une authentification ou un modèle configuré", HermesState::authentication},
      {{{"stderr", "timeout"}, {"exit", 1}}, "Hermes signale un délai dépassé", HermesState::timeout},
      {{{"stderr", "commande hermes absente"}, {"exit", 1}}, std::string(kHermesNotDetected),
       HermesState::unknown},
      {{{"exit", 3}}, "Hermes a échoué ; consultez `hermes doctor` sans exposer ses secrets",
       HermesState::unknown},
  };
  for (const auto& c : cases) {
    hermes.script({{"version", c.version}});
    auto version = hermes_version(settings);
    // In this table `ready` marks the rows that must succeed; a HermesFailure is expected for the
    // others.
    if (c.state == HermesState::ready) {
      ASSERT_TRUE(version) << version.error().message;
      EXPECT_EQ(*version, c.want);
    } else {
      ASSERT_FALSE(version) << *version;
      // Compares message and state together, so a right text with the wrong class fails too.
      EXPECT_EQ(version.error(), (HermesFailure{c.want, c.state}));
    }
  }
  const auto calls = hermes.calls();
  ASSERT_FALSE(calls.empty());
  // The argument list must be exactly this one flag, with nothing added before or after it.
  EXPECT_EQ(calls[0]["argv"], Json::array({"--version"}));
}

TEST(HermesDetect, AbsentBrokenAndPresent) {
  HermesDouble hermes;
  // Without a script the double answers as version v0.20.0, which the label below relies on.
  auto settings = hermes_locate("/tmp");
  auto found = hermes_detect(settings);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "hermes:oneshot");
  EXPECT_EQ((*found)[0].label, "Hermes Agent · Hermes Agent v0.20.0");

  // An absent Hermes is no error but an empty list, even when the command did start and only its
  // message says that Hermes is missing.
  hermes.script({{"version", {{"stderr", "hermes non détecté"}, {"exit", 1}}}});
  auto absent_by_text = hermes_detect(settings);
  ASSERT_TRUE(absent_by_text);
  EXPECT_TRUE(absent_by_text->empty());

  // A failure that does not speak of absence stays an error, so a broken installation is not taken
  // for a missing one.
  hermes.script({{"version", {{"exit", 1}}}});
  EXPECT_FALSE(hermes_detect(settings));

  {
    // Without CORVANE_HERMES_BIN, "hermes" is looked up on PATH.
    ScopedEnv unset("CORVANE_HERMES_BIN", std::nullopt);
    hermes.script(Json::object());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // The double's folder goes in front, so its "hermes" is found before any installed one, while
    // the old PATH stays available behind it.
    ScopedEnv on_path("PATH", std::filesystem::path(HermesDouble::bin()).parent_path().string() + ":" + path);
    auto by_path = hermes_detect(hermes_locate("/tmp"));
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_path->size(), 1u);
    // A bare name is searched on PATH, while the path with slashes further down is tried directly;
    // both end in an empty list when nothing is found.
    settings.bin = "corvane-no-such-hermes";
    auto not_on_path = hermes_detect(settings);
    ASSERT_TRUE(not_on_path);
    EXPECT_TRUE(not_on_path->empty());
  }

  settings.bin = "/nonexistent/corvane/hermes";
  auto missing = hermes_detect(settings);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // hermes_version reports as an error what hermes_detect turns into an empty list.
  EXPECT_EQ(hermes_version(settings).error().message, kHermesNotDetected);

  // The file is there but cannot be started, so this is an error and not absence.
  settings.bin = (hermes.dir() / "script.json").string();  // exists, not executable
  EXPECT_EQ(hermes_detect(settings).error().message, "impossible de démarrer Hermes");
}

TEST(HermesRunOnce, HangingCommandLeavesNoProcessOfItsGroup) {
  HermesDouble hermes;
  // The double starts a process of its own and then hangs, so killing only the direct child would
  // leave the grandchild running.
  hermes.script({{"version", {{"grandchild", 47}, {"hang", 30}}}});
  auto version = hermes_version(hermes_locate("/tmp"));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(),
            (HermesFailure{"Hermes ne répond pas au contrôle de version", HermesState::timeout}));
  const auto calls = hermes.calls();
  // One call only: a timeout is not tried again.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(group_gone(calls[0]));
}

// Output beyond the limits is thrown away but must still be read. If reading stopped at the limit,
// the double would block on a full pipe, never reach its exit code 5, and the run would end as a
// timeout.
TEST(HermesRunOnce, FloodsAreCutAndDrained) {
  HermesDouble hermes;
  hermes.script({{"version", {{"flood_stdout", 10'000'000}, {"flood_stderr", 1'000'000}, {"exit", 5}}}});
  Command command(HermesDouble::bin());
  command.arg("--version");
  auto run = hermes_run_once(command, std::chrono::seconds(20));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->outcome, HermesRunOutcome::exited);
  EXPECT_EQ(run->exit_code, 5u);
  // 65536 bytes of stdout and 8192 of stderr are kept, each from its own stream, although far more
  // was written to both.
  EXPECT_EQ(run->stdout_text, std::string(65536, 'x'));
  EXPECT_EQ(run->stderr_text, std::string(8192, 'e'));
}

TEST(HermesRunOnce, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  HermesDouble hermes;
  // The double exits at once, but its grandchild inherits the pipes and keeps them open. Waiting
  // for the end of the output would last as long as the grandchild, so the run has to end with the
  // command itself.
  hermes.script({{"version", {{"grandchild", 53}, {"stdout", "Hermes Agent v0.20.0\n"}}}});
  auto version = hermes_version(hermes_locate("/tmp"));
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(*version, "Hermes Agent v0.20.0");
  // The group is cleaned up after a successful run as well, not only after a timeout.
  EXPECT_TRUE(group_gone(hermes.calls()[0]));
}

TEST(HermesRunOnce, YoloModeNeverReachesHermes) {
  HermesDouble hermes;
  ScopedEnv yolo("HERMES_YOLO_MODE", "1");
  ScopedEnv key("OPENAI_API_KEY", "sk-test");
  // The version call and the configuration call build their commands separately, so both are made
  // here and the loop checks each recorded call.
  ASSERT_TRUE(hermes_version(hermes_locate("/tmp")));
  ASSERT_TRUE(hermes_config_get(HermesDouble::bin(), "model.provider", 96));
  for (const auto& call : hermes.calls()) {
    EXPECT_TRUE(call["env"]["HERMES_YOLO_MODE"].is_null());
    EXPECT_EQ(call["env"]["OPENAI_API_KEY"], "sk-test");  // one-shot runs keep the rest
  }
}

// The accepted list covers capitals, outer blanks, ports and paths; an "@" is harmless once a
// slash has ended the host part.
TEST(HermesEndpoint, OnlyLoopbackPasses) {
  for (std::string_view url :
       {"http://127.0.0.1", "https://127.0.0.1:8443", "HTTP://LOCALHOST:11434/v1", "http://[::1]/",
        "  http://localhost/v1/anything@else  ", "https://[::1]:1"}) {
    EXPECT_TRUE(hermes_endpoint_is_loopback(url)) << url;
  }
  for (std::string_view url :
       {"http://127.0.0.10", "http://localhost.example", "https://localhost.example",
        "http://0.0.0.0:11434", "ftp://127.0.0.1", "http://192.168.1.4", "http://local",
        "http://localhost:@10.0.0.5/", "http://localhost:80@10.0.0.5/", "http://localhost:",
        "http://localhost:99999", "http://localhost?x", "http://127.0.0.1:80x"}) {
    EXPECT_FALSE(hermes_endpoint_is_loopback(url)) << url;
  }
}

TEST(HermesAudit, TableThroughTheDouble) {
  HermesDouble hermes;
  TempDir work;
  struct Case {
    Json script;
    std::string message;
    bool audited;
    HermesState state;
  };
  // "Hermes" appears twice because the message puts its own word before the whole version line,
  // which starts with the program's name.
  const std::string ok =
      "Hermes Hermes Agent v0.20.0 détecté ; modèle et authentification seront attestés au premier "
      "one-shot";
  const std::string cloud =
      "Hermes Corvane V0 refuse les providers cloud ; configurez un endpoint local custom";
  const std::string remote = "endpoint custom Hermes distant refusé ; loopback local requis";
  // A row scripts only what differs from the double's defaults, which pass the audit, as the empty
  // first row shows. The provider is compared as a whole word without regard to case: "CUSTOM"
  // passes, "Custom-x" does not. Where provider and address are both wrong, the provider's message
  // wins.
  const std::vector<Case> cases = {
      {Json::object(), ok, true, HermesState::ready},
      {{{"config", {{"model.provider", {{"stdout", "CUSTOM\n"}}}}}}, ok, true, HermesState::ready},
      {{{"config", {{"model.provider", {{"stdout", "Custom-x\n"}}}}}}, cloud, false,
       HermesState::authentication},
      {{{"config",
         {{"model.provider", {{"stdout", "openai\n"}}},
          {"model.base_url", {{"stdout", "https://localhost.example\n"}}}}}},
       cloud, false, HermesState::authentication},
      {{{"config", {{"model.base_url", {{"stdout", "https://localhost.example\n"}}}}}}, remote,
       false, HermesState::authentication},
      {{{"config", {{"model.default", {{"stderr", "qwen\n"}}}}}},
       "configuration Hermes absente : model.default", false, HermesState::authentication},
      {{{"config", {{"model.base_url", {{"stderr", "no such key"}, {"exit", 1}}}}}},
       "configuration Hermes illisible : model.base_url", false, HermesState::authentication},
      {{{"version", {{"stdout", "Hermes Agent 0.20.0\n"}}}},
       "version Hermes non auditée (Hermes Agent 0.20.0) ; version attendue v0.20.0", false,
       HermesState::unknown},
      {{{"version", {{"stdout", "v0.20.0-rc1\n"}}}},
       "Hermes v0.20.0-rc1 détecté ; modèle et authentification seront attestés au premier "
       "one-shot",
       true, HermesState::ready},
  };
  for (const auto& c : cases) {
    hermes.script(c.script);
    auto audit = hermes_check_version_and_config(hermes_locate(work.path()));
    // Refusals arrive as values too, so this must hold for each row; `audited` and the state carry
    // the verdict.
    ASSERT_TRUE(audit) << audit.error().message;
    EXPECT_EQ(audit->message, c.message) << c.script.dump();
    EXPECT_EQ(audit->audited, c.audited);
    EXPECT_EQ(audit->state, c.state);
  }
}

TEST(HermesAudit, VersionRefusalReadsNoConfiguration) {
  HermesDouble hermes;
  hermes.script({{"version", {{"stdout", "Hermes Agent v0.19.9\n"}}}});
  auto audit = hermes_check_version_and_config(hermes_locate("/tmp"));
  ASSERT_TRUE(audit);
  EXPECT_FALSE(audit->audited);
  // Only the version call was made: the configuration is not read once the version is refused.
  ASSERT_EQ(hermes.calls().size(), 1u);
}

TEST(HermesAudit, DeclaredValuesRunNoConfigGet) {
  HermesDouble hermes;
  // The provider is refused although the address is a loopback one, so a local endpoint does not
  // make up for a cloud provider.
  ScopedEnv provider("CORVANE_HERMES_PROVIDER", "openai");
  ScopedEnv model("CORVANE_HERMES_MODEL", "gpt");
  ScopedEnv url("CORVANE_HERMES_BASE_URL", "http://127.0.0.1:1234");
  auto audit = hermes_check_version_and_config(hermes_locate("/tmp"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->message,
            "Hermes Corvane V0 refuse les providers cloud ; configurez un endpoint local custom");
  const auto calls = hermes.calls();
  // All three values are declared, which leaves the version check as the only process started.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["mode"], "version");
}

TEST(HermesAudit, WorkFolderMustExistBeforeAnyCommand) {
  HermesDouble hermes;
  // The path names nothing, and this is one of the cases that end as an error instead of an audit
  // with `audited` false.
  auto audit = hermes_check_version_and_config(hermes_locate(hermes.dir() / "script-missing"));
  EXPECT_EQ(audit.error(), (HermesFailure{"dossier de travail Hermes indisponible", HermesState::unknown}));
  // An existing path is not enough; a plain file in place of the folder is refused as well.
  testing::write_text(hermes.dir() / "file", "x");
  EXPECT_FALSE(hermes_check_version_and_config(hermes_locate(hermes.dir() / "file")));
  // Covers both attempts above: the folder is checked before the program is started at all.
  EXPECT_TRUE(hermes.calls().empty());
}

TEST(HermesAudit, SlowConfigReadingTimesOut) {
  HermesDouble hermes;
  // The provider is the first key read, so the hang stops the audit before the model and the
  // address are asked for.
  hermes.script({{"config", {{"model.provider", {{"hang", 30}}}}}});
  auto audit = hermes_check_version_and_config(hermes_locate("/tmp"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->message, "lecture de la configuration Hermes trop longue");
  // The state of the failed read is passed on unchanged, so callers can tell a slow Hermes from a
  // refused configuration.
  EXPECT_EQ(audit->state, HermesState::timeout);
}

}  // namespace
}  // namespace corvane
