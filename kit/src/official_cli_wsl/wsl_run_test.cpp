// The desktop side of a supervised run, against stand-in supervisor
// processes whose receipts the test writes itself.
#include "official_cli_wsl/wsl_run.hpp"

#include <gtest/gtest.h>

#include "official_cli/testing_doubles.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Each test runs on its own fixture object, so receipts, leases and folders from one test cannot
// be seen by another. Receipts are mostly written before collection starts, which makes the
// outcome depend on the receipt's content rather than on a race with a real supervisor.
class WslDesktop : public ::testing::Test {
 protected:
  // Parent of the control folders, and the client's working folder in request(). As a fixture
  // member it outlives the locals of a test body, so children and control folders are gone before
  // it is removed.
  TempDir dir;

  // The script knows nothing of the control folder: it reacts to neither lease nor cancel file and
  // writes no receipt. Its only influence on a test is how long it runs and that it ends.
  std::unique_ptr<WslSupervisedChild> supervised(const std::string& script) {
    auto folder = WslRunFolder::create(dir.path());
    EXPECT_TRUE(folder.has_value());
    SpawnOptions options;
    options.in = options.out = options.err = Stdio::Null;
    auto child = Child::spawn(Command("sh").arg("-c").arg(script), options);
    EXPECT_TRUE(child.has_value());
    // WslSupervisedChild can be neither copied nor moved, hence the heap object. From here on it
    // owns both the process and the folder.
    return std::make_unique<WslSupervisedChild>(std::move(*child), std::move(*folder));
  }

  // The exit code is passed as Json so that a test can write null as well as a number. Without an
  // explicit token the receipt carries the run's own, which makes it belong to this run.
  void write_ack(WslSupervisedChild& s, const std::string& reason, Json exit_code, bool reaped,
                 std::optional<std::string> token = std::nullopt) {
    Json ack = {{"version", 1},
                {"token", token.value_or(s.folder().token())},
                {"reason", reason},
                {"exit_code", exit_code},
                {"descendants_reaped", reaped}};
    write_text(s.folder().path() / "ack.json", json_compact(ack));
  }

  // With 30 s counted from now and no cancel marker, neither limit nor stop file interferes unless
  // a test changes them. The agent name matters because it prefixes some of the expected messages.
  OfficialCliWslRequest request() {
    OfficialCliWslRequest r;
    r.agent = "codex";
    r.command = "codex";
    r.folder = dir.path().string();
    r.start = std::chrono::steady_clock::now();
    r.limit = 30s;
    return r;
  }
};

TEST_F(WslDesktop, ReceiptReasonsBecomeErrors) {
  using K = OfficialCliErrorKind;
  struct Case {
    std::string reason;
    Json exit_code;
    std::string message;
    K kind;
  };
  // The last two rows are the least obvious: an unknown reason is refused even with exit code 0,
  // and "completed" is invalid when its exit code is null.
  const Case cases[] = {
      {"deadline", -9, "superviseur WSL expire", K::TimedOut},
      {"cancelled", nullptr, "superviseur WSL annule", K::Cancelled},
      {"lease_expired", -9, "bail WSL expire ; consultation interrompue", K::Failed},
      {"output_overflow", -9, "sortie CLI hors limite", K::Failed},
      {"prerequisite", nullptr, "superviseur WSL refuse ou CLI non demarree", K::Failed},
      {"launch_error", nullptr, "superviseur WSL refuse ou CLI non demarree", K::Failed},
      {"io_error", -9, "superviseur WSL refuse ou CLI non demarree", K::Failed},
      {"surprise", 0, "superviseur WSL refuse ou CLI non demarree", K::Failed},
      {"completed", nullptr, "ACK ou collecte WSL invalide", K::Failed},
  };
  for (const auto& c : cases) {
    auto s = supervised("exit 0");
    // Reaped is true in each row, so the error must come from the reason and not from an
    // incomplete cleanup.
    write_ack(*s, c.reason, c.exit_code, true);
    auto out = wsl_collect_supervised(*s, request());
    ASSERT_FALSE(out.has_value()) << c.reason;
    EXPECT_EQ(out.error().message, c.message) << c.reason;
    EXPECT_EQ(out.error().kind, c.kind) << c.reason;
    // Confirmation follows the reaped flag even when the run itself failed, so dropping the child
    // needs no cancel.
    EXPECT_TRUE(s->confirmed);
  }
}

