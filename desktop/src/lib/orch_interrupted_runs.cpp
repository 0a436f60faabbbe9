#include "lib/orch_interrupted_runs.hpp"

namespace corvane {

// Continuity records and their runs are not built yet: there is nothing a
// previous process can have left running. Orchestration control replaces
// this body when it lands.
Result<void> orch_mark_interrupted_runs(const std::filesystem::path&) { return {}; }

}  // namespace corvane
