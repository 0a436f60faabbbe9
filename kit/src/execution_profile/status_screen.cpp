/*
 * Reads an agent's captured status screen into an execution profile. The agent's name gives
 * provider and client; the model and mode come from a "model:" line if there is one, otherwise
 * from patterns of that agent's own client, and the effort follows from the mode. The searches run
 * on lower-cased copies that keep the same indexes as the original lines. The quota state is
 * judged separately, from phrases anywhere on the screen and from a percentage. Nothing here
 * reports an error: what is not found stays absent or unknown.
 */
#include "execution_profile/status_screen.hpp"

#include "execution_profile/profile.hpp"
#include "execution_profile/screen_text.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

// Lines beyond this count are ignored for the model, the mode and the percentage; the quota
// phrases are still searched in the whole screen.
constexpr std::size_t kMaxLines = 120;
// Two bytes in UTF-8, so it has to be matched as a string and skipped by its size, not as one
// character.
constexpr std::string_view kMiddleDot = "\u00B7";

bool is_effort_word(std::string_view word) { return parse_effort_level(word) != EffortLevel::Unknown; }

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Any run of blanks becomes one hyphen: "opus  4.1" gives "opus-4.1".
std::string hyphen_joined(std::string_view text) {
  std::string out;
  for (auto w : screen_words(text)) {
    if (!out.empty()) out += '-';
    out += w;
  }
  return out;
}

// Cuts at every blank, "(", ")" and middle dot.
std::vector<std::string_view> mode_pieces(std::string_view t) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < t.size()) {
    std::size_t cut = 0;
    if (t[i] == ' ' || t[i] == '(' || t[i] == ')') {
      cut = 1;
    } else if (t.substr(i).starts_with(kMiddleDot)) {
      cut = kMiddleDot.size();
    }
    // Two cuts side by side, as in " (", produce an empty piece, which no effort word matches.
    if (cut) {
      pieces.push_back(t.substr(start, i - start));
      i += cut;
      start = i;
    } else {
      ++i;
    }
  }
  pieces.push_back(t.substr(start));
  return pieces;
}

struct ModelMode {
  std::optional<std::string> model;
  std::optional<std::string> mode;
};

// A trimmed, lower-cased line read as "model words (mode) · ...".
ModelMode read_line(std::string_view t) {
  ModelMode out;
  // The first piece that is an effort word gives the mode. "opus 4.1 (high) · x" is cut into
  // "opus", "4.1", "", "high" and so on, which gives the mode "high" and, below, the model
  // "opus-4.1".
  for (auto piece : mode_pieces(t)) {
    if (is_effort_word(piece)) {
      out.mode = std::string(piece);
      break;
    }
  }
  // npos is the largest value, so the minimum is whichever mark comes first, and npos only when
  // neither is there.
  std::size_t end = std::min(t.find(kMiddleDot), t.find('('));
  auto model_text = screen_trim(t.substr(0, end == std::string_view::npos ? t.size() : end));
  if (!model_text.empty()) out.model = hyphen_joined(model_text);
  return out;
}

// The provider and client of each agent whose status screen is read.
struct AgentClient {
  std::string_view agent;
  std::string_view provider;
  std::string_view client;
};
// Looked up by the lower-case agent name. An agent without an entry gets "unknown" for both
// provider and client.
constexpr AgentClient kAgentClients[] = {
    {"fable", "anthropic", "claude-code"},
    {"codex", "openai", "codex-cli"},
    {"grok", "xai", "grok-cli"},
    {"kimi", "moonshot", "kimi-cli"},
};

// `part` of the agent's entry; "unknown" for another agent.
std::string agent_client_part(std::string_view agent, std::string_view AgentClient::*part) {
  // The member pointer selects the column, so provider and client share one lookup.
  for (const auto& entry : kAgentClients) {
    if (entry.agent == agent) return std::string(entry.*part);
  }
  return "unknown";
}

std::string provider_for(std::string_view agent) { return agent_client_part(agent, &AgentClient::provider); }

std::string client_for(std::string_view agent) { return agent_client_part(agent, &AgentClient::client); }

bool codex_model_word(std::string_view w) {
  // The short names must match as whole words, the families by prefix. This keeps ordinary text in
  // front of a middle dot from passing for a model.
  return (w.size() >= 4 && w.starts_with("gpt-")) || (w.size() >= 6 && w.starts_with("codex-")) ||
         w == "o1" || w == "o3" || w == "o4";
}

