#include "shell/headless.hpp"

#include <future>
#include <mutex>

#include "lib/dispatch.hpp"
#include "lib/page_events.hpp"
#include "platform/json.hpp"

namespace corvane {

int run_headless_invoke(const std::string& command, const std::string& arguments, std::FILE* out, std::FILE* err) {
  InvokeText args{Json::object(), {}};
  if (!arguments.empty()) {
    auto parsed = parse_invoke_text(arguments, "");
    if (!parsed) {
      std::fprintf(err, "corvane invoke : arguments JSON invalides : %s\n", parsed.error().c_str());
      return 2;
    }
    args = std::move(*parsed);
  }

  auto lines = std::make_shared<std::mutex>();
  set_page_event_sink([lines, err](std::string_view event, const Json& payload) {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(*lines);
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
  });

  std::promise<InvokeAnswer> answered;
  auto answer = answered.get_future();
  deliver_invoke(Invoke{command, std::move(args.value), false,
                        Responder(command, [&answered](InvokeAnswer a) { answered.set_value(std::move(a)); }),
                        std::move(args.repeated)});
  InvokeAnswer a = answer.get();

  std::lock_guard lock(*lines);
  std::fprintf(out, "%s\n", a.json.c_str());
  std::fflush(out);
  return a.ok ? 0 : 1;
}

}  // namespace corvane
