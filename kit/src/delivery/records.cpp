/*
 * Converts the delivery records to and from JSON, and builds the text that a delivery id is hashed
 * from. Field tables describe each record once, and the short methods at the end pass them to the
 * shared record functions for reading and writing. DeliveryInput and Contract also have a
 * hand-written compact writer, and the SHA-256 of the contract's compact text is the delivery id.
 * Member order, number notation and omitted members in that writer are therefore fixed: any change
 * gives existing contracts other ids. The tables and the writer must be changed together.
 */
#include "delivery/records.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/record.hpp"

namespace corvane {
namespace {

// The decimal digits and exponent of the shortest text that reads back to v.
void append_double(std::string& out, double v) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value. The
  // scientific form always has one digit before the point and an exponent, so the parsing below
  // can rely on both: 123.45 becomes "1.2345e+02".
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits(1, s[0]);
  // With a single digit there is no point and 'e' sits at index 1. Otherwise the fraction starts
  // at index 2, so "1.2345e+02" gives the digits "12345".
  if (e > 1) digits.append(s.substr(2, e - 2));
  int exponent = 0;
  std::string_view exp_text = s.substr(e + 1);
  // from_chars does not accept a leading plus sign; left in place, the exponent would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // For 123.45 the exponent is 2, so the point falls after 3 of the 5 digits.
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // The bounds decide the notation: 0.0001 has point -3 and is written out, 0.00001 has -4 and
  // becomes "1e-05". At the other end 1e15 has point 16 and is written out, while 1e16 becomes
  // "1e+16".
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      // 0.05 is 5e-02, so point is -1: "0.", one zero, then "5".
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      // 1500 has digits "15" and point 4, so two zeros are added, giving "1500.0". The ".0" keeps
      // a whole-valued double distinct from an integer; zero comes out as "0.0".
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      // 123.45 is split after three digits into "123" and "45".
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  // 0.00000015 gives "1.5e-07"; with a single digit the point is left out.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits.
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

// `sorted`: object members in ascending byte order of their keys at every
// depth, without copying the value.
void append_compact(std::string& out, const Json& value, bool sorted) {
  switch (value.type()) {
    case Json::value_t::object: {
      // Holds pointers to the keys and members, which stay valid because the value is not changed
      // during the call. Sorting moves only these pairs.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (sorted) {
        // std::string compares its characters as unsigned bytes, so the order does not depend on a
        // locale.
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
        // Items keep their order; `sorted` affects only objects nested inside them.
        append_compact(out, item, sorted);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: json_append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    // Signed and unsigned integers are read through their own 64-bit types, so neither large
    // unsigned nor negative values pass through a double.
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: append_double(out, value.get<double>()); return;
    // Besides null itself, this also takes the kinds of value that JSON text cannot express.
    default: out += "null"; return;
  }
}

}  // namespace

// Members keep the order in which the value iterates them; nothing is sorted here.
std::string delivery_compact_json(const Json& value) {
  std::string out;
  append_compact(out, value, false);
  return out;
}

namespace {

// Writes no comma; the caller places it before each member but the first.
void append_key(std::string& out, std::string_view key) {
  json_append_string(out, key);
  out += ':';
}

// The compact input written straight from the record: the same text as
// delivery_compact_json(to_json()), without building the value first.
void append_input(std::string& out, const DeliveryInput& input) {
  // The order of the members here is the order of kInputFields, and it is part of what gets
  // hashed.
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
    // Keys inside a scenario are sorted at every depth, so two scenarios that differ only in key
    // order give the same text and the same id. The order of the scenarios themselves still
    // counts.
    append_compact(out, input.scenarios[i], true);
  }
  out += ']';
  // An empty list leaves the member out entirely, as kFieldOmitEmpty does in the table. An input
  // without assets thus has one text, whether the list was absent or given as empty.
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

// The tables. Reader texts are the mapping's own: every caller replaces
// them with its own.

constexpr RecordTexts kObjectTexts{.shape = "{0} invalide : objet attendu", .member = "{0} invalide : membre {1}",
                                   .unknown = "{0} invalide : membre inconnu {1}"};
// Used by the tables that also read an array form, where "an object was expected" would be the
// wrong thing to report.
constexpr RecordTexts kFormTexts{.shape = "{0} invalide : forme inconnue", .member = "{0} invalide : membre {1}",
                                 .unknown = "{0} invalide : membre inconnu {1}"};
constexpr RecordTexts kInputTexts{.shape = "{0} invalide : objet attendu", .member = "{0} invalide : membre {1}",
                                  .unknown = "{0} invalide : membre inconnu {1}",
                                  .array = "{0} invalide : quatre ou cinq valeurs attendues"};

using I = DeliveryInput;
// `assets` must stay last: it is the optional fifth value of the array form, and the four before
// it are required.
constexpr RecordField kInputFields[] = {
    CORVANE_RECORD_FIELDS(I, source_project_id, entrypoint, objective, scenarios),
    record_field<&I::assets>("assets", kFieldMayBeAbsent | kFieldOmitEmpty)};
// An array of four or five values is accepted as well as an object, which is what the array text
// above announces.
constexpr RecordTable<DeliveryInput> kInput{{.fields = kInputFields, .name = "DeliveryInput", .texts = &kInputTexts,
                                             .refuse_unknown = true, .array = RecordArrayForm::Prefix,
                                             .array_min = 4}};

// Same order as Contract::serialize, which writes these four members by hand.
constexpr RecordField kContractFields[] = {
    CORVANE_RECORD_FIELDS(Contract, schema, nonce),
    record_field<&Contract::input>("input", kInput),
    CORVANE_RECORD_FIELDS(Contract, baseline_sha256)};
// Unknown members are refused, since they would otherwise be dropped in reading and have no part
// in the id.
constexpr RecordTable<Contract> kContract{{.fields = kContractFields, .name = "Contract", .texts = &kFormTexts,
                                           .refuse_unknown = true, .array = RecordArrayForm::Exact}};

constexpr RecordField kCheckJobFields[] = {
    CORVANE_RECORD_FIELDS(CheckJob, queued_at, phase, deadline)};
constexpr RecordTable<CheckJob> kCheckJob{
    {.fields = kCheckJobFields, .name = "CheckJob", .texts = &kFormTexts, .array = RecordArrayForm::Exact}};

constexpr RecordField kCheckFields[] = {
    CORVANE_RECORD_FIELDS(Check, viewport, eligible, passed, checks_passed, checks_total, detail)};
constexpr RecordTable<Check> kCheck{{.fields = kCheckFields, .name = "Check", .texts = &kObjectTexts}};

using R = Receipt;
constexpr RecordField kReceiptFields[] = {
    CORVANE_RECORD_FIELDS(R, schema, delivery_id, attempt_id, phase, artifact_sha256, started_at, deadline, status),
    record_field<&R::checks>("checks", kCheck)};
constexpr RecordTable<Receipt> kReceipt{{.fields = kReceiptFields, .name = "Receipt", .texts = &kObjectTexts}};

constexpr RecordField kReviewFields[] = {
    CORVANE_RECORD_FIELDS(LocalReview, delivery_id, artifact_sha256, checked_attempt_id, accepted_at)};
// Unknown members are refused here, while the tables for Check, Receipt and DeliveryExport do not
// ask for that.
constexpr RecordTable<LocalReview> kReview{
    {.fields = kReviewFields, .name = "LocalReview", .texts = &kObjectTexts, .refuse_unknown = true}};

using E = DeliveryExport;
constexpr RecordField kExportFields[] = {
    CORVANE_RECORD_FIELDS(E, schema, delivery_id, artifact_sha256, baseline_sha256, patch_sha256, patch_bytes, files,
        relative_directory, apply_check_passed, replay_sha256, original_modified, accepted)};
constexpr RecordTable<DeliveryExport> kExport{
    {.fields = kExportFields, .name = "DeliveryExport", .texts = &kObjectTexts}};

// Each part is mapped by its own record's table, so a change to the receipt or review fields also
// changes this record.
constexpr RecordField kExportChecksFields[] = {
    record_field<&ExportChecks::baseline>("baseline", kReceipt),
    record_field<&ExportChecks::candidate>("candidate", kReceipt),
    record_field<&ExportChecks::local_review>("local_review", kReview)};
constexpr RecordTable<ExportChecks> kExportChecks{{.fields = kExportChecksFields, .name = "ExportChecks",
                                                   .texts = &kObjectTexts, .refuse_unknown = true, .sorted = true}};

using V = DeliveryView;
// Used for writing only: the view has no reader below.
constexpr RecordField kViewFields[] = {
    CORVANE_RECORD_FIELDS(V, id, project_id, source_project_id, entrypoint, objective, task, status),
    record_field<&V::baseline>("baseline", kReceipt),
    record_field<&V::candidate>("candidate", kReceipt),
    CORVANE_RECORD_FIELDS(V, current_sha256, source_unchanged, remaining),
    record_field<&V::local_review>("local_review", kReview),
    CORVANE_RECORD_FIELDS(V, mission)};
constexpr RecordTable<DeliveryView> kView{{.fields = kViewFields, .name = "DeliveryView", .texts = &kObjectTexts}};

}  // namespace

Json DeliveryInput::to_json() const { return record_to_json(kInput, *this); }

// The compact forms that ids are hashed from are written straight from the
// record, in the notation delivery_compact_json fixes, without building a value.
std::string DeliveryInput::serialize() const {
  // Starts from an empty string and, unlike Contract::serialize, lets an exception reach the
  // caller.
  std::string out;
  append_input(out, *this);
  return out;
}

Result<DeliveryInput> DeliveryInput::from_value(const Json& value) { return record_from_json(kInput, value); }

Json Contract::to_json() const { return record_to_json(kContract, *this); }

Result<std::string> Contract::serialize() const {
  // An exception while the text is built is turned into the error of the Result, so delivery_id_of
  // can report it and never hashes a partial text.
  try {
    std::string out("{");
    append_key(out, "schema");
    json_append_string(out, schema);
    out += ',';
    append_key(out, "nonce");
    out += std::to_string(nonce);
    out += ',';
    append_key(out, "input");
    // The input is embedded with the same writer that DeliveryInput::serialize uses, so the two
    // texts cannot drift apart.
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

// For reading by people or storing; the id is taken from serialize(), so the layout of this text
// has no effect on it.
std::string Contract::pretty() const { return record_pretty(kContract, *this); }
Result<Contract> Contract::from_value(const Json& value) { return record_from_json(kContract, value); }
Result<Contract> Contract::deserialize(std::string_view bytes) { return record_parse(kContract, bytes); }

// Changing the schema, the nonce, any part of the input or the baseline digest changes the text
// and so the id. The same contract always gives the same id.
Result<std::string> delivery_id_of(const Contract& contract) {
  auto compact = contract.serialize();
  if (!compact) return std::unexpected(compact.error());
  return sha256_hex(*compact);
}

Json CheckJob::to_json() const { return record_to_json(kCheckJob, *this); }
Result<CheckJob> CheckJob::from_value(const Json& value) { return record_from_json(kCheckJob, value); }
Result<CheckJob> CheckJob::deserialize(std::string_view bytes) { return record_parse(kCheckJob, bytes); }

// The job and its finished marker carry the same queued_at, so one name can be worked out from the
// other.
std::string delivery_check_job_name(std::uint64_t queued_at) { return fmt::format("check-queued-{}.json", queued_at); }
std::string delivery_check_finished_name(std::uint64_t queued_at) {
  return fmt::format("check-finished-{}.json", queued_at);
}

Json Check::to_json() const { return record_to_json(kCheck, *this); }
Json Check::to_value() const { return record_to_value(kCheck, *this); }
Result<Check> Check::from_value(const Json& value) { return record_from_json(kCheck, value); }
Result<Check> Check::deserialize(std::string_view bytes) { return record_parse(kCheck, bytes); }

Json Receipt::to_json() const { return record_to_json(kReceipt, *this); }
Json Receipt::to_value() const { return record_to_value(kReceipt, *this); }
Result<Receipt> Receipt::from_value(const Json& value) { return record_from_json(kReceipt, value); }
Result<Receipt> Receipt::deserialize(std::string_view bytes) { return record_parse(kReceipt, bytes); }

// An attempt and its result differ only in the prefix; phase and attempt id together tie them to
// each other.
std::string delivery_attempt_name(std::string_view phase, std::string_view attempt_id) {
  return fmt::format("attempt-{}-{}.json", phase, attempt_id);
}
std::string delivery_result_name(std::string_view phase, std::string_view attempt_id) {
  return fmt::format("result-{}-{}.json", phase, attempt_id);
}

Json LocalReview::to_json() const { return record_to_json(kReview, *this); }
Json LocalReview::to_value() const { return record_to_value(kReview, *this); }
Result<LocalReview> LocalReview::from_value(const Json& value) { return record_from_json(kReview, value); }
Result<LocalReview> LocalReview::deserialize(std::string_view bytes) { return record_parse(kReview, bytes); }

// Named by the digest of the accepted bytes, so changed content leads to another file name and an
// earlier acceptance does not apply to it.
std::string delivery_review_name(std::string_view artifact_sha256) {
  return fmt::format("accepted-{}.json", artifact_sha256);
}

Json DeliveryExport::to_json() const { return record_to_json(kExport, *this); }
Json DeliveryExport::to_value() const { return record_to_value(kExport, *this); }
Result<DeliveryExport> DeliveryExport::from_value(const Json& value) { return record_from_json(kExport, value); }
Result<DeliveryExport> DeliveryExport::deserialize(std::string_view bytes) { return record_parse(kExport, bytes); }

// Goes through record_to_json, unlike the other to_value methods here; this table carries the
// `sorted` setting itself.
Json ExportChecks::to_value() const { return record_to_json(kExportChecks, *this); }
Result<ExportChecks> ExportChecks::from_value(const Json& value) { return record_from_json(kExportChecks, value); }

Json DeliveryView::to_json() const { return record_to_json(kView, *this); }
Json DeliveryView::to_value() const { return record_to_value(kView, *this); }

}  // namespace corvane