std::optional<ModelMode> codex_bottom_bar(const std::vector<std::string>& lowered) {
  for (const auto& line : lowered) {
    auto t = screen_trim(line);
    auto dot = t.find(kMiddleDot);
    if (dot == std::string_view::npos) continue;
    auto words = screen_words(t.substr(0, dot));
    // Takes "gpt-5 high · ..." and "gpt-5 high fast · ..." alike: both give the model "gpt-5" and
    // the mode "high", and "fast" is not kept.
    const bool shape = words.size() == 2 || (words.size() == 3 && words[2] == "fast");
    if (!shape || !is_effort_word(words[1]) || !codex_model_word(words[0])) continue;
    return ModelMode{std::string(words[0]), std::string(words[1])};
  }
  return std::nullopt;
}

std::optional<ModelMode> grok_approval_bar(const std::vector<std::string>& lowered) {
  for (const auto& line : lowered) {
    auto t = screen_trim(line);
    // Only a line with the approval marker counts here; other lines that name the model are left
    // to prefix_line.
    if (!contains(t, "\u00B7 always-approve")) continue;
    auto at = t.find("grok ");
    if (at == std::string_view::npos) continue;
    auto text = t.substr(at);
    // Taking the smaller of the position and the size turns "not found" into the whole text.
    text = screen_trim(text.substr(0, std::min(text.find(kMiddleDot), text.size())));
    ModelMode found;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is tested even without a closing
    // parenthesis. In "grok 4 (high)" the piece "grok 4" is no effort word, and "high" then gives
    // the mode.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '(' || text[i] == ')') {
        if (is_effort_word(screen_trim(text.substr(start, i - start)))) {
          found.mode = std::string(screen_trim(text.substr(start, i - start)));
          break;
        }
        start = i + 1;
      }
    }
    auto before = screen_trim(text.substr(0, std::min(text.find('('), text.size())));
    if (!before.empty()) found.model = hyphen_joined(before);
    // Both parts are required; a line with only one of them is passed over and the search goes on.
    if (found.model && found.mode) return found;
  }
  return std::nullopt;
}

// The first line that starts with one of the agent's prefixes, read whole.
std::optional<ModelMode> prefix_line(std::string_view agent, const std::vector<std::string>& lowered) {
  for (const auto& line : lowered) {
    auto t = screen_trim(line);
    bool qualifies = false;
    if (agent == "fable") {
      for (auto p : {"fable ", "claude ", "opus ", "sonnet ", "haiku "}) qualifies |= t.starts_with(p);
      // "claude code" is the client's own name, so a line that starts with it does not name a
      // model.
      qualifies = qualifies && !t.starts_with("claude code");
    } else if (agent == "grok") {
      if (t.starts_with("grok ")) {
        qualifies = true;
      } else if (auto at = t.find("\u00B7 grok "); at != std::string_view::npos) {
        // Skips the dot and the blank after it, so that the rest starts at "grok " like the plain
        // form.
        t = t.substr(at + kMiddleDot.size() + 1);
        qualifies = true;
      }
    } else if (agent == "kimi") {
      qualifies = t.starts_with("kimi ");
    }
    // The first qualifying line settles the matter, even if it holds no mode.
    if (qualifies) return read_line(t);
  }
  return std::nullopt;
}

}  // namespace

// Expects lower-cased lines, since the words are compared as they stand. A line counts only if it
// has one of the words and digits directly before its first percent sign; otherwise the next line
// is tried.
std::optional<std::uint8_t> usage_percent_from_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    bool usage = false;
    for (auto w : {"limit", "quota", "usage", "credit", "less than", "moins de"}) usage |= contains(line, w);
    if (!usage) continue;
    const auto pct = line.find('%');
    if (pct == std::string::npos) continue;
    // Blanks between number and sign are allowed, so "quota: 42 %" reads as 42.
    auto before = screen_trim_end(std::string_view(line).substr(0, pct));
    std::size_t start = before.size();
    while (start > 0 && before[start - 1] >= '0' && before[start - 1] <= '9') --start;
    if (start == before.size()) continue;
    unsigned value = 0;
    bool fits = true;
    for (char c : before.substr(start)) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Stopping here keeps a long run of digits from overflowing. Values from 101 to 255 get
      // through the loop and are refused by the range check after it.
      if (value > 255) {
        fits = false;
        break;
      }
    }
    if (fits && value <= 100) return static_cast<std::uint8_t>(value);
  }
  return std::nullopt;
}

