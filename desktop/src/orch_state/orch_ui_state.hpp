#pragma once
// The orchestra screen state: what the Ruvezidoz view was preparing (project,
// task, team), the status of its last mission and the last event it showed,
// kept in <home>/orchestra/ui-state.json so a restart shows it again and
// never relaunches it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace corvane {

inline constexpr std::string_view kOrchUiStateSchema = "corvane-orch-ui-state-v1";
inline constexpr std::size_t kOrchUiTaskMaxChars = 12000;
inline constexpr std::size_t kOrchUiIdMaxChars = 120;
// A state file larger than this is not ours: it reads as the default state.
inline constexpr std::size_t kOrchUiStateMaxBytes = 1 << 20;

inline constexpr std::string_view kOrchInterruptedCode = "interrupted_on_restart";
inline constexpr std::string_view kOrchInterruptedMessage =
    "Mission interrompue par la fermeture de Corvane ; aucune relance automatique.";

struct OrchUiEvent {
  std::uint64_t timestamp = 0;
  std::string level;
  std::string code;
  std::string message;

  bool operator==(const OrchUiEvent&) const = default;
};

struct OrchUiState {
  std::string schema;
  std::string project_id;
  std::string task;
  std::vector<std::string> selected_agents;
  std::string status;
  std::uint64_t updated_at = 0;
  std::optional<OrchUiEvent> last_event;

  bool operator==(const OrchUiState&) const = default;
};

// Schema id, empty texts and team, status "idle", updatedAt 0, no event.
OrchUiState orch_ui_state_default();

// Schema set; identifiers cleaned; task without NUL, its credentials
// redacted (a pasted key never reaches the file) and cut to 12000
// characters; team kept to catalog agents (no GPU worker), sorted, unique;
// status and level mapped onto their known words; event message redacted.
OrchUiState orch_ui_state_normalize(OrchUiState state);

// Reads the record from its JSON form (object, or array of fields in order).
// Unknown keys are skipped; a missing key gives "missing field `key`", a value
// of the wrong kind "invalid type: ..., expected ...". Nothing is cleaned.
Result<OrchUiState> orch_ui_state_from_json(const Json& value);

// The page's form: camelCase keys in declared order, lastEvent null or object.
Json orch_ui_state_to_json(const OrchUiState& state);
// The file's form: the same object indented by two blanks, no final newline.
std::string orch_ui_state_file_text(const OrchUiState& state);

std::filesystem::path orch_ui_state_path(const std::filesystem::path& home);

struct OrchUiReadOptions {
  // A mission of this process is still running: its "running", "queued" or
  // "cancelling" state is live, not left over from a closed process.
  bool mission_running = false;
};

// Never fails: a missing, unreadable, malformed or foreign file reads as the
// default state. A missing file whose ui-state.json.bak is there (an older
// writer killed between its renames) reads as that backup. A mission left
// running by a previous process comes back "interrupted" with the restart
// event. The read writes nothing.
OrchUiState orch_ui_state_read(const std::filesystem::path& home, OrchUiReadOptions options = {});

// Normalises, then replaces the file whole through a temporary file and one
// rename (write_file_keeping_reader_view: the previous file keeps its name
// until then, and ui-state.json.bak exists only while the write runs).
// Concurrent writers all succeed, the last one standing. Answers the state
// as written.
Result<OrchUiState> orch_ui_state_write(const std::filesystem::path& home, const OrchUiState& state);

// Identifier clean-up: `keep_identifier_chars` with at most 120 kept.
std::string orch_ui_sanitize_id(std::string_view text);

// The ASCII letters, digits, "-" and "_" of a text, in order, at most n.
std::string sanitize_identifier(std::string_view text, std::size_t n);

}  // namespace corvane
