/*
 * Dispatches a delivery tool call to one handler per tool. A call is first matched against a table
 * of tool names and permitted arguments; the handler then checks types and values, calls the
 * delivery workspace and turns its answer into JSON. Errors travel back as the failed side of
 * Result, with the refusals made here starting with "DELIVERY-MCP". No state is kept between calls
 * apart from the constant table, so the home folder has to be passed each time.
 */
#include "delivery_mcp/tools.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "delivery/create.hpp"
#include "delivery/launch.hpp"
#include "delivery/prepare.hpp"
#include "delivery/records.hpp"
#include "delivery/review.hpp"
#include "delivery/view.hpp"
#include "delivery_export/export.hpp"
#include "delivery_mcp/preflight.hpp"
#include "delivery_worker/worker.hpp"

namespace corvane {
namespace {

// The bound is inclusive: 32000000 is accepted and 32000001 refused.
constexpr std::int64_t kMaxPatchOffset = 32'000'000;

// The allowed names are those a call may carry, not those it must carry; each handler decides what
// is required.
struct Tool {
  std::string_view name;
  std::vector<std::string_view> allowed;
};

// Built on the first call and shared afterwards. A new tool needs an entry here, a larger array
// size and its own line in delivery_tool_call.
const std::array<Tool, 5>& tools() {
  static const std::array<Tool, 5> table = {{
      {kDeliveryToolPrepare, {"input"}},
      {kDeliveryToolGet, {"artifact_sha256", "id", "offset"}},
      {kDeliveryToolCheck, {"action", "id"}},
      {kDeliveryToolExport, {"expected_sha256", "id"}},
      {kDeliveryToolPrepareMission, {"agents", "id", "open_workers"}},
  }};
  return table;
}

// Three readings in one tool: with artifact_sha256 a chunk of the patch, with id alone one
// delivery, with neither the list of deliveries. In the chunk case the offset is judged before id
// and digest, so a bad offset is the error reported when several are wrong.
Result<Json> tool_get(const std::filesystem::path& home, const Json& args) {
  const Json* artifact = json_find(args, "artifact_sha256");
  const Json* offset_arg = json_find(args, "offset");
  if (artifact) {
    std::uint64_t offset = 0;
    if (offset_arg) {
      // Only a JSON integer: 1.5, -1 or "10" are refused.
      if (!offset_arg->is_number_integer()) return fail("DELIVERY-MCP: offset invalide");
      // The JSON library stores signed and unsigned integers apart, and each is compared in its
      // own type. Read as signed, 18446744073709551615 would turn into -1.
      if (offset_arg->is_number_unsigned()) {
        const auto v = offset_arg->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(kMaxPatchOffset)) return fail("DELIVERY-MCP: offset invalide");
        offset = v;
      } else {
        // Positive values can arrive here too, since a Json built from a C++ int is stored as
        // signed; hence both bounds are tested.
        const auto v = offset_arg->get<std::int64_t>();
        if (v < 0 || v > kMaxPatchOffset) return fail("DELIVERY-MCP: offset invalide");
        offset = static_cast<std::uint64_t>(v);
      }
    }
    auto id = delivery_tool_required_string(args, "id");
    if (!id) return std::unexpected(id.error());
    auto sha = delivery_tool_required_string(args, "artifact_sha256");
    if (!sha) return std::unexpected(sha.error());
    auto chunk = delivery_read_patch_chunk(home, *id, *sha, offset);
    if (!chunk) return std::unexpected(chunk.error());
    return chunk->to_value();
  }
  // An offset has a meaning only within a patch, so it is refused even when it is 0.
  if (offset_arg) return fail("DELIVERY-MCP: empreinte du patch requise");
  // Only a missing id asks for the list. An id of the wrong type, such as 7, goes on to the text
  // check below and is refused.
  if (!json_find(args, "id")) {
    Json list = Json::array();
    for (const auto& view : delivery_list_views(home)) list.push_back(view.to_value());
    return Json{{"deliveries", std::move(list)}};
  }
  auto id = delivery_tool_required_string(args, "id");
  if (!id) return std::unexpected(id.error());
  auto view = delivery_load_view(home, *id);
  if (!view) return std::unexpected(view.error());
  return view->to_value();
}

Result<Json> tool_check(const std::filesystem::path& home, const Json& args) {
  auto action = delivery_tool_required_string(args, "action");
  if (!action) return std::unexpected(action.error());
  const bool launch = *action == "candidate" || *action == "baseline";
  // The action is judged before the id is looked at, so {"action": "stop"} without an id reports
  // the unknown action.
  if (!launch && *action != "cancel") return fail("DELIVERY-MCP: action inconnue");
  auto id = delivery_tool_required_string(args, "id");
  if (!id) return std::unexpected(id.error());
  if (launch) {
    auto report = delivery_launch_check(home, *id, *action == "baseline");
    if (!report) return std::unexpected(report.error());
    return json_sorted_keys(*report);
  }
  if (auto cancelled = delivery_cancel_checks(home, *id); !cancelled) return std::unexpected(cancelled.error());
  // The stop is asked for, not awaited.
  return Json{{"cancel_requested", true}, {"stop_confirmed", false}};
}

Result<Json> tool_export(const std::filesystem::path& home, const Json& args) {
  auto id = delivery_tool_required_string(args, "id");
  if (!id) return std::unexpected(id.error());
  auto sha = delivery_tool_required_string(args, "expected_sha256");
  if (!sha) return std::unexpected(sha.error());
  auto exported = delivery_export_verified(home, *id, *sha);
  if (!exported) return std::unexpected(exported.error());
  return exported->to_value();
}

Result<Json> tool_prepare(const std::filesystem::path& home, const Json& args) {
  const Json* input = json_find(args, "input");
  if (!input) return fail("DELIVERY-MCP: input requis");
  auto parsed = DeliveryInput::from_value(*input);
  // The parser's own error is replaced by one fixed text, whereas an error from delivery_create
  // below is passed on.
  if (!parsed) return fail("DELIVERY-MCP: contrat invalide");
  auto view = delivery_create(home, *parsed);
  if (!view) return std::unexpected(view.error());
  return view->to_value();
}

bool known_client(std::string_view agent) { return agent == "codex" || agent == "fable" || agent == "grok"; }

// Has two outcomes. With open_workers true it opens both clients and returns the preflight report;
// with false or no flag it prepares the mission request. The arguments are all checked before
// either path touches the workspace.
Result<Json> tool_prepare_mission(const std::filesystem::path& home, const Json& args) {
  auto id = delivery_tool_required_string(args, "id");
  if (!id) return std::unexpected(id.error());
  const Json* agents_arg = json_find(args, "agents");
  if (!agents_arg) return fail("DELIVERY-MCP: equipe requise");
  if (!agents_arg->is_array()) return fail("DELIVERY-MCP: equipe invalide");
  std::vector<std::string> agents;
  for (const auto& a : *agents_arg) {
    if (!a.is_string()) return fail("DELIVERY-MCP: equipe invalide");
    agents.push_back(a.get<std::string>());
  }
  // The size test must stay first: it short-circuits the indexing of agents[0] and agents[1] on a
  // shorter list.
  if (agents.size() != 2 || agents[0] == agents[1] || !known_client(agents[0]) || !known_client(agents[1]))
    return fail("DELIVERY-MCP: deux clients distincts requis");
  const Json* open = json_find(args, "open_workers");
  if (open && !open->is_boolean()) return fail("DELIVERY-MCP: open_workers booleen requis");
  if (open && open->get<bool>()) {
    // Loaded only to prove that the delivery can be read. Without this, a bad id would come back
    // as two failed worker entries instead of the workspace error.
    if (auto view = delivery_load_view(home, *id); !view) return std::unexpected(view.error());
    std::vector<Json> workers;
    // The second client is tried even when the first one failed.
    for (const auto& agent : agents) {
      auto report = delivery_open_worker(home, *id, agent);
      // A failure becomes an entry without readiness flags, so the preflight reports a blocked
      // team while the tool call itself succeeds.
      workers.push_back(report ? report->to_value() : Json{{"agent", agent}, {"error", report.error()}});
    }
    return delivery_worker_preflight(home, *id, workers);
  }
  auto request = delivery_prepare_mission_request(home, *id, agents);
  if (!request) return std::unexpected(request.error());
  return json_sorted_keys(*request);
}

}  // namespace

