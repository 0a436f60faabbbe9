#include "delivery/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace corvane {
namespace {

constexpr std::array<std::string_view, 4> kContractFields{"schema", "nonce", "input", "baseline_sha256"};
constexpr std::array<std::string_view, 5> kInputFields{"source_project_id", "entrypoint", "objective",
                                                        "scenarios", "assets"};
constexpr std::array<std::string_view, 3> kCheckJobFields{"queued_at", "phase", "deadline"};
constexpr std::array<std::string_view, 4> kReviewFields{"delivery_id", "artifact_sha256", "checked_attempt_id",
                                                         "accepted_at"};
constexpr std::array<std::string_view, 3> kExportChecksFields{"baseline", "candidate", "local_review"};

std::string member_error(std::string_view record, std::string_view key) {
  return fmt::format("{} invalide : membre {}", record, key);
}

Result<void> refuse_unknown(const Json& object, std::span<const std::string_view> fields,
                            std::string_view record) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(fields.begin(), fields.end(), it.key()) == fields.end()) {
      return std::unexpected(fmt::format("{} invalide : membre inconnu {}", record, it.key()));
    }
  }
  return {};
}

Result<const Json*> need_object(const Json& value, std::string_view record) {
  if (!value.is_object()) return std::unexpected(fmt::format("{} invalide : objet attendu", record));
  return &value;
}

Result<void> judged(const JsonMembers& m, std::string_view record) {
  if (m.ok()) return {};
  return std::unexpected(member_error(record, *m.failed_key()));
}

// The decimal digits and exponent of the shortest text that reads back to v.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits(1, s[0]);
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

// `sorted`: object members in ascending byte order of their keys at every
// depth, without copying the value.
void append_compact(std::string& out, const Json& value, bool sorted) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (sorted) {
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        json_append_string(out, *key);
        out += ':';
        append_compact(out, *member, sorted);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_compact(out, item, sorted);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: json_append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: append_double(out, value.get<double>()); return;
    default: out += "null"; return;
  }
}

// One JSON value and nothing after it but white space, read as a T.
template <class T>
Result<T> read_whole(std::string_view bytes) {
  auto value = json_parse_strict(bytes);
  if (!value) return std::unexpected(value.error());
  return T::from_value(*value);
}

}  // namespace

std::string delivery_compact_json(const Json& value) {
  std::string out;
  append_compact(out, value, false);
  return out;
}

