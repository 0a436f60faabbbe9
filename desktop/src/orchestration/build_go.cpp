/*
 * Decides whether a build may start: the request must match a sealed consultation and carry the
 * one-shot token issued for it. A single slot in memory holds the consultation, and the functions
 * here reach it through with, under its lock. The expected order is build_go_put, build_go_issue,
 * build_reserve_run, then build_consume_go, while build_release_reservation gives a run's claim
 * back. The binding is checked again at each of these stages, since the slot may change whenever
 * its lock is free. Where locks nest, the engine start lock comes first, then the plan record,
 * then this slot. The JSON readers turn a command's argument into the request that these steps
 * compare.
 */
#include "orchestration/build_go.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "continuity/operations.hpp"
#include "journey/queries.hpp"
#include "journey/transitions.hpp"
#include "lib/command_args.hpp"
#include "operator/request.hpp"
#include "orchestration/trace.hpp"
#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/record.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/plan_state.hpp"

namespace corvane {
namespace {

constexpr std::string_view kNoConsultation = "construction refusée : aucune consultation scellée";
constexpr std::string_view kGoRefused = "construction refusée : GO desktop absent, expiré ou déjà consommé";

// Built on first use, which the language makes safe between threads. The Replaceable wrapper lets
// ScopedBuildGoStateForTests put another record in its place.
Replaceable<BuildGoRecord>& current_state() {
  static Replaceable<BuildGoRecord> state;
  return state;
}

// "go" and 64 hexadecimal digits of either case.
bool go_token_well_formed(std::string_view token) {
  // The prefix test must come first: substr(2) throws on a text shorter than two characters. Only
  // the form is judged here. A token whose letters changed case passes, but its digest no longer
  // matches in build_go_check.
  return token.starts_with("go") && is_sha256_hex(token.substr(2), {.any_case = true});
}

// Wraps the text reader in the signature that read_record and read_sequence expect.
Result<Json> lift_text(const Json& value) {
  auto text = read_arg_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return Json(std::move(*text));
}

// Stops at the first element that cannot be read and passes its error on unchanged. An empty array
// is valid and gives an empty array.
Result<Json> read_sequence(const Json& value, const std::function<Result<Json>(const Json&)>& element) {
  if (!value.is_array()) return std::unexpected(json_type_mismatch(value, "a sequence"));
  Json out = Json::array();
  for (const auto& item : value) {
    auto read = element(item);
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return out;
}

using FieldReader = Result<Json> (*)(const Json&);

// Fields in declared order; `required` first. Unknown keys are ignored; a
// field of the wrong kind is refused before a missing one.
template <std::size_t N>
Result<Json> read_record(const Json& value, std::string_view record, const std::array<std::string_view, N>& fields,
                         const std::array<FieldReader, N>& readers, std::size_t required) {
  // Yields one entry per declared field, null where the value has none.
  auto found = record_members(value, fields, record, RecordArrayForm::Exact, 0);
  if (!found) return std::unexpected(std::move(found.error()));
  Json out = Json::object();
  // Absent fields are merely skipped in this pass, so that a wrong kind anywhere wins over a
  // missing field. A request without "task" whose "agents" is a number is refused for "agents".
  for (std::size_t i = 0; i < N; ++i) {
    if (!(*found)[i]) continue;
    auto read = readers[i](*(*found)[i]);
    if (!read) return std::unexpected(std::move(read.error()));
    out[std::string(fields[i])] = std::move(*read);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if ((*found)[i]) continue;
    if (i < required) return std::unexpected(fmt::format("missing field `{}`", fields[i]));
    // An optional field that is absent becomes an empty text, so the result always has all N keys.
    // This fits text fields only: an optional list would need another default.
    out[std::string(fields[i])] = "";
  }
  return out;
}

}  // namespace

// Looks the record up on each call, so a replacement made by a test scope is seen at once. Callers
// should not hold on to the reference.
BuildGoRecord& build_go_state() { return current_state().get(); }

ScopedBuildGoStateForTests::ScopedBuildGoStateForTests() : Scope(current_state()) {}

Result<Json> read_orch_target_request(const Json& value) {
  static constexpr std::array<std::string_view, 2> kFields = {"agent", "target"};
  return read_record<2>(value, "OrchTargetRequest", kFields, {&lift_text, &lift_text}, 2);
}

// The first six fields are required and the token, being last, is optional. A new required field
// has to go before the token, with its reader at the same index and the count raised.
Result<Json> read_orch_build_request(const Json& value) {
  static constexpr std::array<std::string_view, 7> kFields = {"task",   "spec",    "projectId",         "consultationId",
                                                              "agents", "targets", "authorizationToken"};
  // These lambdas capture nothing, which is what lets them convert to the plain function pointer
  // FieldReader.
  FieldReader texts = [](const Json& v) { return read_sequence(v, &lift_text); };
  FieldReader targets = [](const Json& v) { return read_sequence(v, &read_orch_target_request); };
  return read_record<7>(value, "OrchBuildRequest", kFields,
                        {&lift_text, &lift_text, &lift_text, &lift_text, texts, targets, &lift_text}, 6);
}

// Expects a value already accepted by read_orch_build_request: at and get throw on a missing key
// or a wrong kind. The token alone is looked up in a way that allows for its absence.
OrchBuildRequest orch_build_request_from_json(const Json& value) {
  OrchBuildRequest request;
  request.task = value.at("task").get<std::string>();
  request.spec = value.at("spec").get<std::string>();
  request.project_id = value.at("projectId").get<std::string>();
  request.consultation_id = value.at("consultationId").get<std::string>();
  for (const auto& agent : value.at("agents")) request.agents.push_back(agent.get<std::string>());
  for (const auto& target : value.at("targets"))
    request.targets.push_back({target.at("agent").get<std::string>(), target.at("target").get<std::string>()});
  if (const Json* token = json_find(value, "authorizationToken")) request.authorization_token = token->get<std::string>();
  return request;
}

// Seals what the user was shown. The task is kept as a digest alone, the spec as text and digest.
// No token exists at this point: build_go_issue adds it.
SealedConsultation sealed_consultation_new(std::string consultation_id, std::string project_id,
                                           std::string_view task, std::string spec, std::string team_sha256,
                                           std::string intent, std::uint64_t sealed_at) {
  SealedConsultation sealed;
  sealed.consultation_id = std::move(consultation_id);
  sealed.project_id = std::move(project_id);
  // Trimmed here and again at the check, so blanks around the task do not break the match, while
  // any change inside it does.
  sealed.task_sha256 = orch_sha256_hex(text_trim_ws(task));
  sealed.spec = text_trim_ws(spec);
  sealed.spec_sha256 = orch_sha256_hex(sealed.spec);
  sealed.team_sha256 = std::move(team_sha256);
  sealed.intent = std::move(intent);
  // The addition stops at the largest value instead of wrapping round to a moment long past.
  sealed.expires_at = saturating_add_u64(sealed_at, kConsultationValiditySecs);
  return sealed;
}

// Replaces whatever the slot held. An earlier consultation is lost together with its GO, even if
// that was never used.
Result<void> build_go_put(SealedConsultation sealed) {
  return build_go_state().with([&](std::optional<SealedConsultation>& entry) { entry = std::move(sealed); },
                               kBuildGoUnavailable);
}

Result<void> build_go_forget_operator_request(std::string_view request_id, std::string_view request_sha256) {
  return build_go_state().with(
      [&](std::optional<SealedConsultation>& entry) {
        // Both the id and the digest must match, so that a late call cannot clear a newer
        // consultation. An unset optional is never equal to a text, and when nothing matches the
        // call still succeeds.
        if (entry && entry->operator_request_id == request_id && entry->operator_request_sha256 == request_sha256)
          entry.reset();
      },
      kBuildGoUnavailable);
}

// An empty answer covers every case without a usable link: no consultation, another consultation,
// no operator request behind it, or a slot that could not be reached.
std::optional<WorkMission> build_go_operator_mission(std::string_view consultation_id) {
  auto found = build_go_state().with(
      [&](std::optional<SealedConsultation>& entry) -> std::optional<WorkMission> {
        if (!entry || entry->consultation_id != text_trim_ws_view(consultation_id) || !entry->operator_request_id ||
            !entry->operator_request_sha256)
          return std::nullopt;
        return WorkMission{*entry->operator_request_id, *entry->operator_request_sha256};
      },
      kBuildGoUnavailable);
  return found ? *found : std::nullopt;
}

// Compares without changing the entry, so it can be repeated at each stage. The first failing test
// gives the message.
Result<void> consultation_check_build_go(const SealedConsultation& entry, const OrchBuildRequest& request,
                                         std::uint64_t now) {
  if (entry.consumed) return fail("construction refusée : cette consultation a déjà été consommée");
  if (entry.intent != "consult_then_build")
    return fail("construction refusée : cette consultation est strictement read-only");
  // The last second still counts: with expires_at 1000, a request at 1000 passes and one at 1001
  // is refused.
  if (entry.expires_at < now) return fail("construction refusée : la consultation a expiré ; relance-la");
  // Only the request side is trimmed, here and for the project, so the sealed ids must have been
  // stored without blanks around them.
  if (text_trim_ws(request.consultation_id) != entry.consultation_id)
    return fail("construction refusée : reçu de consultation inconnu");
  if (text_trim_ws(request.project_id) != entry.project_id)
    return fail("construction refusée : le projet a changé depuis la consultation");
  if (orch_sha256_hex(text_trim_ws(request.task)) != entry.task_sha256)
    return fail("construction refusée : la mission a changé depuis la consultation");
  const std::string spec = text_trim_ws(request.spec);
  if (orch_sha256_hex(spec) != entry.spec_sha256 || spec != entry.spec)
    return fail("construction refusée : la synthèse ne correspond pas au reçu scellé");
  // The team digest is computed again from the agents and their targets, so a changed session is
  // caught as well as a changed agent. A team that is invalid in itself returns its own error.
  auto team = consultation_team_validate(request.agents, request.targets);
  if (!team) return std::unexpected(team.error());
  if (*team != entry.team_sha256)
    return fail("construction refusée : l'équipe ou ses sessions ont changé depuis la consultation");
  return {};
}

// Adds the token to the binding. A malformed, expired, never issued or different token gets one
// and the same message, whereas a broken binding keeps its precise reason.
Result<void> build_go_check(const SealedConsultation& entry, const OrchBuildRequest& request, std::uint64_t now) {
  if (auto consultation = consultation_check_build_go(entry, request, now); !consultation) return consultation;
  const auto& token = request.authorization_token;
  if (!go_token_well_formed(token) || entry.go_expires_at < now || !entry.go_token_sha256 ||
      *entry.go_token_sha256 != orch_sha256_hex(token))
    return fail(kGoRefused);
  return {};
}

Json build_go_token_json(const BuildGoToken& token) {
  Json j = Json::object();
  j["token"] = token.token;
  j["expiresAt"] = token.expires_at;
  j["oneShot"] = token.one_shot;
  return j;
}

Result<BuildGoToken> build_go_issue(const std::filesystem::path& home, const OrchBuildRequest& request,
                                    const std::function<Result<bool>()>& consent,
                                    const std::function<std::uint64_t()>& now) {
  // The token is the product of this call, so a request that already carries one is out of order.
  if (!request.authorization_token.empty())
    return std::unexpected(std::string("autorisation de build inattendue pendant le GO"));

  // First pass: checked and journalled under the lock, then released for the dialog.
  auto first = build_go_state().with(
      [&](std::optional<SealedConsultation>& entry) -> Result<bool> {
        if (!entry) return std::unexpected(std::string("GO refusé : aucune consultation scellée"));
        // A mismatch found here goes into the journal before it is returned.
        if (auto checked = consultation_check_build_go(*entry, request, now()); !checked) {
          (void)orch_diag_record(home, request.consultation_id, request.project_id, "error",
                                 "orch_build_binding_rejected", "failed", checked.error(), true, true, std::nullopt);
          return std::unexpected(checked.error());
        }
        // The dialog is skipped only if the build was authorised in advance and the consultation
        // is tied to an operator request. Either one alone is not enough.
        return entry->operator_build_preauthorized && entry->operator_request_id.has_value();
      },
      kBuildGoUnavailable);
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::unexpected(first->error());
  if (!first->value()) {
    // A dialog that fails counts as a no: both give the same cancelled message and no token is
    // made.
    auto accepted = consent();
    if (!accepted || !*accepted) return std::unexpected(std::string("GO natif de construction annulé"));
  }

  // Second pass: the store may have changed while the dialog was open.
  const std::uint64_t t = now();
  auto second = build_go_state().with(
      [&](std::optional<SealedConsultation>& entry) -> Result<BuildGoToken> {
        if (!entry) return std::unexpected(std::string("GO refusé : aucune consultation scellée"));
        if (auto checked = consultation_check_build_go(*entry, request, t); !checked)
          return std::unexpected(checked.error());
        BuildGoToken token{random_token("go"), saturating_add_u64(t, kBuildGoValiditySecs), true};
        // The slot keeps the digest alone and the token itself goes to the caller. Issuing again
        // overwrites the digest, so an earlier token stops matching.
        entry->go_token_sha256 = orch_sha256_hex(token.token);
        entry->go_expires_at = token.expires_at;
        return token;
      },
      kBuildGoUnavailable);
  if (!second) return std::unexpected(second.error());
  return std::move(*second);
}

// Checks the GO without spending it: the entry is left unchanged and build_consume_go marks it
// later. The decision runs inside plan_run_build_reserve, which is told by its result whether the
// run may be reserved.
Result<void> build_reserve_run(const std::filesystem::path& home, const OrchBuildRequest& request,
                               std::string_view run_id, const std::filesystem::path& stop_path,
                               std::uint64_t now) {
  // The plan record stays locked while the registry decides.
  return plan_run_build_reserve(run_id, stop_path, [&]() -> Result<void> {
    auto decided = build_go_state().with(
        [&](std::optional<SealedConsultation>& entry) -> Result<void> {
          if (!entry) return fail(kNoConsultation);
          if (auto checked = build_go_check(*entry, request, now); !checked) return checked;
          // A consultation without an operator request needs nothing beyond the GO. The checks
          // below apply only to a linked one.
          if (!entry->operator_request_id) return {};
          const auto op = operator_request_load(home, *entry->operator_request_id);
          if (!op) return fail("construction refusée : demande Operator introuvable");
          // The stored request has to agree on its digest, intent, status and consultation. The id
          // alone would not show that its contents had changed since the link was made.
          if (!entry->operator_request_sha256 || *entry->operator_request_sha256 != op->request_sha256 ||
              op->intent != "consult_then_build" || op->status != "consulted" ||
              op->consultation_id != entry->consultation_id)
            return fail("construction refusée : liaison Operator incohérente");
          return {};
        },
        kBuildGoUnavailable);
    // An outer error means the slot was unavailable. Otherwise the inner result is the decision
    // itself.
    if (!decided) return std::unexpected(decided.error());
    return *decided;
  });
}

// Spends the GO for a run that already holds the plan reservation and has its continuity record on
// disk. All three locks stay held to the end, so the reservation, the journey and the slot cannot
// drift apart between the checks and the marking.
Result<void> build_consume_go(const std::filesystem::path& home, std::string_view run_id,
                              const OrchBuildRequest& request, std::uint64_t now) {
  Result<void> outcome;
  auto start = engine_start_lock().with(
      [&](std::monostate&) {
        auto plan = plan_run_state().with(
            [&](std::optional<PlanRunReservation>& held) -> Result<void> {
              // The reservation may have been released or taken by another run since it was made.
              if (!held || held->run_id != run_id) return fail("réservation de plan absente ou remplacée");
              const auto continuity = continuity_load(home, run_id);
              if (!continuity) return fail("registre de continuité non committé");
              // The consultation id also serves as the journey id, so the record must name this
              // consultation, this project and a build in progress.
              if (continuity->journey_id != text_trim_ws(request.consultation_id) ||
                  continuity->project_id != text_trim_ws(request.project_id) ||
                  continuity->status != ContinuityStatus::Building)
                return fail("registre de continuité incohérent avec le GO");
              auto registry = build_go_state().with(
                  [&](std::optional<SealedConsultation>& entry) -> Result<void> {
                    if (!entry) return fail(kNoConsultation);
                    if (auto checked = build_go_check(*entry, request, now); !checked) return checked;
                    // The journey moves first and the slot is marked last. An error here leaves
                    // consumed and the token digest untouched.
                    if (auto go = journey_consume_go(home, entry->consultation_id, run_id, now); !go)
                      return std::unexpected("reçu de parcours non autorisable : " + go.error());
                    // Authorised but not started would leave the journey stuck, so the
                    // authorisation is handed back. Its own result is ignored, as the caller needs
                    // the error that stopped the start.
                    if (auto started = journey_start_build(home, entry->consultation_id, run_id, now); !started) {
                      (void)journey_release_authorization(home, entry->consultation_id, run_id, now);
                      return std::unexpected("reçu de parcours non démarrable : " + started.error());
                    }
                    // Reached only after both journey steps succeeded. Clearing the digest matters
                    // even with the flag set: build_release_reservation lowers the flag again, and
                    // the old token must not come back with it.
                    entry->consumed = true;
                    entry->go_token_sha256.reset();
                    entry->go_expires_at = 0;
                    return {};
                  },
                  kBuildGoUnavailable);
              if (!registry) return std::unexpected(registry.error());
              return *registry;
            },
            kPlanRunUnavailable);
        outcome = plan ? *plan : Result<void>(std::unexpected(plan.error()));
      },
      kEngineStartLockUnavailable);
  if (!start) return std::unexpected(start.error());
  return outcome;
}

// Undoes a reservation, whether or not its GO was consumed. It answers nothing, and errors along
// the way are dropped.
void build_release_reservation(const std::filesystem::path& home, std::string_view run_id,
                               std::string_view consultation_id) {
  // Done before the reservation is looked at, so the engine's claim for this run is released even
  // if the plan record no longer names it.
  engine_home_release(EngineRecord::Plan, run_id);
  auto cleared = plan_run_state().with(
      [&](std::optional<PlanRunReservation>& held) {
        // Tells whether this call removed the reservation. If another run holds it, the early
        // return below keeps that run's consultation and journey as they are.
        if (!held || held->run_id != run_id) return false;
        held.reset();
        return true;
      },
      kPlanRunUnavailable);
  if (!cleared || !*cleared) return;
  (void)build_go_state().with(
      [&](std::optional<SealedConsultation>& entry) {
        // Makes the consultation usable for another build. After a consumed GO a new token is
        // needed, since the digest is gone. If the run stopped before consuming, the issued token
        // still matches until it expires.
        if (entry && entry->consultation_id == consultation_id) entry->consumed = false;
        // The journey is released only if it names this run and is paused, building or authorised.
        // In any other status it stays as it is.
        const auto journey = journey_load(home, consultation_id);
        if (journey && journey->build_run_id == run_id &&
            (journey->status == journey_status::paused || journey->status == journey_status::building ||
             journey->status == journey_status::authorized))
          (void)journey_release_authorization(home, consultation_id, run_id);
      },
      kBuildGoUnavailable);
}

}  // namespace corvane
