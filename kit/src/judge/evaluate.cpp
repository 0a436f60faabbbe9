#include "judge/evaluate.hpp"

namespace corvane {

// Until the language runners land, nothing objective is established: no
// kind, no counts, no compile or run result, so callers read "unknown" and
// never a success.
JudgeVerdict judge_evaluate_answer(const std::filesystem::path&, std::string_view,
                                   const std::optional<std::string>&) {
  JudgeVerdict verdict;
  verdict.detail = "juge objectif indisponible : aucun fait établi";
  return judge_grade_verdict(std::move(verdict));
}

}  // namespace corvane
