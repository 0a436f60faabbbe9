/*
 * Finds out which subscription plan an agent's command-line client reports and attaches its list
 * price. subscription_probe_cli looks up the client, runs its JSON diagnostic and searches the
 * document for a plan name. For "codex" without a plan it goes on to start the client in a
 * detached tmux session, open its status screen and read the plan from the captured text. Each
 * outcome, failure included, becomes an observation with a source and a detail.
 */
#include "subscription/probe.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pilot/panes/launch.hpp"
#include "pilot/tmux/tmux.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/wsl.hpp"
#include "subscription/catalog.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kDiagnosticLimit = 10s;
constexpr auto kSessionLimit = 10s;
constexpr auto kTmuxLimit = 2s;
constexpr std::size_t kDiagnosticMaxBytes = 2'000'000;
constexpr std::size_t kCaptureMaxBytes = 512'000;
// Together with the pause this bounds the waiting in one polling loop to about 4 seconds, not
// counting the time the captures take.
constexpr int kPollAttempts = 40;
constexpr auto kPollPause = 100ms;
constexpr std::size_t kStatusLinesMax = 120;

// The order is a priority: within one object, the first key holding a usable string wins.
constexpr std::array<std::string_view, 10> kPlanKeys{
    "subscriptionType", "subscription_type", "subscriptionPlan", "subscription_plan", "planType",
    "plan_type",        "planName",          "plan_name",        "billingTier",       "billing_tier"};

constexpr std::string_view kDetailStructured = "forfait lu dans une sortie CLI structurée et bornée";
constexpr std::string_view kDetailClientUi =
    "forfait lu dans le statut local éphémère ; identité de compte exclue";
constexpr std::string_view kDetailNotExposed = "le CLI confirme son état mais n'expose pas le palier du forfait";
constexpr std::string_view kDetailFailed = "diagnostic de forfait indisponible ; aucun prix supposé";
// subscription_probe_cli recognises this case by the words "non exposé" in the text; rewording it
// would turn the result into a failed probe.
constexpr std::string_view kKimiNotExposed = "forfait non exposé par le CLI installé";

struct AgentClient {
  std::string_view agent;
  std::string_view provider;
  std::string_view client;
  std::string_view program;  // empty: no diagnostic command
  std::vector<std::string> args;
};

// Returns a reference into static data, so it stays valid after the call. An id outside the table
// gets the last entry, whose empty program means that nothing is run.
const AgentClient& agent_client(std::string_view agent) {
  static const std::vector<AgentClient> table{
      {"fable", "anthropic", "claude-code", "claude", {"auth", "status", "--json"}},
      {"codex", "openai", "codex-cli", "codex", {"doctor", "--json"}},
      {"grok", "xai", "grok-cli", "grok", {"inspect", "--json"}},
      {"kimi", "moonshot", "kimi-cli", "", {}},
  };
  static const AgentClient unknown{"", "unknown", "unknown", "", {}};
  for (const auto& row : table)
    if (row.agent == agent) return row;
  return unknown;
}

// A tmux command of the pilot's server, run under `limit`.
IoResult<ProcessOutput> run_tmux(std::initializer_list<std::string_view> args, std::chrono::nanoseconds limit) {
  return run_command_with_timeout(tmux_command(args), limit);
}

// The session and the private folder of one fallback: the session is
// killed and the folder removed however the fallback ends.
class ProbeSession {
 public:
  explicit ProbeSession(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Two copies would each kill the session and remove the folder.
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;
  ~ProbeSession() {
    // The session goes first, so that its client stops using the folder before it is removed. The
    // name is empty when no session was started.
    if (!session_.empty()) subscription_kill_probe_session(session_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    // A client ending on the hang-up may still be writing its last files.
    if (ec || std::filesystem::exists(folder_, ec)) {
      std::this_thread::sleep_for(kPollPause);
      std::filesystem::remove_all(folder_, ec);
    }
  }
  // To be called only once tmux has created the session; from then on the destructor ends it.
  void started(std::string session) { session_ = std::move(session); }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string session_;
};

// The lowest line naming the model decides: ready once it stops loading.
bool client_ready(std::string_view screen) {
  // Read from the bottom because older output may remain higher up. A lowest "model:" line that
  // still says "loading" gives false without looking further, and so does a screen with no such
  // line.
  const auto lines = text_lines(screen);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string lower = ascii_lower(*it);
    if (lower.find("model:") == std::string::npos) continue;
    return lower.find("loading") == std::string::npos;
  }
  return false;
}

}  // namespace

