/*
 * Drives the command surface from invoke to answer: a name and JSON arguments go through
 * invoke_dispatch with a registry and an async runtime, and the one answer comes back through a
 * future. The Dispatcher tests put their own bodies or record readers into a fresh registry, while
 * the remaining tests call the command table, run_worker, the process-wide registry, the invoke
 * text parsers and Responder directly. Error texts, French ones included, are compared literally,
 * in full or by their ends, so rewording a message means changing it here too. Bodies that block
 * are held by promises, which makes the order of start, release and await matter.
 */
#include "lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "lib/page_events.hpp"
#include "test_support/invoke_calls.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// One started invoke. `handled` is what invoke_dispatch returned and says nothing of success: a
// known command with bad arguments is handled and still answers a failure. The future makes a Call
// move-only.
struct Call {
  std::string name;
  bool handled = false;
  std::future<InvokeAnswer> answer;
};

Call start(const CommandRegistry& registry, AsyncRuntime& runtime, std::string name, Json args,
           bool bytes = false) {
  auto sent = testing::test_invoke(name, std::move(args), bytes);
  Call call{name, false, std::move(sent.answer)};
  // The responder must still hold its callback when this returns false, because the next line
  // answers through it. Had dispatch taken it over, fail() would find deliver_ empty and do
  // nothing.
  call.handled = invoke_dispatch(registry, runtime, std::move(sent.invoke));
  if (!call.handled) sent.invoke.responder.fail("Command " + name + " not found");
  return call;
}

InvokeAnswer answer_of(Call& call) { return testing::await_answer(call.answer, call.name); }

// Drops `handled`, so an unknown name looks like any other failed answer here. Tests that care
// about the difference, or about the time before the answer, use start() instead.
InvokeAnswer run(const CommandRegistry& registry, AsyncRuntime& runtime, std::string name, Json args = Json::object()) {
  auto call = start(registry, runtime, std::move(name), std::move(args));
  return answer_of(call);
}

// A failure is written as one JSON string, so parsing it strips the quotes and escapes before the
// comparison. A wrongly successful answer is reported and then still parsed, which throws if its
// JSON is not a string.
std::string error_text(const InvokeAnswer& a) {
  EXPECT_FALSE(a.ok) << a.json;
  return Json::parse(a.json).get<std::string>();
}

// GoogleTest builds a new fixture for each test, so a body set in one test does not reach the
// next. Members are destroyed in reverse order: the registry outlives the runtime.
class Dispatcher : public ::testing::Test {
 protected:
  CommandRegistry registry;
  AsyncRuntime runtime;
};

TEST(CommandTable, HoldsTheSeventySevenRowsWithTheirModes) {
  auto rows = command_table();
  ASSERT_EQ(rows.size(), 77u);
  std::set<std::string_view> names;
  // The three mode counts add up to the table (4 + 41 + 32 = 77), so no row can have a mode
  // outside them. Adding a command means raising its mode's count and the total together.
  int inline_rows = 0, sync_rows = 0, async_rows = 0, infallible = 0;
  for (const auto& r : rows) {
    EXPECT_TRUE(names.insert(r.name).second) << r.name;
    // Compares addresses, not contents: the lookup has to return the table's own row, and `rows`
    // has to be a view of the table, since a copy would have other addresses.
    EXPECT_EQ(command_row(r.name), &r);
    if (r.mode == CommandMode::Inline) ++inline_rows;
    if (r.mode == CommandMode::Sync) ++sync_rows;
    if (r.mode == CommandMode::Async) {
      ++async_rows;
      // An async row needs words for the case where its worker ends without a result;
      // LostWorkersAnswerTheirCommandsText shows them in use.
      EXPECT_FALSE(r.lost_prefix.empty()) << r.name;
    }
    if (r.cannot_fail) ++infallible;
  }
  EXPECT_EQ(inline_rows, 4);
  EXPECT_EQ(sync_rows, 41);
  EXPECT_EQ(async_rows, 32);
  EXPECT_EQ(infallible, 11);
  int fixed = 0;
  for (const auto& r : rows) fixed += r.lost_text_fixed ? 1 : 0;
  EXPECT_EQ(fixed, 11);  // the delivery commands
}

