/*
 * Binds the page's delivery commands to the delivery store, the native dialogs and the running
 * mission. Each registered body reads its named arguments, passes the state home to one function
 * and turns the outcome into JSON, handing an error back as it came. An export is proved first,
 * its patch is then read back in chunks and checked for length, and only after that is the user
 * asked for a place. Mission preparation opens the workers before it files a request. List and
 * cancel tie a mission to a delivery by request id and fingerprint together.
 */
#include "delivery_commands/delivery_commands.hpp"

#include "delivery/create.hpp"
#include "delivery/launch.hpp"
#include "delivery/prepare.hpp"
#include "delivery/records.hpp"
#include "delivery/review.hpp"
#include "delivery/run.hpp"
#include "delivery/view.hpp"
#include "delivery_commands/delivery_sources.hpp"
#include "delivery_export/export.hpp"
#include "delivery_mcp/preflight.hpp"
#include "delivery_mcp/tools.hpp"
#include "lib/command_registry.hpp"
#include "lib/native_dialogs.hpp"
#include "operator_lane/mission_stop.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/home.hpp"
#include "platform/parallel.hpp"
#include "run_state/engine_records.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A missing or non-string member reads as empty text, so a damaged mission record compares unequal
// to a filled-in id instead of making get throw.
std::string text_member(const Json& object, std::string_view key) {
  const Json* v = json_find(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json views_json(const std::vector<DeliveryView>& views) {
  // Each view's object is built on its own: a long list is built on a few threads.
  constexpr std::size_t kViewsPerWorker = 64;
  Json out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  // Every slot exists before the workers start, so the array never moves under them. Each index is
  // written by one call, which needs no lock and keeps the order of the views.
  items.resize(views.size());
  parallel_for_each(views.size(), parallel_workers(views.size(), kViewsPerWorker),
                    [&](std::size_t i) { items[i] = views[i].to_json(); });
  return out;
}

template <class T>
Result<Json> view_json(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return r->to_json();
}

// Parsing and writing back refuses a bad record with the parser's own error; what passes is the
// form DeliveryInput itself writes. delivery_prepare parses its record once more to get the typed
// value.
Result<Json> read_delivery_input(const Json& value) {
  auto input = DeliveryInput::from_value(value);
  if (!input) return std::unexpected(input.error());
  return input->to_json();
}

}  // namespace

Json delivery_list_command(const fs::path& home) {
  auto views = delivery_list_views(home);
  // Only while marking: listing happens outside the lock.
  (void)orch_mission_state().with(
      [&](std::optional<OrchMissionRun>& mission) {
        // A mission without both Operator fields belongs to no request, so no view can match it.
        if (!mission || !mission->operator_request_id || !mission->operator_request_sha256) return 0;
        // A failed look at the stop file counts as no stop: the mission then shows as "running".
        std::error_code ec;
        const bool stopping = fs::exists(mission->stop_file, ec) && !ec;
        for (auto& view : views) {
          // The mission can be absent or hold JSON null. The assignment below needs an object.
          if (!view.mission || !view.mission->is_object()) continue;
          if (text_member(*view.mission, "request_id") != *mission->operator_request_id ||
              text_member(*view.mission, "request_sha256") != *mission->operator_request_sha256)
            continue;
          (*view.mission)["execution_status"] = stopping ? "cancelling" : "running";
        }
        return 0;
      },
      "mission indisponible");
  return views_json(views);
}

Result<std::string> delivery_reassemble_patch(const DeliveryChunkReader& read_chunk, std::uint64_t patch_bytes) {
  // The cap bounds the reservation alone: an overlarge patch_bytes does not turn into one huge
  // allocation, and the length is judged at the end.
  std::string patch;
  // Room for the whole patch at once: no copy of it at every doubling.
  patch.reserve(std::min<std::uint64_t>(patch_bytes, kDeliveryPatchLimit));
  for (;;) {
    // The offset is the number of bytes gathered so far: chunks "ab" then "cd" are asked for at 0
    // and 2, and give 4 bytes.
    auto chunk = read_chunk(patch.size());
    if (!chunk) return std::unexpected(chunk.error());
    const Json* text = json_find(*chunk, "text");
    if (!text || !text->is_string()) return fail("DELIVERY-EXPORT: fragment invalide");
    const auto& piece = text->get_ref<const std::string&>();
    patch += piece;
    // Looked at after the text is added, so the last chunk counts, and before the empty check, so
    // an empty last chunk is accepted. An eof of "true" as text does not end the loop.
    const Json* eof = json_find(*chunk, "eof");
    if (eof && eof->is_boolean() && eof->get<bool>()) break;
    // A reader that gives nothing and never ends would loop forever.
    if (piece.empty()) return fail("DELIVERY-EXPORT: patch incomplet");
  }
  // The match is exact: a patch that is too long is refused with the same text as one that is too
  // short.
  if (patch.size() != patch_bytes) return fail("DELIVERY-EXPORT: patch incomplet");
  return patch;
}

Result<std::string> delivery_read_verified_patch(const fs::path& home, std::string_view id,
                                                 std::string_view artifact_sha256, std::uint64_t patch_bytes) {
  auto reader = DeliveryPatchReader::open(home, id, artifact_sha256);
  if (!reader) return std::unexpected(reader.error());
  return delivery_reassemble_patch(
      [&](std::uint64_t offset) -> Result<Json> {
        auto chunk = reader->chunk(offset);
        if (!chunk) return std::unexpected(chunk.error());
        return std::move(*chunk).to_value();
      },
      patch_bytes);
}

// A shorter id is used whole: "abc" gives "corvane-abc.patch".
std::string delivery_patch_file_name(std::string_view id) {
  return "corvane-" + std::string(id.substr(0, 8)) + ".patch";
}

Result<bool> delivery_export_patch_command(const fs::path& home, std::string_view id,
                                           std::string_view expected_sha256) {
  auto exported = delivery_export_verified(home, id, expected_sha256);
  if (!exported) return std::unexpected(exported.error());
  auto patch = delivery_read_verified_patch(home, id, expected_sha256, exported->patch_bytes);
  if (!patch) return std::unexpected(patch.error());
  SaveDialog dialog{"Exporter le patch verifie", delivery_patch_file_name(id), "Git patch", {"patch"}};
  auto chosen = native_dialogs().save_file(dialog);
  if (!chosen) return std::unexpected(chosen.error());
  // Two levels: a failed dialog was returned as an error above, while an empty choice is a
  // dismissal. The export made before the dialog stays in place either way.
  if (!*chosen) return false;
  // Temporary file beside the target, then renamed: never a truncated file.
  if (!write_file_whole(**chosen, *patch)) return fail("DELIVERY-EXPORT: enregistrement impossible");
  return true;
}

Result<Json> delivery_prepare_mission_command(const fs::path& home, std::string_view id,
                                              const std::vector<std::string>& agents) {
  const Json args{{"agents", agents}, {"id", id}, {"open_workers", true}};
  auto report = delivery_tool_call(home, kDeliveryToolPrepareMission, args);
  if (!report) return std::unexpected(report.error());
  // The preflight already judged both workers: only an opened team goes on.
  const Json* status = json_find(*report, "status");
  // A missing or non-text status counts as not opened. The report is then a successful answer, not
  // an error, and no request is filed.
  if (!status || !status->is_string() || status->get_ref<const std::string&>() != kDeliveryWorkersOpened) {
    return *report;
  }
  return delivery_prepare_mission_request(home, id, agents);
}

Result<Json> delivery_cancel_mission_command(const fs::path& home, std::string_view id, std::string_view request_id,
                                             std::string_view request_sha256) {
  auto view = delivery_load_view(home, id);
  if (!view) return std::unexpected(view.error());
  // No mission takes two forms here, an empty optional and a JSON null.
  if (!view->mission || view->mission->is_null()) return fail("DELIVERY-MISSION: aucune mission liee");
  // Unlike text_member, a missing member matches nothing, not even an empty argument.
  const auto text_is = [&](std::string_view key, std::string_view want) {
    const Json* v = json_find(*view->mission, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
  };
  // Checked before the stop is asked for, so a refusal leaves the running mission alone.
  if (!text_is("request_id", request_id) || !text_is("request_sha256", request_sha256))
    return fail("DELIVERY-MISSION: identite de mission differente");
  return oplane_stop_mission_from_delivery(home, request_id, request_sha256);
}

// The state home is looked up inside each body, at every call, and not once at registration.
void register_delivery_commands(CommandRegistry& registry) {
  registry.set_record_reader("DeliveryInput", read_delivery_input);
  registry.set_body("delivery_list", [](const CommandArgs&) -> Result<Json> {
    return delivery_list_command(state_home_dir());
  });
  registry.set_body("delivery_sources", [](const CommandArgs&) -> Result<Json> {
    return delivery_list_sources(state_home_dir());
  });
  registry.set_body("delivery_choose_source", [](const CommandArgs&) -> Result<Json> {
    auto chosen = native_dialogs().choose_folder(FolderDialog{"Choisir le dossier source statique"});
    if (!chosen) return std::unexpected(chosen.error());
    // A dismissed dialog answers null, which the page can tell from an error.
    if (!*chosen) return Json(nullptr);
    return delivery_choose_source_folder(state_home_dir(), **chosen);
  });
  registry.set_body("delivery_prepare", [](const CommandArgs& a) -> Result<Json> {
    auto input = DeliveryInput::from_value(a.record("input"));
    if (!input) return std::unexpected(input.error());
    return view_json(delivery_create(state_home_dir(), *input));
  });
  registry.set_body("delivery_verify", [](const CommandArgs& a) -> Result<Json> {
    // Only a cancel asked after this check was requested stops it.
    const std::uint64_t requested_at = unique_timestamp_nanos();
    return view_json(delivery_verify_phase(state_home_dir(), a.text("id"), a.boolean("baseline"), requested_at));
  });
  registry.set_body("delivery_cancel", [](const CommandArgs& a) -> Result<Json> {
    if (auto r = delivery_cancel_checks(state_home_dir(), a.text("id")); !r) return std::unexpected(r.error());
    return Json(nullptr);
  });
  registry.set_body("delivery_preview", [](const CommandArgs& a) -> Result<Json> {
    auto png = delivery_preview_phase(state_home_dir(), a.text("id"), a.text("phase"));
    if (!png) return std::unexpected(png.error());
    return Json(*png);
  });
  registry.set_body("delivery_accept", [](const CommandArgs& a) -> Result<Json> {
    return view_json(delivery_accept_copy(state_home_dir(), a.text("id"), a.text("expectedSha256")));
  });
  registry.set_body("delivery_export_patch", [](const CommandArgs& a) -> Result<Json> {
    auto written = delivery_export_patch_command(state_home_dir(), a.text("id"), a.text("expectedSha256"));
    if (!written) return std::unexpected(written.error());
    return Json(*written);
  });
  registry.set_body("delivery_prepare_mission", [](const CommandArgs& a) -> Result<Json> {
    return delivery_prepare_mission_command(state_home_dir(), a.text("id"), a.texts("agents"));
  });
  registry.set_body("delivery_cancel_mission", [](const CommandArgs& a) -> Result<Json> {
    return delivery_cancel_mission_command(state_home_dir(), a.text("id"), a.text("requestId"),
                                           a.text("requestSha256"));
  });
}

}  // namespace corvane
