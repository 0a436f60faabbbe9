/*
 * Pins the consultant's JSON form, its rules and its settings. The JSON test feeds text through
 * the parser and compares the compact output, the rule test applies small changes to a default
 * record, and the settings test sets environment variables that must not leak into the profile or
 * model.
 */
#include "hermes_operator/consultant.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing.hpp"

namespace corvane {
namespace {

using testing::ScopedEnv;

TEST(HermesConsultantJson, DefaultsNullsAndRefusals) {
  auto empty = hermes_operator_consultant_parse("{}");
  ASSERT_TRUE(empty);
  // An empty object must equal a default-built record; the literals below then pin the defaults
  // themselves, which this comparison alone would let drift.
  EXPECT_EQ(*empty, HermesOperatorConsultant{});
  EXPECT_EQ(empty->provider, "hermes_agent_acp");
  EXPECT_EQ(empty->timeout_seconds, 180u);
  EXPECT_FALSE(hermes_operator_validate_consultant(*empty));
  EXPECT_EQ(json_compact(hermes_operator_consultant_to_json(*empty)),
            R"({"provider":"hermes_agent_acp","profile":null,"model":null,"timeout_seconds":180})");

  // The keys come in reverse order, so the output compared below shows that writing follows its
  // own order and not that of the input.
  auto full = hermes_operator_consultant_parse(
      R"({"timeout_seconds":60,"model":"qwen3:8b","profile":"p1","provider":"hermes_agent_acp"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(json_compact(hermes_operator_consultant_to_json(*full)),
            R"({"provider":"hermes_agent_acp","profile":"p1","model":"qwen3:8b","timeout_seconds":60})");

  // Unknown and repeated keys, wrong types, a negative, a fraction and roots that are not objects.
  // A null provider is refused although null is accepted for profile and model.
  for (std::string_view bad :
       {R"({"extra":1})", R"({"profile":"a","profile":"b"})", R"({"timeout_seconds":"60"})",
        R"({"timeout_seconds":-1})", R"({"timeout_seconds":1.5})", R"({"provider":null})",
        R"({"model":7})", "[]", "null"}) {
    EXPECT_FALSE(hermes_operator_consultant_parse(bad)) << bad;
  }
}

TEST(HermesConsultantCheck, FirstFailingRuleOnly) {
  // Starts from the default record, which passes, so an error comes from the change under test.
  auto with = [](auto change) {
    HermesOperatorConsultant c;
    change(c);
    return hermes_operator_validate_consultant(c);
  };
  const std::string provider = "provider consultant Operator inconnu";
  const std::string profile = "profil Hermes ACP invalide";
  const std::string model = "modele Hermes ACP invalide";
  const std::string timeout = "timeout Hermes ACP attendu entre 30 et 300 secondes";
  struct Case {
    std::function<void(HermesOperatorConsultant&)> change;
    std::optional<std::string> want;
  };
  // The third case breaks both provider and timeout and expects the provider text, which fixes the
  // order of the rules. For the model, 199 letters plus one accented letter is 200 characters but
  // 201 bytes and passes, so the limit counts characters. The trailing no-break space shows that
  // trimming covers more than ASCII blanks.
  const std::vector<Case> cases = {
      {[](auto& c) { c.provider = "Hermes_agent_acp"; }, provider},
      {[](auto& c) { c.provider = " hermes_agent_acp"; }, provider},
      {[](auto& c) { c.provider = "x"; c.timeout_seconds = 5; }, provider},
      {[](auto& c) { c.profile = std::string(64, 'a'); }, std::nullopt},
      {[](auto& c) { c.profile = std::string(65, 'a'); }, profile},
      {[](auto& c) { c.profile = ""; }, profile},
      {[](auto& c) { c.profile = "Team_1-b"; }, std::nullopt},
      {[](auto& c) { c.profile = "team.1"; }, profile},
      {[](auto& c) { c.profile = "équipe"; }, profile},
      {[](auto& c) { c.model = std::string(200, 'm'); }, std::nullopt},
      {[](auto& c) { c.model = std::string(199, 'm') + "é"; }, std::nullopt},
      {[](auto& c) { c.model = std::string(201, 'm'); }, model},
      {[](auto& c) { c.model = " qwen"; }, model},
      {[](auto& c) { c.model = "qwen\u00A0"; }, model},
      {[](auto& c) { c.model = "qwen\nx"; }, model},
      {[](auto& c) { c.model = std::string("qw\0en", 5); }, model},
      {[](auto& c) { c.model = ""; }, model},
      {[](auto& c) { c.model = "qwen 3\t8b"; }, std::nullopt},
      {[](auto& c) { c.timeout_seconds = 29; }, timeout},
      {[](auto& c) { c.timeout_seconds = 30; }, std::nullopt},
      {[](auto& c) { c.timeout_seconds = 300; }, std::nullopt},
      {[](auto& c) { c.timeout_seconds = 301; }, timeout},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(with(cases[i].change), cases[i].want) << "case " << i;
  }
}

TEST(HermesConsultantSettings, OnlyTheCommandComesFromTheEnvironment) {
  ScopedEnv bin("CORVANE_HERMES_BIN", "/opt/hermes");
  // Profile and model are set here so that a leak would show in the two checks on the plain
  // settings.
  ScopedEnv profile("CORVANE_HERMES_PROFILE", "from-env");
  ScopedEnv model("CORVANE_HERMES_ACP_MODEL", "env-model");
  auto plain = hermes_operator_acp_settings(HermesOperatorConsultant{});
  EXPECT_EQ(plain.bin, "/opt/hermes");
  EXPECT_FALSE(plain.profile);
  EXPECT_FALSE(plain.model);
  HermesOperatorConsultant consultant;
  consultant.profile = "ops";
  consultant.model = "qwen3:8b";
  auto own = hermes_operator_acp_settings(consultant);
  EXPECT_EQ(own.profile, "ops");
  EXPECT_EQ(own.model, "qwen3:8b");
  // A profile with a space is dropped without an error, leaving the settings with no profile.
  consultant.profile = "not valid";
  EXPECT_FALSE(hermes_operator_acp_settings(consultant).profile);
}

}  // namespace
}  // namespace corvane
