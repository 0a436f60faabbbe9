#pragma once
// The judge's verdict on one answer and the text services every language
// runner shares. No model is asked: verdicts come from real tool runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// In this order; only `ok` counts as success.
enum class JudgeGrade : std::uint8_t { no_code, compile, runtime, tests, ok, unknown };

std::string_view judge_grade_name(JudgeGrade grade);

struct JudgeTestCounts {
  std::uint32_t passed = 0;
  std::uint32_t total = 0;
  bool operator==(const JudgeTestCounts&) const = default;
};

struct JudgeVerdict {
  std::string detail;                         // one French line
  std::optional<std::string> kind;            // "rust", "python", "js", "html", or a fence tag
  std::optional<JudgeTestCounts> test_counts;
  std::optional<bool> compiled;
  std::optional<bool> ran;
  JudgeGrade grade = JudgeGrade::unknown;     // always set by judge_grade_verdict
  bool operator==(const JudgeVerdict&) const = default;
};

// The verdict with its grade recomputed from the other fields.
JudgeVerdict judge_grade_verdict(JudgeVerdict verdict);

// A graded verdict of these facts.
JudgeVerdict judge_make_verdict(std::optional<std::string> kind, std::string detail,
                                std::optional<bool> compiled, std::optional<bool> ran,
                                std::optional<JudgeTestCounts> test_counts);

// A graded verdict with `compiled` true.
JudgeVerdict judge_compiled_verdict(std::string kind, std::optional<bool> ran,
                                    std::optional<JudgeTestCounts> test_counts,
                                    std::string detail);

struct FencedBlock {
  std::string tag;   // trimmed, lower case
  std::string body;  // exact text between the opening line and the closing fence
  bool operator==(const FencedBlock&) const = default;
};

// The first complete ``` block of the text, or nothing.
std::optional<FencedBlock> judge_extract_fenced_block(std::string_view text);

// The first line that mentions "error" (any case), else the first line, else
// "erreur"; at most 100 characters.
std::string judge_first_error_line(std::string_view text);

}  // namespace corvane
