/*
 * Gives one snapshot a lazy, remembered view of the tmux panes. Each step pulls in the one before
 * it: a probe needs the detected agent, which needs the listing. start_listing has an effect only
 * before the listing exists; probe_agents fills many probes in one batch.
 */
#include "mcp/pane_view.hpp"

#include <chrono>

namespace corvane {

namespace {

// Every view that probes its agents asks about all of them.
constexpr std::string_view kViewLook = "mcp";

}  // namespace

void McpPaneView::start_listing() {
  if (!look_ && !listing_ && !pending_.valid()) pending_ = pane_look_started(std::string(kViewLook));
}

bool McpPaneView::listing_pending() const {
  // A zero wait polls without blocking. The answer is also false when nothing was started or
  // listing() has already taken the result.
  return pending_.valid() && pending_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

const Result<std::vector<TmuxPane>>& McpPaneView::listing() {
  if (look_) return look_->listing();
  if (listing_) return *listing_;
  const Result<std::vector<TmuxPane>>* listed = nullptr;
  if (pending_.valid()) {
    // get() blocks until the started run ends and leaves `pending_` invalid, so the result is kept
    // in `look_` for later calls.
    listed = &look_.emplace(pending_.get()).listing();
  } else {
    listing_ = tmux_list_panes_kept();
    listed = listing_.get();
  }
  // A failed listing leaves no entries, so agent() then throws from at().
  seen_.assign(*listed ? (*listed)->size() : 0, Seen{});
  return *listed;
}

const std::optional<std::string>& McpPaneView::agent(std::size_t i) {
  const auto& panes = listing();
  Seen& seen = seen_.at(i);
  if (!seen.detected) {
    seen.agent = detect_pane_agent(panes->at(i));
    seen.detected = true;
  }
  return seen.agent;
}

const std::optional<PaneProbe>& McpPaneView::probe(std::size_t i) {
  const auto& found = agent(i);
  Seen& seen = seen_[i];
  if (!seen.probed) {
    if (found) {
      if (auto probed = pilot_probe_pane(listing()->at(i).target, *found)) seen.probe = std::move(*probed);
    }
    // Set after a failed probe too, so the pane is not tried again.
    seen.probed = true;
  }
  return seen.probe;
}

void McpPaneView::probe_agents() {
  const auto& panes = listing();
  if (!panes) return;
  std::vector<std::size_t> waiting;
  std::vector<PaneProbeAsk> asks;
  for (std::size_t i = 0; i < panes->size(); ++i) {
    const auto& found = agent(i);
    if (!found || seen_[i].probed) continue;
    waiting.push_back(i);
    asks.push_back({(*panes)[i].target, *found});
  }
  // The look remembers what its first probes asked about.
  auto probes = look_ && !looked_ ? look_->probes(asks) : pilot_probe_panes(asks);
  looked_ = true;
  // Answers match questions by position: with agents in panes 0 and 2, probes[1] belongs to
  // seen_[2].
  for (std::size_t k = 0; k < waiting.size(); ++k) {
    Seen& seen = seen_[waiting[k]];
    if (probes[k]) seen.probe = std::move(*probes[k]);
    seen.probed = true;
  }
}

}  // namespace corvane
