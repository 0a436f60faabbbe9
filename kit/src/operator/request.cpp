/*
 * Turns requests into JSON text and back, and holds the rules that make a record acceptable. The
 * same validation guards both directions: storing runs it before anything is written, and parsing
 * runs it after the fields are read and the reason is redacted, so loading and listing return only
 * records that satisfy it. Two SHA-256 fingerprints are recomputed there from the record's own
 * fields, one for its fixed content and one for spotting equal requests. Storing takes no lock
 * itself, so a caller that reads, decides and writes back has to do all three inside one
 * operator_requests_locked body.
 */
#include "operator/request.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "diagnostics/journal.hpp"
#include "diagnostics/redact.hpp"
#include "diagnostics/swept_store.hpp"
#include "operator/identifiers.hpp"
#include "operator/teams.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/lease.hpp"
#include "platform/record.hpp"
#include "platform/sync.hpp"
#include "platform/text.hpp"
#include "public_handoff/binding_record.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ",")); }

bool is_status(std::string_view s) {
  using namespace operator_status;
  return s == pending || s == claimed || s == consulted || s == declined || s == failed || s == revoked;
}

// The two states a deadline applies to. The other four are closed, so such a request is neither
// open nor expired, whatever the time.
bool is_live(const OperatorRequest& r) {
  return r.status == operator_status::pending || r.status == operator_status::claimed;
}

// Keeps only the error of the identifier check, so that validation can chain it with rules that
// yield no value.
Result<void> check_identifier(std::string_view text, std::string_view label) {
  if (auto id = operator_validate_identifier(text, label); !id) return std::unexpected(id.error());
  return {};
}

Result<void> check_sha(std::string_view text) {
  if (auto sha = operator_validate_sha256(text); !sha) return std::unexpected(sha.error());
  return {};
}

// The consultant keeps its own reader (its texts name each key in turn).
constexpr FieldCodec kConsultant{
    [](const void* c) { return hermes_operator_consultant_to_json(*static_cast<const HermesOperatorConsultant*>(c)); },
    [](const Json& value, void* out) {
      // A refused consultant leaves the output untouched and reports false; its own error text is
      // dropped here.
      auto consultant = hermes_operator_consultant_from_json(value);
      if (consultant) *static_cast<HermesOperatorConsultant*>(out) = std::move(*consultant);
      return consultant.has_value();
    }};
using R = OperatorRequest;
// The order here is the order in the file. A field that older files may lack needs a flag such as
// the one on revoke_token_sha256, whose empty value validation accepts.
constexpr RecordField kFields[] = {
    CORVANE_RECORD_FIELDS(R, schema, request_id, project_id, intent, task, task_sha256, selected_agents),
    record_field<&R::hermes_consultant>("hermes_consultant", kConsultant),
    record_field<&R::public_handoff>("public_handoff", kPublicHandoffRecord, kFieldOmitEmpty),
    CORVANE_RECORD_FIELDS(R, created_at, updated_at, expires_at, status, request_sha256, dedupe_sha256),
    record_field<&R::revoke_token_sha256>("revoke_token_sha256", kFieldMayBeAbsent),
    CORVANE_RECORD_FIELDS(R, consultation_id, consultation_run_id, reason, task_stored_locally, raw_model_output_stored,
        tmux_target_stored, credential_stored)};
// Any failure reads as no request: the texts are never shown.
constexpr RecordTexts kTexts{.shape = "demande Operator illisible", .member = "demande Operator illisible"};
constexpr RecordTable<OperatorRequest> kRequest{{.fields = kFields, .name = "OperatorRequest", .texts = &kTexts}};

// A request is only ever read under its own name: a copy under another name
// would otherwise be listed twice, and written back over the original.
std::optional<OperatorRequest> read_named(const fs::path& path, std::string_view request_id) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  auto request = operator_request_parse(*bytes);
  if (!request || request->request_id != request_id) return std::nullopt;
  return request;
}

// Empty type used only as the template argument that names this mutex.
struct OperatorRequestLock {};

PoisonMutex<OperatorRequestLock>& request_mutex() { return process_mutex<OperatorRequestLock>(); }

}  // namespace

fs::path operator_requests_dir(const fs::path& home) { return home / "operator" / "requests"; }

fs::path operator_request_path(const fs::path& home, std::string_view request_id) {
  return operator_requests_dir(home) / (std::string(request_id) + ".request");
}

// Both bounds are inclusive and blanks count: "  court  " is 9 characters here and passes, while
// "court" alone is 5 and fails. A caller that wants the bare text measured must trim it first.
Result<void> operator_validate_task(std::string_view task) {
  const std::size_t chars = text_char_count(task);
  if (chars < 8 || chars > 12000 || task.find('\0') != std::string_view::npos) {
    return fail("mission Operator attendue entre 8 et 12000 caracteres");
  }
  return {};
}

