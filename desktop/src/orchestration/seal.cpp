/*
 * Judges how a consultation run ended and, when it left a usable synthesis, seals that synthesis
 * for a later build. orch_after_runner turns the run's end into either the synthesis text or a
 * coded French error. orch_seal_mission then takes a synthesis and builds two matching halves from
 * it: an entry handed to build_go_put and a seal returned to the caller. The journey is created
 * between those two steps, from the seal's identifiers and digests, so all three carry the same
 * consultation id, digests and expiry.
 */
#include "orchestration/seal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "diagnostics/journal.hpp"
#include "journey/transitions.hpp"
#include "official_cli/core/target.hpp"
#include "operator_lane/operator_lane.hpp"
#include "orchestration/trace.hpp"
#include "platform/clock.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {

std::string orch_coded_error(std::string_view code, std::string_view message, std::string_view advice) {
  return fmt::format("{} · {} · {}", code, message, advice);
}

// The agent name is trimmed and lowercased before it enters the message, so " AGENT " reads as
// "agent".
std::string orch_cli_target_error(std::string_view agent) {
  return orch_coded_error("ORCH-CLI-TARGET",
                          fmt::format("La cible de consultation CLI de {} est invalide.", ascii_lower(text_trim_ws(agent))),
                          "Actualise l'inventaire puis sélectionne la CLI officielle exacte.");
}

std::string orch_session_error(std::string_view agent) {
  return orch_coded_error("ORCH-SESSION",
                          fmt::format("La session {} n'est pas prête pour ce projet.", ascii_lower(text_trim_ws(agent))),
                          "Rouvre-la depuis la carte de l'agent puis rafraîchis.");
}

std::string orch_receipt_error(std::string_view store_error) {
  return orch_coded_error("ORCH-RECEIPT",
                          fmt::format("La synthese est terminee mais son recu n'a pas pu etre scelle : {}", store_error),
                          "Corrige le stockage local puis relance la consultation.");
}

// The first match wins: a requested stop or any text containing "annul" is a cancellation, even if
// it also speaks of the CLI. "cli" must stand as a whole word between blanks, so "client fermé"
// falls through to kRun while "CLI absente" gives kCli; "authentification" only matters once that
// word is found.
std::string orch_classify_failure(std::string_view error, bool stop_requested) {
  const std::string lowered = ascii_lower(error);
  if (stop_requested || lowered.find("annul") != std::string::npos) return orch_error::kCancelled.text();
  const auto words = text_split_ws(lowered);
  if (std::ranges::find(words, std::string_view("cli")) != words.end())
    return lowered.find("authentification") != std::string::npos ? orch_error::kCliAuth.text()
                                                                 : orch_error::kCli.text();
  return orch_error::kRun.text();
}

// The order of the checks decides the answer. A changed worktree outranks a worker failure and a
// cancellation, and the synthesis is looked at only when the worker succeeded.
Result<std::string> orch_after_runner(const OrchRunnerEnd& end, const Result<void>& worker,
                                      FinalSynthesisSlot& final_synthesis) {
  // A journal write that fails is dropped, so the caller still gets the run's own error.
  auto journal = [&](std::string_view code, std::string_view message, bool retryable) {
    (void)diag_record_error(end.home, "mission", code, end.run_id, end.project_id, message, retryable);
  };
  std::error_code ec;
  // Read before the worktree comparison, so a stop file that appears during it does not turn a
  // failure into a cancellation. With the error code overload a failed lookup counts as no stop
  // instead of throwing.
  const bool stop_requested = std::filesystem::exists(end.stop_path, ec);
  // Without a baseline there is nothing to compare with, and the boundary check is skipped.
  if (end.baseline) {
    auto changed = pilot_worktree_changes(*end.baseline);
    if (!changed) {
      journal("consultation_boundary_check_failed", changed.error(), true);
      return std::unexpected(orch_error::kGitCheck.text());
    }
    if (!changed->empty()) {
      // The paths may name private files: the journal says only that some changed.
      journal("consultation_boundary_violation", "mutation Git détectée pendant la consultation ; chemins non journalisés",
              false);
      return std::unexpected(orch_error::kBoundary.text());
    }
  }
  if (!worker) {
    journal("consultation_failed", worker.error(), true);
    return std::unexpected(orch_classify_failure(worker.error(), stop_requested));
  }
  // Copies the text and leaves the slot as it was. A slot never filled gives an empty string,
  // which the blank check below refuses as a missing synthesis.
  auto text = final_synthesis.with([](std::optional<std::string>& held) { return held.value_or(""); },
                                   "synthèse finale indisponible");
  if (!text) return std::unexpected(text.error());
  // Trimming serves the test alone; the text is returned with its blanks intact.
  if (text_trim_ws_view(*text).empty()) return std::unexpected(orch_error::kNoSynthesis.text());
  return *text;
}

bool team_has_official_cli_target(const std::vector<TeamBinding>& targets) {
  return std::ranges::any_of(targets, [](const auto& b) { return is_official_cli_target(text_trim_ws_view(b.target)); });
}

