/*
 * Exercises the gate filter through its public functions, comparing exact messages so that both
 * the verdict and the rule behind it are pinned. The verdict helper flattens a result to one
 * string, which lets one table cover the ordinary rules and the delivery branch. Separate tests
 * cover the byte limit, the list of gates and the delivery parser by itself.
 */
#include "pilot/gate/gate.hpp"

#include <gtest/gtest.h>

#include "credential_samples.hpp"

namespace corvane {
namespace {

// Spelled out again rather than shared with the filter, so a changed message makes the tests fail.
constexpr const char* kSingle = "le gate doit être une commande unique, sans opérateur shell";
constexpr const char* kInline = "le code inline est interdit dans un gate";
constexpr const char* kExec = "exécutable de gate non autorisé";
constexpr const char* kLength = "commande de gate vide ou trop longue";

std::string verdict(std::string_view command) {
  auto r = pilot_validate_gate_command(command);
  return r ? std::string("ok") : r.error();
}

TEST(GateCommandFilter, RulesInOrder) {
  // An accepted id has exactly 64 lower-case digits; the cases also try 63 plus an upper-case
  // letter, and 65 digits.
  const std::string hex(64, 'a');
  struct Case {
    std::string command;
    std::string expected;
  };
  // Several commands break more than one rule and show which wins: "ls | wc" fails on the pipe
  // before its executable is looked at. The NUL case passes length 10, 8 for "npm test" plus the
  // NUL and "x", since the string would otherwise stop at 8. In "make clean sudo rm -rf x" the
  // labels come in the classifier's order, not that of the words.
  const Case cases[] = {
      {"npm test", "ok"},
      {"npm run lint", "ok"},
      {"python3 -m pytest", "ok"},
      {"go test ./...", "ok"},
      {"./run-checks.sh", "ok"},
      {"make check", "ok"},
      {"  cargo test \t", "ok"},
      {"python -m unittest", "ok"},
      {"pytest", "ok"},
      {"tox", "ok"},
      {"ctest", "ok"},
      {"phpunit", "ok"},
      {"pytest-watch", "ok"},
      {"toxic", "ok"},
      {"CARGO build", "ok"},
      {"./gradlew ../x", "ok"},
      {"git status --short", "ok"},
      {"npm test && npm run lint", kSingle},
      {"ls | wc", kSingle},
      {"echo $(id)", kSingle},
      {"cmd > out", kSingle},
      {"npm test < in", kSingle},
      {"npm test; ls", kSingle},
      {"npm test || true", kSingle},
      {"npm `x`", kSingle},
      {"npm test\nls", kSingle},
      {"npm test\rls", kSingle},
      {std::string("npm test\0x", 10), kSingle},
      {"python -c 'print(1)'", kInline},
      {"NODE -e 1", kInline},
      {"Python3 -C x", kInline},
      {"ruby -e x", kInline},
      {"make", kExec},
      {"npm", kExec},
      {"yarn", kExec},
      {"ls -la", kExec},
      {"./scripts/../danger.sh", kExec},
      {"/bin/true", kExec},
      {"", kLength},
      {" \t ", kLength},
      {"npm test sudo reboot", "gate refusé par le pare-feu : commande shell"},
      {"make rm -rf build", "gate refusé par le pare-feu : suppression de fichier"},
      {"make clean sudo rm -rf x", "gate refusé par le pare-feu : suppression de fichier, commande shell"},
      {"npm test --token=sk-abcdefghij0123456789", "gate refusé par le pare-feu : secret / token"},
      {"test -n sk-abcdefghij0123456789", "gate refusé par le pare-feu : secret / token"},
      {"test -f risk-based.txt", "ok"},
      {"test -d task-runner", "ok"},
      {"test -f sk-learn.txt", "ok"},
      {"test -f slovakia.csv", "ok"},
      {"test -f secret_key.txt", "gate refusé par le pare-feu : secret / token"},
      {"test -f my-apikey.txt", "gate refusé par le pare-feu : secret / token"},
      {"./x.sh git push", "gate refusé par le pare-feu : changement de branche/reset git"},
      {"corvane-delivery " + hex, "ok"},
      {"  corvane-delivery " + hex + " ", "ok"},
      {"corvane-delivery " + std::string(63, 'a') + "A", "DELIVERY-GATE: identifiant invalide"},
      {"corvane-delivery " + std::string(65, '1'), "DELIVERY-GATE: identifiant invalide"},
      {"corvane-delivery x && rm -rf /", "DELIVERY-GATE: identifiant invalide"},
      {"corvane-deliveryX", "DELIVERY-GATE: commande inconnue"},
      // Too short to be a delivery gate: the ordinary rules judge it.
      {"corvane-deliver", kExec},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.command), c.expected) << '"' << c.command << '"';
  // Every shape of the credential table, at the start of a word.
  for (const auto& sample : testing::kCredentialSamples) {
    EXPECT_EQ(verdict("test -n " + std::string(sample.text)), "gate refusé par le pare-feu : secret / token")
        << sample.text;
  }
}

TEST(GateCommandFilter, LengthBoundInBytes) {
  // The 4 bytes of "npm " plus 496 of filler give exactly 500, the largest accepted size; one more
  // makes 501.
  const std::string at_limit = "npm " + std::string(kGateCommandMaxBytes - 4, 'x');
  EXPECT_EQ(verdict(at_limit), "ok");
  EXPECT_EQ(verdict(at_limit + "x"), kLength);
  // Surrounding blanks do not count against the limit.
  EXPECT_EQ(verdict("   " + at_limit + "   "), "ok");
}

TEST(GateCommandFilter, GateListKeepsCommandsAsGiven) {
  auto empty = pilot_validate_gates("/w", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "aucun gate fourni");

  // The second and third commands are both bad; getting the executable message rather than the
  // shell one shows that checking stops at "make".
  auto first_bad = pilot_validate_gates("/w", {"npm test", "make", "ls | wc"});
  ASSERT_FALSE(first_bad);
  EXPECT_EQ(first_bad.error(), kExec);

  // The blanks around "npm test" must survive, because trimming serves only the judgement.
  auto set = pilot_validate_gates("/w", {" npm test ", "cargo test"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->work_dir, "/w");
  EXPECT_EQ(set->commands, (std::vector<std::string>{" npm test ", "cargo test"}));
}

TEST(DeliveryGateCommand, Parse) {
  const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto ok = delivery_parse_gate_command("corvane-delivery " + id);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, id);
  // Without the blank after the word the prefix does not match, so the id is not looked at.
  EXPECT_EQ(delivery_parse_gate_command("corvane-delivery").error(), "DELIVERY-GATE: commande inconnue");
  // The prefix takes one blank; the second counts as part of the id, which is then 65 characters
  // long.
  EXPECT_EQ(delivery_parse_gate_command("corvane-delivery  " + id).error(),
            "DELIVERY-GATE: identifiant invalide");
}

}  // namespace
}  // namespace corvane
