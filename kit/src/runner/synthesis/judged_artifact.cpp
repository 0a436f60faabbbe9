/*
 * Turns a model's free text into one fenced code block with a language tag, or an error. The
 * strict reading looks for a single HTML page, then a single fenced block, and tries bare Rust
 * code when there is no fence. The recovery runs that reading on the whole text and, if it fails,
 * on each fenced block in a known language, keeping the longest that passes. The last function
 * adds the optional fallback to raw text.
 */
#include "runner/synthesis/judged_artifact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "judge/verdict.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

constexpr std::string_view kFence = "```";

std::string fenced(std::string_view tag, std::string_view body) { return fmt::format("```{}\n{}\n```", tag, body); }

// Matches do not overlap: four backticks count as one fence, six as two.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// Finds the first line that is neither blank nor a comment, requires it to begin like Rust, then
// cuts from there to the last brace that brings the depth back to 0. Each failure gives the same
// message, as the caller has already ruled out HTML and fences.
Result<std::string> raw_code(std::string_view t) {
  constexpr std::string_view kNone = "l'intégrateur n'a produit aucun document HTML complet ni bloc de code unique";
  constexpr std::string_view starts[] = {"use ", "pub ", "fn ", "mod ", "const ", "type ", "struct ", "enum ", "impl ", "#!"};
  constexpr std::string_view declarations[] = {"fn ", "pub fn ", "struct ", "enum ", "impl ", "mod "};
  std::string start_line;
  for (std::size_t pos = 0; pos <= t.size();) {
    auto nl = t.find('\n', pos);
    auto line = t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = text_trim_ws(line);
    if (!trimmed.empty() && !trimmed.starts_with("//") && !trimmed.starts_with("/*")) {
      start_line = std::move(trimmed);
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (start_line.empty()) return fail(kNone);
  if (std::none_of(std::begin(starts), std::end(starts), [&](auto s) { return start_line.starts_with(s); }))
    return fail(kNone);
  // The line was copied and trimmed, so its offset has to be found again. Comment lines above it
  // are left out of the result.
  const auto from = t.find(start_line);
  if (from == std::string_view::npos) return fail(kNone);
  long depth = 0;
  bool seen = false;
  std::size_t end = std::string_view::npos;
  for (std::size_t i = from; i < t.size(); ++i) {
    if (t[i] == '{') {
      ++depth;
      seen = true;
    } else if (t[i] == '}') {
      // A closing brace with nothing open refuses the text at once, as in "fn main() }".
      if (depth == 0) return fail(kNone);
      // The end moves on at each return to depth 0, so several items in a row are kept whole and
      // prose after the last brace is dropped.
      if (--depth == 0) end = i + 1;
    }
  }
  // Text without braces, such as two `use` lines, is refused here.
  if (!seen || depth != 0 || end == std::string_view::npos) return fail(kNone);
  const std::string code = text_trim_ws(t.substr(from, end - from));
  // Balanced braces are not enough: "const X: [u8; 1] = { 1 };" gets this far but declares nothing
  // from the list.
  if (std::none_of(std::begin(declarations), std::end(declarations),
                   [&](auto d) { return code.find(d) != std::string::npos; }))
    return fail(kNone);
  return fenced("rust", code);
}

}  // namespace

Result<std::string> runner_extract_judged_artifact(std::string_view text) {
  const std::string t = text_trim_ws(text);
  // Offsets found in the lowered copy are used on `t`, which works because ASCII lowering keeps
  // the length.
  const std::string lower = ascii_lower(t);
  const auto doctypes = count_of(lower, "<!doctype");
  const auto opens = count_of(lower, "<html");
  const auto closes = count_of(lower, "</html>");
  if (opens == 1 && closes == 1 && doctypes <= 1) {
    const auto html = lower.find("<html");
    const auto doctype = lower.find("<!doctype");
    // The doctype belongs to the page only when it comes before the html tag; otherwise the page
    // starts at the tag.
    const auto start = doctype != std::string::npos && doctype <= html ? doctype : html;
    // 7 is the length of "</html>", so the closing tag is included.
    const auto end = lower.find("</html>") + 7;
    // In "</html> puis <html>" the end falls before the start; the text then goes on to the fence
    // checks instead of being cut.
    if (start < end) {
      std::string body = text_trim_ws(std::string_view(t).substr(start, end - start));
      if (!body.empty()) return fenced("html", body);
    }
  } else if (doctypes >= 2 || opens >= 2 || closes >= 2) {
    return fail("la sortie HTML brute doit contenir un seul document complet");
  }
  const auto fences = count_of(t, kFence);
  if (fences == 0) return raw_code(t);
  // One block has an opening and a closing fence, hence two.
  if (fences != 2) return fail("le livrable final doit contenir exactement un bloc de code");
  auto block = judge_extract_fenced_block(t);
  if (!block) return fail("l'intégrateur n'a produit aucun bloc de code jugeable");
  const std::string tag = text_trim_ws(block->tag);
  const std::string body = text_trim_ws(block->body);
  if (tag.empty() || body.empty()) return fail("le bloc de code final doit être annoté et non vide");
  return fenced(tag, body);
}

Result<std::string> runner_recover_judged_artifact(std::string_view text) {
  if (auto direct = runner_extract_judged_artifact(text)) return direct;
  // This list limits only the recovery; the strict reading takes a block with some other tag.
  constexpr std::string_view accepted[] = {"rs", "py", "js", "htm", "rust", "node", "html", "python", "javascript"};
  std::vector<std::pair<std::size_t, std::string>> kept;
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find(kFence, pos);
    if (open == std::string_view::npos) break;
    const auto nl = text.find('\n', open + kFence.size());
    if (nl == std::string_view::npos) break;
    const auto close = text.find(kFence, nl + 1);
    if (close == std::string_view::npos) break;
    const std::string tag = ascii_lower(text_trim_ws(text.substr(open + kFence.size(), nl - open - kFence.size())));
    const std::string body = text_trim_ws(text.substr(nl + 1, close - nl - 1));
    if (!body.empty() && std::find(std::begin(accepted), std::end(accepted), tag) != std::end(accepted)) {
      // Each block must pass the strict reading by itself, so an html block is reduced to its page
      // and one with two pages is left out.
      if (auto artifact = runner_extract_judged_artifact(fenced(tag, body)))
        kept.emplace_back(body.size(), std::move(*artifact));
    }
    // Moving past the closing fence keeps it from being read as the next opening one.
    pos = close + kFence.size();
  }
  if (kept.empty()) return fail("aucun bloc de code jugeable récupérable");
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    // The longest body wins. Equal lengths are ordered by text, so the result does not depend on
    // the order of the blocks.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  return std::move(kept.front().second);
}

Result<std::string> runner_judged_artifact(std::string_view text, bool accept_raw) {
  auto recovered = runner_recover_judged_artifact(text);
  if (recovered || !accept_raw) return recovered;
  // This path succeeds whatever the text holds, even when trimming leaves nothing.
  return text_trim_ws(text);
}

}  // namespace corvane
