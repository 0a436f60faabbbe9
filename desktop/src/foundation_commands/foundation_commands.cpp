// Page commands over the foundation's records: agent sessions, the message
// bus and the declared budgets.
#include <fmt/format.h>

#include <set>

#include "budget/budget.hpp"
#include "bus/bus.hpp"
#include "foundation_commands/bus_flows.hpp"
#include "foundation_commands/mission_tag.hpp"
#include "lib/command_registry.hpp"
#include "agent_catalog/catalog.hpp"
#include "platform/clock.hpp"
#include "platform/home.hpp"
#include "platform/text.hpp"
#include "session/session.hpp"

namespace corvane {

namespace {

// The bound is inclusive: budget_set_declared_command refuses zero and totals above it, so
// 1,000,000,000 is accepted and 1,000,000,001 is not.
constexpr std::uint64_t kDeclaredCeilingMax = 1'000'000'000;
// One dispatch writes one message per agent of the catalogue at most, each
// holding the task: the task is bounded like a mission text.
constexpr std::size_t kDispatchTaskMaxChars = 12000;

// An agent name becomes part of a bus file name: only letters, digits, "-"
// and "_" may reach it.
bool is_agent_identifier(std::string_view name) {
  // The loop below finds nothing to refuse in an empty name, so that case is turned away first.
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ranges keep the answer independent of the locale. The bytes of an accented letter
    // fail, and so do ".", "/" and spaces, so "../../vault/x" stops at its first character.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item except the first: "fable" and "Codex" joined with ", "
    // give "fable, Codex", and an empty list gives an empty string.
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Json sessions_command() {
  const auto home = state_home_dir();
  // The clock is read once, so that the rows of one answer are judged against the same instant.
  const std::uint64_t now = unix_now_secs();
  Json rows = Json::array();
  for (const auto& s : sessions_list(home)) {
    Json j = Json::object();
    j["id"] = s.id;
    j["model"] = s.model;
    j["project"] = s.project;
    j["online"] = session_seen_within(s, now, kSessionLiveWindowSecs);
    rows.push_back(std::move(j));
  }
  return rows;
}

Json bus_flows_command() {
  Json rows = Json::array();
  for (const auto& flow : bus_flows_list(state_home_dir())) rows.push_back(bus_flow_json(flow));
  return rows;
}

// Works in two passes: the whole agent list is checked before the home is opened, and only then
// are messages sent. A bad name at the end of the list therefore leaves no message for the agents
// before it.
Result<Json> dispatch_task_command(const std::string& task, const std::vector<std::string>& agents) {
  if (text_trim_ws(task).empty()) return std::unexpected(std::string("tâche vide"));
  if (agents.empty()) return std::unexpected(std::string("aucune IA sélectionnée"));
  // The limit counts characters, not bytes: 12000 times "é" is 24000 bytes in UTF-8 and still
  // passes.
  if (text_char_count(task) > kDispatchTaskMaxChars) {
    return std::unexpected(fmt::format("tâche trop longue : {} caractères au plus", kDispatchTaskMaxChars));
  }
  std::set<std::string> seen;
  for (const auto& agent : agents) {
    if (!is_agent_identifier(agent))
      return std::unexpected(std::string("nom d'agent invalide : lettres, chiffres, « - » et « _ » seulement"));
    // Lookup and duplicate detection use the lower-case form, so "fable" and "FABLE" count as one
    // agent. The errors, the team line and the send keep the caller's spelling.
    const std::string id = ascii_lower(agent);
    if (!agent_catalog_find(id)) return std::unexpected("agent inconnu : " + agent);
    if (!seen.insert(id).second) return std::unexpected("agent en double : " + agent);
  }
  auto home = home_open(state_home_dir());
  if (!home) return std::unexpected(home.error().display());
  // Computed once before the loop, so that all messages of a dispatch share the tag. The stamp
  // makes a later dispatch of the same text differ.
  const std::string tag = mission_tag(task, unique_timestamp_nanos());
  const std::string team = join(agents, ", ");
  for (const auto& agent : agents) {
    // The task is an argument and not part of the format string, so braces in it are copied as
    // written. The tag fills both the heading and the reply command, where the recipient's own
    // name is set as the sender.
    std::string body = fmt::format(
        "[MISSION #{} — ÉQUIPE : {}]\n\nTÂCHE :\n{}\n\n"
        "Apporte ta contribution (proposition, code, critique ou amélioration) ; tu peux interpeller un "
        "coéquipier. Réponds au chef :\n  CORVANE_ME={} corvane send chef \"re#{}\" \"<ta contribution>\"",
        tag, team, task, agent, tag);
    if (auto sent = bus_send(*home, "chef", agent, "mission#" + tag, std::move(body)); !sent)
      return std::unexpected(sent.error().display());
  }
  return Json(nullptr);
}

Json budget_list_command() {
  Json rows = Json::array();
  for (const auto& entry : budget_load(state_home_dir())) {
    Json j = Json::object();
    j["agent"] = entry.agent;
    j["total"] = json_optional(entry.total);
    j["spent"] = entry.spent;
    // Overspending shows as 0 instead of a subtraction below zero: total 10 with 25 spent leaves
    // 0, total 100 with 30 spent leaves 70. An unknown total makes the remainder null too.
    if (entry.total)
      j["remaining"] = entry.spent > *entry.total ? 0 : *entry.total - entry.spent;
    else
      j["remaining"] = nullptr;
    rows.push_back(std::move(j));
  }
  return rows;
}

// The checks run in a fixed order: name, kind, ceiling. A local agent declared with total 0 thus
// gets the local-agent error, not the ceiling one.
Result<Json> budget_set_declared_command(std::string_view agent, std::uint64_t total, std::uint64_t spent) {
  const std::string name = ascii_lower(text_trim_ws(agent));
  auto entry = agent_catalog_find(name);
  if (!entry) return std::unexpected(std::string("agent inconnu"));
  if (entry->kind != AgentKind::Cloud)
    return std::unexpected(std::string("un agent local n'a pas besoin de quota déclaré"));
  if (total == 0 || total > kDeclaredCeilingMax) return std::unexpected(std::string("plafond déclaré invalide"));
  // The home is prepared only after the checks have passed, so a refused declaration does not
  // reach the disk.
  auto prepared = state_home_prepared();
  if (!prepared) return std::unexpected(prepared.error());
  const auto home = *prepared;
  if (auto r = budget_declare(home, name, total, spent); !r) return std::unexpected(r.error().display());
  return Json(nullptr);
}

void register_foundation_commands(CommandRegistry& registry) {
  registry.set_body("sessions", [](const CommandArgs&) -> Result<Json> { return sessions_command(); });
  registry.set_body("bus_flows", [](const CommandArgs&) -> Result<Json> { return bus_flows_command(); });
  registry.set_body("dispatch_task", [](const CommandArgs& args) -> Result<Json> {
    return dispatch_task_command(args.text("task"), args.texts("agents"));
  });
  registry.set_body("budget_list", [](const CommandArgs&) -> Result<Json> { return budget_list_command(); });
  registry.set_body("budget_set_declared", [](const CommandArgs& args) -> Result<Json> {
    return budget_set_declared_command(args.text("agent"), args.u64("total"), args.u64("spent"));
  });
}

}  // namespace corvane
