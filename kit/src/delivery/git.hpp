#pragma once
// Git for deliveries, shielded from the user's setup: a cleared environment,
// no system or user configuration, no template, no hooks, no line-end
// conversion, 10 seconds per command.
#include <filesystem>
#include <span>
#include <string>

#include "delivery/contract.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"

namespace corvane {

// Runs git with `args` in `folder`; any failure is one French text.
Result<ProcessOutput> delivery_git(const std::filesystem::path& folder, std::span<const std::string> args);

// init, add of every snapshot path (ascending), one commit "Delivery baseline".
Result<void> delivery_git_baseline(const std::filesystem::path& folder, const StaticSnapshot& snapshot);

}  // namespace corvane
