#pragma once
// The page command `local_construct_run`: a local model writes one to three
// files of a project folder until the gate passes.
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

// The page's `request`: an object with the seven keys, each read once;
// returns it with every key present, in order, absent ones as null.
Result<Json> read_local_construct_ui_request(const Json& value);

// Checks, defaults, the construction, one usage observation per file and
// the summary record for the page.
Result<Json> local_construct_run_command(const Json& request);

}  // namespace corvane