namespace {

constexpr RecordField kSealFields[] = {CORVANE_RECORD_FIELDS_CAMEL(
    ConsultationSeal, consultation_id, consultation_run_id, project_id, task_sha256, spec_sha256, team_sha256, intent,
    operator_request_id, hermes_consultant_applied, spec, expires_at)};
constexpr RecordTable<ConsultationSeal> kSeal{{.fields = kSealFields, .name = "ConsultationSeal"}};

}  // namespace

Json consultation_seal_json(const ConsultationSeal& seal) { return record_to_json(kSeal, seal); }

// Without a binding the intent is "consult_then_build" and no build is preauthorized here; with
// one, the intent and request come from it, and full_mission decides the preauthorization.
SealPair orch_build_consultation_seal(std::string_view run_id, std::string_view project_id, std::string_view task,
                                      std::string_view synthesis, std::string_view team_sha256,
                                      const ActiveOperatorConsultation* binding, std::uint64_t sealed_at) {
  SealedConsultation entry = sealed_consultation_new(
      fmt::format("c{}", unique_timestamp_nanos()), text_trim_ws(project_id), task, std::string(synthesis),
      std::string(team_sha256), binding ? binding->intent : std::string("consult_then_build"), sealed_at);
  if (binding) {
    entry.operator_request_id = binding->request_id;
    entry.operator_request_sha256 = binding->request_sha256;
    entry.operator_build_preauthorized = binding->full_mission;
  }
  // Filled by position, so the values must follow the struct's declaration order. They are copied
  // out of the entry, which has to stay whole until the return moves it.
  ConsultationSeal seal{entry.consultation_id, std::string(run_id), entry.project_id, entry.task_sha256,
                        entry.spec_sha256,     entry.team_sha256,   entry.intent,      entry.operator_request_id,
                        binding != nullptr && binding->hermes_consultant_requested,  entry.spec,
                        entry.expires_at};
  return {std::move(entry), std::move(seal)};
}

// Both halves must carry the same intent, and the preauthorization, which is set on the entry, is
// withdrawn with it. The operator request's identifiers are kept.
void orch_force_consult_only(SealPair& pair) {
  pair.first.intent = "consult_only";
  pair.second.intent = "consult_only";
  pair.first.operator_build_preauthorized = false;
}

Result<ConsultationSeal> orch_seal_mission(const std::filesystem::path& home, const MissionSealInput& in) {
  auto record = [&](std::string_view level, std::string_view code, std::string_view state, std::string_view message,
                    bool final_event, std::optional<std::uint64_t> deadline) {
    return orch_diag_record(home, in.run_id, in.project_id, level, code, state, message, final_event, final_event,
                            deadline);
  };
  std::error_code ec;
  // Tested before anything is created, so a cancelled mission leaves no journey and no entry. If
  // the cancellation can't be journaled, that error is returned instead.
  if (std::filesystem::exists(in.stop_file, ec)) {
    if (auto r = record("warning", "orch_cancelled_before_seal", "cancelled",
                        "Annulation reçue avant scellement ; aucun Journey ni reçu final créé", true, std::nullopt);
        !r)
      return std::unexpected(r.error());
    return std::unexpected(orch_error::kCancelledBeforeSeal.text());
  }

  auto pair = orch_build_consultation_seal(in.run_id, in.project_id, in.task, in.synthesis, in.team_sha256, in.binding,
                                           unix_now_secs());
  // Has to come before build_go_put, otherwise the stored entry would still carry the build intent
  // and any preauthorization.
  if (in.official_cli_team) orch_force_consult_only(pair);
  const ConsultationSeal& seal = pair.second;

  // Takes its expiry from the seal rather than computing one, so a clock that ticks between the
  // two readings can't give them different deadlines.
  auto journey = journey_new_consulted(seal.consultation_id, seal.project_id, seal.consultation_run_id,
                                       seal.task_sha256, seal.spec_sha256, seal.team_sha256, unix_now_secs(),
                                       seal.expires_at);
  if (!journey) return std::unexpected(journey.error());
  if (in.binding) {
    journey = journey_bind_operator_request(std::move(*journey), in.binding->request_id, in.binding->request_sha256);
    if (!journey) return std::unexpected(journey.error());
  }
  // Created ahead of the entry: when this fails, build_go_put is never reached and the caller gets
  // the receipt error, whether or not the failure could be journaled.
  if (auto created = journey_create(home, std::move(*journey)); !created) {
    (void)record("error", "orch_consultation_seal_failed", "failed",
                 "La synthèse existe mais son reçu local n'a pas pu être scellé", true, std::nullopt);
    return std::unexpected(orch_receipt_error(created.error()));
  }

  if (auto put = build_go_put(pair.first); !put) return std::unexpected(put.error());

  // A full mission with an official CLI team was reduced to consultation above, so it is journaled
  // as an ordinary seal that authorizes no writing.
  const bool operator_mission = in.binding && in.binding->full_mission && !in.official_cli_team;
  auto sealed = operator_mission
                    ? record("info", "operator_mission_consultation_sealed", "consulted",
                             "Consultation scellée ; l'autorisation native initiale permet la construction bornée",
                             false, seal.expires_at)
                    : record("info", "orch_consultation_sealed", "consulted",
                             "Consultation scellée ; synthèse brute exclue du journal et écriture non autorisée", false,
                             seal.expires_at);
  if (!sealed) return std::unexpected(sealed.error());
  return seal;
}

}  // namespace corvane
