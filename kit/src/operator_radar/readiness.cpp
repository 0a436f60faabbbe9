/*
 * Answers whether one project can be consulted or built right now, as a JSON document with sorted
 * keys. The live entry point starts the tmux look, reads the projects and gathers an inventory,
 * then hands all of it to the pure builder, which also accepts a hand-made inventory. The builder
 * picks a project, settles a team for each mode, runs two eligibility reports and condenses them
 * into flags, blockers and one French hint. The slower look at clients and local models is kept in
 * a process-wide slot behind a lock, aged by a clock that tests can replace.
 */
#include "operator_radar/readiness.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "operator/eligibility.hpp"
#include "operator/route.hpp"
#include "operator/teams.hpp"
#include "platform/sync.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

struct LabelRule {
  std::string_view marker;
  std::string_view label;
};

// Order matters because the first marker found wins: "session lost after quota" gets the quota
// label, since that row precedes "session". Markers must stay lower case, as the text is lowered
// before the search.
constexpr std::array<LabelRule, 10> kLabelRules{{
    {"approval_dialog", "validation attendue dans le client"},
    {"trust_dialog", "validation attendue dans le client"},
    {"quota", "quota fournisseur temporairement bloquant"},
    {"authentication", "authentification du client attendue"},
    {"local_synthesizer", "synthèse locale indisponible"},
    {"model_unavailable", "synthèse locale indisponible"},
    {"timeout", "agent en retard"},
    {"délai", "agent en retard"},
    {"session", "session de travail indisponible"},
    {"worker", "session de travail indisponible"},
}};

// Compared whole against a row's state, unlike the label markers, so "agent_trust_dialog" would
// not count here. A state added here also needs a matching marker above, or its note falls back to
// the generic label.
constexpr std::array<std::string_view, 4> kWaitingClientStates{"approval_dialog", "authentication", "trust_dialog",
                                                               "quota_dialog"};

// One remembered probe. The first three fields are its key and `at` is its age mark; a change in
// any key field makes the offer unusable.
struct OfferSeen {
  std::filesystem::path home;
  std::optional<std::string> ollama_host;
  bool with_clients = false;
  std::chrono::steady_clock::time_point at;
  OperatorMachineOffer offer;
};

// A single slot for the whole process, built on first use. Callers alternating between two homes
// replace each other's entry and probe every time.
PoisonMutex<std::optional<OfferSeen>>& offer_seen() {
  static PoisonMutex<std::optional<OfferSeen>> seen;
  return seen;
}

// Nanoseconds of the steady clock set by a test; kNoTestClock otherwise.
constexpr std::int64_t kNoTestClock = INT64_MIN;
std::atomic<std::int64_t> g_test_clock{kNoTestClock};

std::chrono::steady_clock::time_point offer_clock_now() {
  const std::int64_t set = g_test_clock.load();
  if (set == kNoTestClock) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(set));
}

// Unset and set-but-empty stay distinct values, so switching between them also misses the kept
// offer.
std::optional<std::string> ollama_host_setting() {
  const char* host = std::getenv("OLLAMA_HOST");
  return host ? std::optional<std::string>(host) : std::nullopt;
}

// The offer the view saw last for this home and Ollama address while it is
// younger than kOperatorReadinessOfferAge, else probed now (never while the
// lock is held) and kept. A poisoned lock only costs the probe.
OperatorMachineOffer readiness_offer(const std::filesystem::path& home, bool with_clients) {
  const auto host = ollama_host_setting();
  const auto now = offer_clock_now();
  auto kept = offer_seen().with(
      [&](std::optional<OfferSeen>& seen) -> std::optional<OperatorMachineOffer> {
        // `with_clients` must match exactly: an offer probed with clients does not serve a call
        // without them.
        if (!seen || seen->home != home || seen->ollama_host != host || seen->with_clients != with_clients) {
          return std::nullopt;
        }
        // The bound is inclusive: an offer exactly 10 s old is reused, one nanosecond more is not.
        // A clock set back before `at` also forces a probe.
        if (now < seen->at || now - seen->at > kOperatorReadinessOfferAge) return std::nullopt;
        return seen->offer;
      },
      "offre de la machine indisponible");
  // The outer test covers a lock that could not be used, the inner one a slot that did not fit.
  if (kept && *kept) return std::move(**kept);
  // The lock is free during the probe, so two threads that both miss will both probe and the later
  // store stays. `now` was read before probing, so the probe's own duration counts towards the
  // age.
  OperatorMachineOffer offer = operator_machine_offer(with_clients);
  (void)offer_seen().with(
      [&](std::optional<OfferSeen>& seen) { seen = OfferSeen{home, host, with_clients, now, offer}; },
      "offre de la machine indisponible");
  return offer;
}

Json texts_json(const std::vector<std::string>& texts, std::size_t cap = SIZE_MAX) {
  Json out = Json::array();
  for (std::size_t i = 0; i < texts.size() && i < cap; ++i) out.push_back(texts[i]);
  return out;
}

}  // namespace

std::string radar_dialog_label(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  for (const auto& rule : kLabelRules) {
    if (lowered.find(rule.marker) != std::string::npos) return std::string(rule.label);
  }
  return "ressource temporairement indisponible";
}