TEST_F(WslDesktop, CompletedReceiptWaitsForTheSupervisorAndKeepsRenewingTheLease) {
  // The receipt is there from the start, yet collection has to wait out these 0.7 s. At one lease
  // per 200 ms that leaves room for about three renewals; the check below asks for two, which
  // tolerates a slow machine.
  auto s = supervised("sleep 0.7");
  write_ack(*s, "completed", 3, true);
  write_text(s->folder().path() / "stdout.bin", "sortie");
  write_text(s->folder().path() / "stderr.bin", "");
  auto out = wsl_collect_supervised(*s, request());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "sortie");
  // A client that ends with a non-zero code is still a successful collection; the code is handed
  // on in the output.
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_GE(s->folder().lease_sequence(), 2u);
  EXPECT_TRUE(s->confirmed);
}

TEST_F(WslDesktop, ForeignReceiptIsInvalidAndTheCancelCannotConfirm) {
  auto s = supervised("sleep 0.3");
  // The token has the right length of 64, so only its value sets it apart from the run's own.
  write_ack(*s, "completed", 0, true, std::string(64, 'f'));
  auto out = wsl_collect_supervised(*s, request());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "ACK ou collecte WSL invalide");
  // The foreign receipt is still in place, so the cancel finds nothing that confirms the reaping
  // and returns false, though the request itself was made.
  EXPECT_FALSE(wsl_cancel_supervised(*s));
  EXPECT_TRUE(s->cancel_requested);
  const auto cancel = json_parse_strict(read_text(s->folder().path() / "cancel.json"));
  EXPECT_EQ((*cancel)["token"], s->folder().token());
  // After a cancel no lease may remain that would still tell the supervisor to go on.
  EXPECT_FALSE(fs::exists(s->folder().path() / "lease.json"));
  EXPECT_FALSE(wsl_cancel_supervised(*s));  // only the first call acts
}

TEST_F(WslDesktop, SupervisorThatEndsWithoutAReceipt) {
  auto s = supervised("exit 2");
  auto out = wsl_collect_supervised(*s, request());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "codex : superviseur WSL termine sans ACK ; verifier Python 3.9+ et procfs");
}

TEST_F(WslDesktop, IncompleteCleanupIsAFailure) {
  auto s = supervised("sleep 1");
  // Reason and exit code both speak of success; the false reaped flag alone must turn the result
  // into an error. The child stays unconfirmed, so its destructor still cancels.
  write_ack(*s, "completed", 0, false);
  auto out = wsl_collect_supervised(*s, request());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "nettoyage WSL incomplet");
  EXPECT_FALSE(s->confirmed);
}

TEST_F(WslDesktop, DroppingTheChildRemovesTheFolder) {
  fs::path folder;
  {
    auto s = supervised("exit 0");
    folder = s->folder().path();
    // An extra file shows that the folder is removed with its contents. No receipt exists here, so
    // the drop takes the path that cancels first.
    write_text(folder / "stdout.bin", "x");
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(WslDesktop, ReceiptReading) {
  auto folder = WslRunFolder::create(dir.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(wsl_read_ack(*folder).value().has_value());  // none yet
  const auto ack = folder->path() / "ack.json";
  // The exit_code key is absent here, which must read as no exit code, not as a malformed receipt.
  write_text(ack, R"({"version":1,"token":")" + folder->token() +
                      R"(","reason":"cancelled","descendants_reaped":true})");
  auto read = wsl_read_ack(*folder);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_FALSE((*read)->exit_code.has_value());
  // Version, token and the other keys are valid, so the unknown key alone causes the refusal.
  write_text(ack, R"({"version":1,"token":")" + folder->token() +
                      R"(","reason":"x","exit_code":null,"descendants_reaped":true,"extra":1})");
  EXPECT_FALSE(wsl_read_ack(*folder).has_value());
  // A wrong version with the right token gives the same error as a foreign token.
  write_text(ack, R"({"version":2,"token":")" + folder->token() +
                      R"(","reason":"x","exit_code":null,"descendants_reaped":true})");
  EXPECT_EQ(wsl_read_ack(*folder).error().display(), "ACK WSL hors invocation");
}

