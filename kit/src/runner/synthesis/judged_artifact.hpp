#pragma once
// The one judgeable artefact of an experimental consultation: the
// integrator's answer turned into a single fenced block with a language tag
// (a raw HTML page, one fenced block, or bare Rust code), or refused.
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace corvane {

// The strict reading: one HTML document, exactly one fenced block, or bare
// code with balanced braces.
Result<std::string> runner_extract_judged_artifact(std::string_view text);
// The strict reading, else the longest fenced block of a known language.
Result<std::string> runner_recover_judged_artifact(std::string_view text);
// The recovery; with `accept_raw`, a failure gives the trimmed text itself.
Result<std::string> runner_judged_artifact(std::string_view text, bool accept_raw);

}  // namespace corvane
