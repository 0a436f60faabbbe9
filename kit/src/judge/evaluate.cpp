#include "judge/evaluate.hpp"

#include "judge/runners.hpp"

namespace corvane {

std::string judge_unescape_tests(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char next = text[++i];
    if (next == 'n') {
      out += '\n';
    } else if (next == '"' || next == '\\') {
      out += next;
    } else {
      out += '\\';
      out += next;
    }
  }
  return out;
}

std::string judge_block_kind(std::string_view tag) {
  if (tag.empty() || tag == "rs" || tag.find("rust") != std::string_view::npos) return "rust";
  if (tag.find("py") != std::string_view::npos) return "python";
  if (tag == "javascript" || tag == "js" || tag == "node") return "js";
  if (tag == "htm" || tag == "html") return "html";
  return std::string(tag);
}

JudgeVerdict judge_evaluate_answer(const std::filesystem::path& work_dir, std::string_view answer,
                                   const std::optional<std::string>& tests) {
  std::optional<std::string> unescaped;
  if (tests) unescaped = judge_unescape_tests(*tests);

  JudgeVerdict verdict;
  const auto block = judge_extract_fenced_block(answer);
  if (!block) {
    if (answer.find("fn ") != std::string_view::npos &&
        answer.find('{') != std::string_view::npos) {
      verdict = judge_run_rust(work_dir, answer, unescaped);
    } else {
      verdict.detail = "pas de bloc de code";
    }
    return judge_grade_verdict(std::move(verdict));
  }
  const std::string kind = judge_block_kind(block->tag);
  if (kind == "rust") {
    verdict = judge_run_rust(work_dir, block->body, unescaped);
  } else if (kind == "js") {
    verdict = judge_run_node(work_dir, block->body, unescaped);
  } else if (kind == "python") {
    verdict = judge_run_python(work_dir, block->body, unescaped);
  } else if (kind == "html") {
    verdict = judge_run_html(work_dir, block->body, unescaped);
  } else {
    verdict.detail = "langage " + kind + " non jugé";
    verdict.kind = kind;
  }
  return judge_grade_verdict(std::move(verdict));
}

}  // namespace corvane
