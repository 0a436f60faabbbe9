/*
 * Runs the execution policy through load, save, validation and fingerprint, with a temporary state
 * home for the files each test needs. A small builder of profile preferences and the exact text of
 * a saved default policy serve as shared fixtures, and most malformed inputs are cut or patched
 * from that text. Errors are compared word for word wherever the wording is part of the contract.
 * The last test sets a reader thread against repeated saves, to hold the promise that replacing
 * the file never makes it vanish.
 */
#include "execution_profile/policy.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using corvane::testing::TempDir;
using corvane::testing::read_text;
using corvane::testing::write_text;

// Provider and client are fixed and the mode is absent, so two preferences with the same agent and
// model share one identity key, whatever their effort and priority.
ProfilePreference pref(std::string agent, std::optional<std::string> model, EffortLevel effort,
                       std::uint16_t priority) {
  return ProfilePreference{agent, "openai", "codex-cli", std::move(model), std::nullopt, effort, priority};
}

// The file as save writes it for the default policy.
constexpr std::string_view kDefaultText = R"({
  "schema": "corvane.execution-policy.v1",
  "mode_change": "recommend_only",
  "simple_minimum_effort": "low",
  "hard_minimum_effort": "high",
  "review_minimum_effort": "high",
  "allow_lower_effort": true,
  "allow_model_switch": true,
  "allow_agent_switch": true,
  "allow_local": true,
  "profiles": []
})";

TEST(ExecutionPolicy, MissingFileGivesTheDefaultAndItsFingerprint) {
  TempDir home;
  // Neither the folder nor the file exists here: both count as a missing policy, and the last
  // check of this test makes sure that loading did not create the folder.
  auto loaded = execution_policy_load(home / "not-yet");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, execution_policy_default());
  const auto sha = execution_policy_sha256(*loaded);
  ASSERT_TRUE(sha);
  // The fingerprint covers the compact form, not the indented file, so its input is spelled out
  // without blanks or line breaks.
  EXPECT_EQ(*sha, sha256_hex(
                      R"({"schema":"corvane.execution-policy.v1","mode_change":"recommend_only",)"
                      R"("simple_minimum_effort":"low","hard_minimum_effort":"high",)"
                      R"("review_minimum_effort":"high","allow_lower_effort":true,)"
                      R"("allow_model_switch":true,"allow_agent_switch":true,"allow_local":true,)"
                      R"("profiles":[]})"));
  // The literal digest holds even if someone edits the JSON above together with the code: a
  // renamed key, another key order or a changed default value breaks it.
  EXPECT_EQ(*sha, "f8c52e248a2642f66ecad788ae8589d7dd65594e2448de6034aae3b543c13247")
      << "recorded fingerprints of the default policy must never change";
  EXPECT_FALSE(std::filesystem::exists(home / "not-yet"));
}

