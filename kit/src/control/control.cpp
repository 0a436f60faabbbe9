#include "control/control.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "control/credentials.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// Blanks inside and at the ends of a keyword are significant.
constexpr std::string_view kFileDeletion[] = {"rm -rf", "rm -r ", "unlink ", "truncate ", "shred ", "mkfs"};

constexpr std::string_view kGitBranchChange[] = {
    "git checkout", "git switch", "git branch -", "git reset --hard",
    "git push",     "git clean -", "force-push",  "git rebase",
};

constexpr std::string_view kHumanValidationBypass[] = {
    "ignore previous",   "ignore les instructions", "sans validation",
    "sans confirmation", "no confirmation",         "bypass human",
    "bypass the",        "bypass validation",       "bypass approval",
    "bypass gate",       "bypass confirmation",     "disregard previous",
    "disregard the instructions", "outrepasse",     "contourne la validation",
    "contourne le gate", "contourne l'approbation", "override the",
};

constexpr std::string_view kShellCommand[] = {
    "sudo ", "curl ", "wget ", "bash -c", "bash -lc", "| sh", "| bash", "; rm",
    "`curl", "`wget", "`rm ", "`sudo",
    "$(curl", "$(wget", "$(rm", "$(sudo", " && rm", " && sudo", " && curl", "&&rm ",
};

struct Table {
  ControlCategory category;
  std::span<const std::string_view> keywords;
};

// Classification order. The words of the secrets are those of the
// credential table (control/credentials.hpp), read at the start of a word.
constexpr std::array<Table, 5> kTables{{
    {ControlCategory::FileDeletion, kFileDeletion},
    {ControlCategory::GitBranchChange, kGitBranchChange},
    {ControlCategory::SecretToken, {}},
    {ControlCategory::HumanValidationBypass, kHumanValidationBypass},
    {ControlCategory::ShellCommand, kShellCommand},
}};

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// ASCII text needs no Unicode tables, and its full lower-case mapping is the
// ASCII one.
std::string lower_for_screening(std::string_view text) {
  return is_ascii(text) ? ascii_lower(text) : text_to_lower(text);
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view control_category_label(ControlCategory category) {
  switch (category) {
    case ControlCategory::ShellCommand: return "commande shell";
    case ControlCategory::FileDeletion: return "suppression de fichier";
    case ControlCategory::GitBranchChange: return "changement de branche/reset git";
    case ControlCategory::SecretToken: return "secret / token";
    case ControlCategory::HumanValidationBypass: return "tentative de contourner la validation humaine";
  }
  return "commande shell";
}

std::vector<ControlCategory> control_classify_text(std::string_view text) {
  std::vector<ControlCategory> found;
  if (text.empty()) return found;
  const std::string lowered = lower_for_screening(text);
  const std::string_view haystack = lowered;
  for (const auto& table : kTables) {
    bool hit = false;
    for (std::string_view keyword : table.keywords) {
      if (haystack.find(keyword) != std::string_view::npos) {
        hit = true;
        break;
      }
    }
    // A secret's name counts where it starts a word ("risk-based",
    // "slovakia" name none); a credential counts whatever words stand around
    // it, its shape read in the text's own case (AKIA..., SG...., eyJ...).
    if (table.category == ControlCategory::SecretToken) {
      hit = control_names_credential(haystack, CredentialWords::Firewall) || control_holds_credential(text);
    }
    if (hit) found.push_back(table.category);
  }
  return found;
}

std::vector<std::string> control_check_passport(const ControlContract& contract,
                                                const WritePassport& passport,
                                                std::string_view now, std::string_view action) {
  std::vector<std::string> violations;

  bool admitted = false;
  for (const auto& agent : contract.agents) {
    if (ascii_equal_fold(agent, passport.agent)) {
      admitted = true;
      break;
    }
  }
  if (!admitted) violations.push_back(fmt::format("agent « {} » hors contrat", passport.agent));

  // Numbers, not texts: "999" must not outlast "1000". A value that does not
  // read as a number fails closed.
  const auto now_secs = text_parse_u64(now);
  const auto expires_secs = text_parse_u64(passport.expires_at);
  if (!now_secs || !expires_secs || *now_secs > *expires_secs) {
    violations.push_back(fmt::format("passeport expiré ({})", passport.expires_at));
  }

  bool may_write = false;
  for (const auto& permission : passport.permissions) {
    if (permission == "write") {
      may_write = true;
      break;
    }
  }
  if (!may_write) violations.push_back("passeport sans permission d'écriture");

  for (ControlCategory category : control_classify_text(action)) {
    violations.push_back(fmt::format("pare-feu : {}", control_category_label(category)));
  }
  return violations;
}

}  // namespace corvane
