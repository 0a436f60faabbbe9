/*
 * Turns the facts of a judged run into one grade, and takes code blocks and error lines out of
 * text. The builders fill a verdict and hand it to judge_grade_verdict, so the grade follows from
 * the other fields through the ordered rules of grade_of. No state is kept between calls.
 */
#include "judge/verdict.hpp"

#include "platform/text.hpp"

namespace corvane {

std::string_view judge_grade_name(JudgeGrade grade) {
  switch (grade) {
    case JudgeGrade::no_code: return "no_code";
    case JudgeGrade::compile: return "compile";
    case JudgeGrade::runtime: return "runtime";
    case JudgeGrade::tests: return "tests";
    case JudgeGrade::ok: return "ok";
    case JudgeGrade::unknown: break;
  }
  // Without a default in the switch, a compiler can warn when a new grade has no case.
  return "unknown";
}

namespace {

// The first rule that matches wins, so moving one changes grades.
JudgeGrade grade_of(const JudgeVerdict& v) {
  // The French detail text is an input here: rewording these phrases where a detail is written
  // changes the grade.
  if (v.detail.find("pas de bloc") != std::string::npos ||
      v.detail.find("pas de code") != std::string::npos)
    return JudgeGrade::no_code;
  // An absent optional never equals false, so an unknown compile state goes on to the next rules.
  if (v.compiled == false) return JudgeGrade::compile;
  if (v.test_counts && v.test_counts->total > 0) {
    if (v.test_counts->passed == v.test_counts->total) return JudgeGrade::ok;
    if (v.test_counts->passed < v.test_counts->total) return JudgeGrade::tests;
  }
  // Reached when the counts decided nothing: 3 of 3 passed is already `ok` even if `ran` is false,
  // while 4 of 3 comes down here.
  if (v.ran == false) return JudgeGrade::runtime;
  if (v.test_counts) return JudgeGrade::unknown;
  // A false `ran` has already returned, so a clean compile counts only when nothing is known about
  // a run.
  const bool green = v.ran == true || (!v.ran && v.compiled == true);
  // A page or a script that merely ran proves nothing without tests.
  if (v.kind && (*v.kind == "html" || *v.kind == "js")) return JudgeGrade::unknown;
  return green ? JudgeGrade::ok : JudgeGrade::unknown;
}

}  // namespace

JudgeVerdict judge_grade_verdict(JudgeVerdict verdict) {
  verdict.grade = grade_of(verdict);
  return verdict;
}

JudgeVerdict judge_make_verdict(std::optional<std::string> kind, std::string detail,
                                std::optional<bool> compiled, std::optional<bool> ran,
                                std::optional<JudgeTestCounts> test_counts) {
  JudgeVerdict v;
  v.detail = std::move(detail);
  v.kind = std::move(kind);
  v.test_counts = test_counts;
  v.compiled = compiled;
  v.ran = ran;
  return judge_grade_verdict(std::move(v));
}

JudgeVerdict judge_compiled_verdict(std::string kind, std::optional<bool> ran,
                                    std::optional<JudgeTestCounts> test_counts,
                                    std::string detail) {
  return judge_make_verdict(std::move(kind), std::move(detail), true, ran, test_counts);
}

std::optional<FencedBlock> judge_extract_fenced_block(std::string_view text) {
  constexpr std::string_view fence = "```";
  const auto open = text.find(fence);
  if (open == std::string_view::npos) return std::nullopt;
  const auto tag_start = open + fence.size();
  const auto line_end = text.find('\n', tag_start);
  if (line_end == std::string_view::npos) return std::nullopt;
  const auto body_start = line_end + 1;
  // The closing fence may stand anywhere after the opening line, even in mid-line: a line "x()```"
  // gives the body `x()`.
  const auto close = text.find(fence, body_start);
  if (close == std::string_view::npos) return std::nullopt;
  return FencedBlock{text_to_lower(text_trim_ws(text.substr(tag_start, line_end - tag_start))),
                     std::string(text.substr(body_start, close - body_start))};
}

std::string judge_first_error_line(std::string_view text) {
  const auto lines = text_lines(text);
  if (lines.empty()) return "erreur";
  std::string_view chosen = lines.front();
  for (const auto line : lines) {
    if (text_to_lower(line).find("error") != std::string::npos) {
      chosen = line;
      break;
    }
  }
  // At most 100 Unicode scalar values, letters as they were.
  std::string line = text_utf8_lossy(chosen);
  std::size_t count = 0, i = 0;
  while (i < line.size() && count < 100) {
    const auto c = static_cast<unsigned char>(line[i]);
    // The lead byte gives the length of the character, so the cut falls between characters: 0xC3,
    // which starts `é`, is below 0xE0 and steps 2 bytes.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // The min keeps resize from lengthening the line if the last step ran past its end.
  line.resize(std::min(i, line.size()));
  return line;
}

}  // namespace corvane