// Judges presence and type only; an empty text passes and is left to the callee.
Result<std::string> delivery_tool_required_string(const Json& args, std::string_view name) {
  const Json* v = json_find(args, name);
  if (!v || !v->is_string()) return std::unexpected("DELIVERY-MCP: " + std::string(name) + " requis");
  return v->get<std::string>();
}

Result<Json> delivery_tool_call(const std::filesystem::path& home, std::string_view tool, const Json& args) {
  const auto& table = tools();
  const auto it = std::find_if(table.begin(), table.end(), [&](const Tool& t) { return t.name == tool; });
  if (it == table.end()) return fail("DELIVERY-MCP: outil inconnu");
  // Needed before the name loop: an empty array has no names to refuse and would otherwise reach a
  // handler.
  if (!args.is_object()) return fail("DELIVERY-MCP: argument inconnu");
  std::vector<std::string_view> names;
  // The views point at keys owned by args, which outlives the vector.
  for (const auto& [key, value] : args.items()) names.push_back(key);
  std::sort(names.begin(), names.end());
  for (auto name : names) {
    if (std::find(it->allowed.begin(), it->allowed.end(), name) == it->allowed.end())
      return fail("DELIVERY-MCP: argument inconnu");
  }
  if (tool == kDeliveryToolGet) return tool_get(home, args);
  if (tool == kDeliveryToolCheck) return tool_check(home, args);
  if (tool == kDeliveryToolExport) return tool_export(home, args);
  if (tool == kDeliveryToolPrepare) return tool_prepare(home, args);
  // Whatever is not matched above lands here, so a tool added to the table without its own line
  // would run as a mission preparation.
  return tool_prepare_mission(home, args);
}

}  // namespace corvane
