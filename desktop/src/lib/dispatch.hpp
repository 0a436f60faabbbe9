#pragma once
// invoke_dispatch: the one page command handler of every front end.
#include "lib/async_frame.hpp"
#include "lib/command_registry.hpp"
#include "lib/invoke.hpp"

namespace corvane {

// Matches the name byte for byte against the 77 commands. For a known name
// the invoke is consumed and answered exactly once: before returning (inline
// and sync rows) or by its command task (async rows). For any other name it
// returns false and leaves the invoke untouched for the caller to reject.
bool invoke_dispatch(Invoke&& invoke);
bool invoke_dispatch(const CommandRegistry& registry, AsyncRuntime& runtime, Invoke&& invoke);

// What a front end does with every invoke: dispatch, or reject an unknown
// name with "Command <name> not found".
void deliver_invoke(Invoke invoke);
void deliver_invoke(const CommandRegistry& registry, AsyncRuntime& runtime, Invoke invoke);

}  // namespace corvane