TEST_F(WslDesktop, BoundedRegularFileReading) {
  write_text(dir / "exact", std::string(10, 'a'));
  write_text(dir / "big", std::string(11, 'a'));
  // The link points to a file that would be accepted, so its refusal below is due to the link
  // itself.
  fs::create_symlink(dir / "exact", dir / "link");
  // The limit is inclusive: 10 bytes pass with a limit of 10, while the 11 bytes of "big" do not.
  EXPECT_EQ(read_bounded_regular_file(dir / "exact", 10).value().size(), 10u);
  for (const char* name : {"big", "link"}) {
    EXPECT_EQ(read_bounded_regular_file(dir / name, 10).error().display(),
              "fichier WSL non regulier ou hors limite");
  }
  EXPECT_EQ(read_bounded_regular_file(dir.path(), 10).error().display(),
            "fichier WSL non regulier ou hors limite");
  // Absence keeps its own error kind, so a caller can tell "not there yet" from "unacceptable".
  EXPECT_EQ(read_bounded_regular_file(dir / "missing", 10).error().kind(), ErrorKind::NotFound);
}

TEST_F(WslDesktop, StartCheckFailsBeforeAnythingIsWrittenOrStarted) {
  // Points the temporary folder into the test's own, so the emptiness check at the end looks only
  // at what this test did.
  ScopedEnv tmp("TMPDIR", dir.path().string());
  auto r = request();
  r.cancel_marker = dir / "stop";
  // The marker is empty because its presence is the signal, not its content.
  write_text(*r.cancel_marker, "");
  auto out = official_cli_wsl_run(r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, OfficialCliErrorKind::Cancelled);
  EXPECT_EQ(out.error().message,
            "codex : annulation de la consultation CLI demandee ; arret descendants WSL non atteste");
  r.cancel_marker.reset();
  // With the marker gone, a start 31 s in the past exceeds the 30 s limit, so the time limit is
  // the only remaining cause.
  r.start -= 31s;
  EXPECT_EQ(official_cli_wsl_run(r).error().kind, OfficialCliErrorKind::TimedOut);
  auto priv = user_private_temp_dir();
  ASSERT_TRUE(priv.has_value());
  EXPECT_TRUE(fs::is_empty(*priv));
}

TEST_F(WslDesktop, UntranslatableWorkingFolderMeansNoSupervision) {
  ScopedEnv tmp("TMPDIR", dir.path().string());
  auto r = request();
  // A drive path has to be refused before a control folder is created; the last check confirms
  // that none was left.
  r.folder = "C:\\projets\\demo";
  auto out = official_cli_wsl_run(r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "supervision WSL indisponible ; Python 3.9+, procfs et repertoire temporaire "
            "accessibles requis");
  EXPECT_TRUE(fs::is_empty(*user_private_temp_dir()));
}

TEST_F(WslDesktop, ControlFolderIsPrivate) {
  auto folder = WslRunFolder::create(dir.path());
  ASSERT_TRUE(folder.has_value());
  // Exactly the owner's read, write and search rights, so group and others cannot reach the token
  // or the outputs.
  EXPECT_EQ(fs::status(folder->path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(folder->token().size(), 64u);
  // The 32 hex digits of the name stand for 16 bytes and the 64 of the token for 32, together the
  // 48 random bytes drawn.
  EXPECT_EQ(folder->path().filename().string().size(), std::string("corvane-cli-wsl-").size() + 32);
  ASSERT_TRUE(wsl_write_lease(*folder).has_value());
  EXPECT_EQ(fs::status(folder->path() / "lease.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto lease = json_parse_strict(read_text(folder->path() / "lease.json"));
  EXPECT_EQ(lease->begin().key(), "expires_ms");
  // A new folder counts from 0 and the first written lease carries 1, so lease_sequence() equals
  // the number of leases written.
  EXPECT_EQ((*lease)["sequence"], 1);
}

}  // namespace
}  // namespace corvane
