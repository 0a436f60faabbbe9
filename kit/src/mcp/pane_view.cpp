#include "mcp/pane_view.hpp"

namespace corvane {

void McpPaneView::start_listing() {
  if (!listing_ && !pending_.valid()) pending_ = tmux_list_panes_started();
}

const Result<std::vector<TmuxPane>>& McpPaneView::listing() {
  if (!listing_) {
    listing_ = pending_.valid() ? pending_.get() : tmux_list_panes_kept();
    seen_.assign(*listing_ ? (*listing_)->size() : 0, Seen{});
  }
  return *listing_;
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
      if (auto probed = pilot_probe_pane((*listing_)->at(i).target, *found)) seen.probe = std::move(*probed);
    }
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
  auto probes = pilot_probe_panes(asks);
  for (std::size_t k = 0; k < waiting.size(); ++k) {
    Seen& seen = seen_[waiting[k]];
    if (probes[k]) seen.probe = std::move(*probes[k]);
    seen.probed = true;
  }
}

}  // namespace corvane
