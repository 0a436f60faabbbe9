#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "cooperate/cooperate.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// A name compared without its ":latest".
std::string_view without_latest(std::string_view name) {
  constexpr std::string_view latest = ":latest";
  return name.size() >= latest.size() && name.ends_with(latest) ? name.substr(0, name.size() - latest.size())
                                                                 : name;
}
bool names_match(std::string_view a, std::string_view b) { return without_latest(a) == without_latest(b); }

std::string_view family_of(std::string_view name) { return name.substr(0, name.find(':')); }

// A whole decimal number, finite.
std::optional<double> read_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<double> family_size(std::string_view family) {
  static const std::map<std::string_view, double> table = {
      {"phi4", 14.7},     {"phi3", 3.8},          {"phi4-mini", 3.8}, {"qwen2.5", 7.6},   {"mistral", 7.2},
      {"mixtral", 46.7},  {"mistral-nemo", 12.2}, {"llama3", 8.0},    {"llama3.1", 8.0},  {"llama3.2", 3.2},
      {"llama3.3", 70.6}, {"gemma2", 9.2},        {"gemma3", 4.3},
  };
  const auto it = table.find(family);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::optional<double> piece_size(std::string_view piece) {
  if (piece == "8x22b") return 140.6;
  if (piece == "8x7b") return 46.7;
  if (const auto x = piece.find('x'); x != std::string_view::npos) {
    const auto n = read_number(piece.substr(0, x));
    const auto m = coop_parse_size_text(piece.substr(x + 1));
    if (!n || *n < 1 || !m) return std::nullopt;
    return *n * *m;
  }
  if (!piece.empty() && piece.front() == 'e') piece.remove_prefix(1);
  return coop_parse_size_text(piece);
}

double planned_size_of(std::string_view model) {
  if (auto s = coop_tag_size(model)) return *s;
  if (auto s = coop_default_size(model)) return *s;
  return 7.0;
}

std::string size_text(std::optional<double> size) {
  if (!size) return "";
  if (*size < 1) return fmt::format(", ~{:.0f}M", *size * 1000);
  if (*size < 10) return fmt::format(", ~{:.1f}B", *size);
  return fmt::format(", ~{:.0f}B", *size);
}

}  // namespace

std::string coop_base_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  const auto slash = lower.rfind('/');
  return slash == std::string::npos ? lower : lower.substr(slash + 1);
}

std::optional<double> coop_parse_size_text(std::string_view text) {
  const std::string t = ascii_lower(text_trim_ws_view(text));
  if (t.empty()) return std::nullopt;
  double factor = 0;
  if (t.back() == 'b') {
    factor = 1.0;
  } else if (t.back() == 'm') {
    factor = 0.001;
  } else {
    return std::nullopt;
  }
  const auto value = read_number(std::string_view(t).substr(0, t.size() - 1));
  if (!value || *value <= 0) return std::nullopt;
  return *value * factor;
}

std::optional<double> coop_tag_size(std::string_view name) {
  const std::string base = coop_base_name(name);
  const auto colon = base.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view tag = std::string_view(base).substr(colon + 1);
  if (tag == "latest") return std::nullopt;
  std::size_t from = 0;
  while (from <= tag.size()) {
    const auto cut = tag.find_first_of("-_", from);
    const auto piece = tag.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    if (auto size = piece_size(piece)) return size;
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return std::nullopt;
}

std::optional<double> coop_default_size(std::string_view name) {
  const std::string base = coop_base_name(name);
  const auto colon = base.find(':');
  if (colon == std::string::npos) return family_size(base);
  if (std::string_view(base).substr(colon + 1) != "latest") return std::nullopt;
  return family_size(std::string_view(base).substr(0, colon));
}

std::optional<double> coop_installed_size(const OllamaModel& model) {
  if (model.parameter_size) {
    if (auto s = coop_parse_size_text(*model.parameter_size)) return s;
  }
  if (auto s = coop_tag_size(model.name)) return s;
  if (model.size && *model.size != 0) return static_cast<double>(*model.size) / 650'000'000.0;
  return coop_default_size(model.name);
}

double coop_candidate_score(const OllamaModel& candidate, double planned_size, const std::vector<CoopMember>& chosen,
                            const std::vector<CoopMember>& planned, std::string_view planned_model) {
  double t = 1.0;
  if (const auto s = coop_installed_size(candidate)) {
    t = *s >= planned_size ? 1.5 * std::log(*s / planned_size) : std::log(planned_size / *s);
  }
  const bool reused =
      std::any_of(chosen.begin(), chosen.end(), [&](const CoopMember& m) { return m.model == candidate.name; }) ||
      std::any_of(planned.begin(), planned.end(),
                  [&](const CoopMember& m) { return names_match(m.model, candidate.name); });
  if (reused) t += std::log(2.0);
  if (family_of(candidate.name) == family_of(planned_model)) t -= 0.2;
  return t;
}

Result<CoopTeam> coop_select_team(const std::vector<CoopMember>& planned, const std::vector<OllamaModel>& installed) {
  std::vector<OllamaModel> usable;
  for (const auto& m : installed) {
    if (ollama_usable_chat_models(m)) usable.push_back(m);
  }
  if (usable.empty()) {
    std::vector<std::string> pulls;
    for (const auto& m : planned) {
      std::string pull = "ollama pull " + m.model;
      if (std::find(pulls.begin(), pulls.end(), pull) == pulls.end()) pulls.push_back(std::move(pull));
    }
    return std::unexpected(fmt::format(
        "aucun modèle local utilisable n'est installé dans Ollama. Installe les modèles prévus : {}",
        fmt::join(pulls, " ; ")));
  }
  CoopTeam team;
  for (const auto& member : planned) {
    const auto direct = std::find_if(usable.begin(), usable.end(),
                                     [&](const OllamaModel& m) { return names_match(m.name, member.model); });
    if (direct != usable.end()) {
      team.members.push_back({member.agent, direct->name});
      continue;
    }
    const double p = planned_size_of(member.model);
    const OllamaModel* best = nullptr;
    double best_score = 0;
    for (const auto& candidate : usable) {
      const double score = coop_candidate_score(candidate, p, team.members, planned, member.model);
      if (!best || score < best_score) {
        best = &candidate;
        best_score = score;
      }
    }
    const auto same_name = std::find_if(usable.begin(), usable.end(),
                                        [&](const OllamaModel& m) { return m.name == best->name; });
    team.notes.push_back(fmt::format(
        "{} : modèle prévu {} absent, remplacé par {} (installé{}). Pour le modèle prévu : ollama pull {}",
        member.agent, member.model, best->name, size_text(coop_installed_size(*same_name)), member.model));
    team.members.push_back({member.agent, best->name});
  }
  return team;
}

CoopMember coop_member_for_agent(const std::vector<CoopMember>& members, const std::optional<std::string>& agent) {
  if (members.empty()) return {};
  if (agent) {
    for (const auto& m : members) {
      if (m.agent == *agent) return m;
    }
  }
  return members.front();
}

std::string coop_team_label(const std::vector<CoopMember>& members) {
  std::vector<std::string> pieces;
  for (const auto& m : members) {
    std::string model = m.model;
    std::replace(model.begin(), model.end(), ':', '-');
    pieces.push_back(m.agent + "." + model);
  }
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  return fmt::format("{}", fmt::join(pieces, "+"));
}

}  // namespace corvane