TEST_F(Dispatcher, MatchesNamesByteForByte) {
  // Near misses of real names: other case, a trailing space, the beginning of
  // orch_trace_checkpoint and nothing at all. The text checked below is written by start(), not by
  // the dispatcher.
  for (std::string name : {"Roster", "roster ", "orch_trace", "", "ROSTER"}) {
    auto call = start(registry, runtime, name, Json::object());
    EXPECT_FALSE(call.handled) << name;
    EXPECT_EQ(error_text(answer_of(call)), "Command " + name + " not found");
  }
}

// The fixture's registry has no bodies here, yet the rows are known. Arguments are read before the
// body is looked for, so a missing `total` is reported first, and only a complete call gets as far
// as the unavailable text.
TEST_F(Dispatcher, RowsWithoutBodyAnswerUnavailableAfterReadingArguments) {
  EXPECT_EQ(error_text(run(registry, runtime, "orch_status")), "commande indisponible : orch_status");
  EXPECT_EQ(error_text(run(registry, runtime, "diagnostics_health")), "commande indisponible : diagnostics_health");
  EXPECT_EQ(error_text(run(registry, runtime, "budget_set_declared", {{"agent", "fable"}})),
            "invalid args `total` for command `budget_set_declared`: command budget_set_declared missing required key total");
  EXPECT_EQ(error_text(run(registry, runtime, "budget_set_declared", {{"agent", "fable"}, {"total", 3}, {"spent", 0}})),
            "commande indisponible : budget_set_declared");
}