namespace {

void append_key(std::string& out, std::string_view key) {
  json_append_string(out, key);
  out += ':';
}

// The compact input written straight from the record: the same text as
// delivery_compact_json(to_json()), without building the value first.
void append_input(std::string& out, const DeliveryInput& input) {
  out += '{';
  append_key(out, "source_project_id");
  json_append_string(out, input.source_project_id);
  out += ',';
  append_key(out, "entrypoint");
  json_append_string(out, input.entrypoint);
  out += ',';
  append_key(out, "objective");
  json_append_string(out, input.objective);
  out += ',';
  append_key(out, "scenarios");
  out += '[';
  for (std::size_t i = 0; i < input.scenarios.size(); ++i) {
    if (i > 0) out += ',';
    append_compact(out, input.scenarios[i], true);
  }
  out += ']';
  if (!input.assets.empty()) {
    out += ',';
    append_key(out, "assets");
    out += '[';
    for (std::size_t i = 0; i < input.assets.size(); ++i) {
      if (i > 0) out += ',';
      json_append_string(out, input.assets[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

// DeliveryInput

Json DeliveryInput::to_json() const {
  Json out = Json::object();
  out["source_project_id"] = source_project_id;
  out["entrypoint"] = entrypoint;
  out["objective"] = objective;
  Json list = Json::array();
  // Sorted again here too: an input built in code may hold any order.
  for (const auto& s : scenarios) list.push_back(json_sorted_keys(s));
  out["scenarios"] = std::move(list);
  if (!assets.empty()) out["assets"] = assets;
  return out;
}

std::string DeliveryInput::serialize() const {
  std::string out;
  append_input(out, *this);
  return out;
}

Result<DeliveryInput> DeliveryInput::from_value(const Json& value) {
  constexpr std::string_view kName = "DeliveryInput";
  Json object;
  if (value.is_array()) {
    if (value.size() < 4 || value.size() > kInputFields.size()) {
      return std::unexpected(fmt::format("{} invalide : quatre ou cinq valeurs attendues", kName));
    }
    object = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i) object[std::string(kInputFields[i])] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return std::unexpected(fmt::format("{} invalide : objet attendu", kName));
  }
  if (auto r = refuse_unknown(object, kInputFields, kName); !r) return std::unexpected(r.error());
  JsonMembers m(object);
  DeliveryInput input;
  input.source_project_id = m.text("source_project_id");
  input.entrypoint = m.text("entrypoint");
  input.objective = m.text("objective");
  if (const Json* s = m.required("scenarios")) {
    if (!s->is_array()) {
      m.fail("scenarios");
    } else {
      for (const auto& item : *s) input.scenarios.push_back(json_sorted_keys(item));
    }
  }
  if (const Json* a = json_find(object, "assets")) {
    if (!a->is_array()) m.fail("assets");
    input.assets = m.texts("assets");
  }
  if (auto r = judged(m, kName); !r) return std::unexpected(r.error());
  return input;
}

// Contract

Json Contract::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["nonce"] = nonce;
  out["input"] = input.to_json();
  out["baseline_sha256"] = baseline_sha256;
  return out;
}

Result<std::string> Contract::serialize() const {
  try {
    std::string out("{");
    append_key(out, "schema");
    json_append_string(out, schema);
    out += ',';
    append_key(out, "nonce");
    out += std::to_string(nonce);
    out += ',';
    append_key(out, "input");
    append_input(out, input);
    out += ',';
    append_key(out, "baseline_sha256");
    json_append_string(out, baseline_sha256);
    out += '}';
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string Contract::pretty() const { return json_pretty(to_json()); }

Result<Contract> Contract::from_value(const Json& value) {
  constexpr std::string_view kName = "Contract";
  auto object = json_record_exact(value, kContractFields);
  if (!object || !object->is_object()) return std::unexpected(fmt::format("{} invalide : forme inconnue", kName));
  if (auto r = refuse_unknown(*object, kContractFields, kName); !r) return std::unexpected(r.error());
  JsonMembers m(*object);
  Contract c;
  c.schema = m.text("schema");
  c.nonce = m.u64("nonce");
  c.baseline_sha256 = m.text("baseline_sha256");
  const Json* input = m.required("input");
  if (auto r = judged(m, kName); !r) return std::unexpected(r.error());
  auto read = DeliveryInput::from_value(*input);
  if (!read) return std::unexpected(read.error());
  c.input = std::move(*read);
  return c;
}

Result<Contract> Contract::deserialize(std::string_view bytes) { return read_whole<Contract>(bytes); }

Result<std::string> delivery_id_of(const Contract& contract) {
  auto compact = contract.serialize();
  if (!compact) return std::unexpected(compact.error());
  return sha256_hex(*compact);
}

// CheckJob

Json CheckJob::to_json() const {
  Json out = Json::object();
  out["queued_at"] = queued_at;
  out["phase"] = phase;
  out["deadline"] = deadline;
  return out;
}

Result<CheckJob> CheckJob::from_value(const Json& value) {
  constexpr std::string_view kName = "CheckJob";
  auto object = json_record_exact(value, kCheckJobFields);
  if (!object || !object->is_object()) return std::unexpected(fmt::format("{} invalide : forme inconnue", kName));
  JsonMembers m(*object);
  CheckJob job;
  job.queued_at = m.u64("queued_at");
  job.phase = m.text("phase");
  job.deadline = m.u64("deadline");
  if (auto r = judged(m, kName); !r) return std::unexpected(r.error());
  return job;
}

Result<CheckJob> CheckJob::deserialize(std::string_view bytes) { return read_whole<CheckJob>(bytes); }

std::string delivery_check_job_name(std::uint64_t queued_at) { return fmt::format("check-queued-{}.json", queued_at); }
std::string delivery_check_finished_name(std::uint64_t queued_at) {
  return fmt::format("check-finished-{}.json", queued_at);
}

// Check

Json Check::to_json() const {
  Json out = Json::object();
  out["viewport"] = json_sorted_keys(viewport);
  out["eligible"] = eligible;
  out["passed"] = passed;
  out["checks_passed"] = checks_passed;
  out["checks_total"] = checks_total;
  out["detail"] = detail;
  return out;
}

Json Check::to_value() const { return json_sorted_keys(to_json()); }

Result<Check> Check::from_value(const Json& value) {
  constexpr std::string_view kName = "Check";
  auto object = need_object(value, kName);
  if (!object) return std::unexpected(object.error());
  JsonMembers m(value);
  Check c;
  if (const Json* v = m.required("viewport")) c.viewport = json_sorted_keys(*v);
  c.eligible = m.boolean("eligible");
  c.passed = m.boolean("passed");
  c.checks_passed = m.u32("checks_passed");
  c.checks_total = m.u32("checks_total");
  c.detail = m.text("detail");
  if (auto r = judged(m, kName); !r) return std::unexpected(r.error());
  return c;
}

Result<Check> Check::deserialize(std::string_view bytes) { return read_whole<Check>(bytes); }

// Receipt

Json Receipt::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["delivery_id"] = delivery_id;
  out["attempt_id"] = attempt_id;
  out["phase"] = phase;
  out["artifact_sha256"] = artifact_sha256;
  out["started_at"] = started_at;
  out["deadline"] = deadline;
  out["status"] = status;
  Json list = Json::array();
  for (const auto& c : checks) list.push_back(c.to_json());
  out["checks"] = std::move(list);
  return out;
}

Json Receipt::to_value() const { return json_sorted_keys(to_json()); }

Result<Receipt> Receipt::from_value(const Json& value) {
  constexpr std::string_view kName = "Receipt";
  auto object = need_object(value, kName);
  if (!object) return std::unexpected(object.error());
  JsonMembers m(value);
  Receipt r;
  r.schema = m.text("schema");
  r.delivery_id = m.text("delivery_id");
  r.attempt_id = m.text("attempt_id");
  r.phase = m.text("phase");
  r.artifact_sha256 = m.text("artifact_sha256");
  r.started_at = m.u64("started_at");
  r.deadline = m.u64("deadline");
  r.status = m.text("status");
  const Json* checks = m.required("checks");
  if (checks && !checks->is_array()) m.fail("checks");
  if (auto ok = judged(m, kName); !ok) return std::unexpected(ok.error());
  for (const auto& item : *checks) {
    auto c = Check::from_value(item);
    if (!c) return std::unexpected(c.error());
    r.checks.push_back(std::move(*c));
  }
  return r;
}

Result<Receipt> Receipt::deserialize(std::string_view bytes) { return read_whole<Receipt>(bytes); }

std::string delivery_attempt_name(std::string_view phase, std::string_view attempt_id) {
  return fmt::format("attempt-{}-{}.json", phase, attempt_id);
}
std::string delivery_result_name(std::string_view phase, std::string_view attempt_id) {
  return fmt::format("result-{}-{}.json", phase, attempt_id);
}

// LocalReview

Json LocalReview::to_json() const {
  Json out = Json::object();
  out["delivery_id"] = delivery_id;
  out["artifact_sha256"] = artifact_sha256;
  out["checked_attempt_id"] = checked_attempt_id;
  out["accepted_at"] = accepted_at;
  return out;
}

Json LocalReview::to_value() const { return json_sorted_keys(to_json()); }

Result<LocalReview> LocalReview::from_value(const Json& value) {
  constexpr std::string_view kName = "LocalReview";
  auto object = need_object(value, kName);
  if (!object) return std::unexpected(object.error());
  if (auto r = refuse_unknown(value, kReviewFields, kName); !r) return std::unexpected(r.error());
  JsonMembers m(value);
  LocalReview review;
  review.delivery_id = m.text("delivery_id");
  review.artifact_sha256 = m.text("artifact_sha256");
  review.checked_attempt_id = m.text("checked_attempt_id");
  review.accepted_at = m.u64("accepted_at");
  if (auto r = judged(m, kName); !r) return std::unexpected(r.error());
  return review;
}

Result<LocalReview> LocalReview::deserialize(std::string_view bytes) { return read_whole<LocalReview>(bytes); }

std::string delivery_review_name(std::string_view artifact_sha256) {
  return fmt::format("accepted-{}.json", artifact_sha256);
}

// DeliveryExport

Json DeliveryExport::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["delivery_id"] = delivery_id;
  out["artifact_sha256"] = artifact_sha256;
  out["baseline_sha256"] = baseline_sha256;
  out["patch_sha256"] = patch_sha256;
  out["patch_bytes"] = patch_bytes;
  out["files"] = files;
  out["relative_directory"] = relative_directory;
  out["apply_check_passed"] = apply_check_passed;
  out["replay_sha256"] = replay_sha256;
  out["original_modified"] = original_modified;
  out["accepted"] = accepted;
  return out;
}

Json DeliveryExport::to_value() const { return json_sorted_keys(to_json()); }

Result<DeliveryExport> DeliveryExport::from_value(const Json& value) {
  constexpr std::string_view kName = "DeliveryExport";
  auto object = need_object(value, kName);
  if (!object) return std::unexpected(object.error());
  JsonMembers m(value);
  DeliveryExport e;
  e.schema = m.text("schema");
  e.delivery_id = m.text("delivery_id");
  e.artifact_sha256 = m.text("artifact_sha256");
  e.baseline_sha256 = m.text("baseline_sha256");
  e.patch_sha256 = m.text("patch_sha256");
  e.patch_bytes = m.u64("patch_bytes");
  e.files = m.texts("files");
  e.relative_directory = m.text("relative_directory");
  e.apply_check_passed = m.boolean("apply_check_passed");
  e.replay_sha256 = m.text("replay_sha256");
  e.original_modified = m.boolean("original_modified");
  e.accepted = m.boolean("accepted");
  if (auto r = judged(m, kName); !r) return std::unexpected(r.error());
  return e;
}

Result<DeliveryExport> DeliveryExport::deserialize(std::string_view bytes) { return read_whole<DeliveryExport>(bytes); }

// ExportChecks

Json ExportChecks::to_value() const {
  Json out = Json::object();
  out["baseline"] = baseline.to_value();
  out["candidate"] = candidate.to_value();
  out["local_review"] = local_review ? local_review->to_value() : Json(nullptr);
  return out;
}

Result<ExportChecks> ExportChecks::from_value(const Json& value) {
  constexpr std::string_view kName = "ExportChecks";
  auto object = need_object(value, kName);
  if (!object) return std::unexpected(object.error());
  if (auto r = refuse_unknown(value, kExportChecksFields, kName); !r) return std::unexpected(r.error());
  ExportChecks checks;
  for (auto [key, target] : {std::pair{"baseline", &checks.baseline}, std::pair{"candidate", &checks.candidate}}) {
    const Json* v = json_find(value, key);
    if (!v) return std::unexpected(member_error(kName, key));
    auto receipt = Receipt::from_value(*v);
    if (!receipt) return std::unexpected(receipt.error());
    *target = std::move(*receipt);
  }
  if (const Json* v = json_find(value, "local_review"); v && !v->is_null()) {
    auto review = LocalReview::from_value(*v);
    if (!review) return std::unexpected(review.error());
    checks.local_review = std::move(*review);
  }
  return checks;
}

// DeliveryView

Json DeliveryView::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["project_id"] = project_id;
  out["source_project_id"] = source_project_id;
  out["entrypoint"] = entrypoint;
  out["objective"] = objective;
  out["task"] = task;
  out["status"] = status;
  out["baseline"] = baseline ? baseline->to_json() : Json(nullptr);
  out["candidate"] = candidate ? candidate->to_json() : Json(nullptr);
  out["current_sha256"] = json_optional(current_sha256);
  out["source_unchanged"] = source_unchanged;
  out["remaining"] = remaining;
  out["local_review"] = local_review ? local_review->to_json() : Json(nullptr);
  out["mission"] = mission ? json_sorted_keys(*mission) : Json(nullptr);
  return out;
}

Json DeliveryView::to_value() const { return json_sorted_keys(to_json()); }

}  // namespace corvane
