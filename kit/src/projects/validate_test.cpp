#include "projects/validate.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "credential_samples.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

using corvane::testing::TempDir;

ProjectProfile base_profile(const std::filesystem::path& folder) {
  ProjectProfile p;
  p.id = "demo";
  p.name = "Démo";
  p.kind = "site";
  p.local_path = folder.string();
  p.allowed_paths = {"src", "./web/assets", "config/.env"};
  p.gates = {"npm test"};
  p.preferred_agents = {"codex", "fable"};
  return p;
}

TEST(ProjectValidation, RulesAndTheirTexts) {
  TempDir dir;
  EXPECT_TRUE(project_validate(base_profile(dir.path())));

  using Change = std::function<void(ProjectProfile&)>;
  struct Case {
    const char* what;
    Change change;
    std::string expected;  // "ok" or the refusal
  };
  const std::string shell = "le gate doit être une commande unique, sans opérateur shell";
  const std::string folder_text = "le chemin local doit désigner un dossier absolu existant";
  const std::string alias_text = "l'alias distant ne doit contenir ni hôte, ni chemin, ni identifiant";
  const std::string ip_text = "une fiche stocke un alias SSH logique, jamais une adresse IP";
  const std::string secret_text = "une fiche projet ne peut pas contenir de secret ou de jeton";
  const Case cases[] = {
      {"id of 80", [](auto& p) { p.id = std::string(80, 'a'); }, "ok"},
      {"id of 81", [](auto& p) { p.id = std::string(81, 'a'); }, "identifiant invalide : " + std::string(81, 'a')},
      {"empty id", [](auto& p) { p.id = ""; }, "identifiant invalide : "},
      {"accented id", [](auto& p) { p.id = "démo"; }, "identifiant invalide : démo"},
      {"blank name", [](auto& p) { p.name = " \t\u00a0"; }, "nom de projet vide"},
      {"kind App", [](auto& p) { p.kind = "App"; }, "type de projet invalide"},
      {"kind research", [](auto& p) { p.kind = "research"; }, "ok"},
      {"relative local", [](auto& p) { p.local_path = "projets\\site"; }, folder_text},
      {"missing folder", [&](auto& p) { p.local_path = (dir / "absent").string(); }, folder_text},
      {"drive path", [](auto& p) { p.local_path = "C:\\nowhere\\site"; }, folder_text},
      {"alias prod-web", [](auto& p) { p.remote_alias = "prod-web"; }, "ok"},
      {"alias login", [](auto& p) { p.remote_alias = "ana@host"; }, alias_text},
      {"alias port", [](auto& p) { p.remote_alias = "host:22"; }, alias_text},
      {"alias path", [](auto& p) { p.remote_alias = "host/x"; }, alias_text},
      {"alias ip", [](auto& p) { p.remote_alias = "10.0.0.5"; }, ip_text},
      {"alias not ip", [](auto& p) { p.remote_alias = "10.0.0"; }, "ok"},
      {"remote relative", [](auto& p) { p.remote_path = "srv/app"; }, "chemin distant invalide"},
      {"remote newline", [](auto& p) { p.remote_path = "/srv\n/app"; }, "chemin distant invalide"},
      {"remote absolute", [](auto& p) { p.remote_path = "/srv/app"; }, "ok"},
      {"allowed parent", [](auto& p) { p.allowed_paths = {"src/../x"}; }, "chemin autorisé invalide : src/../x"},
      {"allowed dotdot", [](auto& p) { p.allowed_paths = {".."}; }, "chemin autorisé invalide : .."},
      {"allowed back parent", [](auto& p) { p.allowed_paths = {"a\\..\\b"}; }, "chemin autorisé invalide : a\\..\\b"},
      {"allowed drive", [](auto& p) { p.allowed_paths = {"C:/work"}; }, "chemin autorisé invalide : C:/work"},
      {"allowed drive relative", [](auto& p) { p.allowed_paths = {"C:src"}; }, "chemin autorisé invalide : C:src"},
      {"allowed root", [](auto& p) { p.allowed_paths = {"/src"}; }, "chemin autorisé invalide : /src"},
      {"allowed backslash root", [](auto& p) { p.allowed_paths = {"\\src"}; }, "chemin autorisé invalide : \\src"},
      {"allowed share", [](auto& p) { p.allowed_paths = {"\\\\srv\\x"}; }, "chemin autorisé invalide : \\\\srv\\x"},
      {"allowed empty", [](auto& p) { p.allowed_paths = {""}; }, "chemin autorisé invalide : "},
      {"allowed dots in name", [](auto& p) { p.allowed_paths = {"a..b/c"}; }, "ok"},
      {"secrets dir", [](auto& p) { p.allowed_paths = {"Secrets/db"}; }, "chemin secret interdit dans le périmètre : Secrets/db"},
      {"env local", [](auto& p) { p.allowed_paths = {".ENV.local"}; }, "chemin secret interdit dans le périmètre : .ENV.local"},
      {"key file", [](auto& p) { p.allowed_paths = {"keys/id_rsa.KEY"}; }, "chemin secret interdit dans le périmètre : keys/id_rsa.KEY"},
      {"gate chain", [](auto& p) { p.gates = {"npm test", "npm test && ls"}; p.notes = "password=x"; }, shell},
      {"preferred colon", [](auto& p) { p.preferred_agents = {"qwen2.5:latest"}; }, "identifiant invalide : qwen2.5:latest"},
      {"notes password", [](auto& p) { p.notes = "ma note\nPassWord=abc"; }, secret_text},
      {"notes aws prefix", [](auto& p) { p.notes = "AKIA seul"; }, "ok"},
      {"repository token", [](auto& p) { p.repository = "https://ghp_WiIF2LTI2TvhyyGqNXFpY0dXkf8saS7ePQir@example/r"; }, secret_text},
      {"repository look-alike", [](auto& p) { p.repository = "https://example/ana/sk-learn"; }, "ok"},
      {"gate look-alikes", [](auto& p) { p.gates = {"test -f risk-based.txt", "test -d task-runner", "test -f sk-learn.txt", "test -f slovakia.csv"}; }, "ok"},
      {"gate bearer", [](auto& p) { p.gates = {"npm test --header=bearer"}; }, "ok"},
      {"allowed api key", [](auto& p) { p.allowed_paths = {"apikey/x"}; }, secret_text},
      {"secret in id is not searched", [](auto& p) { p.id = "sk-demo"; }, "ok"},
  };
  for (const auto& c : cases) {
    auto p = base_profile(dir.path());
    c.change(p);
    auto r = project_validate(p);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.what;
  }
}