// The consultant check returns a refusal text, so a value there means refused. An absent profile
// and one spelled "default" give the same descriptor, and so the same fingerprints; the same goes
// for a model named "session_default".
std::string operator_consultant_descriptor(const HermesOperatorConsultant& c) {
  if (hermes_operator_validate_consultant(c)) return "invalid-hermes-consultant";
  return fmt::format("corvane-hermes-operator-consultant-v1\nprovider={}\nprofile={}\nmodel={}\ntimeout_seconds={}",
                     c.provider, c.profile.value_or("default"), c.model.value_or("session_default"),
                     c.timeout_seconds);
}

// Covers only what is fixed at creation. Status, updated_at, reason and the consultation ids are
// left out, so a request can change state and keep its hash. The task enters through task_sha256.
// Changing the order, the separators or the descriptor text would make stored files fail
// validation and vanish from listings.
std::string operator_request_fingerprint(const OperatorRequest& r) {
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", r.schema, r.request_id, r.project_id, r.intent,
                                 r.task_sha256, joined(r.selected_agents), r.created_at, r.expires_at);
  if (!r.revoke_token_sha256.empty()) text += "\n" + r.revoke_token_sha256;
  if (r.hermes_consultant) text += "\n" + operator_consultant_descriptor(*r.hermes_consultant);
  if (r.public_handoff) text += "\n" + public_handoff_sha256(*r.public_handoff);
  return sha256_hex(text);
}

// Leaves out the request id, the times and the revoke token, which differ between two submissions
// of the same work. The team is joined in the order given: "fable,qwen" and "qwen,fable" hash
// differently, so callers must settle the order first.
std::string operator_dedupe_fingerprint(std::string_view project_id, std::string_view intent,
                                        std::string_view task_sha256, const std::vector<std::string>& team,
                                        const std::optional<HermesOperatorConsultant>& consultant,
                                        const std::optional<PublicHandoffBinding>& public_handoff) {
  std::string text =
      fmt::format("operator-dedupe-v1\n{}\n{}\n{}\n{}", project_id, intent, task_sha256, joined(team));
  if (consultant) text += "\n" + operator_consultant_descriptor(*consultant);
  // Only the plan's hash counts here, whereas the request fingerprint takes the hash of the
  // binding itself.
  if (public_handoff) text += "\n" + public_handoff->public_plan_sha256;
  return sha256_hex(text);
}

Result<void> operator_request_validate(const OperatorRequest& r) {
  if (r.schema != kOperatorRequestSchema) return fail("schema de demande Operator inconnu");
  if (auto v = check_identifier(r.request_id, "demande"); !v) return v;
  if (auto v = check_identifier(r.project_id, "projet"); !v) return v;
  if (r.intent != "consult_then_build" && r.intent != "consult_only") return fail("intention Operator inconnue");
  if (auto v = operator_validate_task(r.task); !v) return v;
  // The hash is taken over the trimmed text, so blanks around the task do not change it.
  if (sha256_hex(text_trim_ws_view(r.task)) != r.task_sha256) return fail("empreinte de mission incoherente");
  if (auto v = operator_validate_team(r.selected_agents, r.intent); !v) return v;
  if (r.hermes_consultant) {
    if (auto refused = hermes_operator_validate_consultant(*r.hermes_consultant)) return fail(*refused);
  }
  if (r.public_handoff) {
    if (auto v = public_handoff_validate(*r.public_handoff, r.task_sha256, r.intent); !v) return v;
  }
  // A new request may have updated_at equal to created_at, but a lifetime of zero is refused.
  // updated_at is not compared with expires_at, so a change recorded after the deadline still
  // validates.
  if (r.created_at > r.updated_at || r.created_at >= r.expires_at) return fail("chronologie Operator invalide");
  if (!is_status(r.status)) return fail("etat Operator inconnu");
  if (auto v = check_sha(r.request_sha256); !v) return v;
  if (auto v = check_sha(r.dedupe_sha256); !v) return v;
  if (!r.revoke_token_sha256.empty()) {
    if (auto v = check_sha(r.revoke_token_sha256); !v) return v;
  }
  // Recomputed from the record, so a file whose task hash, team or deadline was edited alone is no
  // longer read as a request.
  if (r.request_sha256 != operator_request_fingerprint(r)) return fail("empreinte immuable Operator incoherente");
  if (r.dedupe_sha256 != operator_dedupe_fingerprint(r.project_id, r.intent, r.task_sha256, r.selected_agents,
                                                     r.hermes_consultant, r.public_handoff)) {
    return fail("empreinte de deduplication Operator incoherente");
  }
  if (!r.task_stored_locally || r.raw_model_output_stored || r.tmux_target_stored || r.credential_stored) {
    return fail("contrat de confidentialite Operator invalide");
  }
  // The two consultation ids go with the consulted state: both are required there, and either one
  // is refused in any other state.
  if (r.status != operator_status::consulted) {
    if (r.consultation_id || r.consultation_run_id) return fail("recu de consultation present avant consultation");
  } else {
    if (!r.consultation_id) return fail("recu de consultation manquant");
    if (auto v = check_identifier(*r.consultation_id, "consultation"); !v) return v;
    if (!r.consultation_run_id) return fail("run de consultation manquant");
    if (auto v = check_identifier(*r.consultation_run_id, "run"); !v) return v;
  }
  return {};
}