Result<Json> subscription_run_diagnostic(std::string_view program, const std::vector<std::string>& args) {
  Command cmd = wsl_command(program);
  for (const auto& a : args) cmd.arg(a);
  // One byte over the limit is captured so that output of exactly the limit can be told from
  // output that is too long.
  cmd.capture_limit = kDiagnosticMaxBytes + 1;
  auto out = run_command_with_timeout(std::move(cmd), kDiagnosticLimit);
  if (!out) return std::unexpected(std::string("commande de diagnostic indisponible"));
  const std::string& text = out->stdout_bytes;
  // The exit code is not consulted: what decides is whether the output is a JSON document of
  // acceptable size.
  if (text.empty() || text.size() > kDiagnosticMaxBytes)
    return std::unexpected(std::string("sortie de diagnostic refusée"));
  auto doc = json_parse_strict(text);
  if (!doc) return std::unexpected(std::string("diagnostic JSON illisible"));
  return std::move(*doc);
}

std::optional<std::string> subscription_plan_from_json(const Json& value) {
  // Elements are searched in order and the first plan found at any depth ends the search.
  if (value.is_array()) {
    for (const auto& element : value)
      if (auto plan = subscription_plan_from_json(element)) return plan;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // Keys of this object are tried before anything nested in it. A value that is not a string, or
  // that normalises to nothing, passes the turn to the next key.
  for (std::string_view key : kPlanKeys) {
    const Json* v = json_find(value, key);
    if (!v || !v->is_string()) continue;
    std::string plan = subscription_normalize_id(v->get_ref<const std::string&>());
    if (!plan.empty()) return plan;
  }
  // Visiting members by sorted key makes the answer independent of how the object stores them:
  // with plans under both "z" and "a", the one under "a" is returned. The map only borrows keys
  // and values from the argument.
  std::map<std::string_view, const Json*> sorted;
  for (auto it = value.begin(); it != value.end(); ++it) sorted.emplace(it.key(), &it.value());
  for (const auto& [key, v] : sorted)
    if (auto plan = subscription_plan_from_json(*v)) return plan;
  return std::nullopt;
}

std::optional<std::string> subscription_plan_from_status(std::string_view screen) {
  // Looks for the lowest account line that ends in a bracketed plan, so a line such as "Account:
  // name (Plus)" gives "plus". Only the bracketed text is returned; the rest of the line is left
  // behind.
  const auto lines = text_lines(screen);
  std::size_t examined = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && examined < kStatusLinesMax; ++it, ++examined) {
    const std::string_view line = *it;
    if (ascii_lower(line).find("account:") == std::string::npos) continue;
    // The last opening bracket is used, as an earlier one may belong to the account name.
    const auto open = line.rfind('(');
    if (open == std::string_view::npos) continue;
    const auto close = line.find(')', open + 1);
    if (close == std::string_view::npos) continue;
    std::string plan = subscription_normalize_id(line.substr(open + 1, close - open - 1));
    if (!plan.empty()) return plan;
  }
  return std::nullopt;
}

Result<std::string> subscription_capture_status(std::string_view pane_target) {
  // The capture starts 120 lines up in the scrollback and runs to the bottom of the visible
  // screen, so it can hold more than 120 lines; the status reader examines only the lowest 120.
  Command cmd = tmux_command({"capture-pane", "-p", "-S", "-120", "-t", pane_target});
  cmd.capture_limit = kCaptureMaxBytes + 1;
  auto out = run_command_with_timeout(std::move(cmd), kTmuxLimit);
  if (!out) return std::unexpected(std::string("capture de statut local indisponible"));
  if (out->exit_code != 0 || out->stdout_bytes.size() > kCaptureMaxBytes)
    return std::unexpected(std::string("capture de statut local refusée"));
  return utf8_lossy(out->stdout_bytes);
}

// The outcome is ignored because this is cleanup: the session may already have ended, and the
// destructor has nobody to report to.
void subscription_kill_probe_session(std::string_view session) {
  (void)run_tmux({"kill-session", "-t", session}, kTmuxLimit);
}

