#include "foundation_commands/bus_flows.hpp"

#include <algorithm>

#include "bus/bus.hpp"
#include "control/credentials.hpp"
#include "orch_state/orch_ui_state.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/record.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace fs = std::filesystem;

namespace {
// Bus messages are short; a larger file is read up to here.
constexpr std::size_t kBusFileReadMax = 4 << 20;
}  // namespace

void bus_flows_collect(const fs::path& folder, bool broadcast, std::vector<BusFlow>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const std::string_view prefix = broadcast ? "GLOBAL-" : "TO-";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = text_utf8_lossy(it->path().filename().string());
    if (!name.starts_with(prefix) || !name.ends_with(".md")) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::string text;
    if (auto r = read_file_bounded(it->path(), kBusFileReadMax, true)) {
      // The line the bound cut goes: a credential cut there is too short for
      // the table to know it.
      if (r->over_limit) {
        const auto nl = r->bytes.rfind('\n');
        r->bytes.resize(nl == std::string::npos ? 0 : nl);
      }
      text = text_utf8_lossy(r->bytes);
    }
    const ParsedBusMessage message = bus_message_parse(text);
    BusFlow flow;
    flow.from = text_to_lower(message.from);
    if (broadcast) {
      flow.to = "tous";
    } else {
      const std::string rest = name.substr(prefix.size());
      flow.to = text_to_lower(rest.substr(0, rest.find('-')));
    }
    const std::string stem = name.substr(0, name.size() - 3);
    flow.ts = stem.substr(stem.rfind('-') + 1);
    flow.subject = message.subject;
    // Most messages are agents' answers: listed as the runner takes them in,
    // then cut, so the cut never splits a credential out of the table's sight.
    const std::string body = control_answer_without_credentials(message.body);
    flow.chars = text_char_count(body);
    flow.body = truncate_chars(body, kBusFlowBodyChars);
    out.push_back(std::move(flow));
  }
}

std::vector<BusFlow> bus_flows_list(const fs::path& home) {
  (void)home_ensure_layout(home);
  std::vector<BusFlow> flows;
  bus_flows_collect(bus_dir(home), false, flows);
  bus_flows_collect(bus_global_dir(home), true, flows);
  std::stable_sort(flows.begin(), flows.end(), [](const BusFlow& a, const BusFlow& b) { return a.ts < b.ts; });
  return flows;
}

namespace {

constexpr RecordField kBusFlowFields[] = {CORVANE_RECORD_FIELDS(BusFlow, from, to, ts, subject, chars, body)};
constexpr RecordTable<BusFlow> kBusFlow{{.fields = kBusFlowFields, .name = "BusFlow"}};

}  // namespace

Json bus_flow_json(const BusFlow& flow) { return record_to_json(kBusFlow, flow); }

}  // namespace corvane
