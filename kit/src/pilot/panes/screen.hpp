#pragma once
// Reading an agent client's screen: one state with a French reason, whether
// the client may be consulted or may build, and the profile it shows; and the
// probe of a live pane.
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "execution_profile/types.hpp"
#include "pilot/panes/discovery.hpp"
#include "platform/error.hpp"

namespace corvane {

// The state names a probe carries.
namespace pane_state {
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kInteractive = "interactive";
inline constexpr std::string_view kAuthentication = "authentication";
inline constexpr std::string_view kApprovalDialog = "approval_dialog";
inline constexpr std::string_view kQuotaDialog = "quota_dialog";
inline constexpr std::string_view kTrustDialog = "trust_dialog";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace pane_state

struct PaneProbe {
  std::string state;   // one of pane_state
  std::string reason;  // French, shown as the pane's detail
  ExecutionProfile execution_profile;
  bool consultation_ready = false;
  bool write_ready = false;
  bool managed_worker = false;  // set by pilot_probe_pane only
};

// Line tests of the classifier.
bool is_prompt_line(std::string_view line);
bool is_activity_line(std::string_view line);
bool composer_holds_human_text(std::string_view tail);
bool screen_shows_auto_mode(std::string_view agent, std::string_view screen);

// A pure function of the captured text; the agent only names whose profile
// is read from the screen. Never fails.
PaneProbe classify_pane_screen(std::string_view agent, std::string_view screen);

// Captures the pane (90 lines of history and the screen), classifies it and
// applies the managed-worker rules. Fails with the target check's text,
// "préflight tmux impossible : <cause>", capture-pane's trimmed standard
// error or the worker check's error.
Result<PaneProbe> pilot_probe_pane(std::string_view target, std::string_view agent);

// One pane to probe: its target and the agent detected in it.
struct PaneProbeAsk {
  std::string_view target;
  std::string_view agent;
};
// pilot_probe_pane for each pane, side by side, since each probe only waits
// on its own tmux runs; the answers in the order asked.
std::vector<Result<PaneProbe>> pilot_probe_panes(std::span<const PaneProbeAsk> asks);
// The pane listing, and the probes of `asks` (panes an earlier listing
// showed) in the same tmux run: a look that finds the panes it found last
// time waits for one run instead of two. The probes are nothing when that
// part did not answer whole, as when one of those panes is gone.
struct PaneListingProbed {
  KeptPaneListing listing;
  std::optional<std::vector<Result<PaneProbe>>> probes;
};
PaneListingProbed tmux_list_panes_probing(std::span<const PaneProbeAsk> asks);

// One look at the panes for a caller that comes back, such as a polled
// view. The panes the last look under the same key asked to probe are
// captured by the tmux run that lists the panes; `probes` keeps those
// captures only when asked about exactly those panes again, and probes after
// the listing otherwise. Between looks only the asked targets and agents are
// kept, never what a pane showed: a tmux server never gives a pane id to
// another pane.
class PaneLook {
 public:
  explicit PaneLook(std::string key);
  // The listing, as tmux_list_panes gives it.
  const Result<std::vector<TmuxPane>>& listing() const { return *listed_.listing; }
  // The probes of `asks` in the order asked, as pilot_probe_panes gives
  // them; `asks` are remembered for the key's next look. Call it once.
  std::vector<Result<PaneProbe>> probes(std::span<const PaneProbeAsk> asks);

 private:
  std::string key_;
  std::vector<std::pair<std::string, std::string>> asked_before_;
  PaneListingProbed listed_;
};
// That look begun on a thread of its own (or run at `get`).
std::future<PaneLook> pane_look_started(std::string key);

}  // namespace corvane