Result<std::string> subscription_codex_status_probe() {
  // The client starts in a fresh empty folder of this user, never in the
  // home folder, since it runs with write access.
  auto parent = user_private_temp_dir();
  if (!parent) return std::unexpected(std::string("dossier runtime indisponible"));
  auto folder = make_private_temp_dir(*parent, kSubscriptionProbeSessionPrefix);
  if (!folder) return std::unexpected(std::string("dossier runtime indisponible"));
  // Takes charge of the folder before the next step that can fail, so every later return removes
  // it.
  ProbeSession probe(*folder);
  // tmux gets the converted path, while the cleanup keeps using the original one.
  auto linux_folder = wsl_path_from_windows(folder->string());
  if (!linux_folder) return std::unexpected(linux_folder.error());
  auto launch = worker_launch_arguments("codex", std::nullopt, std::nullopt);
  if (!launch) return std::unexpected(launch.error());

  // The timestamp keeps the names of separate probes apart. The pane address names window 0 and
  // pane 0, so it relies on tmux numbering both from 0, which is its default.
  const std::string session = fmt::format("{}{}", kSubscriptionProbeSessionPrefix, unique_timestamp_nanos());
  const std::string pane = session + ":0.0";
  Command create = tmux_command({"new-session", "-d", "-s", session, "-c", *linux_folder, "codex"});
  for (const auto& a : *launch) create.arg(a);
  auto created = run_command_with_timeout(std::move(create), kSessionLimit);
  if (!created) return std::unexpected(std::string("sonde Codex indisponible"));
  if (created->exit_code != 0) return std::unexpected(std::string("client Codex non démarré pour le statut local"));
  // Registered only after a successful start, so a refused creation does not lead to a kill.
  probe.started(session);

  bool ready = false;
  // A client that is not ready is asked again after a pause, but a failed capture ends the probe
  // at once.
  for (int attempt = 0; attempt < kPollAttempts && !ready; ++attempt) {
    auto screen = subscription_capture_status(pane);
    if (!screen) return std::unexpected(screen.error());
    ready = client_ready(*screen);
    if (!ready) std::this_thread::sleep_for(kPollPause);
  }
  if (!ready) return std::unexpected(std::string("client Codex non prêt pour la sonde de statut"));

  // The command is delivered as a paste from a buffer with its own name, which keeps it apart from
  // the user's buffers. "--" ends the options, "-p" uses bracketed paste where the client asked
  // for it, and "-d" deletes the buffer after pasting.
  const std::string buffer = fmt::format("{}{}", kSubscriptionBufferPrefix, unique_timestamp_nanos());
  auto set = run_tmux({"set-buffer", "-b", buffer, "--", "/status"}, kTmuxLimit);
  if (!set || set->exit_code != 0) return std::unexpected(std::string("statut Codex non préparé"));
  auto paste = run_tmux({"paste-buffer", "-p", "-d", "-b", buffer, "-t", pane}, kTmuxLimit);
  if (!paste || paste->exit_code != 0) return std::unexpected(std::string("statut Codex non injecté"));
  // Pasting only fills in the text; a separate Enter key submits it.
  auto enter = run_tmux({"send-keys", "-t", pane, "Enter"}, kTmuxLimit);
  if (!enter || enter->exit_code != 0) return std::unexpected(std::string("statut Codex non ouvert"));

  for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
    // The first look comes without delay, and pauses fall only between attempts. A screen without
    // a plan is not an error until the attempts run out.
    if (attempt > 0) std::this_thread::sleep_for(kPollPause);
    auto screen = subscription_capture_status(pane);
    if (!screen) return std::unexpected(screen.error());
    if (auto plan = subscription_plan_from_status(*screen)) return std::move(*plan);
  }
  return std::unexpected(std::string("forfait Codex non exposé par le statut local"));
}

SubscriptionObservation subscription_probe_cli(std::string_view agent_id, std::uint64_t observed_at) {
  const AgentClient& client = agent_client(agent_id);
  SubscriptionObservation o;
  o.agent_id = std::string(agent_id);
  o.provider_id = std::string(client.provider);
  o.client_id = std::string(client.client);
  o.observed_at = observed_at;

  // Starts as a failure, so an agent without a table entry falls through to "probe_failed" without
  // running anything.
  Result<Json> diagnostic = std::unexpected(std::string("client inconnu"));
  // This client has no diagnostic command, so its answer is set here and reported as not exposed,
  // not as failed.
  if (client.agent == "kimi")
    diagnostic = std::unexpected(std::string(kKimiNotExposed));
  else if (!client.program.empty())
    diagnostic = subscription_run_diagnostic(client.program, client.args);

  std::optional<std::string> plan;
  if (diagnostic) {
    plan = subscription_plan_from_json(*diagnostic);
    // A readable document without a plan still proves that the client answered, hence
    // "not_exposed" and not a failure.
    o.plan_source = plan ? "cli_structured" : "not_exposed";
    o.detail = std::string(plan ? kDetailStructured : kDetailNotExposed);
  } else if (diagnostic.error().find("non exposé") != std::string::npos) {
    o.plan_source = "not_exposed";
    o.detail = diagnostic.error();
  } else {
    o.plan_source = "probe_failed";
    o.detail = std::string(kDetailFailed);
  }

  // Applies both when the diagnostic failed and when it succeeded without naming a plan.
  if (!plan && client.agent == "codex") {
    // The fallback's own failure is not kept: the row stays as the
    // diagnostic step left it.
    if (auto status = subscription_codex_status_probe()) {
      plan = std::move(*status);
      o.plan_source = "client_ui";
      o.detail = std::string(kDetailClientUi);
    }
  }

  if (plan) {
    // Pricing has to come before the next line, which moves the plan name away. A plan that is not
    // in the catalogue keeps its name and gets the unknown cost.
    o.monthly_cost = subscription_price_plan(client.provider, *plan);
    o.plan_id = std::move(plan);
  } else {
    o.monthly_cost = subscription_unknown_cost();
  }
  return o;
}

}  // namespace corvane