ExecutionProfile read_profile_from_status_screen(std::string_view agent_name, std::string_view screen) {
  ExecutionProfile profile;
  const std::string agent = ascii_lower(screen_trim(agent_name));
  profile.agent_id = agent;
  profile.provider_id = provider_for(agent);
  profile.client_id = client_for(agent);
  profile.source = std::string(kSourceClientUi);

  auto all = screen_lines(screen);
  if (all.size() > kMaxLines) all.resize(kMaxLines);
  std::vector<std::string> lowered;
  lowered.reserve(all.size());
  // One lowered entry for each kept line, in the same order: the model search below tests one and
  // cuts its text from the other.
  for (auto l : all) lowered.push_back(ascii_lower(l));

  // 1. The first "model:" line, in the screen's own case.
  std::optional<std::string> model, mode;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!contains(lowered[i], "model:")) continue;
    auto text = all[i].substr(all[i].find(':') + 1);
    // Text from the first slash on is dropped, so "gpt-5 high /model" leaves "gpt-5 high".
    text = text.substr(0, std::min(text.find('/'), text.size()));
    auto words = screen_words(screen_trim(text));
    // While the screen still shows "loading", the model stays absent and the client's own patterns
    // in step 3 get their turn.
    if (!words.empty() && ascii_lower(words[0]) != "loading") {
      model = std::string(words[0]);
      for (std::size_t k = 1; k < words.size(); ++k) {
        if (is_effort_word(words[k])) {
          mode = std::string(words[k]);
          break;
        }
      }
    }
    // Only the first "model:" line is looked at, whether or not it gave a model.
    break;
  }

  // 2. "... with <effort> effort" on the fable client.
  if (agent == "fable" && !mode) {
    for (const auto& line : lowered) {
      auto with = line.find(" with ");
      if (with == std::string::npos) continue;
      // 6 is the length of " with ". From "opus 4.1 with high effort" this leaves "high effort",
      // and the first word before " effort" is taken if it is an effort word.
      std::string_view rest = std::string_view(line).substr(with + 6);
      auto effort = rest.find(" effort");
      if (effort == std::string_view::npos) continue;
      auto words = screen_words(rest.substr(0, effort));
      if (!words.empty() && is_effort_word(words[0])) {
        mode = std::string(words[0]);
        break;
      }
    }
  }

  // 3. Each client's own bars when no model line settled the model.
  if (!model) {
    std::optional<ModelMode> found;
    if (agent == "codex") found = codex_bottom_bar(lowered);
    if (agent == "grok") found = grok_approval_bar(lowered);
    // A grok screen without the approval bar falls through to the prefix lines; codex has no such
    // second attempt.
    if (found) {
      model = found->model;
      mode = found->mode;
    } else if (agent == "fable" || agent == "grok" || agent == "kimi") {
      auto line = prefix_line(agent, lowered);
      model = line ? line->model : std::nullopt;
      mode = line ? line->mode : std::nullopt;
    }
  }
  profile.model_id = model;
  profile.mode_id = mode;
  // The mode keeps the client's wording while the effort is the common scale: the mode "xhigh"
  // gives the effort Ultra.
  profile.effort = mode ? parse_effort_level(*mode) : EffortLevel::Unknown;

  const std::string whole = ascii_lower(screen);
  // A plain statement that the limit is reached outranks any percentage on the same screen.
  if (contains(whole, "quota reached") || contains(whole, "usage limit reached") ||
      contains(whole, "limit exhausted")) {
    profile.quota_state = QuotaState::Exhausted;
  } else if (auto pct = usage_percent_from_lines(lowered)) {
    // The percentage is taken as what remains: 0 is exhausted, 1 to 10 critical, 11 to 25 low, and
    // more is healthy.
    profile.quota_state = *pct == 0    ? QuotaState::Exhausted
                          : *pct <= 10 ? QuotaState::Critical
                          : *pct <= 25 ? QuotaState::Low
                                       : QuotaState::Healthy;
  } else if (contains(whole, "approaching rate limits") || contains(whole, "rate limit reminder") ||
             contains(whole, "usage limit")) {
    // These warnings carry no number, so they count only when no percentage was found.
    profile.quota_state = QuotaState::Low;
  } else {
    profile.quota_state = QuotaState::Unknown;
  }
  return profile;
}

}  // namespace corvane
