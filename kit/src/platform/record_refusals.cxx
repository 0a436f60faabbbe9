// Tables the record layer refuses when they are built. Compiled by the test
// RecordLayer.TablesRefusedWhenBuilt (record_refusals.cmake): the sound
// tables alone must compile; with CORVANE_FAULTY each faulty table must fail,
// named by its fault.
#include <string>
#include <utility>
#include <vector>

#include "platform/record.hpp"

namespace corvane {
namespace {

struct Job {
  std::string phase;
  std::uint64_t queued_at = 0;
  bool done = false;
  std::optional<std::string> note;
};
struct Other {
  std::string phase;
};
struct Built {
  explicit Built(std::string p) : phase(std::move(p)) {}
  std::string phase;
};
struct Measured {
  std::string id;
  double rate = 0;
  std::int32_t delta = 0;
  std::vector<std::string> tags;
  Json extra;
  std::string_view origin;
};

constexpr RecordTexts kTexts{.shape = "{0}", .member = "{0} {1}"};
constexpr RecordField kJobFields[] = {CORVANE_RECORD_FIELDS(Job, phase, queued_at, done, note)};
[[maybe_unused]] constexpr RecordTable<Job> kJob{{.fields = kJobFields, .name = "Job", .texts = &kTexts}};
[[maybe_unused]] constexpr ScannedRecordTable<Job> kScannedJob{{.fields = kJobFields, .name = "Job", .texts = &kTexts}};
[[maybe_unused]] constexpr RecordTable<Job> kJobPhase{
    {.fields = std::span(kJobFields, 1), .name = "Job", .texts = &kTexts, .partial = true}};
constexpr RecordField kBuiltFields[] = {CORVANE_RECORD_FIELDS(Built, phase)};
[[maybe_unused]] constexpr RecordTable<Built> kBuilt{{.fields = kBuiltFields, .name = "Built", .partial = true}};
constexpr RecordField kMeasuredFields[] = {CORVANE_RECORD_FIELDS(Measured, id, rate, delta, tags, extra, origin)};
[[maybe_unused]] constexpr RecordTable<Measured> kMeasured{{.fields = kMeasuredFields, .name = "Measured"}};
[[maybe_unused]] constexpr ScannedRecordTable<Measured> kScannedId{
    {.fields = std::span(kMeasuredFields, 1), .name = "Measured", .partial = true}};

#ifdef CORVANE_FAULTY
// A member left out.
[[maybe_unused]] constexpr RecordTable<Job> kMissing{{.fields = std::span(kJobFields, 3), .name = "Job"}};
// A member named twice, once in place of another.
constexpr RecordField kTwiceFields[] = {CORVANE_RECORD_FIELDS(Job, phase, queued_at, done, phase)};
[[maybe_unused]] constexpr RecordTable<Job> kTwice{{.fields = kTwiceFields, .name = "Job"}};
// Another record's member in place of one of this record's.
constexpr RecordField kForeignFields[] = {record_field<&Other::phase>("phase"),
                                          CORVANE_RECORD_FIELDS(Job, queued_at, done, note)};
[[maybe_unused]] constexpr RecordTable<Job> kForeign{{.fields = kForeignFields, .name = "Job"}};
// A record whose members cannot be counted, with a table that claims them all.
[[maybe_unused]] constexpr RecordTable<Built> kBuiltWhole{{.fields = kBuiltFields, .name = "Built"}};
// Members the scan does not read: a number, a signed integer, texts, a
// generic value, a view, one table each.
template <std::size_t I>
constexpr ScannedRecordTable<Measured> kScannedOne{
    {.fields = std::span(kMeasuredFields + I, 1), .name = "Measured", .partial = true}};
[[maybe_unused]] constexpr const void* kScannedEach[] = {&kScannedOne<1>, &kScannedOne<2>, &kScannedOne<3>,
                                                         &kScannedOne<4>, &kScannedOne<5>};
#endif

}  // namespace
}  // namespace corvane