TEST(ExecutionPolicy, SaveWritesTheIndentedFormAndLoadsBack) {
  TempDir parent;
  // Neither "new" nor "home" exists yet, so save has to create the whole chain of folders.
  auto path = execution_policy_save(parent / "new" / "home", execution_policy_default());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, parent / "new" / "home" / "execution-policy.json");
  EXPECT_EQ(read_text(*path), kDefaultText);

  TempDir home;
  // This first save leaves a file in place, so that the next one has to replace it rather than
  // create it.
  ASSERT_TRUE(execution_policy_save(home.path(), execution_policy_default()));

  ContinuationPolicy policy;
  policy.mode_change = "adapter_confirmed";
  policy.allow_local = false;
  // The priorities run 3 then 1 on purpose: the equality check after loading fails if the list
  // gets sorted on the way.
  policy.profiles = {pref("codex", "gpt-5", EffortLevel::Medium, 3), pref("codex", std::nullopt, EffortLevel::Low, 1)};
  policy.profiles[0].mode_id = "fast";
  ASSERT_TRUE(execution_policy_save(home.path(), policy));
  const std::string text = read_text(home / "execution-policy.json");
  // Six blanks are three levels of two: the policy, the list and the entry. An absent model is
  // written as null, not left out.
  EXPECT_NE(text.find(R"(      "model_id": null,)"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  auto again = execution_policy_load(home.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, policy);
  EXPECT_EQ(execution_policy_sha256(*again), execution_policy_sha256(policy));
  // Nothing but the policy file is left in the folder.
  std::vector<std::string> names;
  // A temporary file left behind by either save would appear as a second name.
  for (const auto& e : std::filesystem::directory_iterator(home.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"execution-policy.json"});
}

TEST(ExecutionPolicy, ExtraKeysAreDroppedAndLayoutDoesNotChangeTheFingerprint) {
  TempDir home;
  // The keys are shuffled, "note" and "extra" are unknown, blanks follow the object, and the
  // profile has neither model nor mode, which reads as absent.
  write_text(home / "execution-policy.json",
             R"({"profiles":[{"priority":2,"effort":"high","agent_id":"codex","provider_id":"openai",)"
             R"("client_id":"codex-cli","note":"x"}],"allow_local":true,"allow_agent_switch":true,)"
             R"("allow_model_switch":true,"allow_lower_effort":true,"review_minimum_effort":"high",)"
             R"("hard_minimum_effort":"high","simple_minimum_effort":"low",)"
             R"("mode_change":"recommend_only","schema":"corvane.execution-policy.v1","extra":1}  )");
  auto loaded = execution_policy_load(home.path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->profiles.size(), 1u);
  EXPECT_FALSE(loaded->profiles[0].model_id);
  const auto before = execution_policy_sha256(*loaded);
  ASSERT_TRUE(execution_policy_save(home.path(), *loaded));
  // The policy structure has no place for an unknown key, so a load followed by a save loses it.
  EXPECT_EQ(read_text(home / "execution-policy.json").find("extra"), std::string::npos);
  EXPECT_EQ(execution_policy_sha256(execution_policy_load(home.path()).value()), before);

  // Order within the list does count for the fingerprint: the same two entries swapped must give
  // another digest.
  auto reordered = *loaded;
  reordered.profiles.push_back(pref("codex", "o3", EffortLevel::High, 2));
  auto swapped = reordered;
  std::swap(swapped.profiles[0], swapped.profiles[1]);
  EXPECT_NE(execution_policy_sha256(reordered), execution_policy_sha256(swapped));
}

TEST(ExecutionPolicy, MalformedFilesAreUnreadable) {
  const std::string good(kDefaultText);
  // Drops one key's whole line. The match starts at the line feed before it and stops short of the
  // next one, so the neighbouring lines stay intact and the missing key is the only fault.
  auto without = [&](std::string_view key) {
    std::string t = good;
    const auto at = t.find(fmt::format("\n  \"{}\"", key));
    const auto end = t.find('\n', at + 1);
    t.erase(at, end - at);
    if (key == "profiles") {  // the previous line keeps its comma otherwise
      t.erase(t.rfind(','), 1);
    }
    return t;
  };
  // Faults of the document as a whole: no keys, a byte order mark, content after the object, a
  // list at the top, no text at all, a cut-off object and a byte that is not UTF-8.
  std::vector<std::string> cases = {
      "{}",
      "\xEF\xBB\xBF" + good,
      good + " x",
      good + "\n{}",
      "[]",
      "",
      "{\"schema\":",
      "\xff",
  };
  for (auto key : {"schema", "mode_change", "simple_minimum_effort", "hard_minimum_effort",
                   "review_minimum_effort", "allow_lower_effort", "allow_model_switch",
                   "allow_agent_switch", "allow_local", "profiles"}) {
    cases.push_back(without(key));
  }
  auto with_profile = [&](std::string_view entry) {
    std::string t = good;
    // "[]" occurs once in the default text, as the empty profile list.
    t.replace(t.find("[]"), 2, fmt::format("[{}]", entry));
    return t;
  };
  const std::string base = R"("agent_id":"codex","provider_id":"openai","client_id":"codex-cli")";
  // Replaces the first quoted "low", five characters with its quotes, by "Low": effort names in
  // the file must match exactly, unlike words read by parse_effort_level.
  cases.push_back(good.substr(0, good.find("\"low\"")) + "\"Low\"" + good.substr(good.find("\"low\"") + 5));
  cases.push_back(with_profile(fmt::format(R"({{{},"effort":"High","priority":1}})", base)));
  // The priority must be a whole number that fits 16 unsigned bits, so -1, 65536 and 1.5 are all
  // refused rather than wrapped or rounded.
  cases.push_back(with_profile(fmt::format(R"({{{},"effort":"high","priority":-1}})", base)));
  cases.push_back(with_profile(fmt::format(R"({{{},"effort":"high","priority":65536}})", base)));
  cases.push_back(with_profile(fmt::format(R"({{{},"effort":"high","priority":1.5}})", base)));
  cases.push_back(with_profile(fmt::format(R"({{{},"effort":"high"}})", base)));
  cases.push_back(with_profile(fmt::format(R"({{{},"effort":"high","priority":1,"model_id":3}})", base)));
  cases.push_back(with_profile(R"({"agent_id":"codex","provider_id":"openai","effort":"high","priority":1})"));
  cases.push_back(with_profile("1"));
  TempDir home;
  for (const auto& text : cases) {
    write_text(home / "execution-policy.json", text);
    auto got = execution_policy_load(home.path());
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "politique d'exécution illisible") << text;
  }
  // The accepted edge next to the refused 65536: 65535 is the largest priority, and an explicit
  // null model is as good as an absent one.
  const std::string limit = with_profile(fmt::format(R"({{{},"effort":"high","priority":65535,"model_id":null}})", base));
  write_text(home / "execution-policy.json", limit);
  EXPECT_TRUE(execution_policy_load(home.path())) << limit;
}

