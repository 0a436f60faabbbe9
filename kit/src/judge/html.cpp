#include <fmt/format.h>

#include "judge/browser.hpp"
#include "judge/runner_support.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane {

using namespace judge_detail;

namespace {

constexpr std::string_view kKind = "html";
constexpr std::string_view kBrowserContract = "corvane.browser-tests.v1";

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_separator(char c) { return is_space(c) || c == '/'; }
// What may follow "<script" in a script tag (so not "scripts" nor "script-x").
bool ends_tag_name(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool is_plain_javascript(std::string_view type) {
  return type.empty() || type == "text/javascript" || type == "text/ecmascript" ||
         type == "application/javascript" || type == "application/ecmascript";
}

bool is_browser_contract(const JudgeMissionTests& tests) {
  if (!tests) return false;
  if (tests->find(kBrowserContract) != std::string::npos) return true;
  // The schema may also be spelt with JSON escapes.
  auto parsed = json_parse_strict(*tests);
  if (!parsed || !parsed->is_object()) return false;
  const Json* schema = json_find(*parsed, "schema");
  return schema && json_string(*schema) == kBrowserContract;
}

}  // namespace

std::optional<std::string> judge_html_attribute(std::string_view attributes,
                                                std::string_view name) {
  const std::string wanted = ascii_lower(name);
  const std::size_t n = attributes.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && is_separator(attributes[i])) ++i;
    if (i >= n) break;
    const std::size_t name_start = i;
    while (i < n && !is_separator(attributes[i]) && attributes[i] != '=' && attributes[i] != '>') ++i;
    const auto attr = attributes.substr(name_start, i - name_start);
    while (i < n && is_space(attributes[i])) ++i;
    std::string_view value;
    if (i < n && attributes[i] == '=') {
      ++i;
      while (i < n && is_space(attributes[i])) ++i;
      if (i < n && (attributes[i] == '"' || attributes[i] == '\'')) {
        const char quote = attributes[i++];
        const auto end = attributes.find(quote, i);
        value = attributes.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        i = end == std::string_view::npos ? n : end + 1;
      } else {
        const std::size_t start = i;
        while (i < n && !is_space(attributes[i]) && attributes[i] != '>') ++i;
        value = attributes.substr(start, i - start);
      }
    }
    if (ascii_lower(attr) == wanted) return std::string(value);
    if (i == name_start) ++i;  // a stray ">": step over it so the walk moves on
  }
  return std::nullopt;
}

Result<HtmlScriptScan> judge_scan_script_tags(std::string_view page) {
  // ASCII lower-casing keeps every byte where it was, so positions found in
  // the copy cut the page itself.
  const std::string lower = ascii_lower(page);
  constexpr std::string_view open = "<script";
  constexpr std::string_view close = "</script>";
  HtmlScriptScan scan;
  std::size_t pos = 0;
  for (;;) {
    const auto t = lower.find(open, pos);
    if (t == std::string::npos) break;
    const auto after = t + open.size();
    if (after >= lower.size() || !ends_tag_name(lower[after])) {
      pos = after;
      continue;
    }
    const auto gt = lower.find('>', t);
    if (gt == std::string::npos) return std::unexpected(std::string("balise <script> incomplète"));
    const auto end = lower.find(close, gt + 1);
    if (end == std::string::npos) return std::unexpected(std::string("balise </script> manquante"));
    const auto attributes = page.substr(after, gt - after);
    const auto text = page.substr(gt + 1, end - gt - 1);
    pos = end + close.size();

    if (judge_html_attribute(attributes, "src")) {
      ++scan.external;
      continue;
    }
    const std::string type = ascii_lower(judge_html_attribute(attributes, "type").value_or(""));
    if (is_plain_javascript(type)) {
      auto trimmed = text_trim_ws(text);
      if (!trimmed.empty()) scan.scripts.push_back(std::move(trimmed));
    } else if (type == "module") {
      ++scan.modules;
    }
  }
  return scan;
}

JudgeVerdict judge_run_html(const std::filesystem::path& scratch_base, std::string_view page,
                            const JudgeMissionTests& tests) {
  if (page.find('<') == std::string_view::npos) {
    return runner_verdict(kKind, "pas de markup HTML détecté", false);
  }
  if (is_browser_contract(tests)) {
    return judge_run_browser_tests(scratch_base, page, *tests, judge_browser_full_limit(), false);
  }
  auto scan = judge_scan_script_tags(page);
  if (!scan) return runner_verdict(kKind, scan.error(), false);
  if (scan->external > 0) {
    return judge_compiled_verdict(
        std::string(kKind), std::nullopt, std::nullopt,
        "tests HTML non exécutés : script externe requis et aucun navigateur réel disponible");
  }
  if (scan->modules > 0) {
    return judge_compiled_verdict(
        std::string(kKind), std::nullopt, std::nullopt,
        "tests HTML non exécutés : script type=module exige un navigateur ou chargeur réel");
  }
  if (scan->scripts.empty()) {
    return judge_compiled_verdict(
        std::string(kKind), std::nullopt, std::nullopt,
        has_tests(tests)
            ? "mission_tests HTML non exécutés : aucun script JavaScript embarqué exécutable"
            : "smoke markup HTML uniquement : aucun mission_test objectif");
  }
  const auto n = scan->scripts.size();
  auto verdict = judge_run_node(scratch_base, fmt::format("{}", fmt::join(scan->scripts, "\n;\n")),
                                tests);
  verdict.kind = std::string(kKind);
  if (verdict.test_counts == JudgeTestCounts{1, 1}) {
    verdict.detail =
        fmt::format("mission_tests HTML exécutés sur {} script(s) embarqué(s) via Node (1/1)", n);
  } else if (!verdict.test_counts && verdict.ran == true) {
    verdict.detail =
        fmt::format("smoke de {} script(s) HTML via Node sans mission_tests : aucun vert objectif", n);
  }
  return judge_grade_verdict(std::move(verdict));
}

}  // namespace corvane
