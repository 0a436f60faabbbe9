/*
 * Exercises the delivery journal through the files it leaves on disk: which sequence a publication
 * takes, which notifications are refused, and what remains in the staging and final folders after
 * a success or a failure. The tests that touch the disk work in a fresh TempDir and fill it either
 * with `place`, which writes a notification directly, or with `publish`, which goes through the
 * module; they then read the journal back, often as a bare list of sequences. Errors are compared
 * by their exact text, so rewording a message in the module means changing it here too.
 */
#include "delivery_events/events.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "delivery_events/test_support.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_events::Record;
using namespace delivery_events_testing;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

// The order is the journal's own, which the tests expect to ascend whatever the order of
// publication. Meant for a journal that reads: a refused one has no value to take.
std::vector<std::uint64_t> sequences(const fs::path& home) {
  std::vector<std::uint64_t> out;
  // Held in a local: a range over `.value()` of a temporary would dangle.
  auto journal = delivery_events_read_journal(home);
  for (const auto& r : journal.value()) out.push_back(r.sequence);
  return out;
}

// What python3 computes for the compact array of the seven fixed values.
std::string python_event_id(const Record& r) {
  // The script travels between single quotes in a shell command, so it contains none itself;
  // chr(44) and chr(58) give the comma and the colon, which makes the array compact, without
  // spaces. The two numbers go in bare and the five texts quoted, because the digest depends on
  // every byte.
  const std::string script = fmt::format(
      "import hashlib,json;print(hashlib.sha256(json.dumps([\"{}\",\"{}\",{},{},\"{}\",\"{}\",\"{}\"],"
      "separators=(chr(44),chr(58))).encode()).hexdigest())",
      r.schema, r.name, r.sequence, r.occurred_at, r.delivery_id, r.artifact_sha256, r.patch_sha256);
  FILE* pipe = ::popen(fmt::format("python3 -c '{}'", script).c_str(), "r");
  // Room for the 64 hex digits and the line end. If python3 prints nothing, the result is empty
  // and the comparison with an event id fails.
  std::string out(128, '\0');
  out.resize(std::fread(out.data(), 1, out.size(), pipe));
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(DeliveryEventRecord, NotificationMatchesItsFixtureAndReadsBack) {
  Record r;
  // A filler, not the digest of the other fields: deserialize accepts it all the same, so whether
  // the identity fits the values is a separate check, made when the journal is read.
  r.event_id = std::string(64, 'f');
  r.sequence = 12;
  r.occurred_at = 1'712'345'678;
  r.delivery_id = std::string(64, 'd');
  r.artifact_sha256 = std::string(64, 'c');
  r.patch_sha256 = std::string(64, 'e');
  corvane::testing::expect_record_fixture("delivery-notification.json", r.pretty());
  EXPECT_EQ(Record::deserialize(r.pretty()).value(), r);
  // Despite its name, delivery_events_fixed_json returns the 64-character event identity and not a
  // JSON object, so it serves here as text that is no record.
  EXPECT_EQ(Record::deserialize(delivery_events_fixed_json(r)).error(), "DELIVERY-EVENT: notification illisible");
}

TEST(DeliveryEvents, FirstPublicationTakesOneAndRenamesTheStagingFolder) {
  TempDir home;
  const auto d = hex_id(1);
  const auto a = hex_id(2);
  // An export without a notification is no event.
  fs::create_directories(final_of(home.path(), d, hex_id(3)));
  // Differs from the default patch digest of manifest_of and from the digest of the staged
  // changes.patch, so the record further down shows where its value came from: the manifest.
  const auto staging = make_staging(home.path(), d);
  ASSERT_TRUE(delivery_events_publish_ready(home.path(), staging, final_of(home.path(), d, a),
                                            manifest_of(d, a, sha256_hex("p"))));
  EXPECT_FALSE(fs::exists(staging));
  const auto final_dir = final_of(home.path(), d, a);
  // The file that make_staging wrote arrives with the folder: publication moves the staging folder
  // as a whole.
  EXPECT_EQ(read_text(final_dir / "changes.patch"), "diff\n");
  const auto journal = delivery_events_read_journal(home.path()).value();
  ASSERT_EQ(journal.size(), 1u);
  const Record& r = journal[0];
  EXPECT_EQ(r.sequence, 1u);
  // Seconds since 1970; the bound falls in November 2023, so a machine whose clock is set earlier
  // fails here.
  EXPECT_GT(r.occurred_at, 1'700'000'000u);
  EXPECT_EQ(r.patch_sha256, sha256_hex("p"));
  // Computed by another implementation, so a change of field order, spacing or number format in
  // the module shows up even if its writer and reader still agree with each other.
  EXPECT_EQ(r.event_id, python_event_id(r));
  // Written in member order, indented, without a final line end; no lease left.
  EXPECT_EQ(read_text(final_dir / "notification.json"), r.pretty());
  EXPECT_TRUE(r.pretty().starts_with("{\n  \"schema\": \"corvane.delivery-notification.v1\",\n  \"name\""));
  EXPECT_FALSE(fs::exists(home / "deliveries/.delivery-events.lease"));
}

TEST(DeliveryEvents, NextSequenceFollowsTheGreatestOverAllDeliveries) {
  TempDir home;
  // Sequences 5, 1 and 2 over two deliveries: the next one is 6, for a third delivery. The gap at
  // 3 and 4 is not filled, and the count of notifications plays no part.
  place(home.path(), hex_id(1), hex_id(10), 5);
  place(home.path(), hex_id(2), hex_id(11), 1);
  place(home.path(), hex_id(1), hex_id(12), 2);
  ASSERT_TRUE(publish(home.path(), hex_id(3), hex_id(13)));
  EXPECT_EQ(sequences(home.path()), (std::vector<std::uint64_t>{1, 2, 5, 6}));
  const auto r = delivery_events_read_notification(final_of(home.path(), hex_id(3), hex_id(13)) / "notification.json",
                                                   hex_id(3), hex_id(13));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->event_id, python_event_id(*r));

  TempDir edge;
  // Leaves exactly one number free. The first publication takes UINT64_MAX; the second must fail
  // instead of wrapping round to 0, and must do so before it writes a notification into its
  // staging folder.
  place(edge.path(), hex_id(1), hex_id(10), UINT64_MAX - 1);
  ASSERT_TRUE(publish(edge.path(), hex_id(1), hex_id(11)));
  EXPECT_EQ(sequences(edge.path()).back(), UINT64_MAX);
  const auto staging = make_staging(edge.path(), hex_id(1));
  EXPECT_EQ(error_of(delivery_events_publish_ready(edge.path(), staging, final_of(edge.path(), hex_id(1), hex_id(12)),
                                                   manifest_of(hex_id(1), hex_id(12)))),
            "DELIVERY-EVENT: sequence epuisee");
  EXPECT_FALSE(fs::exists(staging / "notification.json"));
}

// A publication takes its sequence from the copy of the newest notification
// without reading the older ones; a copy that no longer matches the
// notification it names, or none at all, sends it back to the whole walk.
TEST(DeliveryEvents, SequenceFromTheCopyOfTheNewestNotification) {
  TempDir home;
  const fs::path latest = delivery_events_latest_path(home.path());
  ASSERT_TRUE(publish(home.path(), hex_id(1), hex_id(10)));
  ASSERT_TRUE(publish(home.path(), hex_id(2), hex_id(11)));
  EXPECT_EQ(read_text(latest), read_text(final_of(home.path(), hex_id(2), hex_id(11)) / "notification.json"));

  // An older notification altered: the journal refuses it, the next
  // publication does not read it.
  const fs::path older = final_of(home.path(), hex_id(1), hex_id(10)) / "notification.json";
  const std::string kept = read_text(older);
  // The added text makes the file unreadable as a record, so the publication below can succeed
  // only if it does not read this file. The content is put back afterwards, since the journal
  // itself reads every notification.
  write_text(older, kept + " x");
  EXPECT_EQ(error_of(delivery_events_read_journal(home.path())), "DELIVERY-EVENT: notification illisible");
  ASSERT_TRUE(publish(home.path(), hex_id(3), hex_id(12)));
  write_text(older, kept);
  EXPECT_EQ(sequences(home.path()), (std::vector<std::uint64_t>{1, 2, 3}));

  struct Case {
    std::string what;
    std::function<void()> stale;
  };
  // Reads the copy anew at each call, because every publication in the loop replaces it.
  const auto copied = [&] { return Record::deserialize(read_text(latest)).value(); };
  const std::vector<Case> cases{
      {"no copy", [&] { fs::remove(latest); }},
      {"the notification it names removed",
       [&] { fs::remove_all(final_of(home.path(), copied().delivery_id, copied().artifact_sha256)); }},
      {"a copy that differs from its notification",
       [&] {
         // The identity is recomputed after the change, so the copy is coherent in itself and only
         // a comparison with the notification it names can reveal the difference.
         Record r = copied();
         r.occurred_at += 1;
         r.event_id = delivery_events_fixed_json(r);
         write_text(latest, r.pretty());
       }},
      {"a copy naming a folder outside the deliveries",
       [&] {
         Record r = copied();
         r.delivery_id = "../../x";
         write_text(latest, r.pretty());
       }},
  };
  // Each round uses n, n + 1 and n + 2, so steps of 10 keep its ids apart from the other rounds
  // and from the ids 1 to 13 used outside the loop.
  int n = 20;
  for (const auto& c : cases) {
    c.stale();
    // Taken after the damage, since one case removes the newest notification. In the first round
    // the journal holds 1, 2, 3: 8 is placed by hand and the publication must take 9. Trusting the
    // stale copy would give a number below 8.
    const auto greatest = sequences(home.path()).back();
    // A greater notification that only the walk can find.
    place(home.path(), hex_id(n), hex_id(n + 1), greatest + 5);
    ASSERT_TRUE(publish(home.path(), hex_id(n), hex_id(n + 2))) << c.what;
    EXPECT_EQ(sequences(home.path()).back(), greatest + 6) << c.what;
    n += 10;
  }

  // A failed publication leaves no copy naming an older notification.
  const auto taken = final_of(home.path(), hex_id(4), hex_id(13));
  fs::create_directories(taken);
  EXPECT_EQ(error_of(delivery_events_publish_ready(home.path(), make_staging(home.path(), hex_id(4)), taken,
                                                   manifest_of(hex_id(4), hex_id(13)))),
            "DELIVERY-EXPORT: publication locale impossible");
  // The last round of the loop had left a copy, so its absence shows that the failed publication
  // took it away; the next one then has to walk the journal.
  EXPECT_FALSE(fs::exists(latest));
}

TEST(DeliveryEvents, EventIdentityCoversEachFixedValue) {
  Record base;
  base.sequence = 7;
  base.occurred_at = 1'700'000'000;
  base.delivery_id = hex_id(1);
  base.artifact_sha256 = hex_id(2);
  base.patch_sha256 = hex_id(3);
  const auto id = delivery_events_fixed_json(base);
  EXPECT_EQ(id.size(), 64u);
  // Reset to `base` before each change, so only one field differs at a time. event_id must not
  // count: it holds the digest and cannot be part of its own input.
  Record other = base;
  other.sequence = 8;
  EXPECT_NE(delivery_events_fixed_json(other), id);
  other = base;
  other.occurred_at += 1;
  EXPECT_NE(delivery_events_fixed_json(other), id);
  other = base;
  other.event_id = "ignored";
  EXPECT_EQ(delivery_events_fixed_json(other), id);
}

// One notification altered on disk blocks every later publication.
TEST(DeliveryEvents, AlteredJournalRefusesPublication) {
  const auto d = hex_id(1);
  const auto a = hex_id(2);
  const auto notif = [&](const TempDir& home) { return final_of(home.path(), d, a) / "notification.json"; };
  // Replaces the first occurrence only. A text that is not found is reported as a failure, so a
  // case cannot pass over a file it never damaged.
  const auto edit = [&](const TempDir& home, const std::string& from, const std::string& to) {
    auto text = read_text(notif(home));
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    write_text(notif(home), text.replace(at, from.size(), to));
  };
  struct Case {
    std::string what;
    std::function<void(const TempDir&)> damage;
    std::string error;
  };
  // Illegible means the text does not parse as a record; incoherent means it parses, but its
  // values break a rule or disagree with the identity or the folder.
  const std::string illegible = "DELIVERY-EVENT: notification illisible";
  const std::string incoherent = "DELIVERY-EVENT: notification incoherente";
  const std::vector<Case> cases = {
      {"edited occurred_at", [&](const TempDir& h) { edit(h, "1700000000", "1700000001"); }, incoherent},
      {"edited event_id only", [&](const TempDir& h) { edit(h, "\"event_id\": \"", "\"event_id\": \"0"); },
       incoherent},
      {"sequence 0",
       [&](const TempDir& h) {
         // Overwrites the notification with one whose identity matches its values, so the zero is
         // the only thing wrong with it.
         Record r = place(h.path(), d, a, 0);
         (void)r;
       },
       incoherent},
      {"moved to another export",
       [&](const TempDir& h) {
         fs::create_directories(final_of(h.path(), d, hex_id(9)));
         fs::rename(notif(h), final_of(h.path(), d, hex_id(9)) / "notification.json");
       },
       incoherent},
      {"uppercase patch digest",
       [&](const TempDir& h) {
         Record r = place(h.path(), d, a, 3);
         r.patch_sha256 = std::string(64, 'A');
         r.event_id = delivery_events_fixed_json(r);
         write_text(notif(h), r.pretty());
       },
       incoherent},
      {"extra key", [&](const TempDir& h) { edit(h, "{\n", "{\n  \"x\": 1,\n"); }, illegible},
      {"missing key", [&](const TempDir& h) { edit(h, "  \"name\": \"corvane.delivery.ready\",\n", ""); }, illegible},
      {"key twice", [&](const TempDir& h) { edit(h, "{\n", "{\n  \"sequence\": 3,\n"); }, illegible},
      {"trailing text", [&](const TempDir& h) { write_text(notif(h), read_text(notif(h)) + "\n x"); }, illegible},
      {"sequence as text", [&](const TempDir& h) { edit(h, "\"sequence\": 3", "\"sequence\": \"3\""); }, illegible},
      {"sequence with a fraction", [&](const TempDir& h) { edit(h, "\"sequence\": 3", "\"sequence\": 3.0"); },
       illegible},
      {"negative time", [&](const TempDir& h) { edit(h, "1700000000", "-1700000000"); }, illegible},
      {"sequence past 64 bits", [&](const TempDir& h) { edit(h, "\"sequence\": 3", "\"sequence\": 18446744073709551616"); },
       illegible},
      {"invalid UTF-8 in a text", [&](const TempDir& h) { edit(h, "corvane.delivery.ready", "corvane\xff"); },
       illegible},
      {"4097 bytes",
       [&](const TempDir& h) {
         // Trailing spaces leave the JSON valid, so it is the length that gets the file refused.
         auto text = read_text(notif(h));
         write_text(notif(h), text + std::string(4097 - text.size(), ' '));
       },
       "DELIVERY-SIZE: fichier trop volumineux"},
      {"duplicate sequence elsewhere", [&](const TempDir& h) { place(h.path(), hex_id(5), hex_id(6), 3); },
       "DELIVERY-EVENT: sequence dupliquee"},
      {"link in deliveries",
       [&](const TempDir& h) { fs::create_directory_symlink(h / "deliveries" / d, h / "deliveries" / hex_id(7)); },
       "DELIVERY-EVENT: lien refuse"},
      {"dangling link in exports",
       [&](const TempDir& h) { fs::create_symlink(h / "nowhere", h / "deliveries" / d / "exports" / "x"); },
       "DELIVERY-EVENT: lien refuse"},
  };
  for (const auto& c : cases) {
    TempDir home;
    // `place` leaves no copy of the newest notification, so the publication below must walk the
    // journal and meets the damage, although it belongs to another delivery.
    place(home.path(), d, a, 3);
    c.damage(home);
    EXPECT_EQ(error_of(delivery_events_read_journal(home.path())), c.error) << c.what;
    const auto staging = make_staging(home.path(), hex_id(4));
    const auto final_dir = final_of(home.path(), hex_id(4), hex_id(8));
    EXPECT_EQ(error_of(delivery_events_publish_ready(home.path(), staging, final_dir, manifest_of(hex_id(4), hex_id(8)))),
              c.error)
        << c.what;
    EXPECT_FALSE(fs::exists(final_dir)) << c.what;
    EXPECT_FALSE(fs::exists(staging / "notification.json")) << c.what;
  }
  // The array form of the record reads as well.
  TempDir home;
  const Record r = place(home.path(), d, a, 4);
  Json array = Json::array();
  // Named so that it outlives the loop: items() only refers to the object. With the keys dropped,
  // the reader has just the position of each value to go by.
  const Json object = r.to_json();
  for (const auto& [k, v] : object.items()) array.push_back(v);
  write_text(notif(home), json_compact(array));
  EXPECT_EQ(sequences(home.path()), std::vector<std::uint64_t>{4});
}

TEST(DeliveryEvents, OneBudgetOfEntriesOverBothLevels) {
  TempDir home;
  const auto d = hex_id(1);
  const fs::path root = home / "deliveries";
  const fs::path exports = root / d / "exports";
  fs::create_directories(exports);
  // Names that do not qualify still count: uppercase, 63 and 65 characters.
  fs::create_directories(root / ascii_upper(hex_id(2)) / "exports");
  // The first digit is cut off, leaving 63 characters; the next line appends one to reach 65.
  fs::create_directories(root / hex_id(3).substr(1));
  write_text(root / (hex_id(4) + "0"), "");
  place(home.path(), d, hex_id(5), 1);
  // 4 entries in deliveries, 1 export so far: fill the exports up to 4096 in all.
  for (int i = 0; i < 4096 - 5; ++i) write_text(exports / fmt::format("stray-{}", i), "");
  EXPECT_EQ(sequences(home.path()), std::vector<std::uint64_t>{1});
  // The count stood at 4 + 1 + 4091 = 4096, which is still accepted; this is entry 4097. The
  // `exports` folder itself is not counted.
  write_text(exports / "one-more", "");
  EXPECT_EQ(error_of(delivery_events_read_journal(home.path())), "DELIVERY-EVENT: journal trop volumineux");
}

TEST(DeliveryEvents, StagingLeftByACrashStaysOutside) {
  TempDir home;
  const auto d = hex_id(1);
  // A crash after the notification was written, before the rename.
  const auto left = make_staging(home.path(), d);
  place(home.path(), d, hex_id(9), 1);
  // Borrows a valid notification for the abandoned staging folder. The emptied export folder is
  // then removed, so nothing published remains and the next publication takes 1 again.
  fs::rename(final_of(home.path(), d, hex_id(9)) / "notification.json", left / "notification.json");
  fs::remove(final_of(home.path(), d, hex_id(9)));
  EXPECT_TRUE(delivery_events_read_journal(home.path()).value().empty());
  ASSERT_TRUE(publish(home.path(), d, hex_id(2)));
  EXPECT_EQ(sequences(home.path()), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(fs::exists(left / "notification.json"));
}

TEST(DeliveryEvents, ClockBefore1970IsRefusedBeforeAnythingIsWritten) {
  TempDir home;
  const auto d = hex_id(1);
  const auto staging = make_staging(home.path(), d);
  const auto final_dir = final_of(home.path(), d, hex_id(2));
  // The last argument is the time in seconds: 0 is refused and 1 is the smallest accepted. The
  // refusal leaves the staging folder untouched, which is why the second call can use it again.
  EXPECT_EQ(error_of(delivery_events_publish_ready_at(home.path(), staging, final_dir, manifest_of(d, hex_id(2)), 0)),
            "DELIVERY-EVENT: horloge systeme invalide");
  EXPECT_FALSE(fs::exists(staging / "notification.json"));
  EXPECT_FALSE(fs::exists(final_dir));
  ASSERT_TRUE(delivery_events_publish_ready_at(home.path(), staging, final_dir, manifest_of(d, hex_id(2)), 1));
  EXPECT_EQ(sequences(home.path()), std::vector<std::uint64_t>{1});
}

TEST(DeliveryEvents, ExistingFinalFolderIsNeverReplaced) {
  TempDir home;
  const auto d = hex_id(1);
  const auto final_dir = final_of(home.path(), d, hex_id(2));
  fs::create_directories(final_dir);  // empty: a plain rename would replace it
  const auto staging = make_staging(home.path(), d);
  EXPECT_EQ(error_of(delivery_events_publish_ready(home.path(), staging, final_dir, manifest_of(d, hex_id(2)))),
            "DELIVERY-EXPORT: publication locale impossible");
  EXPECT_TRUE(fs::is_empty(final_dir));
  // The notification is written before the move, so a refused move leaves it in staging, where the
  // journal does not look. That leftover blocks a second attempt from the same folder: each
  // attempt needs a staging folder of its own.
  EXPECT_TRUE(fs::exists(staging / "notification.json"));
  EXPECT_TRUE(delivery_events_read_journal(home.path()).value().empty());
  // A notification already in the staging folder is not overwritten.
  const auto other = final_of(home.path(), d, hex_id(3));
  EXPECT_EQ(error_of(delivery_events_publish_ready(home.path(), staging, other, manifest_of(d, hex_id(3)))),
            "DELIVERY-WRITE: recu deja present");
  EXPECT_FALSE(fs::exists(other));
}

TEST(DeliveryEvents, MatchingAnExistingExport) {
  TempDir home;
  const auto d = hex_id(1);
  const auto a = hex_id(2);
  const auto dir = final_of(home.path(), d, a);
  fs::create_directories(dir);
  EXPECT_TRUE(delivery_events_match_notification(dir, manifest_of(d, a)));  // no notification: accepted
  // `place` and manifest_of share the same default patch digest, so they match until a test passes
  // another one.
  place(home.path(), d, a, 1);
  EXPECT_TRUE(delivery_events_match_notification(dir, manifest_of(d, a)));
  EXPECT_EQ(error_of(delivery_events_match_notification(dir, manifest_of(d, a, hex_id(3)))),
            "DELIVERY-EVENT: patch different");
  EXPECT_EQ(error_of(delivery_events_match_notification(dir, manifest_of(hex_id(4), a))),
            "DELIVERY-EVENT: notification incoherente");
  EXPECT_EQ(error_of(delivery_events_match_notification(dir, manifest_of("x", a))),
            "DELIVERY-EVENT: notification incoherente");
}

TEST(DeliveryEvents, ConcurrentProcessesTakeConsecutiveSequences) {
  TempDir home;
  constexpr int kProcesses = 6;
  constexpr int kEach = 4;
  const int failed = testing::run_contending(kProcesses, 1, [&](int p, int) {
    // Artifact ids stay distinct across processes: p = 2, i = 3 gives 111 and p = 3, i = 0 gives
    // 112. A single failed publication makes its process report failure.
    for (int i = 0; i < kEach; ++i) {
      if (!publish(home.path(), hex_id(p), hex_id(100 + p * kEach + i))) return false;
    }
    return true;
  });
  EXPECT_EQ(failed, 0);
  std::vector<std::uint64_t> expected;
  // 6 × 4 = 24 publications must give exactly 1 to 24, whichever process took which number: a lost
  // one would shorten the list, and a number taken twice would make the journal refuse to read.
  for (std::uint64_t s = 1; s <= kProcesses * kEach; ++s) expected.push_back(s);
  EXPECT_EQ(sequences(home.path()), expected);
}

}  // namespace
}  // namespace corvane
