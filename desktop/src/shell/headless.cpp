/*
 * Runs one command without a window and waits for its answer. The answer reaches the waiting
 * thread through a promise that the responder fulfils, while page events are written as they come.
 */
#include "shell/headless.hpp"

#include <future>
#include <mutex>

#include "lib/dispatch.hpp"
#include "lib/page_events.hpp"
#include "platform/json.hpp"

namespace corvane {

int run_headless_invoke(const std::string& command, const std::string& arguments, std::FILE* out, std::FILE* err) {
  // Shared with the event sink, which stays set after this function returns; it keeps event lines
  // whole.
  auto lines = std::make_shared<std::mutex>();
  std::promise<InvokeAnswer> answered;
  auto answer = answered.get_future();
  Responder responder(command, [&answered](InvokeAnswer a) { answered.set_value(std::move(a)); });

  InvokeText args{command, Json::object(), {}};
  if (!arguments.empty()) {
    auto parsed = parse_invoke_args(command, arguments);
    if (parsed) {
      args = std::move(*parsed);
    } else {
      // Refused like any other invoke: one JSON string, status 1.
      responder.fail("arguments JSON invalides : " + parsed.error());
    }
  }

  // Refused arguments have already been answered, so no command runs.
  if (responder.pending()) {
    set_page_event_sink([lines, err](std::string_view event, const Json& payload) {
      Json line = Json::object();
      line["event"] = event;
      line["payload"] = payload;
      std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
      std::lock_guard lock(*lines);
      std::fwrite(text.data(), 1, text.size(), err);
      std::fflush(err);
    });
    deliver_invoke(
        Invoke{command, std::move(args.args), false, std::move(responder), std::move(args.repeated)});
  }
  // Blocks until the responder answers, from whichever thread that happens.
  InvokeAnswer a = answer.get();

  // Taken after the wait, as events need this lock while the command runs.
  std::lock_guard lock(*lines);
  std::fprintf(out, "%s\n", a.json.c_str());
  std::fflush(out);
  return a.ok ? 0 : 1;
}

}  // namespace corvane
