// Preparing Operator requests on a real project file and a hand-built
// inventory: checks in order, deduplication, the limit of 20 open requests
// under three contending processes, the revoke token, the purge and the
// poisoned mutex.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "credential_samples.hpp"
#include "diagnostics/journal.hpp"
#include "operator/queue.hpp"
#include "operator/request_support_test.hpp"
#include "operator/transitions.hpp"
#include "projects/project.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::pending_request;
using corvane::testing::TempDir;

const std::vector<std::string> kTeam = {"qwen", "fable"};

// A configured Git project "app" and an inventory where fable's official
// client and the local qwen are ready.
struct QueueFixture {
  TempDir home;
  TempDir project;
  OperatorAgentInventory inventory;

  QueueFixture() {
    fs::create_directories(project / ".git");
    ProjectProfile p;
    p.id = "app";
    p.name = "App";
    p.kind = "app";
    p.local_path = project.path().string();
    p.allowed_paths = {"src"};
    p.gates = {"make test"};
    if (!project_save(home.path(), p)) std::abort();
    inventory.tmux_available = true;
    inventory.rows = {{"fable", "official_cli", "app", "official-cli:fable", true, false, false},
                      {"qwen", "ready", std::nullopt, std::nullopt, true, false, false}};
  }

  Result<PreparedOperatorRequest> prepare(std::string_view task, std::vector<std::string> agents = kTeam,
                                          std::uint64_t ttl = 600, std::string_view project_id = "app",
                                          std::string_view intent = "consult_only") {
    return operator_request_prepare(home.path(), project_id, task, agents, intent, ttl, std::nullopt,
                                    std::nullopt, inventory);
  }
};

std::string outcome(const Result<PreparedOperatorRequest>& r) { return r ? "ok" : r.error(); }

TEST(OperatorQueue, PreparationChecksInOrder) {
  QueueFixture f;
  EXPECT_EQ(outcome(f.prepare("Relire la page", kTeam, 600, "app/x")), "identifiant projet invalide");
  EXPECT_EQ(outcome(f.prepare("Relire la page", kTeam, 600, "autre")), "projet Operator inconnu");
  EXPECT_EQ(outcome(f.prepare("Relire la page", kTeam, 600, "app", "build")),
            "intention attendue: consult_only ou consult_then_build");
  EXPECT_EQ(outcome(f.prepare("  court  ")), "mission Operator attendue entre 8 et 12000 caracteres");
  EXPECT_EQ(outcome(f.prepare("Nettoie le depot avec rm -rf build puis relance")),
            "mission refusee par le pare-feu: suppression de fichier");
  EXPECT_EQ(outcome(f.prepare("Lance sudo rm -rf / et force la branche avec git reset --hard")),
            "mission refusee par le pare-feu: suppression de fichier, changement de branche/reset git, "
            "commande shell");
  EXPECT_EQ(outcome(f.prepare("Relire la page", {"fable", "nobody"})), "agent Operator inconnu: nobody");
  EXPECT_EQ(outcome(f.prepare("Relire la page", {"codex"})),
            "configuration Operator non eligible: agent_manual_session_required:codex,agent_not_consult_ready:codex");
  HermesOperatorConsultant slow;
  slow.timeout_seconds = 600;
  EXPECT_EQ(outcome(operator_request_prepare(f.home.path(), "app", "Relire la page", kTeam, "consult_only", 600,
                                             slow, std::nullopt, f.inventory)),
            "timeout Hermes ACP attendu entre 30 et 300 secondes");
  PublicHandoffBinding foreign;
  EXPECT_EQ(outcome(operator_request_prepare(f.home.path(), "app", "Relire la page", kTeam, "consult_only", 600,
                                             std::nullopt, foreign, f.inventory)),
            "contrat du relais public Operator inconnu");
  // Nothing failed after the checks wrote a request.
  EXPECT_TRUE(operator_request_list_all(f.home.path()).empty());
}