// No body is set, so an argument error has to win over the unavailable text. With only `total` =
// -1 given, the missing `agent` is named although `total` is bad too: the row's order decides, not
// the page's.
TEST_F(Dispatcher, ArgumentErrorsNameTheFirstBadArgumentInReadingOrder) {
  struct Case {
    const char* command;
    Json args;
    const char* expected;
  };
  // Json reads a brace list as an object only when each element is a pair starting with a text.
  // The arrangements value therefore stays an array, as its first element holds one text, and the
  // 3 in the second is refused. The `runs` value 4294967296 is one more than the largest u32.
  const Case cases[] = {
      {"orch_trace_checkpoint", {{"traceId", "o1"}, {"projectId", "p"}},
       "invalid args `stage` for command `orch_trace_checkpoint`: command orch_trace_checkpoint missing required key stage"},
      {"orch_trace_checkpoint", Json::object(),
       "invalid args `traceId` for command `orch_trace_checkpoint`: command orch_trace_checkpoint missing required key traceId"},
      {"budget_set_declared", {{"total", -1}},
       "invalid args `agent` for command `budget_set_declared`: command budget_set_declared missing required key agent"},
      {"budget_set_declared", {{"agent", "fable"}, {"total", -1}, {"spent", 0}},
       "invalid args `total` for command `budget_set_declared`: invalid value: integer `-1`, expected u64"},
      {"budget_set_declared", {{"agent", "fable"}, {"total", 1.5}, {"spent", 0}},
       "invalid args `total` for command `budget_set_declared`: invalid type: floating point `1.5`, expected u64"},
      {"budget_set_declared", {{"agent", nullptr}, {"total", 1}, {"spent", 0}},
       "invalid args `agent` for command `budget_set_declared`: invalid type: null, expected a string"},
      {"dispatch_task", {{"task", "t"}, {"agents", "fable"}},
       "invalid args `agents` for command `dispatch_task`: invalid type: string \"fable\", expected a sequence"},
      {"run_arena", {{"task", "t"}, {"runs", 4294967296ull}},
       "invalid args `runs` for command `run_arena`: invalid value: integer `4294967296`, expected u32"},
      {"delivery_verify", {{"id", "d"}, {"baseline", "yes"}},
       "invalid args `baseline` for command `delivery_verify`: invalid type: string \"yes\", expected a boolean"},
      {"shadow_estimate", {{"task", "t"}, {"arrangements", {{"fable"}, {"kimi", 3}}}},
       "invalid args `arrangements` for command `shadow_estimate`: invalid type: integer `3`, expected a string"},
      {"operator_execution_radar", {{"limit", -2}},
       "invalid args `limit` for command `operator_execution_radar`: invalid value: integer `-2`, expected u32"},
      {"orch_ui_state_save", {{"state", "x"}},
       "invalid args `state` for command `orch_ui_state_save`: invalid type: string \"x\", expected struct OrchUiState"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(run(registry, runtime, c.command, c.args)), c.expected) << c.command;
}

TEST_F(Dispatcher, ARecordReaderThatThrowsRefusesTheArgument) {
  registry.set_record_reader("OrchUiState", [](const Json& v) -> Result<Json> {
    return Json(v.at("status").get<std::string>());  // throws on a missing or non-text field
  });
  // Throws something that is no std::exception, so there is no message to append and the refusal
  // ends at the record's name.
  registry.set_record_reader("PilotStartRequest", [](const Json&) -> Result<Json> { throw 7; });
  std::atomic<int> runs{0};
  auto count = [&](const CommandArgs&) -> Result<Json> {
    ++runs;
    return Json(nullptr);
  };
  registry.set_body("orch_ui_state_save", count);
  registry.set_body("pilot_start", count);
  // The status is a number, so get<std::string>() throws inside the reader. Only the beginning is
  // compared, because the rest is the JSON library's own wording.
  auto text = error_text(run(registry, runtime, "orch_ui_state_save", {{"state", {{"status", 3}}}}));
  EXPECT_TRUE(text.starts_with("invalid args `state` for command `orch_ui_state_save`: invalid OrchUiState: ")) << text;
  EXPECT_EQ(error_text(run(registry, runtime, "pilot_start", {{"request", Json::object()}})),
            "invalid args `request` for command `pilot_start`: invalid PilotStartRequest");
  // Both bodies were set, so a count of zero shows that a refused argument stops the command
  // before its body.
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(Dispatcher, BytesPayloadIsRefusedByTheFirstArgument) {
  // The arguments are an empty object, as for a call that merely forgot them. The bytes flag alone
  // changes the refusal from a missing key to a bytes payload.
  auto call = start(registry, runtime, "autonomy_status", Json::object(), /*bytes=*/true);
  EXPECT_EQ(error_text(answer_of(call)),
            "invalid args `projectId` for command `autonomy_status`: command autonomy_status expected a value for key "
            "projectId but the IPC call used a bytes payload");
}

TEST_F(Dispatcher, OptionalArgumentsAcceptAbsentAndNullAndIgnoreUnknownKeys) {
  Json seen;
  registry.set_body("operator_project_readiness", [&](const CommandArgs& a) -> Result<Json> {
    // Records what the body sees, with null standing for an empty optional. The second call sends
    // projectId as an explicit null and an unknown `extra`, and gives [null,["kimi"]]: null counts
    // as absent and `extra` leaves no trace.
    seen = Json::array({a.opt_text("projectId") ? Json(*a.opt_text("projectId")) : Json(nullptr),
                        a.opt_texts("agents") ? Json(*a.opt_texts("agents")) : Json(nullptr)});
    return Json(nullptr);
  });
  EXPECT_TRUE(run(registry, runtime, "operator_project_readiness").ok);
  EXPECT_EQ(seen, Json::parse("[null,null]"));
  EXPECT_TRUE(run(registry, runtime, "operator_project_readiness",
                  {{"projectId", nullptr}, {"agents", {"kimi"}}, {"extra", 1}})
                  .ok);
  EXPECT_EQ(seen, Json::parse(R"([null,["kimi"]])"));
}

TEST_F(Dispatcher, SyncBodyRunsOnTheCallersThreadAndItsErrorIsPassedUnchanged) {
  // A default id belongs to no thread, so the comparison at the end also fails if the body never
  // ran.
  std::thread::id body_thread;
  registry.set_body("orch_stop", [&](const CommandArgs&) -> Result<Json> {
    body_thread = std::this_thread::get_id();
    return std::unexpected(std::string("aucune mission Ruvezidoz active"));
  });
  EXPECT_EQ(error_text(run(registry, runtime, "orch_stop")), "aucune mission Ruvezidoz active");
  EXPECT_EQ(body_thread, std::this_thread::get_id());
}

TEST_F(Dispatcher, AsyncEntryReturnsAtOnceAndAnswersWhenTheWorkerEnds) {
  std::promise<void> release;
  // A shared_future can be copied along with the lambda; a plain future would make the lambda
  // move-only.
  auto released = release.get_future().share();
  registry.set_body("project_list", [released](const CommandArgs&) -> Result<Json> {
    released.wait();
    return Json::array({"p"});
  });
  // The body stays blocked until release is set further down, so a dispatcher that waited for it
  // here would hang the test. The timeout below then shows that no answer goes out before the
  // worker ends.
  auto call = start(registry, runtime, "project_list", Json::object());
  EXPECT_TRUE(call.handled);
  EXPECT_EQ(call.answer.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  auto a = answer_of(call);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"(["p"])");
}

TEST_F(Dispatcher, AsyncArgumentErrorStartsNoWorker) {
  std::atomic<int> runs{0};
  registry.set_body("run_task", [&](const CommandArgs&) -> Result<Json> {
    ++runs;
    return Json(nullptr);
  });
  // The misspelt key is ignored like any unknown one, which leaves `task` missing. The invoke
  // still counts as handled: only a name without a row is not.
  auto call = start(registry, runtime, "run_task", {{"tsk", "x"}});
  EXPECT_TRUE(call.handled);
  EXPECT_EQ(error_text(answer_of(call)),
            "invalid args `task` for command `run_task`: command run_task missing required key task");
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(Dispatcher, LostWorkersAnswerTheirCommandsText) {
  // The quotes in the message must come back escaped inside the quoted panic text, while the
  // accented letter stays as it is.
  registry.set_body("runtime_status", [](const CommandArgs&) -> Result<Json> { throw std::runtime_error("sonde \"wsl\" cassée"); });
  // A thrown int carries no message, so the answer has to stop at "panicked".
  registry.set_body("diagnostics_health", [](const CommandArgs&) -> Result<Json> { throw 42; });
  registry.set_body("delivery_export_patch", [](const CommandArgs&) -> Result<Json> { throw std::runtime_error("x"); });
  registry.set_body("project_list", [](const CommandArgs&) -> Result<Json> {
    return std::unexpected(std::string("dossier utilisateur du runtime introuvable"));
  });

  auto text = error_text(run(registry, runtime, "runtime_status"));
  // What stands between "task " and the ending is left unchecked, hence the two half comparisons.
  EXPECT_TRUE(text.starts_with("diagnostic runtime interrompu : task ")) << text;
  EXPECT_TRUE(text.ends_with(" panicked with message \"sonde \\\"wsl\\\" cassée\"")) << text;

  text = error_text(run(registry, runtime, "diagnostics_health"));
  EXPECT_TRUE(text.starts_with("santé diagnostic interrompue : task ")) << text;
  EXPECT_TRUE(text.ends_with(" panicked")) << text;

  // Compared whole: this command's lost text is fixed, with no task detail after it, and the
  // thrown "x" does not show.
  EXPECT_EQ(error_text(run(registry, runtime, "delivery_export_patch", {{"id", "d"}, {"expectedSha256", "s"}})),
            "DELIVERY-WORKER: export interrompu");
  // A worker's own error is never dressed as a lost worker.
  EXPECT_EQ(error_text(run(registry, runtime, "project_list")), "dossier utilisateur du runtime introuvable");
}

TEST_F(Dispatcher, TwoInvokesOfOneCommandRunSideBySide) {
  std::atomic<int> inside{0};
  std::promise<void> both;
  auto both_in = both.get_future().share();
  registry.set_body("diagnostic_snapshot", [&, both_in](const CommandArgs&) -> Result<Json> {
    // Exactly one of the two bodies sees 2, so the promise is set once; setting it again would
    // throw.
    if (++inside == 2) both.set_value();
    // If the bodies ran one after the other, the first would wait alone, give up after 20 seconds
    // and answer "seul", which fails the test instead of hanging it.
    if (both_in.wait_for(20s) != std::future_status::ready) return std::unexpected(std::string("seul"));
    return Json::object();
  });
  // Both must be started before either is awaited, since the first cannot finish until the second
  // is inside.
  auto first = start(registry, runtime, "diagnostic_snapshot", Json::object());
  auto second = start(registry, runtime, "diagnostic_snapshot", Json::object());
  EXPECT_TRUE(answer_of(first).ok);
  EXPECT_TRUE(answer_of(second).ok);
}

TEST_F(Dispatcher, ResultThatCannotBeWrittenAnswersTheWritersError) {
  // The body succeeds, but its text is not valid UTF-8, so writing the result throws.
  // Responder::succeed catches that and answers the exception's text as a failure.
  registry.set_body("orch_status", [](const CommandArgs&) -> Result<Json> { return Json(std::string("\xff\xfe")); });
  auto a = run(registry, runtime, "orch_status");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(error_text(a).find("UTF-8"), std::string::npos);
}

TEST_F(Dispatcher, ShutdownCancelsQueuedWorkers) {
  // A runtime of its own, since the test shuts it down, with a single blocking thread so that one
  // held body keeps the next one waiting.
  AsyncRuntime small({.task_threads = 1, .max_blocking_threads = 1});
  std::promise<void> started, release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  registry.set_body("usage_snapshot", [&, released](const CommandArgs&) -> Result<Json> {
    // Guards the promise against a second set_value, which would throw if the queued body ran
    // after all.
    if (first.exchange(false)) started.set_value();
    released.wait();
    return Json::object();
  });
  auto busy = start(registry, small, "usage_snapshot", Json::object());
  // Waits until the first body really holds the thread; otherwise the shutdown could cancel that
  // one too.
  started.get_future().wait();
  // The second worker waits for the only pool thread; shutting down cancels it.
  auto queued = start(registry, small, "usage_snapshot", Json::object());
  std::this_thread::sleep_for(50ms);
  // The first body is still blocked and is released only below, so shutdown must return without
  // waiting for running bodies. That body then finishes and its answer is a normal success.
  small.shutdown();
  auto text = error_text(answer_of(queued));
  EXPECT_TRUE(text.starts_with("snapshot usage interrompu : task ")) << text;
  EXPECT_TRUE(text.ends_with(" was cancelled")) << text;
  release.set_value();
  EXPECT_TRUE(answer_of(busy).ok);
}

TEST(AsyncFrame, RunWorkerFormsTheLostTextWhereTheWorkerIsAwaited) {
  AsyncRuntime runtime;
  // run_worker gives the result back directly, with no registry or responder involved. The line
  // break in the message must come out as a backslash and an n, keeping the error on one line.
  auto lost = run_worker<int>(runtime, "thread pilote interrompu : ", []() -> Result<int> {
    throw std::runtime_error("ligne\nsuivante");
  });
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().starts_with("thread pilote interrompu : task ")) << lost.error();
  EXPECT_TRUE(lost.error().ends_with(" panicked with message \"ligne\\nsuivante\"")) << lost.error();
  // The prefix belongs to lost workers only: neither a value nor a worker's own error may carry
  // it.
  auto value = run_worker<int>(runtime, "x : ", []() -> Result<int> { return 7; });
  EXPECT_EQ(value, 7);
  auto refused = run_worker<int>(runtime, "x : ", []() -> Result<int> { return std::unexpected(std::string("non")); });
  EXPECT_EQ(refused.error(), "non");
}

TEST(ProcessRegistry, AnswersIdentityAndRosterExactly) {
  auto identity = run(command_registry(), async_runtime(), "app_identity");
  ASSERT_TRUE(identity.ok);
  auto info = Json::parse(identity.json);
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  // Order counts, and it is not alphabetical, so Json has to keep members in the order they were
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "platform", "architecture", "profile"}));
  // A literal, to be changed together with the program's version. The platform check likewise
  // passes only where the command answers "linux".
  EXPECT_EQ(info["version"], "0.8.0");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_FALSE(info["commit"].get<std::string>().empty());

  auto roster = run(command_registry(), async_runtime(), "roster", {{"ignored", true}});
  ASSERT_TRUE(roster.ok);
  // Compared as text, so the order of agents and fields and the explicit null models all count.
  // The raw strings need the `j` delimiter because `(xAI)"` would end a plain one.
  EXPECT_EQ(roster.json,
            R"j([{"id":"fable","display":"Claude Code","kind":"Cloud","free":false,"model":null},)j"
            R"j({"id":"grok","display":"Grok (xAI)","kind":"Cloud","free":false,"model":null},)j"
            R"j({"id":"codex","display":"Codex (OpenAI)","kind":"Cloud","free":false,"model":null},)j"
            R"j({"id":"kimi","display":"Kimi (Moonshot)","kind":"Cloud","free":false,"model":null},)j"
            R"j({"id":"qwen","display":"Qwen 2.5","kind":"Local","free":true,"model":"qwen2.5:latest"},)j"
            R"j({"id":"phi","display":"Phi-4","kind":"Local","free":true,"model":"phi4:14b"},)j"
            R"j({"id":"mistral","display":"Mistral-Nemo","kind":"Local","free":true,"model":"mistral-nemo:12b"},)j"
            R"j({"id":"cuda","display":"Worker CUDA/GPU","kind":"GpuWorker","free":true,"model":null}])j");
}

