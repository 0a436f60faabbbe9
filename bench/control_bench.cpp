// modules: control
// ratio: BM_FindCredentialInRepeatedPrefixes/4194304 / BM_FindCredentialInRepeatedPrefixes/1048576 <= 6
// ratio: BM_FindCredentialInRepeatedPrefixes/1048576 / BM_FindCredentialInProse/1048576 <= 30
// ratio: BM_FindCredentialsInArmour/4194304 / BM_FindCredentialsInArmour/1048576 <= 6
// ratio: BM_FindCredentialsInNestedEscapes/1048576 / BM_FindCredentialsInNestedEscapes/262144 <= 6
// ratio: BM_FindCredentialsInNestedEscapes/1048576 / BM_FindCredentialInProse/1048576 <= 30
// ratio: BM_ReadPaneScreen/240 / BM_ReadPaneScreen/60 <= 6
// ratio: BM_ReadPaneScreen/60 / BM_FindCredentialsInPaneText/60 <= 10
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "control/control.hpp"
#include "control/credentials.hpp"
#include "control/screen_credentials.hpp"

namespace {

using namespace corvane;

// About 1 MB of prompt-like text with no keyword, so every search runs to the end.
std::string clean_text(bool accented) {
  const std::string line = accented ? "Corrige la fonction de tri et ajoute un test précis. Élément Ωmega.\n"
                                    : "Fix the sort function and add a precise unit test for it please.\n";
  std::string text;
  while (text.size() < 1'000'000) text += line;
  return text;
}

void BM_ClassifyCleanAscii(benchmark::State& state) {
  const std::string text = clean_text(false);
  for (auto _ : state) benchmark::DoNotOptimize(control_classify_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ClassifyCleanAscii);

void BM_ClassifyCleanUnicode(benchmark::State& state) {
  const std::string text = clean_text(true);
  for (auto _ : state) benchmark::DoNotOptimize(control_classify_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ClassifyCleanUnicode);

void BM_ClassifyDangerousTail(benchmark::State& state) {
  std::string text = clean_text(false);
  text += "SUDO GIT RESET --HARD && RM -RF /";
  for (auto _ : state) benchmark::DoNotOptimize(control_classify_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ClassifyDangerousTail);

// One word of N bytes made of a token prefix over and over, each time after
// a dash: every fourth byte could open a token, none does. Four times the
// bytes must cost about four times the time.
void BM_FindCredentialInRepeatedPrefixes(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "-eyJ";
  for (auto _ : state) benchmark::DoNotOptimize(control_find_credential(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FindCredentialInRepeatedPrefixes)->Arg(1 << 20)->Arg(1 << 22);

// The baseline: prose of the same size, which holds no token.
void BM_FindCredentialInProse(benchmark::State& state) {
  std::string text = clean_text(true);
  text.resize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(control_find_credential(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FindCredentialInProse)->Arg(1 << 20);

// Armour that opens no key, key blocks and keys over and over: every
// credential of N bytes in one walk. Four times the bytes must cost about
// four times the time.
void BM_FindCredentialsInArmour(benchmark::State& state) {
  const std::string piece =
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----BEGIN RSA PRIVATE\nKEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\n"
      "sk-proj-RcgZkeMwu663YY3JAD1BKC1HuJJZ -----BEGIN " +
      std::string(70, 'A') + "\n";
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += piece;
  for (auto _ : state) benchmark::DoNotOptimize(control_find_credentials(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FindCredentialsInArmour)->Arg(1 << 20)->Arg(1 << 22);

// Escapes in layers over layers: JSON inside JSON, JSON payloads
// percent-encoded, a slash percent-encoded a thousand times over, and an
// escaped webhook in each piece, all read in one walk. Four times the bytes
// must cost about four times the time, and each layer must not cost a walk of
// its own: within a few times the prose's cost, not a thousand. (From 4 MiB
// on, the decoded copy's offsets take more memory than the allocator keeps
// for reuse, and fresh pages cost more than the reading.)
void BM_FindCredentialsInNestedEscapes(benchmark::State& state) {
  std::string piece =
      R"({"w":"https%3A%5C%2F%5C%2Fhooks.slack.com%5C%2Fservices%5C%2FT04KD9E3W%5C%2FB07QY1MZ8%5C%2FnG5x",)"
      R"("p":"a\\\/b\u005c\u002fc%255C%252Fd\u00252Fe\\n"} %)";
  for (int i = 0; i < 1000; ++i) piece += "25";
  piece += "2F\n";
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += piece;
  for (auto _ : state) benchmark::DoNotOptimize(control_find_credentials(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FindCredentialsInNestedEscapes)->Arg(1 << 18)->Arg(1 << 20);

// A full pane 200 columns wide, `rows` rows: a code viewer's numbered
// gutter with lines that fill it, a quote, a frame, a bullet list, rows
// ending in a credential's opening, a password, prose, lines an editor
// wraps with its marks (a backslash closing a row, an arrow or "+++ "
// opening the next) and a row broken short inside a key, over and over.
std::vector<std::string> pane_rows(std::size_t rows) {
  constexpr std::size_t kColumns = 200;
  // `start`, then words up to `width` characters.
  const auto fill = [](std::string_view start, std::size_t width) {
    constexpr std::string_view kMore = " la suite du texte";
    std::string text;
    text.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
      text.push_back(i < start.size() ? start[i] : kMore[(i - start.size()) % kMore.size()]);
    }
    return text;
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; out.size() < rows; ++i) {
    out.push_back(fmt::format("{:>4} \u2502 {}", 10 + i, fill("reponse = client.create(modele, consigne)", kColumns - 7)));
    out.push_back(fmt::format("     \u2502 {}", fill("sk-proj-Xk9_mQ2-Xk9_mQ2-Xk9_mQ2-Xk9_mQ2 puis", kColumns - 7)));
    out.push_back(fmt::format("> {}", fill("La garde relit chaque soir les alertes du canal principal", kColumns - 2)));
    out.push_back(fmt::format("\u2502 {} \u2502", fill("Authorization: Bearer 3f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c", kColumns - 4)));
    out.push_back(fmt::format("- {}", fill("un point de la liste", 120)));
    out.push_back(fmt::format("{} https://hooks.sla", fill("Alerte de garde :", kColumns - 19)));
    out.push_back(fmt::format("{}/{} et la suite.", "ck.com/services/T05QX8LM2RD", "B07KN3WZ6PA/Hq5vTz9LcR2wYx7NbK4mJd8S"));
    out.push_back(fmt::format("Mot de passe : {} a changer.", "Tq7!mZ2#vL9@pX4rK8&w"));
    out.push_back(fill("curl -sS https://exemple.fr/catalogue/mobilier/bureaux/bureau-de", kColumns - 1) + "\\");
    out.push_back(fmt::format("\u21aa {}", fill("sk-assis-debout-reglable-en-hauteur -o fiche.html", kColumns - 2)));
    out.push_back("\u21aa et la fin de la ligne.");
    out.push_back(fill("Reglage du client :", kColumns - 12));
    out.back().append(" cle = \"s");
    out.push_back(fmt::format("+++ {}", fill("k-proj-Xk9_mQ2-aB7zLpQ3Xk9_mQ2-aB7zLpQ3\") et la suite", kColumns - 7)));
  }
  out.resize(rows);
  return out;
}

// The screen's reading of a full pane: four times the rows must cost about
// four times the time.
void BM_ReadPaneScreen(benchmark::State& state) {
  const std::vector<std::string> rows = pane_rows(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string_view> views(rows.begin(), rows.end());
  for (auto _ : state) benchmark::DoNotOptimize(control_credential_screen_rows(views, 200));
}
BENCHMARK(BM_ReadPaneScreen)->Arg(60)->Arg(240);

// The baseline: the table's walk over the same pane's text.
void BM_FindCredentialsInPaneText(benchmark::State& state) {
  const std::vector<std::string> rows = pane_rows(static_cast<std::size_t>(state.range(0)));
  std::string text;
  for (const auto& row : rows) {
    text += row;
    text += '\n';
  }
  for (auto _ : state) benchmark::DoNotOptimize(control_find_credentials(text));
}
BENCHMARK(BM_FindCredentialsInPaneText)->Arg(60);

}  // namespace