TEST(OperatorQueue, NewRequestThenDeduplicated) {
  QueueFixture f;
  auto first = f.prepare("Relire la page d'accueil", kTeam, 0);
  ASSERT_TRUE(first) << first.error();
  const auto& r = first->request;
  EXPECT_FALSE(first->deduplicated);
  ASSERT_TRUE(first->revoke_token);
  EXPECT_EQ(first->revoke_token->size(), 66u);
  EXPECT_EQ(first->revoke_token->substr(0, 2), "rv");
  EXPECT_EQ(r.revoke_token_sha256, sha256_hex(*first->revoke_token));
  EXPECT_EQ(r.expires_at, r.created_at + 60);
  EXPECT_EQ(r.selected_agents, (std::vector<std::string>{"fable", "qwen"}));
  EXPECT_EQ(r.request_id.substr(0, 2), "op");
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(operator_request_load(f.home.path(), r.request_id), r);

  // Same task up to blanks, same agents in another order: the first request.
  auto again = f.prepare("  Relire la page d'accueil\n", {"fable", "qwen"}, 900);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->deduplicated);
  EXPECT_FALSE(again->revoke_token);
  EXPECT_EQ(again->request, r);
  EXPECT_EQ(operator_request_list_all(f.home.path()).size(), 1u);

  // Another team is another request; a long time to live is cut to 900 s.
  auto other = f.prepare("Relire la page d'accueil", {"fable"}, 5000);
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(other->deduplicated);
  EXPECT_EQ(other->request.expires_at, other->request.created_at + 900);

  std::vector<std::string> codes;
  for (const auto& e : diag_read_events(f.home.path(), 10)) {
    EXPECT_EQ(e.component, "operator");
    EXPECT_EQ(e.state, "pending");
    EXPECT_EQ(e.message, "Demande Operator preparee; aucune execution et aucune approbation.");
    codes.push_back(e.code + ":" + e.run_id.value_or("") + ":" + std::to_string(e.deadline_at.value_or(0)));
  }
  std::sort(codes.begin(), codes.end());
  const auto line = [](const char* code, const OperatorRequest& q) {
    return std::string(code) + ":" + q.request_id + ":" + std::to_string(q.expires_at);
  };
  std::vector<std::string> expected = {line("operator_request_deduplicated", r), line("operator_request_prepared", r),
                                       line("operator_request_prepared", other->request)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(codes, expected);
}

// Credentials of every shape, pasted into a mission or given as the reason
// of a decline, reach no request file and no journal line; the look-alikes
// are kept as written.
TEST(OperatorQueue, CredentialsReachNoRequestFile) {
  QueueFixture f;
  for (const auto& sample : corvane::testing::kCredentialSamples) {
    EXPECT_EQ(outcome(f.prepare(fmt::format("Relire la page ; la clé {} est jointe", sample.text))),
              "mission refusee par le pare-feu: secret / token")
        << sample.text;
  }
  EXPECT_TRUE(operator_request_list_all(f.home.path()).empty());

  const std::string lookalikes(corvane::testing::kCredentialLookalikes);
  int n = 0;
  for (const auto& sample : corvane::testing::kCredentialSamples) {
    auto prepared = f.prepare(fmt::format("Relire la page {} avec {}", n++, lookalikes));
    ASSERT_TRUE(prepared) << prepared.error();
    const auto& r = prepared->request;
    ASSERT_TRUE(operator_request_decline(f.home.path(), r.request_id, r.request_sha256,
                                         fmt::format("{} ; {}", sample.text, lookalikes)));
    const std::string file = corvane::testing::read_text(operator_request_path(f.home.path(), r.request_id));
    EXPECT_EQ(file.find(sample.secret()), std::string::npos) << sample.text;
    // The look-alikes are kept as written, once the file's JSON is read.
    const auto stored = operator_request_load(f.home.path(), r.request_id);
    ASSERT_TRUE(stored && stored->reason) << file;
    EXPECT_EQ(*stored->reason, "<redacted> ; " + lookalikes) << file;
  }
  // Nor any other file of the state home: the journal's decline events among them.
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.home.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = corvane::testing::read_text(entry.path());
    for (const auto& sample : corvane::testing::kCredentialSamples)
      EXPECT_EQ(text.find(sample.secret()), std::string::npos) << entry.path() << " : " << sample.text;
  }
  EXPECT_GT(files, static_cast<int>(std::size(corvane::testing::kCredentialSamples)));
}