// With expires_at 1000, a pending request is still open at 1000 and expired at 1001. Expiry is
// computed on each call; the stored status stays pending or claimed.
bool operator_request_is_expired(const OperatorRequest& r, std::uint64_t now) {
  return is_live(r) && now > r.expires_at;
}

bool operator_request_is_open(const OperatorRequest& r, std::uint64_t now) {
  return is_live(r) && now <= r.expires_at;
}

std::string operator_request_text(const OperatorRequest& request) { return record_pretty(kRequest, request); }

std::optional<OperatorRequest> operator_request_parse(std::string_view bytes) {
  auto request = record_parse(kRequest, bytes);
  if (!request) return std::nullopt;
  // Neither fingerprint covers the reason, so redacting it cannot break the checks that follow.
  // Only the copy in memory changes, not the file.
  if (request->reason) request->reason = diag_redact_text(*request->reason);
  if (!operator_request_validate(*request)) return std::nullopt;
  return std::move(*request);
}

Result<void> operator_request_store(const fs::path& home, const OperatorRequest& request) {
  // A caller that alters a fingerprinted field must recompute the hashes first, or the write is
  // refused here.
  if (auto v = operator_request_validate(request); !v) return v;
  const fs::path dir = operator_requests_dir(home);
  if (auto made = ensure_dirs_below(home, dir); !made) return std::unexpected(made.error().display());
  // Its extension is ".tmp", so a listing that runs during the write passes over it.
  const fs::path tmp = dir / fmt::format(".operator-{}.tmp", unique_timestamp_nanos());
  if (auto w = write_file_keeping_reader_view(tmp, operator_request_path(home, request.request_id),
                                              operator_request_text(request));
      !w) {
    return std::unexpected(w.error().display());
  }
  return {};
}

std::optional<OperatorRequest> operator_request_load(const fs::path& home, std::string_view request_id) {
  // The check comes before the path is built, because operator_request_path joins whatever id it
  // gets.
  auto id = operator_validate_identifier(request_id, "demande");
  if (!id) return std::nullopt;
  return read_named(operator_request_path(home, *id), *id);
}

std::vector<OperatorRequest> operator_request_list_all(const fs::path& home) {
  std::vector<OperatorRequest> requests;
  std::error_code ec;
  // The error_code form keeps a missing folder from throwing: before the first request is stored,
  // the list is simply empty.
  fs::directory_iterator it(operator_requests_dir(home), ec);
  if (ec) return requests;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failure partway ends the walk and keeps the requests read so far.
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".request") continue;
    // "op1.request" must hold the request "op1". Unreadable or invalid files are skipped silently,
    // so the result can be shorter than the folder.
    if (auto request = read_named(path, path.stem().string())) requests.push_back(std::move(*request));
  }
  // Directory order is unspecified. Ids are unique in the list, since each matches its file name,
  // so the tie-break makes the order fully determined.
  std::sort(requests.begin(), requests.end(), [](const OperatorRequest& a, const OperatorRequest& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.request_id > b.request_id;
  });
  return requests;
}

// A limit of 0 gives an empty list and 500 gives at most 200. The cut comes after the full sort,
// so the newest are kept, but every file is still read.
std::vector<OperatorRequest> operator_request_list(const fs::path& home, std::uint64_t limit) {
  auto requests = operator_request_list_all(home);
  const auto keep = std::min<std::uint64_t>(limit, kOperatorRequestListMax);
  if (requests.size() > keep) requests.resize(static_cast<std::size_t>(keep));
  return requests;
}

// The event is filled by position, so these values must stay in the order of its fields.
void operator_request_journal(const fs::path& home, const OperatorRequest& request, std::string_view level,
                              std::string_view code, std::string_view state, std::string_view message,
                              bool terminal, bool retryable) {
  (void)diag_record_run_event(home, {"operator", level, code, state, message, request.request_id,
                                     request.project_id, terminal, retryable, request.expires_at});
}

// An exception thrown by the body comes back as the unavailable text and poisons the mutex for the
// rest of this process. Other processes are not affected and can take the lease next.
Result<void> operator_requests_locked(const fs::path& home, const std::function<Result<void>()>& body) {
  return diag_with_swept_store<void>(request_mutex(), "verrou Operator indisponible", home,
                                     operator_requests_dir(home), "operator", body);
}

}  // namespace corvane
