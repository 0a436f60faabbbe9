#pragma once
// The headless front end: `corvane invoke <command> [<JSON arguments>]`
// delivers one invoke, prints its answer as one JSON line on standard output
// (status 0 for a success value, 1 for an error string) and every page event
// emitted meanwhile as one line {"event":…,"payload":…} on standard error.
#include <cstdio>
#include <string>

namespace corvane {

// Status 2 with a French message on standard error when the arguments are
// not one JSON value.
int run_headless_invoke(const std::string& command, const std::string& arguments, std::FILE* out = stdout,
                        std::FILE* err = stderr);

}  // namespace corvane
