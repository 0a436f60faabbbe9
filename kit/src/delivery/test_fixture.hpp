#pragma once
// Crafted delivery folders for the tests of this module: a real contract,
// its `ready` marker and receipts written as the workspace writes them.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "delivery/create.hpp"
#include "delivery/files.hpp"
#include "delivery/view.hpp"
#include "operator/request.hpp"
#include "operator/request_support_test.hpp"
#include "projects/project.hpp"
#include "delivery/records.hpp"
#include "platform/clock.hpp"
#include "testing.hpp"

namespace corvane::delivery_testing {

// The error text of a result, empty on success.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "" : r.error();
}

inline Json scenario(bool with_viewport) {
  Json s = Json::object();
  s["schema"] = "corvane.web-tests.v1";
  s["steps"] = Json::array({Json{{"action", "click"}, {"selector", "#go"}}});
  if (with_viewport) s["viewport"] = Json{{"width", 800}, {"height", 600}};
  return json_sorted_keys(s);
}

inline DeliveryInput sample_input() {
  DeliveryInput input;
  input.source_project_id = "site";
  input.entrypoint = "index.html";
  input.objective = "Le bouton affiche le total";
  input.scenarios = {scenario(true), scenario(false)};
  return input;
}

// A receipt of `delivery_id` with one consistent check per scenario (its
// viewport included); a baseline fails its first scenario, a candidate passes.
inline Receipt consistent_receipt(const std::string& delivery_id, const std::vector<Json>& scenarios,
                                  const std::string& phase, std::uint64_t attempt, const std::string& status,
                                  const std::string& sha) {
  Receipt r;
  r.delivery_id = delivery_id;
  r.attempt_id = fmt::format("{:020}", attempt);  // as delivery_attempt_id writes it
  r.phase = phase;
  r.artifact_sha256 = sha;
  r.started_at = 1000;
  r.deadline = 1066;
  r.status = status;
  const bool candidate = phase == "candidate";
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    Check c;
    const Json* v = json_find(scenarios[i], "viewport");
    c.viewport = v ? *v : Json::object();
    c.eligible = true;
    c.checks_total = 3;
    c.checks_passed = (candidate || i > 0) ? 3 : 1;
    c.passed = c.checks_passed == c.checks_total;
    c.detail = fmt::format("scenario {}", i + 1);
    r.checks.push_back(c);
  }
  return r;
}

// The running receipt and, unless `running_only`, the result, written into
// the delivery folder as a check attempt writes them.
inline void publish_receipt(const std::filesystem::path& folder, const Receipt& result, bool running_only = false) {
  Receipt running = result;
  running.status = "running";
  running.checks.clear();
  delivery_write_receipt_new(folder / delivery_attempt_name(result.phase, result.attempt_id), running).value();
  if (!running_only) {
    delivery_write_receipt_new(folder / delivery_result_name(result.phase, result.attempt_id), result).value();
  }
}

struct Fixture {
  testing::TempDir home;
  Contract contract;
  std::string id;
  std::filesystem::path folder;

  explicit Fixture(DeliveryInput input = sample_input()) {
    contract.nonce = 1'700'000'000'000'000'000ULL;
    contract.input = std::move(input);
    contract.baseline_sha256 = sha256_hex("baseline");
    id = *delivery_id_of(contract);
    folder = home.path() / "deliveries" / id;
    std::filesystem::create_directories(folder);
    testing::write_text(folder / "contract.json", contract.pretty());
    testing::write_text(folder / "ready", id);
  }

  Receipt receipt(const std::string& phase, std::uint64_t attempt, const std::string& status,
                  const std::string& sha) const {
    return consistent_receipt(id, contract.input.scenarios, phase, attempt, status, sha);
  }

  // The running receipt and, unless `running_only`, the result.
  void publish(const Receipt& result, bool running_only = false) const {
    publish_receipt(folder, result, running_only);
  }
};

// A registered site "site" with a page and one stylesheet.
struct Workspace {
  testing::TempDir home;
  testing::TempDir source;

  Workspace() {
    testing::write_text(source / "index.html", "<html><body><button id=\"go\">Total</button></body></html>\n");
    std::filesystem::create_directories(source / "css");
    testing::write_text(source / "css/style.css", "body { color: red; }\n");
    ProjectProfile profile;
    profile.id = "site";
    profile.name = "Site";
    profile.kind = "site";
    profile.local_path = source.path().string();
    project_save(home.path(), profile).value();
  }

  DeliveryInput input(bool with_asset = true) const {
    auto in = sample_input();
    if (with_asset) in.assets = {"css/style.css"};
    return in;
  }

  DeliveryView create(bool with_asset = true) const { return delivery_create(home.path(), input(with_asset)).value(); }

  std::filesystem::path folder(const DeliveryView& v) const { return home.path() / "deliveries" / v.id; }

  std::string status(const DeliveryView& v) const { return delivery_load_view(home.path(), v.id).value().status; }

  // A filed Operator request of the copy's project, named by the delivery's
  // mission file: the delivery's own mission.
  OperatorRequest link_mission(const DeliveryView& v) const {
    auto request = testing::pending_request("op1800000000000000001", "Corriger le bouton", unix_now_secs());
    request.project_id = v.project_id;
    request = testing::refingerprinted(request);
    operator_request_store(home.path(), request).value();
    delivery_write_json_new(folder(v) / "mission-00000000000000000001.json",
                            Json{{"request_id", request.request_id}, {"request_sha256", request.request_sha256}})
        .value();
    return request;
  }
};

}  // namespace corvane::delivery_testing
