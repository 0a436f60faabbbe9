// modules: control
// ratio: BM_FindCredentialInRepeatedPrefixes/4194304 / BM_FindCredentialInRepeatedPrefixes/1048576 <= 6
// ratio: BM_FindCredentialInRepeatedPrefixes/1048576 / BM_FindCredentialInProse/1048576 <= 30
// ratio: BM_FindCredentialsInArmour/4194304 / BM_FindCredentialsInArmour/1048576 <= 6
// ratio: BM_FindCredentialsInNestedEscapes/1048576 / BM_FindCredentialsInNestedEscapes/262144 <= 6
// ratio: BM_FindCredentialsInNestedEscapes/1048576 / BM_FindCredentialInProse/1048576 <= 30
#include <benchmark/benchmark.h>

#include <string>

#include "control/control.hpp"
#include "control/credentials.hpp"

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

}  // namespace
