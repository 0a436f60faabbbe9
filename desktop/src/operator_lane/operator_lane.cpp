/*
 * Takes one Operator request at a time through an authorization lane held in memory, while the
 * requests themselves live in a queue under `home`. A native dialog arms the lane for an exact id
 * and fingerprint; a claim then turns the armed slot into the active one and takes a lease that
 * keeps other processes out. The active slot is emptied by a consulted, failed or declined mark,
 * by an abort, or by expiry. `oplane_expire_active` does the clean-up and builds the status, so
 * most entry points go through it. Slow work such as dialogs, inventory and stopping a mission
 * stays outside the lane lock, and what was read before it is read again afterwards.
 */
#include "operator_lane/operator_lane.hpp"

#include <array>
#include <set>
#include <utility>

#include "lib/native_dialogs.hpp"
#include "operator/eligibility.hpp"
#include "operator/request.hpp"
#include "operator/transitions.hpp"
#include "operator_execution/store.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "projects/project.hpp"
#include "run_state/engine_records.hpp"
#include "run_state/mission_state.hpp"

namespace corvane {
namespace {

// The one intent that leads to a build; it selects the dialog's wording and the full-mission flag
// of the lane.
constexpr std::string_view kCompleteMission = "consult_then_build";
constexpr std::string_view kExpiredReason = "Consultation desktop expiree avant scellement.";
constexpr std::string_view kAbortReason = "Consultation annulée depuis le cockpit.";
constexpr std::string_view kNotFound = "demande Operator introuvable";
constexpr std::string_view kNotActive = "demande differente de la consultation Operator active";

// The single lane of the process, created on first use. The test scope is built on this same
// holder, so code must reach the lane through `operator_lane()` and not keep its own.
Replaceable<OperatorLaneRecord>& current_lane() {
  static Replaceable<OperatorLaneRecord> lane;
  return lane;
}

// Saturating, so a time close to the maximum gives a window ending at the maximum instead of
// wrapping round to a moment long past.
std::uint64_t plus_window(std::uint64_t now) { return saturating_add_u64(now, kOperatorLaneWindowSecs); }

// A string_view does not convert to std::string by itself, which the error side of `Result` needs.
std::string err(std::string_view text) { return std::string(text); }

// A lease name for any request id: at most 40 letters, digits or dashes.
std::string consultation_lease_name(std::string_view request_id) {
  // The prefix has 13 characters and 27 hex digits follow, which makes exactly 40. Hashing also
  // keeps slashes or other odd characters of an id out of the name.
  return "consultation-" + sha256_hex(request_id).substr(0, 27);
}

std::string held_elsewhere(const LeaseHolder& holder) {
  std::string text = "demande Operator déjà prise en charge par un autre processus Corvane";
  if (holder.pid) text += " (pid " + std::to_string(*holder.pid) + ")";
  return text;
}

// Starts from an explicit array, so no bindings gives `[]` and not null.
Json bindings_json(const std::vector<OperatorSessionBinding>& bindings) {
  Json out = Json::array();
  for (const auto& b : bindings) out.push_back(Json{{"agentId", b.agent}, {"target", b.target}});
  return out;
}

// The lane events, one row per code.
struct LaneEvent {
  std::string_view level, code, state, message;
  bool terminal, retryable;
};
// The rows are filled by position: level, code, state, message, then `terminal` and `retryable`.
// Swapping the last two would compile without a word.
constexpr LaneEvent kRequested{"info", "operator_native_authorization_requested", "awaiting_human",
                               "Dialogue natif ouvert pour la demande exacte ; tâche non journalisée", false, false};
constexpr LaneEvent kCancelled{"warning", "operator_native_authorization_cancelled", "pending",
                               "Autorisation native annulée ; aucun agent lancé", false, true};
constexpr LaneEvent kArmed{"info", "operator_lane_armed", "armed", "Lane one-shot armée pour la demande exacte",
                           false, false};
constexpr LaneEvent kArmFailed{"error", "operator_lane_arm_failed", "failed",
                               "La lane n'a pas pu être armée pour la demande exacte", true, true};
constexpr LaneEvent kClaimStarted{"info", "operator_claim_started", "running",
                                  "Préflight de prise en charge démarré ; sessions observées sans contenu brut",
                                  false, false};
constexpr LaneEvent kClaimFailed{"error", "operator_claim_failed", "failed",
                                 "La demande n'a pas franchi le préflight de prise en charge", true, true};

void record(const std::filesystem::path& home, const OperatorRequest& request, const LaneEvent& e) {
  oplane_record_event(home, request, e.level, e.code, e.state, e.message, e.terminal, e.retryable);
}

// `code` is what a caller may send; `message` is the fixed text that reaches the journal.
struct BlockReason {
  std::string_view code, message;
};
// A closed list: `operator_lane_mark_claim_blocked` refuses any other code, so a caller's free
// text does not enter the journal.
constexpr std::array<BlockReason, 4> kBlockReasons{{
    {"orch_busy", "Prise en charge bloquée : le cockpit traite déjà une autre action"},
    {"build_active", "Prise en charge bloquée : une construction est déjà active"},
    {"deadline_active", "Prise en charge bloquée : une consultation est déjà active"},
    {"no_projects", "Prise en charge bloquée : registre de projets indisponible"},
}};

// Builds what the person agrees to. `full` must come from the intent of the same request, since
// the text promises either a build or none at all.
std::string dialog_body(const std::filesystem::path& home, const OperatorRequest& request, bool full) {
  const auto project = projects_find(home, request.project_id);
  std::string team;
  for (const auto& agent : request.selected_agents) {
    if (!team.empty()) team += " + ";
    team += agent;
  }
  // A project that cannot be found does not block the dialog; a general name takes its place.
  // Agents "codex" and "fable" appear as "codex + fable".
  std::string body = "Vudizuz : " + (project ? project->name : std::string("Vudizuz Corvane")) + "\nÉquipe : " + team;
  body += full ? "\n\nAutoriser cette mission complète unique pendant 15 minutes ? Corvane consultera cette équipe, "
                 "scellera la synthèse, puis modifiera uniquement les fichiers bornés et exécutera les gates. Aucun "
                 "second clic ne sera demandé. Aucune publication ni aucun déploiement."
               : "\n\nAutoriser cette consultation unique pendant 15 minutes ? Aucune construction ne sera autorisée "
                 "par ce geste.";
  if (request.hermes_consultant)
    body += "\n\nAvis Hermes Agent ACP inclus : provider externe possible, coût ou quota non attesté. Hermes n'ouvre "
            "pas le projet et ne peut rien construire.";
  return body;
}

// Steps after the dialog: reload, check, arm under the lock, then the status.
Result<OperatorLaneState> arm_after_dialog(const std::filesystem::path& home, const std::string& id,
                                           std::string_view sha, const LaneClock& clock) {
  // Read after the dialog, which may have stayed open for long: expiry is judged, and the window
  // begins, at the moment of consent.
  const std::uint64_t now = clock();
  const auto request = operator_request_load(home, id);
  if (!request) return std::unexpected(err(kNotFound));
  // A claimed request can be armed again, for instance when the process that claimed it has gone;
  // the holder check below rules out one still being consulted.
  const bool armable = request->status == operator_status::pending || request->status == operator_status::claimed;
  if (request->request_sha256 != sha || !armable || operator_request_is_expired(*request, now))
    return std::unexpected(err("demande Operator non armable ou empreinte différente"));
  auto armed = operator_lane().with(
      [&](OperatorLane& lane) -> Result<void> {
        if (lane.active_request_id) return std::unexpected(err("une demande Operator est deja en consultation"));
        // Armed here, it could only be claimed again by a second consultation.
        if (auto holder = oplane_consultation_holder(home, request->request_id))
          return std::unexpected(held_elsewhere(*holder));
        // Arming the same request again simply renews its window. With `enabled_until` at 1000,
        // another request is refused at 999 and may take the lane over from 1000 on.
        if (now < lane.enabled_until && lane.armed_request_id != request->request_id)
          return std::unexpected(err("la lane Operator est déjà armée pour une autre demande"));
        // The window and the three armed fields change together under the lock; a claim relies on
        // them describing the same request.
        lane.enabled_until = plus_window(now);
        lane.armed_full_mission = request->intent == kCompleteMission;
        lane.armed_request_id = request->request_id;
        lane.armed_request_sha256 = request->request_sha256;
        return {};
      },
      kOperatorLaneUnavailable);
  // Two layers of failure: first the lane could not be entered, then the callback itself refused.
  if (!armed) return std::unexpected(armed.error());
  if (!*armed) return std::unexpected(armed->error());
  return oplane_expire_active(home, clock);
}

// Steps after the preflight, under the lane lock.
Result<OperatorRequest> claim_locked(OperatorLane& lane, const std::filesystem::path& home,
                                     const OperatorRequest& reloaded, const std::string& id, std::string_view sha,
                                     std::uint64_t now, const std::vector<OperatorSessionBinding>& bindings) {
  // Zero means closed, not "ends at time zero". An expired lane is emptied on the spot, so its old
  // authorization cannot serve again.
  if (lane.enabled_until == 0 || now > lane.enabled_until) {
    lane.empty_armed();
    return std::unexpected(err("lane Operator fermee ou expiree"));
  }
  // Compares with the copy reloaded after the preflight, so a request whose fingerprint changed
  // meanwhile is refused.
  if (lane.armed_request_id != reloaded.request_id || lane.armed_request_sha256 != reloaded.request_sha256)
    return std::unexpected(err("la lane Operator n'est pas armée pour cette demande exacte"));
  if (lane.active_request_id) return std::unexpected(err("la lane Operator a deja consomme sa consultation"));
  // Taken before the queue is asked, so that of two processes claiming at
  // once only one goes on; given back with any refusal that follows.
  auto lease = oplane_take_consultation_lease(home, reloaded.request_id);
  // From here on each early return destroys `lease` and frees the request for other processes.
  if (!lease) return std::unexpected(lease.error());
  // A request already claimed cannot be claimed a second time; it is loaded as it stands instead.
  // Both calls receive the caller's fingerprint.
  auto claimed = reloaded.status == operator_status::claimed ? operator_request_load_claimed(home, id, sha, now)
                                                              : operator_request_claim(home, id, sha, now);
  if (!claimed) return claimed;
  // Saved first, because `empty_armed` resets the flag. Emptying the armed slot is what makes an
  // authorization good for one claim.
  const bool full = lane.armed_full_mission;
  lane.empty_armed();
  lane.active_request_id = claimed->request_id;
  lane.active_request_sha256 = claimed->request_sha256;
  lane.active_full_mission = full;
  // The consultation may not outlive its request: with a window ending at 1900 and a request
  // expiring at 1500, the slot ends at 1500.
  lane.active_until = std::min(plus_window(now), claimed->expires_at);
  // Copied, since the caller still returns its own bindings in the summary.
  lane.active_target_bindings = bindings;
  // From now on the lease lives as long as the active slot.
  lane.active_lease = std::move(*lease);
  return claimed;
}

// Empties the slot after the queue has accepted the new status. If the queue refused, the slot and
// its lease stay, so the caller can try again.
Result<OperatorRequestSummary> summary_after_release(Result<OperatorRequest> updated) {
  if (!updated) return std::unexpected(updated.error());
  if (auto released = oplane_release_active(updated->request_id, updated->request_sha256); !released)
    return std::unexpected(released.error());
  return oplane_request_summary(*updated);
}

}  // namespace

// Closes the authorization without touching an active consultation.
void OperatorLane::empty_armed() {
  armed_request_id.reset();
  armed_request_sha256.reset();
  enabled_until = 0;
  armed_full_mission = false;
}

// Hands the lease to the caller, who decides when it ends; ignoring the result releases it at
// once. The armed fields are left alone.
std::optional<LeaseGuard> OperatorLane::empty_active() {
  active_request_id.reset();
  active_request_sha256.reset();
  active_until = 0;
  active_full_mission = false;
  active_target_bindings.clear();
  // A plain move would leave the optional filled with a moved-from guard; the exchange leaves it
  // empty.
  return std::exchange(active_lease, std::nullopt);
}

OperatorLaneRecord& operator_lane() { return current_lane().get(); }

ScopedOperatorLaneForTests::ScopedOperatorLaneForTests() : Scope(current_lane()) {}

LaneClock lane_system_clock() { return [] { return unix_now_secs(); }; }

// Fails when another holder has the lease, and in that case names it.
Result<LeaseGuard> oplane_take_consultation_lease(const std::filesystem::path& home, std::string_view request_id) {
  const auto folder = operator_requests_dir(home);
  const auto name = consultation_lease_name(request_id);
  auto taken = lease_live_try_acquire_below(home, folder, name);
  if (taken) return taken;
  // The holder may vanish between the two calls; then the acquisition's own error is returned.
  if (auto holder = lease_live_holder(folder, name)) return std::unexpected(held_elsewhere(*holder));
  return std::unexpected(taken.error());
}

// Uses the same folder and name as the taking of the lease; if the two differed, a running
// consultation would go unnoticed.
std::optional<LeaseHolder> oplane_consultation_holder(const std::filesystem::path& home, std::string_view request_id) {
  return lease_live_holder(operator_requests_dir(home), consultation_lease_name(request_id));
}

// Leaves the bindings empty; in this file it is the claim that returns a summary with them filled
// in.
OperatorRequestSummary oplane_request_summary(const OperatorRequest& request) { return {request, {}}; }

Json to_json(const OperatorRequestSummary& summary) {
  const OperatorRequest& r = summary.request;
  // One field of the request drives two flags, the consultant asked for and the possible use of an
  // external provider.
  const bool hermes = r.hermes_consultant.has_value();
  return Json{{"requestId", r.request_id},
              {"projectId", r.project_id},
              {"intent", r.intent},
              {"task", r.task},
              {"taskSha256", r.task_sha256},
              {"selectedAgents", r.selected_agents},
              {"createdAt", r.created_at},
              {"expiresAt", r.expires_at},
              {"status", r.status},
              {"requestSha256", r.request_sha256},
              {"reason", json_optional(r.reason)},
              {"hermesConsultantRequested", hermes},
              {"externalProviderPossible", hermes},
              {"targetBindings", bindings_json(summary.target_bindings)}};
}

// `oneShot` is a constant and not read from the state, because a claim uses the authorization up.
Json to_json(const OperatorLaneState& state) {
  Json pending = Json::array();
  for (const auto& s : state.pending) pending.push_back(to_json(s));
  return Json{{"enabled", state.enabled},
              {"enabledUntil", state.enabled_until},
              {"oneShot", true},
              {"armedRequestId", json_optional(state.armed_request_id)},
              {"activeRequestId", json_optional(state.active_request_id)},
              {"activeUntil", state.active_until},
              {"pending", std::move(pending)}};
}

void oplane_record_event(const std::filesystem::path& home, const OperatorRequest& request, std::string_view level,
                         std::string_view code, std::string_view state, std::string_view message, bool terminal,
                         bool retryable) {
  operator_request_journal(home, request, level, code, state, message, terminal, retryable);
}

// Works in two passes under the lock, with the queue write between them. The first frees an
// overdue active slot, the second closes an overdue armed one and lists what is waiting. Calling
// it therefore changes the lane even when the caller just wants the status.
Result<OperatorLaneState> oplane_expire_active(const std::filesystem::path& home, const LaneClock& clock) {
  const std::uint64_t now = clock();
  struct Copies {
    std::optional<std::string> id, sha;
    std::optional<LeaseGuard> lease;  // kept until the request is marked
  };
  auto expired = operator_lane().with(
      [&](OperatorLane& lane) -> std::optional<Copies> {
        // The slot is still valid at its last second: with `active_until` at 1000 it expires at
        // 1001. Zero means no deadline is running.
        if (lane.active_until == 0 || now <= lane.active_until) return std::nullopt;
        // Copied before `empty_active`, which resets both values.
        Copies copies{lane.active_request_id, lane.active_request_sha256, std::nullopt};
        copies.lease = lane.empty_active();
        return copies;
      },
      kOperatorLaneUnavailable);
  if (!expired) return std::unexpected(expired.error());
  // Marked outside the lock; the slot stays empty whatever the queue says.
  if (*expired && (*expired)->id && (*expired)->sha)
    (void)operator_request_mark_failed(home, *(*expired)->id, *(*expired)->sha, kExpiredReason, now);
  // Ends the lease here, after the marking and before the list below asks who holds which request.
  expired->reset();

  // Built in one go under the lock, so the slots reported and the requests left out because of
  // them belong to the same moment.
  return operator_lane().with(
      [&](OperatorLane& lane) {
        // At the exact end, say 1000, `enabled` below is already false while the armed id is still
        // shown; at 1001 both are gone.
        if (lane.enabled_until != 0 && now > lane.enabled_until) lane.empty_armed();
        // A claimed request with an execution record has already been taken further, so it must
        // not be offered again as waiting.
        std::set<std::string> executed;
        for (const auto& execution : operator_execution_list(home, kOperatorLaneListLimit))
          executed.insert(execution.request_id);
        OperatorLaneState state;
        state.enabled = lane.enabled_until > now;
        state.enabled_until = lane.enabled_until;
        state.armed_request_id = lane.armed_request_id;
        state.active_request_id = lane.active_request_id;
        state.active_until = lane.active_until;
        for (auto& request : operator_request_list(home, kOperatorLaneListLimit)) {
          if (operator_request_is_expired(request, now)) continue;
          const bool waiting = request.status == operator_status::pending ||
                               (request.status == operator_status::claimed && !executed.contains(request.request_id));
          // An empty optional equals no string, so with nothing active this hides no request.
          if (!waiting || lane.active_request_id == request.request_id) continue;
          // Nor one whose consultation runs in another process.
          if (request.status == operator_status::claimed && oplane_consultation_holder(home, request.request_id))
            continue;
          state.pending.push_back(oplane_request_summary(request));
        }
        return state;
      },
      kOperatorLaneUnavailable);
}

// Withdraws the authorization; a consultation already active goes on.
Result<OperatorLaneState> operator_lane_disable(const std::filesystem::path& home, const LaneClock& clock) {
  if (auto emptied = operator_lane().with([](OperatorLane& lane) { lane.empty_armed(); }, kOperatorLaneUnavailable);
      !emptied)
    return std::unexpected(emptied.error());
  return oplane_expire_active(home, clock);
}

// A slot holding another request, or none, is left alone and the call still succeeds.
// `operator_lane_decline` depends on this, since the request it declines need not be active.
Result<void> oplane_release_active(std::string_view request_id, std::string_view request_sha256) {
  return operator_lane().with(
      [&](OperatorLane& lane) {
        if (lane.active_request_id && lane.active_request_sha256 && *lane.active_request_id == request_id &&
            *lane.active_request_sha256 == request_sha256)
          lane.empty_active();
      },
      kOperatorLaneUnavailable);
}

// Three outcomes: an empty value when nothing is active, the consultation when lane and queue
// agree, an error when they do not. A caller must not take the empty value for a failure.
Result<std::optional<ActiveOperatorConsultation>> oplane_verify_consultation_request(const std::filesystem::path& home,
                                                                                     const LaneClock& clock) {
  // Run first, so an overdue consultation is gone before the slot is read.
  if (auto status = oplane_expire_active(home, clock); !status) return std::unexpected(status.error());
  auto copied = operator_lane().with(
      [](OperatorLane& lane) -> Result<std::optional<ActiveOperatorConsultation>> {
        if (!lane.active_request_id) return std::nullopt;
        // The id and fingerprint are set together by a claim, so one without the other is reported
        // as an error and not as "nothing active".
        if (!lane.active_request_sha256) return std::unexpected(err("empreinte de consultation Operator absente"));
        ActiveOperatorConsultation active;
        active.request_id = *lane.active_request_id;
        active.request_sha256 = *lane.active_request_sha256;
        active.full_mission = lane.active_full_mission;
        active.target_bindings = lane.active_target_bindings;
        return active;
      },
      kOperatorLaneUnavailable);
  if (!copied) return std::unexpected(copied.error());
  if (!*copied) return std::unexpected(copied->error());
  // The layers come off one by one: entering the lane, the callback's verdict, then the presence
  // of a consultation.
  if (!**copied) return std::nullopt;
  ActiveOperatorConsultation active = std::move(***copied);
  // Read after the lock: the request may have moved since the copies.
  const auto request = operator_request_load(home, active.request_id);
  if (!request) return std::unexpected(err("demande Operator active introuvable"));
  // The slot alone is no proof: the stored request must have the same fingerprint, still be
  // claimed and not have expired by a fresh reading of the clock.
  if (request->request_sha256 != active.request_sha256 || request->status != operator_status::claimed ||
      operator_request_is_expired(*request, clock()))
    return std::unexpected(err("demande Operator active incohérente"));
  // These fields come from the stored request, while the mission flag and bindings come from the
  // lane as they were fixed at the claim.
  active.project_id = request->project_id;
  active.intent = request->intent;
  active.task_sha256 = request->task_sha256;
  active.selected_agents = request->selected_agents;
  active.expires_at = request->expires_at;
  active.hermes_consultant_requested = request->hermes_consultant.has_value();
  return active;
}

// Gate for marking a consultation consulted or failed. It trims both values, unlike
// `oplane_release_active`, which compares them exactly.
Result<void> oplane_check_active_request(const std::filesystem::path& home, std::string_view request_id,
                                         std::string_view request_sha256, const LaneClock& clock) {
  if (auto status = oplane_expire_active(home, clock); !status) return std::unexpected(status.error());
  const std::string_view id = text_trim_ws_view(request_id);
  const std::string_view sha = text_trim_ws_view(request_sha256);
  auto matches = operator_lane().with(
      [&](OperatorLane& lane) {
        const std::uint64_t now = clock();
        // Strict: with `active_until` at 1000 the last accepted second is 999, one earlier than
        // the moment the slot still survives in `oplane_expire_active`.
        return lane.active_request_id == id && lane.active_request_sha256 == sha && now < lane.active_until;
      },
      kOperatorLaneUnavailable);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return std::unexpected(err(kNotActive));
  return {};
}

Result<OperatorLaneState> operator_lane_enable(const std::filesystem::path& home, std::string_view request_id,
                                               std::string_view request_sha256, const LaneClock& clock) {
  const std::string id = text_trim_ws(request_id);
  const auto request = operator_request_load(home, id);
  if (!request) return std::unexpected(err(kNotFound));
  // Journaled before the dialog opens, so the request for consent leaves a trace even if no answer
  // comes.
  record(home, *request, kRequested);
  const bool full = request->intent == kCompleteMission;
  const ConfirmDialog dialog{
      full ? "Corvane · autoriser la mission complète" : "Corvane · autoriser la consultation",
      dialog_body(home, *request, full), "Autoriser", "Annuler"};
  // Asked without holding the lane lock; otherwise other lane calls would wait as long as the
  // person does.
  const auto accepted = native_dialogs().confirm(dialog);
  // A dialog that could not be shown counts as a refusal: without an explicit yes nothing is
  // armed.
  if (!accepted || !*accepted) {
    record(home, *request, kCancelled);
    return std::unexpected(err(full ? "autorisation native de mission annulée"
                                    : "autorisation native de consultation annulée"));
  }
  // The caller's fingerprint is compared inside this call, after consent and against a fresh copy
  // of the request.
  auto answer = arm_after_dialog(home, id, text_trim_ws_view(request_sha256), clock);
  record(home, *request, answer ? kArmed : kArmFailed);
  return answer;
}

// Moves the armed request into the active slot, with a preflight on the agents first. The lane is
// checked at the end, so a closed lane is reported after the inventory has been taken.
Result<OperatorRequestSummary> operator_lane_claim(const std::filesystem::path& home, std::string_view request_id,
                                                   std::string_view request_sha256, const LaneClock& clock,
                                                   const LaneInventorySource& inventory_source) {
  const std::string id = text_trim_ws(request_id);
  const std::string sha = text_trim_ws(request_sha256);
  const auto first = operator_request_load(home, id);
  if (!first) return std::unexpected(err(kNotFound));
  record(home, *first, kClaimStarted);
  // The steps sit in a lambda so that whichever return refuses, the single check at the end
  // journals the failure.
  auto claimed = [&]() -> Result<OperatorRequestSummary> {
    // Preflight, outside the lane lock: it may take long.
    const OperatorAgentInventory inventory = inventory_source(home);
    // The inventory may have taken a while, so the request is read again and this copy is the one
    // compared with the lane.
    const auto reloaded = operator_request_load(home, id);
    if (!reloaded) return std::unexpected(err(kNotFound));
    const auto project = projects_find(home, reloaded->project_id);
    if (!project) return std::unexpected(err("projet Operator introuvable"));
    const auto report = operator_eligibility_report(*project, reloaded->selected_agents, reloaded->intent, inventory);
    if (!report.eligible) {
      std::string codes;
      // Joined by commas without spaces: two codes "a" and "b" give "a,b".
      for (const auto& code : report.blocking_codes) codes += (codes.empty() ? "" : ",") + code;
      return std::unexpected("demande Operator devenue ineligible: " + codes);
    }
    // Chosen from the same inventory as the eligibility report, so both judge the same state of
    // the sessions.
    auto bindings = operator_bind_agent_sessions(project->id, reloaded->selected_agents, reloaded->intent, inventory);
    if (!bindings) return std::unexpected(bindings.error());
    // Taken after the preflight; an earlier reading would let a window that closed meanwhile pass
    // as open.
    const std::uint64_t now = clock();
    auto locked = operator_lane().with(
        [&](OperatorLane& lane) { return claim_locked(lane, home, *reloaded, id, sha, now, *bindings); },
        kOperatorLaneUnavailable);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return std::unexpected(locked->error());
    // The bindings can be moved now because the lane has received its own copy.
    return OperatorRequestSummary{std::move(**locked), std::move(*bindings)};
  }();
  if (!claimed) record(home, *first, kClaimFailed);
  return claimed;
}

// Notes why a claim did not go ahead. The lane stays armed, so the claim can be tried again until
// the window closes.
Result<OperatorLaneState> operator_lane_mark_claim_blocked(const std::filesystem::path& home,
                                                           std::string_view request_id,
                                                           std::string_view request_sha256, std::string_view reason,
                                                           const LaneClock& clock) {
  const std::string_view code = text_trim_ws_view(reason);
  const auto found = std::ranges::find(kBlockReasons, code, &BlockReason::code);
  // Checked before the request is loaded, so an unknown reason leaves no trace at all.
  if (found == kBlockReasons.end()) return std::unexpected(err("motif de blocage Operator non autorisé"));
  const auto request = operator_request_load(home, text_trim_ws_view(request_id));
  if (!request) return std::unexpected(err(kNotFound));
  const std::string_view sha = text_trim_ws_view(request_sha256);
  const std::uint64_t now = clock();
  auto bound = operator_lane().with(
      [&](OperatorLane& lane) {
        // The stored, the armed and the caller's fingerprint must all be the same, and nothing may
        // be active. Without this, a late caller could journal a block against a request the lane
        // no longer serves.
        return lane.enabled_until != 0 && now <= lane.enabled_until &&
               lane.armed_request_id == request->request_id &&
               lane.armed_request_sha256 == request->request_sha256 && lane.armed_request_sha256 == sha &&
               !lane.active_request_id;
      },
      kOperatorLaneUnavailable);
  if (!bound) return std::unexpected(bound.error());
  if (!*bound) return std::unexpected(err("blocage Operator non lié à la lane armée exacte"));
  oplane_record_event(home, *request, "warning", "operator_claim_blocked", "blocked", found->message, false, true);
  return oplane_expire_active(home, clock);
}

Result<OperatorRequestSummary> operator_lane_decline(const std::filesystem::path& home, std::string_view request_id,
                                                     std::string_view request_sha256, std::string_view reason) {
  // A poisoned lane answers before the queue is touched, so nothing changes.
  if (operator_lane().poisoned()) return std::unexpected(err(kOperatorLaneUnavailable));
  // Works for a request that is merely pending as well as for the active one; in the first case
  // the release finds no match and does nothing.
  return summary_after_release(
      operator_request_decline(home, text_trim_ws_view(request_id), text_trim_ws_view(request_sha256), reason));
}

Result<OperatorRequestSummary> operator_lane_mark_consulted(const std::filesystem::path& home,
                                                            std::string_view request_id,
                                                            std::string_view request_sha256,
                                                            std::string_view consultation_id,
                                                            std::string_view team_sha256, const LaneClock& clock) {
  // The slot must still be this request's and in time, so a consultation that finishes too late
  // cannot seal its result.
  if (auto active = oplane_check_active_request(home, request_id, request_sha256, clock); !active)
    return std::unexpected(active.error());
  return summary_after_release(operator_request_mark_consulted(home, text_trim_ws_view(request_id),
                                                               text_trim_ws_view(request_sha256),
                                                               text_trim_ws_view(consultation_id),
                                                               text_trim_ws_view(team_sha256)));
}

Result<OperatorRequestSummary> operator_lane_mark_failed(const std::filesystem::path& home,
                                                         std::string_view request_id, std::string_view request_sha256,
                                                         std::string_view reason, const LaneClock& clock) {
  // Same gate as for a consulted mark: a late failure report for an earlier consultation cannot
  // empty the slot of the present one.
  if (auto active = oplane_check_active_request(home, request_id, request_sha256, clock); !active)
    return std::unexpected(active.error());
  return summary_after_release(
      operator_request_mark_failed(home, text_trim_ws_view(request_id), text_trim_ws_view(request_sha256), reason));
}

Result<OperatorRequestSummary> operator_lane_abort_active(const std::filesystem::path& home) {
  // The empty error is a placeholder; the callback replaces it whenever it runs, and if the lock
  // is not obtained that error is returned first.
  Result<OperatorRequestSummary> answer = std::unexpected(std::string());
  // Holding the start lock around the whole sequence keeps a start that takes the same lock from
  // slipping in between the stop and the emptying of the slot.
  auto held = engine_start_lock().with(
      [&](std::monostate&) {
        answer = [&]() -> Result<OperatorRequestSummary> {
          auto any = operator_lane().with([](OperatorLane& lane) { return lane.active_request_id.has_value(); },
                                          kOperatorLaneUnavailable);
          if (!any) return std::unexpected(any.error());
          if (!*any) return std::unexpected(err("aucune consultation Operator active"));
          // The lane lock is released while the mission is asked and stopped.
          auto mission = orch_mission_status();
          if (!mission) return std::unexpected(mission.error());
          // If the stop fails the abort ends here, with the request still claimed and the slot
          // still active, as the mission may be running on.
          if (mission->active) {
            if (auto stopped = orch_mission_stop(); !stopped)
              return std::unexpected("annulation Ruvezidoz impossible : " + stopped.error());
          }
          using Copies = std::optional<std::pair<std::string, std::string>>;
          // Read again, because the slot may have expired or been released while the lane lock was
          // free.
          auto copies = operator_lane().with(
              [](OperatorLane& lane) -> Copies {
                if (!lane.active_request_id || !lane.active_request_sha256) return std::nullopt;
                return std::pair{*lane.active_request_id, *lane.active_request_sha256};
              },
              kOperatorLaneUnavailable);
          if (!copies) return std::unexpected(copies.error());
          if (!*copies) return std::unexpected(err("aucune consultation Operator active"));
          const auto& [id, sha] = **copies;
          // Marked before the slot and its lease are released, so another process does not find
          // the request free while it still counts as claimed.
          auto failed = operator_request_mark_failed(home, id, sha, kAbortReason);
          // Emptied even when the queue refused the failure.
          if (auto released = oplane_release_active(id, sha); !released) return std::unexpected(released.error());
          // Looked at after the release: the caller learns of the refused mark, yet the lane is
          // already open for the next request.
          if (!failed) return std::unexpected(failed.error());
          return oplane_request_summary(*failed);
        }();
      },
      kEngineStartLockUnavailable);
  if (!held) return std::unexpected(held.error());
  return answer;
}

}  // namespace corvane
