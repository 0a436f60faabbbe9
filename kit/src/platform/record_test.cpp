// The record layer on a small record of every kind: what the writer puts
// where, what the reader takes and refuses, with which text.
#include "platform/record.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

enum class Colour { Red, Blue };
std::string_view colour_name(Colour c) { return c == Colour::Red ? "red" : "blue"; }
std::optional<Colour> colour_from(std::string_view s) {
  if (s == "red") return Colour::Red;
  if (s == "blue") return Colour::Blue;
  return std::nullopt;
}

struct Part {
  std::string id;
  std::uint16_t count = 0;
  bool operator==(const Part&) const = default;
};

struct Sample {
  std::string name;
  std::uint32_t small = 0;
  std::int64_t delta = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<std::uint64_t> when;
  std::vector<std::string> tags;
  Json extra = Json::object();
  std::vector<Json> steps;
  Part main;
  std::vector<Part> parts;
  std::optional<Part> spare;
  Colour colour = Colour::Red;
  std::string label = "defaut";
  bool operator==(const Sample&) const = default;
};

constexpr RecordTexts kTexts{.shape = "{0} : objet attendu", .member = "{0} : membre {1}",
                             .unknown = "{0} : membre inconnu {1}", .array = "{0} : longueur"};
constexpr RecordField kPartFields[] = {CORVANE_RECORD_FIELDS(Part, id, count)};
constexpr RecordTable<Part> kPart{{.fields = kPartFields, .name = "Part", .texts = &kTexts, .refuse_unknown = true,
                                   .array = RecordArrayForm::Exact}};
constexpr FieldCodec kColour = name_codec<Colour, &colour_name, &colour_from>("{0} : couleur {2}");
constexpr RecordField kSampleFields[] = {
    record_field<&Sample::name>("name"), record_field<&Sample::small>("small"),
    record_field<&Sample::delta>("delta"), record_field<&Sample::flag>("flag"),
    record_field<&Sample::note>("note"), record_field<&Sample::when>("when", kFieldOmitEmpty),
    record_field<&Sample::tags>("tags"), record_field<&Sample::extra>("extra"),
    record_field<&Sample::steps>("steps"), record_field<&Sample::main>("main", kPart),
    record_field<&Sample::parts>("parts", kPart), record_field<&Sample::spare>("spare", kPart),
    record_field<&Sample::colour>("colour", kColour), record_field<&Sample::label>("label", kFieldMayBeAbsent)};
constexpr RecordTable<Sample> kSample{{.fields = kSampleFields, .name = "Sample", .texts = &kTexts,
                                       .array = RecordArrayForm::Prefix, .array_min = 13}};

Sample populated() {
  Sample s;
  s.name = "n\u00e9";
  s.small = 4'294'967'295u;
  s.delta = -5;
  s.flag = true;
  s.note = "x";
  s.when = 7;
  s.tags = {"a", "b"};
  // Generic values are held with their keys sorted, as the reader gives them.
  s.extra = json_sorted_keys(Json::parse(R"({"z":1,"a":{"d":2,"c":3}})"));
  s.steps = {json_sorted_keys(Json::parse(R"({"b":1,"a":2})")), Json(3)};
  s.main = {"m", 1};
  s.parts = {{"p1", 2}, {"p2", 65535}};
  s.spare = Part{"s", 0};
  s.colour = Colour::Blue;
  s.label = "etiquette";
  return s;
}

TEST(RecordLayer, WritesInTableOrderAndReadsBackEqual) {
  const Sample s = populated();
  EXPECT_EQ(record_compact(kSample, s),
            R"({"name":"né","small":4294967295,"delta":-5,"flag":true,"note":"x","when":7,"tags":["a","b"],)"
            R"("extra":{"a":{"c":3,"d":2},"z":1},"steps":[{"a":2,"b":1},3],"main":{"id":"m","count":1},)"
            R"("parts":[{"id":"p1","count":2},{"id":"p2","count":65535}],"spare":{"id":"s","count":0},)"
            R"("colour":"blue","label":"etiquette"})");
  EXPECT_EQ(record_parse(kSample, record_pretty(kSample, s)).value(), s);
  EXPECT_EQ(record_to_value(kSample, s).begin().key(), "colour");

  Sample sparse;
  const Json written = record_to_json(kSample, sparse);
  EXPECT_TRUE(written["note"].is_null());
  EXPECT_FALSE(written.contains("when"));
  EXPECT_TRUE(written["spare"].is_null());
  EXPECT_EQ(record_from_json(kSample, written).value(), sparse);

  std::string line;
  record_append_compact(line, kPart, Part{"q\"\x01", 9});
  EXPECT_EQ(line, R"({"id":"q\"\u0001","count":9})");
}

