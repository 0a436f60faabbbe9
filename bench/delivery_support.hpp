#pragma once
// The site project "site" of the delivery benchmarks: its folder under
// `home`, registered, and a delivery input for its page; check attempts and
// their results; a delivery checked and exported.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "delivery/checks.hpp"
#include "delivery/create.hpp"
#include "delivery/files.hpp"
#include "delivery/records.hpp"
#include "delivery/view.hpp"
#include "delivery_export/export.hpp"
#include "platform/files.hpp"
#include "projects/project.hpp"

namespace corvane::bench {

inline DeliveryInput register_site(const std::filesystem::path& home, const std::string& page) {
  const std::filesystem::path source = home / "source";
  if (!ensure_dirs(source) || !write_file_once(source / "index.html", page)) std::abort();
  ProjectProfile profile;
  profile.id = "site";
  profile.name = "Site";
  profile.kind = "site";
  profile.local_path = source.string();
  if (!project_save(home, profile)) std::abort();
  DeliveryInput input;
  input.source_project_id = "site";
  input.entrypoint = "index.html";
  input.objective = "Le total est juste";
  return input;
}

// Ends the run with the step's error text.
template <class R>
void must(const R& result, const char* step) {
  if (result) return;
  std::fprintf(stderr, "%s: %s\n", step, std::string(result.error()).c_str());
  std::abort();
}

// Attempt number `attempt` of `phase` on the copy `sha`, still running.
inline Receipt attempt_receipt(const std::string& id, const std::string& phase, std::uint64_t attempt,
                               const std::string& sha) {
  Receipt r;
  r.delivery_id = id;
  r.attempt_id = delivery_attempt_id(attempt);
  r.phase = phase;
  r.artifact_sha256 = sha;
  r.started_at = 1000;
  r.deadline = 1066;
  r.status = "running";
  return r;
}

// The attempt file, then its result. `durable` publishes them as the checks
// do; otherwise the same bytes are written without syncing, for fixtures of
// many thousand files.
inline void publish_attempt(const std::filesystem::path& folder, Receipt r, bool passed, bool durable = true) {
  const auto write = [&](const std::string& name) {
    const bool ok = durable ? delivery_write_receipt_new(folder / name, r).has_value()
                            : write_file_in_place(folder / name, json_pretty(r.to_json()), 0600, false).has_value();
    if (!ok) std::abort();
  };
  write(delivery_attempt_name(r.phase, r.attempt_id));
  r.status = passed ? "passed" : "failed";
  r.checks = {Check{Json::object(), true, passed, passed ? 2u : 1u, 2, "verdict"}};
  write(delivery_result_name(r.phase, r.attempt_id));
}

// A delivery whose candidate rewrote `assets` scripts of about `asset_bytes`
// each (each about `baseline_bytes` in the source, a line when 0), its failed
// baseline and passed candidate published, then exported.
struct ExportedDelivery {
  BenchHome home{"delivery-export-bench"};
  std::string id;
  std::string sha;
  DeliveryExport manifest;

  ExportedDelivery(int assets, std::size_t asset_bytes, std::size_t baseline_bytes = 0) {
    DeliveryInput input = register_site(home.path, "<html><body><script src=\"a0.js\"></script></body></html>");
    input.scenarios = {json_sorted_keys(Json{{"schema", "corvane.web-tests.v1"}, {"steps", Json::array({1})}})};
    std::string original = "var x = 0;\n";
    while (original.size() < baseline_bytes) original += "console.log(\"ligne d'origine du script du banc\");\n";
    for (int i = 0; i < assets; ++i) {
      const std::string name = fmt::format("a{}.js", i);
      if (!write_file_once(home.path / "source" / name, original)) std::abort();
      input.assets.push_back(name);
    }
    auto view = delivery_create(home.path, input);
    must(view, "creation");
    id = view->id;
    const std::filesystem::path folder = home.path / "deliveries" / id;
    publish_attempt(folder, attempt_receipt(id, "baseline", 1, *view->current_sha256), false);
    std::string script;
    while (script.size() < asset_bytes) script += "console.log(\"ligne de script assez longue pour le banc\");\n";
    for (int i = 0; i < assets; ++i) {
      if (!write_file_whole(folder / "candidate" / fmt::format("a{}.js", i), script)) std::abort();
    }
    auto fixed = delivery_load_view(home.path, id);
    if (!fixed || !fixed->current_sha256) std::abort();
    sha = *fixed->current_sha256;
    publish_attempt(folder, attempt_receipt(id, "candidate", 2, sha), true);
    auto exported = delivery_export_verified(home.path, id, sha);
    must(exported, "export");
    manifest = *exported;
  }
};

}  // namespace corvane::bench
