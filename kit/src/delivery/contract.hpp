#pragma once
// Opening a delivery: the input checks, its file list, static snapshots of a
// copy and the contract load ladder every operation on a delivery starts with.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records.hpp"
#include "platform/error.hpp"

namespace corvane {

// "delivery-" + the first 24 characters of the id + "-corvane".
std::string delivery_copy_project_id(std::string_view delivery_id);

// The entrypoint and the assets, each once, in ascending byte order.
Result<std::vector<std::string>> delivery_file_list(const DeliveryInput& input);

// The first rule the input breaks, as its French text.
Result<void> delivery_check_input(const DeliveryInput& input);

// Relative path to content, in ascending byte order of the paths.
using StaticSnapshot = std::map<std::string, std::string>;

std::string static_snapshot_sha256(const StaticSnapshot& snapshot);

// The listed files of `folder`, each read with the bounded reader.
Result<StaticSnapshot> delivery_read_snapshot(const std::filesystem::path& folder, const DeliveryInput& input);

struct LoadedContract {
  std::filesystem::path folder;
  Contract contract;
};

// The id, the `ready` marker, contract.json, its identity and its input, in
// that order; the first failure ends the load.
Result<LoadedContract> delivery_load_contract(const std::filesystem::path& home, std::string_view delivery_id);

}  // namespace corvane
