#pragma once
// The tmux panes as one diagnostic snapshot sees them: listed once, when
// first needed, each pane of a recognised agent probed at most once, when
// first asked, and each pane or project folder canonicalised at most once.
// The sessions document and every continuation recommendation of a snapshot
// read the same view, so a snapshot lists the panes once, captures each
// agent's screen once and resolves each folder once.
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pilot/panes/discovery.hpp"
#include "pilot/panes/screen.hpp"
#include "platform/error.hpp"

namespace corvane {

class McpPaneView {
 public:
  // The live panes (tmux_list_panes), listed on the first call unless
  // start_listing began it.
  const Result<std::vector<TmuxPane>>& listing();
  // Begins listing the panes on a thread of its own, so tmux answers while
  // the caller reads its files. The listing's run also captures the agent
  // panes the last such view probed with probe_agents.
  void start_listing();
  // Whether the listing start_listing began is still waiting for tmux.
  bool listing_pending() const;
  // The agent detected in pane `i` of a successful listing.
  const std::optional<std::string>& agent(std::size_t i);
  // Its probe, with the pane id as the target; none without an agent or
  // when the probe fails.
  const std::optional<PaneProbe>& probe(std::size_t i);
  // Probes every pane of a recognised agent not probed yet, side by side,
  // or takes the captures the listing's run made when they are those panes.
  // It never touches folders(), which another thread may use meanwhile.
  void probe_agents();
  // The pane and project folders resolved so far.
  CanonicalFolders& folders() { return folders_; }

 private:
  struct Seen {
    bool detected = false;
    std::optional<std::string> agent;
    bool probed = false;
    std::optional<PaneProbe> probe;
  };
  std::future<PaneLook> pending_;
  std::optional<PaneLook> look_;  // the listing once made
  bool looked_ = false;           // its probes taken
  KeptPaneListing listing_;       // or, when nothing started a look, this one
  std::vector<Seen> seen_;
  CanonicalFolders folders_;
};

}  // namespace corvane
