#pragma once
// The headless front end: `corvane invoke <command> [<JSON arguments>]`
// delivers one invoke, prints its answer as one JSON line on standard output
// (status 0 for a success value, 1 for an error string) and every page event
// emitted meanwhile as one line {"event":…,"payload":…} on standard error.
// Arguments that are not one JSON object's text (or not UTF-8) are refused
// the same way: one JSON string, status 1.
#include <cstdio>
#include <string>

namespace corvane {

int run_headless_invoke(const std::string& command, const std::string& arguments, std::FILE* out = stdout,
                        std::FILE* err = stderr);

}  // namespace corvane
