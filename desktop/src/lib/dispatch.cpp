/*
 * Turns an invoke from the page into an answer on its responder. The command's row picks the
 * route: inline and sync bodies run at once, async ones go from a command task to a blocking
 * worker and back to a task that answers. Both routes read the arguments before they look up the
 * body, so a bad argument is reported first.
 */
#include "lib/dispatch.hpp"

#include <memory>

namespace corvane {
namespace {

std::string unavailable(std::string_view name) { return "commande indisponible : " + std::string(name); }

void answer(Responder& responder, Result<Json> outcome) {
  if (outcome) {
    responder.succeed(*outcome);
  } else {
    responder.fail(outcome.error());
  }
}

// Inline and sync rows: read, call, answer, all on the caller's thread.
void run_here(const CommandRegistry& registry, const CommandRow& row, Invoke& invoke) {
  auto args = read_command_args(row, invoke, registry.record_readers());
  if (!args) return invoke.responder.fail(args.error());
  const CommandBody* body = registry.body(row.name);
  if (body == nullptr) return invoke.responder.fail(unavailable(row.name));
  Result<Json> outcome;
  // A throw becomes an error answer instead of leaving the dispatcher: if arena_stop throws with
  // the text "x", the page gets "commande arena_stop interrompue : x".
  try {
    outcome = (*body)(*args);
  } catch (const std::exception& e) {
    outcome = std::unexpected("commande " + std::string(row.name) + " interrompue : " + e.what());
  } catch (...) {
    outcome = std::unexpected("commande " + std::string(row.name) + " interrompue");
  }
  answer(invoke.responder, std::move(outcome));
}

// Async rows: a command task reads the arguments on its first run, hands the
// body to a worker of the blocking pool and answers when the worker ends.
void start_task(const CommandRegistry& registry, AsyncRuntime& runtime, const CommandRow& row, Invoke invoke) {
  // Shared because the task, the worker's job and its cancel callback each need the responder at
  // different times.
  auto owned = std::make_shared<Invoke>(std::move(invoke));
  // Registry, runtime and row are held by reference and must outlive the task; the row does, as it
  // lives in the static table.
  runtime.spawn([&registry, &runtime, &row, owned] {
    auto args = read_command_args(row, *owned, registry.record_readers());
    if (!args) return owned->responder.fail(args.error());
    const CommandBody* body = registry.body(row.name);
    if (body == nullptr) return owned->responder.fail(unavailable(row.name));

    auto lost = [&row, owned](std::string cause) {
      std::string text(row.lost_prefix);
      if (!row.lost_text_fixed) text += cause;
      owned->responder.fail(text);
    };
    auto work = std::make_shared<CommandArgs>(std::move(*args));
    runtime.spawn_blocking(AsyncRuntime::BlockingJob{
        [&runtime, body, work, owned, lost](std::uint64_t id) {
          auto run = [&] { return (*body)(*work); };
          // Two layers: the outer error means the worker was lost, while the inner result is the
          // body's own answer, which may itself be an error.
          auto outcome = guard_worker(id, run);
          // Back on a task thread to answer, as the worker's part is done.
          runtime.spawn([owned, lost, outcome = std::move(outcome)]() mutable {
            if (!outcome) return lost(std::move(outcome.error()));
            answer(owned->responder, std::move(*outcome));
          });
        },
        [owned, lost](std::uint64_t id) { lost(worker_cancel_cause(id)); }});
  });
}

}  // namespace

bool invoke_dispatch(const CommandRegistry& registry, AsyncRuntime& runtime, Invoke&& invoke) {
  const CommandRow* row = command_row(invoke.command);
  // Must come before any move from the invoke: deliver_invoke still uses its command and responder
  // after false.
  if (row == nullptr) return false;
  if (row->mode == CommandMode::Async) {
    start_task(registry, runtime, *row, std::move(invoke));
  } else {
    Invoke owned = std::move(invoke);
    run_here(registry, *row, owned);
  }
  return true;
}

bool invoke_dispatch(Invoke&& invoke) { return invoke_dispatch(command_registry(), async_runtime(), std::move(invoke)); }

void deliver_invoke(const CommandRegistry& registry, AsyncRuntime& runtime, Invoke invoke) {
  if (invoke_dispatch(registry, runtime, std::move(invoke))) return;
  invoke.responder.fail("Command " + invoke.command + " not found");
}

void deliver_invoke(Invoke invoke) { deliver_invoke(command_registry(), async_runtime(), std::move(invoke)); }

}  // namespace corvane
