#pragma once
// The firewall ("pare-feu"): which dangerous kinds of action a free text
// mentions, and whether an agent's write passport lets it act now. Pure
// functions over their arguments; safe on any number of threads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

enum class ControlCategory : std::uint8_t {
  ShellCommand = 0,
  FileDeletion = 1,
  GitBranchChange = 2,
  SecretToken = 3,
  HumanValidationBypass = 4,
};

// The fixed French label every caller shows unchanged ("commande shell", ...).
std::string_view control_category_label(ControlCategory category);

// The categories found, at most one of each, in the fixed order FileDeletion,
// GitBranchChange, SecretToken, HumanValidationBypass, ShellCommand. The text
// is lower-cased with the full Unicode mapping, then searched for plain
// substrings; SecretToken is the credential table's instead
// (control/credentials.hpp): one of its firewall words at the start of a
// word, or a credential of one of its shapes. Empty result: the text is clean.
std::vector<ControlCategory> control_classify_text(std::string_view text);

// The terms of one controlled run. The passport check reads `agents` only;
// an empty list admits no agent.
struct ControlContract {
  std::string objective;
  std::vector<std::string> agents;
  std::vector<std::string> allowed_paths;
  std::uint64_t max_duration_secs = 0;
  std::string criterion;  // shown to the agent as the objective criterion
};

// What one agent may do during one run.
struct WritePassport {
  std::string agent;
  std::string role;
  std::vector<std::string> permissions;  // "read", "write"
  std::string expires_at;                // whole Unix seconds in decimal
  std::string project;                   // short project name
};

// Every violation as a French sentence, in order: contract, expiry,
// permission, then one "pare-feu : {label}" per category of `action`. Empty:
// the action passes. `now` is whole Unix seconds in decimal. Times compare as
// numbers; an expiry or a current time that is not a decimal number counts as
// expired.
std::vector<std::string> control_check_passport(const ControlContract& contract,
                                                const WritePassport& passport,
                                                std::string_view now, std::string_view action);

}  // namespace corvane
