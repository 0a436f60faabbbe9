// corvane_testhost: the shipped entry point with two test bodies swapped in,
// so the browser and window tests can see events and report what the page
// saw. Built for the tests only; never installed.
//   run_task       emits coop:phase, coop:dispatch and coop:final, then
//                  answers {"task", "final_answer", "synthesizer"}
//   dispatch_task  writes its `task` text to $CORVANE_HOME/window-report.json
//   orch_build_authorize  shows the native confirmation and answers the choice
// In window mode a script runs in the page: it listens, invokes, checks the
// policy and reports through dispatch_task.
#include <cstdlib>
#include <filesystem>

#include "lib/native_dialogs.hpp"
#include "lib/page_events.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "shell/entry.hpp"

namespace {

constexpr const char* kReportScript = R"js(
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
});
window.addEventListener('load', async () => {
  const api = window.__CORVANE__;
  const report = {};
  try {
    await api.listen('coop:phase', (e) => { report.event = e; });
    report.identity = await api.invoke('app_identity');
    try { await api.invoke('Roster'); } catch (e) { report.notFound = e; }
    try { await api.invoke('budget_set_declared', { total: -1 }); } catch (e) { report.argumentError = e; }
    report.task = await api.invoke('run_task', { task: 'essai de fenêtre' });
    for (let i = 0; i < 100 && !report.event; i++) await new Promise((r) => setTimeout(r, 50));
    const style = document.querySelector('style');
    report.styleNonce = style ? style.nonce : null;
    const probe = document.createElement('script');
    probe.textContent = 'window.__corvaneInlineRan = true;';
    document.head.appendChild(probe);
    report.inlineScriptBlocked = window.__corvaneInlineRan !== true;
    report.stylesheets = [...document.styleSheets].map((s) => s.href || 'inline');
    report.scripts = [...document.scripts].map((s) => s.src || 'inline');
    await new Promise((r) => setTimeout(r, 100));
    report.violations = violations;
  } catch (e) {
    report.error = String(e);
  }
  await api.invoke('dispatch_task', { task: JSON.stringify(report), agents: [] });
});
)js";

void adjust(corvane::CommandRegistry& registry) {
  using namespace corvane;
  registry.replace_body_for_tests("run_task", [](const CommandArgs& args) -> Result<Json> {
    emit_coop_phase("Vudizuz démarre : " + args.text("task"));
    emit_coop_dispatch({{"qwen", "synthétiseur"}});
    emit_coop_final("synthèse de test");
    Json result = Json::object();
    result["task"] = args.text("task");
    result["final_answer"] = "synthèse de test";
    result["synthesizer"] = "qwen";
    return result;
  });
  registry.replace_body_for_tests("orch_build_authorize", [](const CommandArgs&) -> Result<Json> {
    auto accepted = native_dialogs().confirm({"Corvane · autoriser la construction",
                                              "Autoriser une construction unique liée à cette synthèse ?",
                                              "Construire", "Annuler"});
    if (!accepted) return std::unexpected(accepted.error());
    return Json(*accepted);
  });
  registry.replace_body_for_tests("dispatch_task", [](const CommandArgs& args) -> Result<Json> {
    auto written = write_file_whole(state_home_dir() / "window-report.json", args.text("task"));
    if (!written) return std::unexpected(written.error().display());
    return Json(nullptr);
  });
}

}  // namespace

int main(int argc, char** argv) { corvane::corvane_main(argc, argv, {adjust, kReportScript}); }
