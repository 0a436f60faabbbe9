// modules: pilot_panes execution_profile
#include <benchmark/benchmark.h>

#include <string>

#include "execution_profile/status_screen.hpp"
#include "pilot/panes/screen.hpp"

namespace {

using namespace corvane;

// 800 lines as a capture with history returns them: a long transcript with
// accented text and box drawing, then the client's screen at the bottom.
std::string capture(const std::string& bottom) {
  std::string out;
  // Leaves room for the bottom screen: 794 lines plus the six of `kReady` make 800, while the
  // shorter screens end a few lines below that.
  for (int i = 0; i < 794; ++i) {
    out += "● Étape " + std::to_string(i) + " · mise à jour de src/module_" + std::to_string(i % 17) +
           ".rs — tests verts │ 42 fichiers\n";
  }
  return out + bottom;
}

// The four screens are built once, before `main`, so no benchmark times their construction.
const std::string kReady = capture(
    "────────────────────────────────────────────────\n❯ \n"
    "────────────────────────────────────────────────\n  ? for shortcuts   ⏵⏵ auto mode on\n\n\n");
const std::string kBusy = capture(
    "⠋ Thinking… (12s · esc to interrupt)\n────────────────────────────────\n❯ \n"
    "────────────────────────────────\n");
// Shows both an "esc to interrupt" line and a "? for shortcuts" hint, marks that appear separately
// in the busy and ready screens above.
const std::string kCodex = capture(
    "• Working (4s • esc to interrupt)\n\n› Ask Codex to do anything\n\n"
    "  gpt-5.1-codex high · 80% context left · ? for shortcuts\n");
// Ordinary shell output, with none of the prompt, interrupt or shortcut marks of the other
// screens.
const std::string kUnknown = capture("$ top\nload average: 0.10 0.20 0.30\n");

// `read(agent, screen)` once an iteration, counted in bytes of the screen.
template <class Read>
void measure_screen(benchmark::State& state, Read read, const char* agent, const std::string& screen) {
  for (auto _ : state) benchmark::DoNotOptimize(read(agent, screen));
  // Counts bytes, not characters: the accents, bullets and box drawing take several bytes each in
  // UTF-8.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(screen.size()));
}

void BM_ClassifyReady(benchmark::State& state) { measure_screen(state, classify_pane_screen, "fable", kReady); }
BENCHMARK(BM_ClassifyReady);

void BM_ClassifyBusy(benchmark::State& state) { measure_screen(state, classify_pane_screen, "fable", kBusy); }
BENCHMARK(BM_ClassifyBusy);

void BM_ClassifyCodex(benchmark::State& state) { measure_screen(state, classify_pane_screen, "codex", kCodex); }
BENCHMARK(BM_ClassifyCodex);

void BM_ClassifyUnknown(benchmark::State& state) { measure_screen(state, classify_pane_screen, "kimi", kUnknown); }
BENCHMARK(BM_ClassifyUnknown);

void BM_StatusScreenReader(benchmark::State& state) {
  // Uses the same agent and screen as `BM_ClassifyCodex`, so the two times compare the readers on
  // identical input.
  measure_screen(state, read_profile_from_status_screen, "codex", kCodex);
}
BENCHMARK(BM_StatusScreenReader);

}  // namespace