Result<Json> operator_project_readiness_of(const std::vector<ProjectProfile>& projects,
                                           const OperatorAgentInventory& inventory,
                                           const std::optional<std::string>& project_id,
                                           const std::optional<std::vector<std::string>>& agents) {
  // An id made only of blanks becomes empty, which means the first configured project rather than
  // an unknown one.
  const std::string wanted = project_id ? text_trim_ws(*project_id) : std::string();
  const ProjectProfile* chosen = nullptr;
  for (const auto& p : projects) {
    if (!p.configured) continue;
    if (wanted.empty() || p.id == wanted) {
      chosen = &p;
      break;
    }
  }
  if (!chosen) return std::unexpected(std::string(wanted.empty() ? "aucun atelier configuré" : "vudizuz Operator non configuré"));
  const ProjectProfile project = project_clone(*chosen);

  // Repeats stay: the report flags them.
  std::vector<std::string> team;
  // " FABLE " becomes "fable" and blank entries vanish, so a list of blanks ends up as an empty
  // team.
  if (agents) {
    for (const auto& entry : *agents) {
      std::string t = text_trim_ws(entry);
      if (!t.empty()) team.push_back(ascii_lower(t));
    }
  }
  std::vector<std::string> build_team = team;
  std::vector<std::string> consult_team = team;
  // With no named agent, each mode picks its own default team, so the two reports may cover
  // different agents.
  if (team.empty()) {
    build_team = operator_select_team(project, kOperatorConsultThenBuild, inventory);
    consult_team = operator_select_team(project, kOperatorConsultOnly, inventory);
  }

  const auto build = operator_eligibility_report(project, build_team, kOperatorConsultThenBuild, inventory);
  const auto consult = operator_eligibility_report(project, consult_team, kOperatorConsultOnly, inventory);
  const auto usable_build = operator_agent_eligibility_rows(build, kOperatorConsultThenBuild, inventory);
  const auto usable_consult = operator_agent_eligibility_rows(consult, kOperatorConsultOnly, inventory);
  const auto route = operator_consultation_route_build(consult, inventory);

  std::vector<std::string> notes;
  Json agent_states = Json::array();
  // Rows come from the build report alone, so a client waiting only in the consult team adds no
  // note.
  for (const auto& row : build.agent_rows) {
    agent_states.push_back(operator_agent_eligibility_to_json(row));
    for (auto state : kWaitingClientStates) {
      if (row.state == state) {
        notes.push_back(row.id + " : " + radar_dialog_label(row.state));
        break;
      }
    }
  }

  // The branches run from best to worst and the first match decides: a ready build hides waiting
  // clients, and waiting clients hide the missing workers.
  std::string hint;
  if (build.build_ready) {
    hint = "Build VERT · workers managés · GO possible après autorisation";
  } else if (!notes.empty()) {
    hint = "Clients en attente · " + fmt::format("{}", fmt::join(notes, " ; "));
  } else if (usable_build.empty() && consult.consult_ready) {
    hint = "Consultation disponible · pas de build (workers managés manquants)";
  } else if (usable_build.empty()) {
    hint = "Sessions incomplètes · ouvrir workers managés ou panneaux CLI";
  } else {
    // Reached when some agents could build but the build as a whole is blocked, so `usable_build`
    // is never empty here.
    hint = "Build partiel · workers " + fmt::format("{}", fmt::join(usable_build, "+")) + " · lire blockers";
  }

  Json doc = Json::object();
  doc["agentStates"] = std::move(agent_states);
  doc["buildBlockers"] = texts_json(build.blocking_codes, kOperatorReadinessBlockers);
  doc["buildPath"] = "managed_workers";
  doc["buildReady"] = build.build_ready;
  doc["consultBlockers"] = texts_json(consult.blocking_codes, kOperatorReadinessBlockers);
  doc["consultOnlyReady"] = consult.consult_ready;
  doc["consultPath"] = route.mode;
  doc["consultationTransports"] = std::move(operator_consultation_route_to_json(route)["routes"]);
  doc["gitReady"] = build.git_ready;
  doc["hint"] = hint;
  // Set from the notes and not from the hint, so it can be true beside a green hint.
  doc["humanActionRequired"] = !notes.empty();
  doc["projectId"] = project.id;
  doc["projectName"] = project.name;
  doc["schema"] = kOperatorReadinessSchema;
  doc["usableBuildAgents"] = texts_json(usable_build);
  doc["usableConsultAgents"] = texts_json(usable_consult);
  doc["writeModeReady"] = build.write_mode_ready;
  return json_sorted_keys(doc);
}

void operator_readiness_clock_for_tests(std::optional<std::chrono::steady_clock::time_point> now) {
  g_test_clock.store(now ? std::chrono::duration_cast<std::chrono::nanoseconds>(now->time_since_epoch()).count()
                         : kNoTestClock);
}

Result<Json> operator_project_readiness(const std::filesystem::path& home,
                                        const std::optional<std::string>& project_id,
                                        const std::optional<std::vector<std::string>>& agents) {
  // tmux lists the panes while the projects are read.
  auto panes = operator_inventory_look_started();
  // `projects` is a view into `scan`, and the inventory and the document use the same profiles, so
  // `scan` must stay alive to the end.
  const auto scan = projects_scan_shared(home);
  const std::span<const ProjectProfile> projects = scan->profiles;
  // Only the project described reads its clients' rows.
  const std::string wanted = project_id ? text_trim_ws(*project_id) : std::string();
  // This must follow the same choice rule as the builder, or the client rows would be read for a
  // different project than the one described.
  const auto chosen = std::find_if(projects.begin(), projects.end(), [&wanted](const ProjectProfile& p) {
    return p.configured && (wanted.empty() || p.id == wanted);
  });
  OperatorInventoryScope scope{.folders = scan->folders};
  // Without a match the scope names no project, and the builder then returns the choice error.
  if (chosen != projects.end()) scope.clients_of = chosen->id;
  const auto inventory = operator_agent_inventory_of(
      projects, [&home](bool with_clients) { return readiness_offer(home, with_clients); }, std::move(panes), scope);
  return operator_project_readiness_of(scan->profiles, inventory, project_id, agents);
}

}  // namespace corvane