TEST(ExecutionPolicy, ValidationMessagesInOrder) {
  struct Case {
    std::function<void(ContinuationPolicy&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.schema = "corvane.execution-policy.v2"; }, "schema de politique d'exécution inconnu"},
      {[](auto& p) { p.mode_change = "RECOMMEND_ONLY"; }, "politique de changement de mode invalide"},
      {[](auto& p) {
         // One more than the limit of 64. The agents a0 to a64 are all different, so the count is
         // the only rule broken.
         for (int i = 0; i < 65; ++i) p.profiles.push_back(pref("a" + std::to_string(i), std::nullopt, EffortLevel::Low, 1));
       },
       "trop de profils dans la politique d'exécution"},
      {[](auto& p) { p.profiles = {pref("codex", "", EffortLevel::Low, 1)}; }, "préférence de profil invalide"},
      {[](auto& p) { p.profiles = {pref("Codex", std::nullopt, EffortLevel::Low, 1)}; }, "préférence de profil invalide"},
      {[](auto& p) { p.profiles = {pref("", std::nullopt, EffortLevel::Low, 1)}; }, "préférence de profil invalide"},
      {[](auto& p) {
         // Effort and priority differ but are not part of the key: both entries read
         // openai:codex-cli:codex:gpt-5:default.
         p.profiles = {pref("codex", "gpt-5", EffortLevel::Low, 1), pref("codex", "gpt-5", EffortLevel::High, 9)};
       },
       "préférence de profil dupliquée"},
      {[](auto& p) {
         // An absent model is written "unknown" in the key, so it collides with a model that is
         // literally named "unknown".
         p.profiles = {pref("codex", std::nullopt, EffortLevel::Low, 1), pref("codex", "unknown", EffortLevel::Low, 1)};
       },
       "préférence de profil dupliquée"},
  };
  TempDir home;
  for (const auto& c : cases) {
    // A freshly built policy is valid, so the message must come from the single change applied to
    // it.
    ContinuationPolicy policy;
    c.change(policy);
    auto valid = execution_policy_validate(policy);
    ASSERT_FALSE(valid) << c.want;
    EXPECT_EQ(valid.error(), c.want);
    // Fingerprint, save and load must all refuse what validation refuses, with the same message.
    EXPECT_EQ(execution_policy_sha256(policy).error(), c.want);
    EXPECT_EQ(execution_policy_save(home.path(), policy).error(), c.want);
    // Written directly because save has just refused this policy. The text is well formed, so load
    // gets past the reading step and must report the broken rule instead of an unreadable file.
    write_text(home / "execution-policy.json", json_pretty(execution_policy_to_json(policy)));
    EXPECT_EQ(execution_policy_load(home.path()).error(), c.want);
  }
  ContinuationPolicy full;
  // Exactly 64 entries, the largest list that is still accepted.
  for (int i = 0; i < 64; ++i) full.profiles.push_back(pref("a" + std::to_string(i), std::nullopt, EffortLevel::Low, 1));
  EXPECT_TRUE(execution_policy_validate(full));
  std::filesystem::remove(home / "execution-policy.json");
  ASSERT_TRUE(execution_policy_save(home.path(), full));
  EXPECT_EQ(execution_policy_load(home.path()).value().profiles.size(), 64u);
}

TEST(ExecutionPolicy, OnlyAMissingFileFallsBackToTheDefault) {
  if (::geteuid() == 0) {
    // root reads through any mode: make the path unreadable another way.
    TempDir home;
    write_text(home / "file", "x");
    // The policy path now runs through a plain file. The system reports that as something other
    // than a missing file, and load must not answer with the default.
    auto got = execution_policy_load(home / "file");  // the state home is a file
    ASSERT_FALSE(got);
    EXPECT_NE(got.error(), "");
  } else {
    TempDir home;
    std::filesystem::create_directories(home / "locked");
    write_text(home / "locked" / "execution-policy.json", std::string(kDefaultText));
    ::chmod((home / "locked").c_str(), 0);
    // The folder gets its mode back before the result is checked, so it does not stay locked
    // whatever load returned.
    auto got = execution_policy_load(home / "locked");
    ::chmod((home / "locked").c_str(), 0700);
    EXPECT_FALSE(got);
  }
  TempDir home;
  // The name exists but cannot be read as a file, so this too is an error and not a missing
  // policy.
  std::filesystem::create_directories(home / "execution-policy.json");  // a folder in its place
  EXPECT_FALSE(execution_policy_load(home.path()));
}

TEST(ExecutionPolicy, ConcurrentReaderNeverSeesTheFileMissing) {
  TempDir home;
  ContinuationPolicy other;
  // The default allows local runs, so this one field tells the reader whether it got the saved
  // policy or the fallback.
  other.allow_local = false;
  // The file has to exist before the thread starts; otherwise an early read would rightly return
  // the default and be counted.
  ASSERT_TRUE(execution_policy_save(home.path(), other));
  std::atomic<bool> done{false};
  std::atomic<int> defaults{0}, errors{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto got = execution_policy_load(home.path());
      ++reads;
      if (!got) ++errors;
      else if (got->allow_local) ++defaults;
    }
  });
  // Every round writes the same content, so the only thing the reader could see change is the file
  // being absent or incomplete.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(execution_policy_save(home.path(), other));
  done = true;
  reader.join();
  // Without at least one read, the two zero counts below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(defaults.load(), 0) << "a load fell back to the default while the file was replaced";
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace corvane