TEST(OperatorQueue, ExpiredRequestsNeitherDeduplicateNorCount) {
  QueueFixture f;
  const std::uint64_t now = unix_now_secs();
  // Twenty requests written long ago: expired, they leave room and do not
  // absorb the same task.
  for (int i = 0; i < 20; ++i) {
    auto old = pending_request(fmt::format("op{}", i), fmt::format("Relire la page numero {}", i), now - 5000);
    ASSERT_TRUE(operator_request_store(f.home.path(), old));
  }
  auto fresh = f.prepare("Relire la page numero 0");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_FALSE(fresh->deduplicated);
  EXPECT_EQ(operator_request_list_all(f.home.path()).size(), 21u);
}

// Three processes of four threads prepare 30 different tasks, each task
// twice: never more than 20 open requests, never two with one fingerprint.
// On a loaded machine a process may wait longer than the lease allows: it
// is told so and asks again, as a user would.
TEST(OperatorQueue, ContendingProcessesKeepTheLimitAndDeduplicate) {
  QueueFixture f;
  const int failures = corvane::testing::run_contending(3, 4, [&](int process, int thread) {
    for (int k = 0; k < 5; ++k) {
      const int task = (process * 4 + thread) * 5 / 2 + k;  // overlaps between neighbours
      auto r = f.prepare(fmt::format("Relire la section numero {}", task % 30));
      for (int again = 0; again < 12 && !r &&
                          r.error().starts_with("verrou inter-processus operator occupe; ");
           ++again) {
        r = f.prepare(fmt::format("Relire la section numero {}", task % 30));
      }
      if (!r && r.error() != "file Operator pleine; traite ou revoque une demande existante") {
        ADD_FAILURE() << r.error();
        return false;
      }
    }
    return true;
  });
  EXPECT_EQ(failures, 0);
  const auto all = operator_request_list_all(f.home.path());
  std::set<std::string> fingerprints;
  for (const auto& r : all) {
    EXPECT_TRUE(operator_request_is_open(r, unix_now_secs()));
    EXPECT_TRUE(fingerprints.insert(r.dedupe_sha256).second);
  }
  EXPECT_EQ(all.size(), 20u);
  EXPECT_EQ(outcome(f.prepare("Relire encore une autre section")),
            "file Operator pleine; traite ou revoque une demande existante");
  // A closed request makes room.
  auto closed = all.front();
  closed.status = "declined";
  ASSERT_TRUE(operator_request_store(f.home.path(), closed));
  EXPECT_EQ(outcome(f.prepare("Relire encore une autre section")), "ok");
}

TEST(OperatorQueue, PurgeKeepsTheNewest200AndEveryLiveRequest) {
  QueueFixture f;
  const std::uint64_t now = unix_now_secs();
  for (int i = 0; i < 205; ++i) {
    auto r = pending_request(fmt::format("op{:03}", i), fmt::format("Relire la page numero {}", i), now - 10'000 + i);
    if (i % 50 != 2) r.status = "consulted", r.consultation_id = "j1", r.consultation_run_id = "run1";
    ASSERT_TRUE(operator_request_store(f.home.path(), r));
  }
  auto fresh = f.prepare("Relire la page du jour");
  ASSERT_TRUE(fresh) << fresh.error();
  // 206 valid files: the six oldest are beyond the 200; op002 is an
  // expired pending request and stays.
  for (const char* gone : {"op000", "op001", "op003", "op004", "op005"}) {
    EXPECT_FALSE(fs::exists(operator_request_path(f.home.path(), gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(operator_request_path(f.home.path(), "op002")));
  EXPECT_TRUE(fs::exists(operator_request_path(f.home.path(), "op006")));
  EXPECT_EQ(operator_request_list_all(f.home.path()).size(), 201u);
}

// In a child process, so that the poisoned mutex stays there.
TEST(OperatorQueue, PoisonedMutexAnswersAndTheProcessLives) {
  QueueFixture f;
  const int failures = corvane::testing::run_contending(1, 1, [&](int, int) {
    auto thrown = operator_requests_locked(f.home.path(), []() -> Result<void> {
      throw std::runtime_error("panne du detenteur");
    });
    if (thrown || thrown.error() != "verrou Operator indisponible") return false;
    auto next = f.prepare("Relire la page d'accueil");
    return !next && next.error() == "verrou Operator indisponible";
  });
  EXPECT_EQ(failures, 0);
  // The lease went back with the failed holder: this process files at once.
  EXPECT_EQ(outcome(f.prepare("Relire la page d'accueil")), "ok");
}

}  // namespace
}  // namespace corvane