// A page's text builds the command's name and the arguments its row reads,
// nothing else: whatever a command never reads costs no memory.
TEST(InvokeText, BuildsOnlyTheArgumentsTheCommandReads) {
  std::string arrays;  // more values than a text may build
  // Twice kMaxInvokeValues, so a text with these in an unread place parses only if they are not
  // counted.
  for (int i = 0; i < 200000; ++i) arrays += i ? ",[]" : "[]";
  struct Case {
    std::string text;
    std::string args;
  };
  // The second case puts `args` before `command`, which works because parse_invoke_text reads the
  // name in a pass of its own. Its members keep the text's order, total before agent. Null or 7 as
  // arguments leave an empty object.
  const Case cases[] = {
      {R"({"command":"roster","args":[)" + arrays + "]}", "{}"},
      {R"({"args":{"pad":[)" + arrays + R"(],"total":1,"agent":"a"},"command":"budget_set_declared","pad":[)" +
           arrays + "]}",
       R"({"total":1,"agent":"a"})"},
      {R"({"command":"budget_set_declared","args":null})", "{}"},
      {R"({"command":"budget_set_declared","args":7})", "{}"},
      // Keys repeated where no argument reads them are not the command's concern.
      {R"({"command":"budget_set_declared","args":{"pad":{"x":1,"x":2},"spent":0},"extra":{"y":1,"y":2}})",
       R"({"spent":0})"},
  };
  for (const auto& c : cases) {
    auto text = parse_invoke_text(c.text);
    ASSERT_TRUE(text) << c.text.substr(0, 120) << " : " << text.error();
    EXPECT_EQ(json_compact(text->args), c.args) << c.text.substr(0, 120);
    EXPECT_TRUE(text->repeated.empty());
  }
  auto named = parse_invoke_text(R"({"command":"budget_set_declared","args":{"agent":"a"}})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->command, "budget_set_declared");
}

TEST(InvokeText, RepeatedKeysInsideReadArgumentsGoToTheirReaders) {
  auto page = parse_invoke_text(
      R"({"command":"orch_ui_state_save","args":{"state":{"updatedAt":1,"updatedAt":2,"x":{"y":1,"y":2}}}})");
  ASSERT_TRUE(page) << page.error();
  // One entry per argument, for the first repeat found in it: `y` comes twice as well, but `state`
  // is already listed. The built value keeps the last of each, so updatedAt is 2.
  ASSERT_EQ(page->repeated.size(), 1u);
  EXPECT_EQ(page->repeated[0], (std::pair<std::string, std::string>{"state", "updatedAt"}));
  EXPECT_EQ(json_compact(page->args), R"({"state":{"updatedAt":2,"x":{"y":2}}})");
  // The command line's text is the arguments object itself.
  auto line = parse_invoke_args("budget_set_declared", R"({"agent":"a","agent":"b","pad":[1]})");
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(json_compact(line->args), R"({"agent":"b"})");
  ASSERT_EQ(line->repeated.size(), 1u);
  // Here the argument itself came twice, so its key fills both places. `pad` is missing from the
  // result because the row does not read it.
  EXPECT_EQ(line->repeated[0], (std::pair<std::string, std::string>{"agent", "agent"}));
}

TEST(InvokeText, RefusesUnreadableTextsAndShapesPastTheBounds) {
  std::string values;  // a hundred thousand and one texts in an argument that is read
  // The `<=` makes 100001 texts, one more than kMaxInvokeValues even before the arrays around them
  // are counted.
  for (int i = 0; i <= 100000; ++i) values += i ? ",\"a\"" : "\"a\"";
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"pas du json", "JSON invalide à l'octet 1"},
      {"{\"command\":\"roster\",\"args\":{\"pad\":\"\xff\"}}", "JSON invalide à l'octet"},
      {R"({"args":{}})", "objet {\"command\", \"args\"} attendu"},
      {R"(["roster"])", "objet {\"command\", \"args\"} attendu"},
      {R"({"command":"roster","command":"roster"})", "JSON invalide : clé répétée « command »"},
      {R"({"command":"roster","args":{},"args":{}})", "JSON invalide : clé répétée « args »"},
      {R"({"command":"shadow_estimate","args":{"task":"t","arrangements":[[)" + values + "]]}}",
       "JSON invalide : trop d'éléments"},
      // Depth is judged on the whole text, read or not.
      {R"({"command":"roster","args":{"pad":)" + deep + "}}", "JSON invalide : imbrication trop profonde"},
  };
  for (const auto& c : cases) {
    auto text = parse_invoke_text(c.text);
    ASSERT_FALSE(text) << c.text.substr(0, 120);
    // Tests for a beginning only: rfind from position 0 can match nowhere else. That lets the
    // invalid UTF-8 case leave the byte's position open.
    EXPECT_EQ(text.error().rfind(c.error, 0), 0u) << text.error();
  }
  // As many values where the command reads none are no burden.
  EXPECT_TRUE(parse_invoke_text(R"({"command":"roster","args":{"pad":[)" + values + "]}}"));
}

TEST(Responder, AnswersOnceAndAnswersItselfWhenDropped) {
  // Declared outside the blocks, since the second answer comes from a destructor and must be
  // stored before the checks.
  std::vector<InvokeAnswer> got;
  {
    Responder r("orch_status", [&](InvokeAnswer a) { got.push_back(a); });
    r.succeed(Json(1));
    // Has no effect: succeed() already took the callback out of the responder.
    r.fail("deux");
  }
  {
    Responder dropped("orch_status", [&](InvokeAnswer a) { got.push_back(a); });
  }
  // One answer from each responder: the success of the first, and the failure that the second
  // sends when it is destroyed unanswered.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[1].json, "\"commande sans réponse : orch_status\"");
}

}  // namespace
}  // namespace corvane