// Lists and optionals left out of the written forms when empty, in a table
// written in its own order and in one written sorted.
struct Listing {
  std::string id;
  std::vector<std::string> tags;
  std::vector<Json> steps;
  std::vector<Part> parts;
  std::optional<std::uint64_t> at;
  std::optional<Part> spare;
  std::optional<std::string> note;
  bool operator==(const Listing&) const = default;
};
constexpr std::uint8_t kOmit = kFieldOmitEmpty | kFieldMayBeAbsent;
constexpr RecordField kListingFields[] = {
    record_field<&Listing::id>("id"),         record_field<&Listing::tags>("tags", kOmit),
    record_field<&Listing::steps>("steps", kOmit), record_field<&Listing::parts>("parts", kPart, kOmit),
    record_field<&Listing::at>("at", kOmit),  record_field<&Listing::spare>("spare", kPart, kOmit),
    record_field<&Listing::note>("note")};
constexpr RecordTable<Listing> kListing{{.fields = kListingFields, .name = "Listing", .texts = &kTexts}};
constexpr RecordTable<Listing> kSortedListing{
    {.fields = kListingFields, .name = "Listing", .texts = &kTexts, .sorted = true}};

TEST(RecordLayer, BothWritersGiveTheSameMembers) {
  const Listing empty{.id = "vide"};
  const Listing full{.id = "plein",
                     .tags = {"b", "a"},
                     .steps = {json_sorted_keys(Json::parse(R"({"z":1,"y":{"b":2,"a":3}})"))},
                     .parts = {{"p", 1}},
                     .at = 0,
                     .spare = Part{"s", 2},
                     .note = "\u00e9t\u00e9"};
  struct Case {
    const RecordTable<Listing>* table;
    const Listing* record;
    std::string compact;
  };
  const Case cases[] = {
      {&kListing, &empty, R"({"id":"vide","note":null})"},
      {&kSortedListing, &empty, R"({"id":"vide","note":null})"},
      {&kListing, &full,
       R"({"id":"plein","tags":["b","a"],"steps":[{"y":{"a":3,"b":2},"z":1}],"parts":[{"id":"p","count":1}],)"
       R"("at":0,"spare":{"id":"s","count":2},"note":"été"})"},
      {&kSortedListing, &full,
       R"({"at":0,"id":"plein","note":"été","parts":[{"count":1,"id":"p"}],"spare":{"count":2,"id":"s"},)"
       R"("steps":[{"y":{"a":3,"b":2},"z":1}],"tags":["b","a"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_compact(*c.table, *c.record), c.compact);
    std::string line;
    record_append_compact(line, *c.table, *c.record);
    EXPECT_EQ(line, c.compact);
    EXPECT_EQ(record_parse(*c.table, line).value(), *c.record);
  }
  // The same over records of every kind, each of its members set or not.
  const Sample samples[] = {populated(), Sample{}};
  for (const auto& s : samples) {
    std::string line;
    record_append_compact(line, kSample, s);
    EXPECT_EQ(line, record_compact(kSample, s));
  }
}

// A row the page reads: keys in camel case, a member only ever written.
struct PageRow {
  std::string task_sha256;
  std::uint32_t gate_runs = 0;
  std::optional<std::string> model_id;
  std::optional<Part> last_part;
};
Json part_label(const Part& p) { return p.id + "#" + std::to_string(p.count); }
constexpr FieldCodec kPartLabel = written_codec<Part, &part_label>();
constexpr RecordField kPageRowFields[] = {CORVANE_RECORD_FIELDS_CAMEL(PageRow, task_sha256, gate_runs, model_id),
                                          record_field<&PageRow::last_part>("lastPart", kPartLabel, kFieldOmitEmpty)};
constexpr RecordTable<PageRow> kPageRow{{.fields = kPageRowFields, .name = "PageRow", .texts = &kTexts}};

// A number of any form, and a text seen through a view, which is only written.
struct Measure {
  double rate = 0;
  std::string_view origin;
};
constexpr RecordField kMeasureFields[] = {CORVANE_RECORD_FIELDS(Measure, rate, origin)};
constexpr RecordTable<Measure> kMeasure{{.fields = kMeasureFields, .name = "Measure", .texts = &kTexts}};
constexpr RecordTable<Measure> kRate{
    {.fields = std::span(kMeasureFields, 1), .name = "Measure", .texts = &kTexts, .partial = true}};

TEST(RecordLayer, CamelKeysAndWrittenOnlyMembers) {
  static_assert(camel_key<"a_b2_c">() == "aB2C" && camel_key<"plain">() == "plain");
  PageRow row{.task_sha256 = "ab", .gate_runs = 2};
  EXPECT_EQ(record_compact(kPageRow, row), R"({"taskSha256":"ab","gateRuns":2,"modelId":null})");
  row.last_part = Part{"p", 3};
  EXPECT_EQ(record_compact(kPageRow, row), R"({"taskSha256":"ab","gateRuns":2,"modelId":null,"lastPart":"p#3"})");
  // What is only written is never taken back.
  EXPECT_FALSE(record_parse(kPageRow, record_compact(kPageRow, row)).has_value());

  const Measure measure{.rate = 0.25, .origin = "banc"};
  EXPECT_EQ(record_compact(kMeasure, measure), R"({"rate":0.25,"origin":"banc"})");
  EXPECT_EQ(json_compact(record_to_json(kMeasure, measure)), record_compact(kMeasure, measure));
  EXPECT_EQ(record_parse(kMeasure, R"({"rate":0.25,"origin":"banc"})").error(), "Measure : membre origin");
  EXPECT_EQ(record_parse(kRate, R"({"rate":3})").value().rate, 3.0);
  EXPECT_EQ(record_parse(kRate, R"({"rate":-1.5e2})").value().rate, -150.0);
  EXPECT_EQ(record_parse(kRate, R"({"rate":"3"})").error(), "Measure : membre rate");
}

TEST(RecordLayer, ReaderRulesAndTexts) {
  const Json good = record_to_json(kSample, populated());
  auto error = [](const Json& value) {
    auto read = record_from_json(kSample, value);
    return read ? std::string("lu") : read.error();
  };
  auto with = [&](const char* key, Json v) {
    Json j = good;
    j[key] = std::move(v);
    return error(j);
  };
  auto without = [&](std::initializer_list<const char*> keys) {
    Json j = good;
    for (const char* key : keys) j.erase(key);
    return error(j);
  };
  EXPECT_EQ(with("small", 4'294'967'296ull), "Sample : membre small");
  EXPECT_EQ(with("small", -1), "Sample : membre small");
  EXPECT_EQ(with("small", 1.0), "Sample : membre small");
  EXPECT_EQ(with("delta", 9'223'372'036'854'775'808ull), "Sample : membre delta");
  EXPECT_EQ(with("flag", 1), "Sample : membre flag");
  EXPECT_EQ(with("tags", Json::array({"a", 1})), "Sample : membre tags");
  EXPECT_EQ(with("steps", Json::object()), "Sample : membre steps");
  EXPECT_EQ(with("name", nullptr), "Sample : membre name");
  EXPECT_EQ(with("note", 5), "Sample : membre note");
  EXPECT_EQ(with("note", nullptr), "lu");
  EXPECT_EQ(with("extra", nullptr), "lu");
  EXPECT_EQ(with("colour", "green"), "Sample : couleur green");
  EXPECT_EQ(with("colour", 2), "Sample : membre colour");
  // Nested records answer in their own words.
  EXPECT_EQ(with("main", "x"), "Part : objet attendu");
  EXPECT_EQ(with("parts", Json::array({Json::object({{"id", "p"}, {"count", 1}, {"x", 0}})})),
            "Part : membre inconnu x");
  EXPECT_EQ(with("spare", Json::array({"s", 70000})), "Part : membre count");
  EXPECT_EQ(with("spare", Json::array({"s"})), "Part : longueur");
  EXPECT_EQ(with("parts", 3), "Sample : membre parts");
  EXPECT_EQ(with("unknown", 1), "lu");
  // The first failing member in table order, a nested record or a codec at
  // its place; absent optionals and members that may be absent are not
  // failures.
  EXPECT_EQ(without({"flag", "small"}), "Sample : membre small");
  EXPECT_EQ(without({"main", "name"}), "Sample : membre name");
  // Each fault a merge patch of the good value (null removes a member).
  const std::pair<Json, std::string> faults[] = {
      {{{"main", "x"}, {"colour", nullptr}}, "Part : objet attendu"},
      {{{"parts", Json::array({Json::object({{"id", "p"}})})}, {"colour", "green"}}, "Part : membre count"},
      {{{"spare", {{"id", 1}}}, {"colour", nullptr}}, "Part : membre id"},
      {{{"colour", "green"}, {"label", 5}}, "Sample : couleur green"},
      {{{"main", "x"}, {"parts", 3}, {"flag", nullptr}}, "Sample : membre flag"},
      {{{"steps", 1}, {"main", "x"}}, "Sample : membre steps"},
  };
  for (const auto& [patch, text] : faults) {
    Json j = good;
    j.merge_patch(patch);
    EXPECT_EQ(error(j), text) << patch.dump();
  }
  EXPECT_EQ(without({"note", "when", "spare", "label"}), "lu");
  Json absent = good;
  absent.erase("label");
  EXPECT_EQ(record_from_json(kSample, absent)->label, "defaut");

  EXPECT_EQ(error(Json("x")), "Sample : objet attendu");
  Json array = Json::array();
  for (const auto& [key, value] : good.items()) array.push_back(value);
  EXPECT_EQ(record_from_json(kSample, array).value(), populated());
  array.erase(array.size() - 1);
  EXPECT_EQ(record_from_json(kSample, array)->label, "defaut");
  array.erase(array.size() - 1);
  EXPECT_EQ(error(array), "Sample : longueur");
  EXPECT_FALSE(record_parse(kSample, record_compact(kSample, populated()) + " {}"));
  EXPECT_FALSE(record_parse(kSample, R"({"name":"a","name":"b"})"));
}

TEST(RecordLayer, ScanFillsFlatRecordsStraightFromTheText) {
  struct Flat {
    std::string id;
    std::optional<std::uint64_t> at;
    bool on = false;
    std::uint8_t level = 0;
  };
  static constexpr RecordField kFlatFields[] = {record_field<&Flat::id>("id"), record_field<&Flat::at>("at"),
                                                record_field<&Flat::on>("on"), record_field<&Flat::level>("level")};
  static constexpr ScannedRecordTable<Flat> kFlat{{.fields = kFlatFields, .name = "Flat", .texts = &kTexts}};
  struct Case {
    std::string text;
    RecordScan expected;
  };
  const Case cases[] = {
      {R"({"id":"a","at":5,"on":true,"level":255})", RecordScan::Read},
      {R"( {"level":1,"on":false,"id":"a","x":{"y":[1,{"z":2}]},"at":null} )", RecordScan::Read},
      {R"({"id":"a","on":true,"level":1})", RecordScan::Read},
      {R"({"id":"a","on":true,"level":256})", RecordScan::Refused},
      {R"({"id":"a","on":true})", RecordScan::Refused},
      {R"({"id":"a","on":true,"level":1,"id":"b"})", RecordScan::Refused},
      {R"({"id":"a","on":true,"level":1,"x":1,"x":2})", RecordScan::Refused},
      {R"({"id":"a","on":true,"level":1,"x":{"y":1,"y":2}})", RecordScan::Refused},
      {R"({"id":"a","on":true,"level":1} x)", RecordScan::Refused},
      {R"({"id":1,"on":true,"level":1})", RecordScan::Refused},
      {R"(["a",5,true,1])", RecordScan::NotAnObject},
  };
  for (const auto& c : cases) {
    Flat flat;
    flat.at = 9;
    EXPECT_EQ(record_scan_into(kFlat, c.text, flat), c.expected) << c.text;
  }
  Flat flat;
  flat.at = 9;
  ASSERT_EQ(record_scan_into(kFlat, R"({"id":"a","on":true,"level":1})", flat), RecordScan::Read);
  EXPECT_FALSE(flat.at) << "an absent optional ends empty";
  ASSERT_EQ(record_scan_into(kFlat, R"({"id":"b\u00e9","at":3,"on":false,"level":2})", flat), RecordScan::Read);
  EXPECT_EQ(flat.id, "b\u00e9");
  EXPECT_EQ(flat.at, 3u);
}

}  // namespace
}  // namespace corvane