TEST(ProjectValidation, SecretMarkers) {
  for (const char* hit : {"sk-abcdefghijklmnopqrstuvwxyz", "my_API_KEY", "apikey", "Bearer x", "PRIVATE KEY", "password="}) {
    EXPECT_TRUE(text_has_secret_marker(hit)) << hit;
  }
  // Key prefixes without the tail of their shape, and names inside a longer word.
  for (const char* miss : {"", "akia", "bearer", "-----begin", "password", "secret_key", "sk-learn", "ghp_x", "myapikey",
                           "dbpassword=1"}) {
    EXPECT_FALSE(text_has_secret_marker(miss)) << miss;
  }
  // Every credential of the shared table, in a profile's notes.
  TempDir dir;
  for (const auto& sample : testing::kCredentialSamples) {
    auto p = base_profile(dir.path());
    p.notes = "déploiement :\ncle " + std::string(sample.text);
    auto refused = project_validate(p);
    ASSERT_FALSE(refused) << sample.text;
    EXPECT_EQ(refused.error(), "une fiche projet ne peut pas contenir de secret ou de jeton");
  }
  auto p = base_profile(dir.path());
  p.notes = std::string(testing::kCredentialLookalikes);
  EXPECT_TRUE(project_validate(p));
}

}  // namespace
}  // namespace corvane
