// Clocks, fingerprints, JSON, whole-file writes, the state home and the WSL
// bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/enum_names.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/fnv1a.hpp"
#include "platform/home.hpp"
#include "platform/json.hpp"
#include "platform/named_texts.hpp"
#include "platform/parallel.hpp"
#include "platform/saturating.hpp"
#include "platform/siphash.hpp"
#include "platform/sync.hpp"
#include "platform/tab_table.hpp"
#include "platform/text.hpp"
#include "platform/user_folder.hpp"
#include "platform/wsl.hpp"
#include "testing.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Each thread fills its own vector, so the stamp source is the one thing the two threads share.
// The merged set drops duplicates, so a size of 100,000 shows there is no repeat within a thread
// or between the two.
TEST(Clock, UniqueStampsNeverRepeatAcrossThreads) {
  constexpr int kPerThread = 50000;
  std::vector<std::uint64_t> a, b;
  auto run = [](std::vector<std::uint64_t>& out) {
    out.reserve(kPerThread);
    for (int i = 0; i < kPerThread; ++i) out.push_back(unique_timestamp_nanos());
  };
  std::thread t1(run, std::ref(a)), t2(run, std::ref(b));
  t1.join();
  t2.join();
  std::set<std::uint64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2u * kPerThread);
  // is_sorted accepts equal neighbours, so the search for an adjacent pair below is what turns
  // this into a strict rise within one thread.
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_TRUE(std::adjacent_find(a.begin(), a.end()) == a.end());
}

TEST(Clock, LowercaseHexWriter) {
  // The length is given because the literal starts with a zero byte: a view built from the pointer
  // alone would stop there and be empty. Each byte gives two digits, so 0x0f keeps its leading
  // zero.
  EXPECT_EQ(hex_encode_lower(std::string_view("\x00\x0f\xa5", 3)), "000fa5");
  EXPECT_EQ(hex_encode_lower(""), "");
  std::string out = "x:";
  // The appending form adds to what the string already holds, so the two characters put there
  // first must still stand in front.
  hex_lower_append("\xff\x10", out);
  EXPECT_EQ(out, "x:ff10");
}

TEST(Clock, Sha256AndTokens) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto t = random_token("tok-");
  // Four characters of prefix are followed by 64 hex digits. The search below starts at offset 4
  // because the prefix has letters outside the hex alphabet.
  EXPECT_EQ(t.size(), 4u + 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(random_token(""), random_token(""));
}

TEST(Clock, SipHashMatchesTheReferenceVector) {
  // The message is the fifteen bytes 00 to 0e. Fifteen is not a multiple of eight, so the last
  // block is a partial one. The two key words are the bytes 00 to 0f read in little-endian order,
  // which is why their digits look reversed.
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  // The reference vector of the SipHash paper (SipHash-2-4, key 00..0f).
  EXPECT_EQ(siphash(message, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(Clock, Fnv1a64PublishedVectors) {
  // With no byte to mix in, the result is the 64-bit FNV offset basis itself.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
  // Piece by piece gives the same as all at once.
  EXPECT_EQ(fnv1a64_update(fnv1a64("foo"), "bar"), fnv1a64("foobar"));
}

TEST(Json, StrictReaderRefusals) {
  // In turn: a byte order mark, a repeated key, text after the value, a trailing comma, an empty
  // text, and a key repeated in an inner object. The last one repeats the same value too, so equal
  // values do not excuse a duplicate.
  for (const char* bad : {"\xEF\xBB\xBF{}", "{\"a\":1,\"a\":2}", "{} x", "[1,]", "",
                          "{\"a\":{\"b\":1,\"b\":1}}"}) {
    EXPECT_FALSE(json_parse_strict(bad).has_value()) << bad;
  }
  // The brackets balance, so the depth of 200 is the only thing left to refuse.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(json_parse_strict(deep).has_value());
  EXPECT_TRUE(json_parse_strict(" {\"a\":[1,2]} \n").has_value());
}

TEST(Json, CursorReadsMembersStrictly) {
  JsonCursor c(R"( {"a\u0062":"x\ty","n":18446744073709551615,"b":true,"z":null,"s":{"k":[1,-2.5e3]}} )");
  ASSERT_TRUE(c.begin_object());
  std::string_view key;
  std::string text;
  ASSERT_EQ(c.next_member(key, "ab"), JsonCursor::Step::Member);  // escaped: not taken as awaited
  EXPECT_EQ(key, "ab");
  ASSERT_TRUE(c.string_value(text));
  EXPECT_EQ(text, "x\ty");
  const std::string_view awaited = "n";
  ASSERT_EQ(c.next_member(key, awaited), JsonCursor::Step::Member);
  // The pointers are compared, not the letters: when the key in the text matches the awaited one,
  // the cursor hands back the caller's own view. Such a key lives as long as the awaited text
  // does.
  EXPECT_EQ(key.data(), awaited.data());
  std::uint64_t n = 0;
  ASSERT_TRUE(c.u64_value(n));
  EXPECT_EQ(n, 18446744073709551615ull);
  bool b = false;
  ASSERT_EQ(c.next_member(key), JsonCursor::Step::Member);
  ASSERT_TRUE(c.bool_value(b));
  EXPECT_TRUE(b);
  ASSERT_EQ(c.next_member(key), JsonCursor::Step::Member);
  EXPECT_TRUE(c.null_value());
  ASSERT_EQ(c.next_member(key), JsonCursor::Step::Member);
  // One call passes over the whole nested object, array and negative exponent number included, and
  // leaves the cursor ready for the next member.
  EXPECT_TRUE(c.skip_value());
  EXPECT_EQ(c.next_member(key), JsonCursor::Step::End);
  // A space still follows the closing brace in the text, so trailing white space does not count as
  // something left over.
  EXPECT_TRUE(c.at_end());

  // Refusals: the same rules as the document reader.
  struct Case {
    const char* text;
    bool (*read)(JsonCursor&);
  };
  // The unary plus turns a lambda without captures into a plain function pointer, the type that
  // Case holds.
  const auto u64 = +[](JsonCursor& k) { std::uint64_t v; return k.u64_value(v); };
  const auto str = +[](JsonCursor& k) { std::string v; return k.string_value(v); };
  const auto skip = +[](JsonCursor& k) { return k.skip_value(); };
  for (const Case& bad : {Case{"18446744073709551616", u64}, Case{"-1", u64}, Case{"1.0", u64},
                          Case{"01", u64}, Case{"\"\\ud800\"", str}, Case{"\"\xC0\xAF\"", str},
                          Case{"\"a\nb\"", str}, Case{"{\"k\":1,\"k\":2}", skip}, Case{"[1,]", skip},
                          Case{"tru", skip}}) {
    JsonCursor k(bad.text);
    // A reader may refuse outright or stop early and leave a rest: on "1.0" it could take the 1
    // and stand before the point. Either counts as a refusal, hence the test of both answers
    // together.
    EXPECT_FALSE(bad.read(k) && k.at_end()) << bad.text;
  }
  // The 65 levels are balanced, so depth alone makes the skip fail.
  const std::string nested = std::string(65, '[') + std::string(65, ']');
  JsonCursor deep(nested);
  EXPECT_FALSE(deep.skip_value());
}

TEST(Json, NumbersAreExact) {
  // The list pairs the largest value of each width with the one just above it: 4294967295 fits 32
  // bits and 4294967296 does not. 1.0 and 1e3 are whole in value but written as floating numbers,
  // so the integer readers refuse them. -1 is refused as unsigned and read as signed.
  auto v = json_parse_strict(R"([4294967295, 4294967296, 18446744073709551615, 18446744073709551616, 1.0, 1e3, -1, 7])");
  ASSERT_TRUE(v.has_value());
  const Json& a = *v;
  EXPECT_EQ(json_u32(a[0]), 4294967295u);
  EXPECT_FALSE(json_u32(a[1]));
  EXPECT_EQ(json_u64(a[2]), 18446744073709551615ull);
  EXPECT_FALSE(json_u64(a[3]));
  EXPECT_FALSE(json_u64(a[4]));
  EXPECT_FALSE(json_u64(a[5]));
  EXPECT_FALSE(json_u64(a[6]));
  EXPECT_EQ(json_i64(a[6]), -1);
  EXPECT_EQ(json_u32(a[7]), 7u);
}

TEST(Json, WritersKeepOrderAndFormat) {
  // The keys go in out of alphabetical order, so keeping the insertion order and sorting give
  // different texts. The compact and pretty writers must keep it, while the canonical one sorts.
  // All three write é as it is, without an escape.
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = Json::array();
  j["mid"] = Json::object();
  j["txt"] = "é";
  EXPECT_EQ(json_compact(j), R"({"zeta":1,"alpha":[],"mid":{},"txt":"é"})");
  EXPECT_EQ(json_pretty(j), "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {},\n  \"txt\": \"é\"\n}");
  EXPECT_EQ(json_canonical(j), R"({"alpha":[],"mid":{},"txt":"é","zeta":1})");
}

TEST(Json, DumpOfLongArraysIsTheLibraryDump) {
  auto items = [](std::size_t n) {
    Json list = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      list.push_back(Json{{"id", fmt::format("{:03}", i)}, {"txt", "é\n\"x\""}, {"n", i}, {"sub", Json::array({1, nullptr})}});
    }
    return list;
  };
  // The expected text comes from the library's own dump, byte for byte. The counts cover an empty
  // list, a single item and both sides of 256, so output put together in blocks would show a lost
  // or doubled comma at a seam.
  for (const std::size_t n : {0u, 1u, 255u, 256u, 257u, 1000u}) {
    const Json list = items(n);
    EXPECT_EQ(json_dump(list), list.dump()) << n;
  }
  EXPECT_EQ(json_dump(Json{{"a", 1}}), R"({"a":1})");
  // Text that is not UTF-8 fails as the library's own dump does.
  Json bad = items(300);
  // The byte 0xff cannot occur in UTF-8. It sits at item 250 of 300, so the error has to reach the
  // caller from far inside the list.
  bad[250]["txt"] = std::string("\xff");
  EXPECT_THROW((void)json_dump(bad), Json::type_error);
}

TEST(Json, SortedKeysAtEveryLevelInByteOrder) {
  // Byte order puts Z (0x5a) before a (0x61), and é last because its first byte is 0xc3. "hermes"
  // comes before "hermes_acp" as its prefix. The object inside the array is sorted as well.
  auto j = *json_parse_strict(
      R"({"é":1,"z":{"b":[{"y":1,"x":2}],"a":null},"hermes_acp":2,"hermes":3,"Z":4,"a b":5})");
  const Json sorted = json_sorted_keys(j);
  EXPECT_EQ(json_compact(sorted),
            R"({"Z":4,"a b":5,"hermes":3,"hermes_acp":2,"z":{"a":null,"b":[{"x":2,"y":1}]},"é":1})");
  EXPECT_EQ(json_canonical(sorted), json_canonical(j));  // same members, only the order changed
  // A value with no members comes back unchanged.
  EXPECT_EQ(json_sorted_keys(Json(7)), Json(7));
}

TEST(Json, StrictRecordForm) {
  // A record is an array with one value for each field, so three names ask for exactly three
  // values. A null fills its place: ["a", 2, null] passes, while two or four values are refused.
  constexpr std::string_view fields[] = {"name", "count", "note"};
  EXPECT_TRUE(json_record_exact(*json_parse_strict(R"(["a", 2, null])"), fields));
  EXPECT_FALSE(json_record_exact(*json_parse_strict(R"(["a", 2])"), fields));
  EXPECT_FALSE(json_record_exact(*json_parse_strict(R"(["a", 2, null, 4])"), fields));
}

TEST(Errors, SystemCausesAreWordedInFrench) {
  // 9999 stands for a code with no wording of its own: the text then falls back to the bare
  // number, so the caller still gets something to show.
  const std::pair<int, std::string> codes[] = {
      {ENOENT, "aucun fichier ou dossier de ce type"}, {EACCES, "permission refusée"},
      {ENOTDIR, "n'est pas un dossier"}, {9999, "erreur système 9999"}};
  for (const auto& [code, text] : codes) EXPECT_EQ(system_error_text(code), text);
  EXPECT_EQ(system_error_text(std::make_error_code(std::errc::is_a_directory)), "est un dossier");
  // The display form adds the number after the words. ENOENT is 2 on Linux.
  EXPECT_EQ(IoError::from_errno(ENOENT).display(), "aucun fichier ou dossier de ce type (os error 2)");
}

TEST(Files, UserProjectFolderIsAbsoluteExistingAndCanonical) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "p");
  fs::create_directory_symlink(dir.path() / "p", dir.path() / "lien");
  testing::write_text(dir.path() / "f", "x");
  // The refusal quotes the trimmed text: the input " p " is shown as « p ».
  const std::string relative = "chemin absolu requis pour le projet : « p » est un chemin relatif (il doit commencer par /)";
  const std::pair<std::string, std::string> refused[] = {
      {" p ", relative},
      {" ", "projet introuvable : aucun dossier indiqué"},
      {(dir.path() / "absent").string(), "projet introuvable : aucun fichier ou dossier de ce type"},
      {(dir.path() / "f").string(), "projet introuvable : n'est pas un dossier"},
  };
  // The checks come in an order the messages depend on: a blank text is reported as no folder
  // given, not as a relative path, and a relative path is refused before the disk is asked about
  // it.
  for (const auto& [text, error] : refused) EXPECT_EQ(user_project_folder(text).error(), error) << text;
  EXPECT_EQ(user_folder_relative_refusal("./p"), std::optional<std::string>(
      "chemin absolu requis pour le projet : « ./p » est un chemin relatif (il doit commencer par /)"));
  // Blank text is not called relative here. It gives no refusal, and user_project_folder words
  // that case itself.
  EXPECT_EQ(user_folder_relative_refusal("  "), std::nullopt);
  EXPECT_EQ(user_plan_file_relative_refusal(" plans/a.toml\n"), std::optional<std::string>(
      "chemin absolu requis pour le fichier du plan : « plans/a.toml » est un chemin relatif (il doit commencer par /)"));
  EXPECT_EQ(user_plan_file_relative_refusal((dir.path() / "a.toml").string()), std::nullopt);
  // The input has spaces around it and names a link, and the answer is the real folder. The
  // expected side is made canonical too, because the temporary folder may itself lie below a link.
  EXPECT_EQ(user_project_folder(" " + (dir.path() / "lien").string() + "\n").value(), fs::canonical(dir.path() / "p"));
}

TEST(Files, WholeWriteReplacesAndKeepsBackup) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_file_whole(target, "v1"));
  // The backup must hold what stood at the target just before this write, so v1 goes there while
  // v2 takes the target.
  ASSERT_TRUE(write_file_whole(target, "v2", {.backup = Backup::Keep, .backup_path = dir / "state.json.bak"}));
  EXPECT_EQ(testing::read_text(target), "v2");
  EXPECT_EQ(testing::read_text(dir / "state.json.bak"), "v1");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask leaves the permission bits alone: the finished file is readable and writable by its
  // owner only, whatever the umask allows others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  int entries = 0;
  // A hidden name adds 100 instead of 1, so one forgotten temporary file cannot pass for an
  // expected entry: target and backup give 2, with a leftover they would give 102.
  for (auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(entries, 2);
}

TEST(Files, WriteOnceNeverReplaces) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_synced(dir.path(), "lease.next", "one"));
  // The second write at the same name must fail with AlreadyExists and leave the first bytes in
  // place. A caller can therefore tell that it lost the name to someone else.
  auto again = write_file_synced(dir.path(), "lease.next", "two");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(testing::read_text(dir / "lease.next"), "one");
}

// Each case of a move that must never replace, run in `root`: what is moved
// (a file, a folder holding one) onto what stands at the target. Gives what
// went otherwise than expected, one line each.
std::string moves_without_replacing(const fs::path& root) {
  // Faults are gathered as text instead of being asserted here, since one caller runs this in a
  // child process and hands the result back through a file.
  std::string wrong;
  for (const bool folder : {false, true}) {
    for (const std::string target : {"nothing", "file", "empty folder", "full folder", "dangling link"}) {
      const fs::path dir = root / fmt::format("{}-{}", folder ? "folder" : "file", target);
      fs::create_directories(dir);
      const fs::path from = dir / "from", to = dir / "to";
      if (folder) {
        fs::create_directory(from);
        testing::write_text(from / "inside", "moved");
      } else {
        testing::write_text(from, "moved");
      }
      if (target == "file") testing::write_text(to, "kept");
      // A plain rename puts a folder over an empty folder without complaint, so this case holds
      // only if the move itself refuses to replace.
      if (target == "empty folder") fs::create_directory(to);
      if (target == "full folder") {
        fs::create_directory(to);
        testing::write_text(to / "inside", "kept");
      }
      // An existence check that follows links finds nothing behind this one, yet the name is
      // taken. The move must count the link itself as existing.
      if (target == "dangling link") fs::create_symlink(dir / "nowhere", to);
      // The listing covers the source as well as the target, so a refused move that had already
      // lost or altered either side shows up in the comparison.
      const auto before = testing::tree_listing(dir);
      auto moved = move_no_replace(from, to);
      const std::string what = fmt::format("{} onto {}: ", folder ? "folder" : "file", target);
      if (target == "nothing") {
        if (!moved) wrong += what + moved.error().display() + "\n";
        if (fs::exists(from) || testing::read_text(folder ? to / "inside" : to) != "moved") {
          wrong += what + "not moved\n";
        }
      } else {
        if (moved || moved.error().kind() != ErrorKind::AlreadyExists) wrong += what + "not refused as existing\n";
        if (testing::tree_listing(dir) != before) wrong += what + "something changed\n";
      }
    }
  }
  return wrong;
}

// The same contract where renameat2 answers EINVAL to RENAME_NOREPLACE (NFS):
// folders too, which cannot be linked in place of the flag.
TEST(Files, MoveNeverReplacesAFileOrFolderWithOrWithoutTheFlag) {
  testing::TempDir with, without;
  EXPECT_EQ(moves_without_replacing(with.path()), "");
  const auto answer = without / "answer";
  // The denial is set up in a child process so that this process and its later tests keep the
  // normal rename.
  EXPECT_EQ(testing::run_in_child(
                [&] {
                  // The code 3 tells a denial that could not be set up apart from a run that went
                  // through. Faults in the moves do not change the exit code: they come back in
                  // the answer file, which must be empty.
                  if (!testing::deny_rename_noreplace()) return 3;
                  testing::write_text(answer, moves_without_replacing(without / "cases"));
                  return 0;
                },
                std::chrono::seconds(60)),
            0);
  EXPECT_EQ(testing::read_text(answer), "");
}

TEST(Files, BoundedReadTellsOverLimit) {
  testing::TempDir dir;
  testing::write_text(dir / "f", "12345");
  // The limit is inclusive: five bytes under a limit of 5 are whole, under a limit of 4 they are
  // over. Passing the limit is a successful read with a flag, not an error, so a caller has to
  // look at over_limit.
  auto at = read_file_bounded(dir / "f", 5);
  ASSERT_TRUE(at);
  EXPECT_FALSE(at->over_limit);
  EXPECT_EQ(at->bytes, "12345");
  auto over = read_file_bounded(dir / "f", 4);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->over_limit);
  fs::create_symlink(dir / "f", dir / "link");
  // The file behind the link has five bytes and the limit is 10, so the link is the only reason
  // for the refusal.
  EXPECT_FALSE(read_file_bounded(dir / "link", 10, /*no_follow=*/true));
}

TEST(Files, RegularReadRefusesAFifoWithoutBlocking) {
  testing::TempDir dir;
  testing::write_text(dir / "f", "contenu");
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(read_regular_file(dir / "link").value(), "contenu");
  // Opening a FIFO for reading normally waits for a writer, and there is none here: a reader that
  // opened it the ordinary way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = read_regular_file(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), ErrorKind::InvalidInput);
  EXPECT_FALSE(read_regular_file(dir.path()));
  EXPECT_EQ(read_regular_file(dir / "none").error().kind(), ErrorKind::NotFound);
}

TEST(Files, RenameOverKeepsTheTargetUntilTheNewVersionIsIn) {
  testing::TempDir dir;
  const auto target = dir / "r.state";
  testing::write_text(dir / "t1", "v1");
  ASSERT_TRUE(replace_file_keeping_reader_view(dir / "t1", target));
  testing::write_text(dir / "t2", "v2");
  ASSERT_TRUE(replace_file_keeping_reader_view(dir / "t2", target));
  EXPECT_EQ(testing::read_text(target), "v2");
  // A failed rename leaves the target as it was and nothing beside it.
  EXPECT_FALSE(replace_file_keeping_reader_view(dir / "missing", target));
  EXPECT_EQ(testing::read_text(target), "v2");
  // The temporary names were moved, not copied, so neither they nor a backup may be left beside
  // the target.
  EXPECT_EQ(testing::entry_names(dir.path()), (std::set<std::string>{"r.state"}));

  // From the bytes: written once at the temporary name, then moved over.
  ASSERT_TRUE(write_file_keeping_reader_view(dir / "t3", target, "v3"));
  EXPECT_EQ(testing::read_text(target), "v3");
  // A file standing at the temporary name is neither written nor removed.
  testing::write_text(dir / "t4", "theirs");
  EXPECT_EQ(write_file_keeping_reader_view(dir / "t4", target, "v4").error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(testing::read_text(dir / "t4"), "theirs");
  EXPECT_EQ(testing::read_text(target), "v3");
  // A failed move takes the temporary file it made with it.
  fs::create_directories(dir / "sub" / "inside");
  // A file cannot be renamed over a folder, so this fails only after the temporary file has been
  // written, which is the step whose cleanup is being checked.
  EXPECT_FALSE(write_file_keeping_reader_view(dir / "t5", dir / "sub", "v5"));
  EXPECT_FALSE(fs::exists(dir / "t5"));
  EXPECT_EQ(testing::entry_names(dir.path()), (std::set<std::string>{"r.state", "sub", "t4"}));
}

// Writers racing on one target, released together round after round: every
// one succeeds, the target holds one of them, and a reader never finds it
// missing or torn, nor a kept backup torn.
TEST(Files, RacingReplacementsAllSucceedAndTheTargetNeverGoesMissing) {
  testing::TempDir dir;
  const auto target = dir / "r.state";
  const auto backup = dir / "r.state.bak";
  // Large enough for a torn copy to be seen.
  auto version = [](int round, int writer) {
    return fmt::format("v-{}-{}:{}-fin", round, writer, std::string(64 * 1024, 'x'));
  };
  // Looking at both ends is enough: a copy cut short anywhere in the 64 KiB of filler lacks the
  // closing mark, and an empty file lacks both.
  auto whole = [](const std::string& text) { return text.starts_with("v-") && text.ends_with("-fin"); };
  struct Way {
    const char* name;
    std::function<IoResult<void>(const std::string&)> write;
    std::set<std::string> left;  // the folder after each round
  };
  const Way ways[] = {
      {"vue du lecteur",
       [&](const std::string& bytes) {
         // The name comes from a function, not a fixed path, so each racing writer draws its own
         // and can draw again if a name is taken.
         return write_file_keeping_reader_view(
             target, bytes, [] { return fmt::format(".r-{}.tmp", unique_timestamp_nanos()); });
       },
       {"r.state"}},
      {"copie gardée",
       [&](const std::string& bytes) {
         return write_file_whole(target, bytes, {.backup = Backup::Keep, .backup_path = backup});
       },
       {"r.state", "r.state.bak"}},
  };
  // The target has to stand before the reader starts, or the reader's first look would count it as
  // missing.
  testing::write_text(target, version(0, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0}, torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = read_file(target);
      if (!text) ++missing;
      else if (!whole(*text)) ++torn;
      // An absent backup is not counted: the first way makes none, and the second has none until
      // its first replacement. A backup that can be read must be whole, though.
      if (auto kept = read_file(backup); kept && !whole(*kept)) ++torn;
    }
  });
  constexpr int kRounds = 60;
  constexpr int kWriters = 3;
  for (const auto& way : ways) {
    // The rounds stop at the first failure, so one fault is not reported again by every round
    // after it.
    for (int round = 1; round <= kRounds && !HasFailure(); ++round) {
      SCOPED_TRACE(fmt::format("{}, tour {}", way.name, round));
      // The writers wait on this barrier until all three have built their bytes, so the writes
      // overlap as much as possible. The barrier belongs to the round, and the writers must be
      // joined before it goes out of scope.
      std::barrier start(kWriters);
      std::vector<IoResult<void>> answers(kWriters);
      std::vector<std::thread> writers;
      std::set<std::string> versions;
      for (int w = 0; w < kWriters; ++w) {
        versions.insert(version(round, w));
        // The writer's number is captured by value because the loop changes it while threads are
        // starting. Each thread sets only its own slot of answers, so no lock is needed.
        writers.emplace_back([&, w] {
          const std::string bytes = version(round, w);
          start.arrive_and_wait();
          answers[w] = way.write(bytes);
        });
      }
      for (auto& t : writers) t.join();
      for (const auto& a : answers) EXPECT_TRUE(a) << a.error().display();
      // Which writer comes last is not fixed, so any version of this round will do. One from an
      // earlier round would mean that a successful write was lost.
      EXPECT_TRUE(versions.contains(testing::read_text(target)));
      EXPECT_EQ(testing::entry_names(dir.path()), way.left);
    }
  }
  // The reader loops until this flag is set, so it must come before the join. The counts are read
  // after the join, once nothing can raise them any more.
  stop = true;
  reader.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(torn, 0);
}

TEST(Files, ReaderViewWriteTakesAFreshTemporaryNameAndTheOldBackupsPlace) {
  testing::TempDir dir;
  const auto target = dir / "r.state";
  // Another writer's temporary file stands at the first name drawn.
  testing::write_text(dir / ".t-1.tmp", "theirs");
  // A backup left by an older writer killed before its new file was in.
  testing::write_text(dir / "r.state.bak", "old");
  int drawn = 0;
  auto name = [&] { return fmt::format(".t-{}.tmp", ++drawn); };
  ASSERT_TRUE(write_file_keeping_reader_view(target, "mine", name));
  // The first name was taken, so a second was drawn. Exactly 2 shows that a collision costs one
  // further draw and that a free name is used at once.
  EXPECT_EQ(drawn, 2);
  EXPECT_EQ(testing::read_text(target), "mine");
  EXPECT_EQ(testing::read_text(dir / ".t-1.tmp"), "theirs");
  EXPECT_EQ(testing::entry_names(dir.path()), (std::set<std::string>{".t-1.tmp", "r.state"}));

  // Any other failure ends at once, its temporary file gone.
  fs::create_directories(dir / "sub" / "inside");
  // The count starts again while .t-1.tmp is still there: the first name collides, the second is
  // written, and its move onto the folder fails. A count of 2 then shows that this failure, unlike
  // a taken name, does not lead to a third draw.
  drawn = 0;
  EXPECT_FALSE(write_file_keeping_reader_view(dir / "sub", "x", name));
  EXPECT_EQ(drawn, 2);
  EXPECT_EQ(testing::entry_names(dir.path()), (std::set<std::string>{".t-1.tmp", "r.state", "sub"}));
}

// Each whole-file writer takes away what killed writers of its target left
// beside it under the names it draws there, once untouched for the lease
// stale time. A live writer's files, names that only look like them, other
// targets' and other stores' temporaries, folders and links at such names
// and a backup link just made stay.
TEST(Files, WholeWritesSweepTheirOwnOldLeftoversOnly) {
  // The two forms differ in what a writer must know to claim them: the first is built from the
  // target's name and two numbers, the second from a prefix and one number.
  const std::string own = ".r.state.4242.1700000000000000000.tmp";
  const std::string own_prefixed = ".r-1700000000000000000.tmp";
  struct Writer {
    const char* name;
    std::set<std::string> swept;  // the hour-old files this writer takes away
    std::set<std::string> added;  // what its write leaves besides the target
    std::function<IoResult<void>(const fs::path& target)> write;
  };
  // All five writers sweep the form made from the target's name. Only the two that are given the
  // prefix .r- may touch the prefixed form; for the others that file belongs to someone else and
  // must stay.
  const Writer writers[] = {
      {"entier", {own}, {}, [](const fs::path& t) { return write_file_whole(t, "neuf"); }},
      {"entier, noms du format",
       {own, own_prefixed},
       {},
       [](const fs::path& t) { return write_file_whole(t, "neuf", {.temp_prefix = ".r-"}); }},
      {"copie gardée",
       {own},
       {"r.state.bak"},
       [](const fs::path& t) {
         return write_file_whole(t, "neuf", {.backup = Backup::Keep, .backup_path = t.parent_path() / "r.state.bak"});
       }},
      {"vue du lecteur, noms du format",
       {own, own_prefixed},
       {},
       [](const fs::path& t) { return write_file_keeping_reader_view(t, "neuf", TempPrefix{".r-"}); }},
      {"vue du lecteur, nom donné",
       {own},
       {},
       [](const fs::path& t) { return write_file_keeping_reader_view(t.parent_path() / ".donne.tmp", t, "neuf"); }},
  };
  const auto hour_ago = static_cast<time_t>(unix_now_secs() - 3600);
  // utimensat takes the access time first and the modification time second, and both are set one
  // hour back.
  const timespec old[2] = {{hour_ago, 0}, {hour_ago, 0}};
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    testing::TempDir dir;
    auto age = [&](const std::string& name) {
      // Without the no-follow flag, ageing the link would change the times of the file it points
      // at and leave the link itself looking new.
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    testing::write_text(dir / "r.state", "ancien");
    // These names come close to a swept form: a number missing, one too many, a letter among the
    // digits, or nothing where a number belongs. They are aged like the real leftovers, so only
    // their names can save them.
    std::set<std::string> kept = {".r.state.4242.tmp", ".r.state.1.2.3.tmp", ".r.state.x.2.tmp", ".r.state..tmp",
                                  ".r-.tmp", ".r-12a.tmp", ".r-1.2.tmp",
                                  // another target's, another store's, not hidden
                                  ".autre.state.4242.1700000000000000000.tmp", ".journey-1700000000000000000.tmp",
                                  "r.state.4242.1700000000000000000.tmp"};
    for (const auto& name : kept) testing::write_text(dir / name, "x");
    for (const auto& name : {own, own_prefixed}) testing::write_text(dir / name, "x");
    for (const auto& name : kept) age(name);
    for (const auto& name : {own, own_prefixed}) age(name);
    // A live writer's temporaries.
    for (const auto& name : {fmt::format(".r.state.4242.{}.tmp", unique_timestamp_nanos()),
                             fmt::format(".r-{}.tmp", unique_timestamp_nanos())}) {
      testing::write_text(dir / name, "x");
      kept.insert(name);
    }
    // A folder and a link at names of the writer's own.
    const std::string folder = ".r.state.4242.1700000000000000001.tmp";
    const std::string link = ".r.state.4242.1700000000000000002.tmp";
    fs::create_directory(dir / folder);
    fs::create_symlink(dir / "r.state", dir / link);
    age(folder);
    age(link);
    // A live writer's backup link: the previous version's own times, made now.
    const std::string backup_link = ".r.state.bak.4242.1700000000000000000.tmp";
    // A hard link shares its inode with r.state, so ageing it also ages the target: a link made a
    // moment ago shows an hour-old modification time. That time must not be enough to have it
    // swept, or a running writer would lose its backup link.
    fs::create_hard_link(dir / "r.state", dir / backup_link);
    age(backup_link);
    kept.insert({folder, link, backup_link});

    ASSERT_TRUE(writer.write(dir / "r.state"));

    EXPECT_EQ(testing::read_text(dir / "r.state"), "neuf");
    std::set<std::string> expected = kept;
    expected.insert("r.state");
    expected.insert(writer.added.begin(), writer.added.end());
    // A leftover this writer has no claim to is expected to be still there, so sweeping too much
    // fails the test just as sweeping too little does.
    for (const auto& name : {own, own_prefixed}) {
      if (!writer.swept.contains(name)) expected.insert(name);
    }
    EXPECT_EQ(testing::entry_names(dir.path()), expected);
  }
}

TEST(Files, AppendedLineNeverContinuesATornOne) {
  testing::TempDir dir;
  const auto log = dir / "log.jsonl";
  ASSERT_TRUE(append_line(log, "one\n"));
  // The text ends without a line feed, as after a write cut short. The next append must close that
  // line first, so "tor" stays a line of its own and "two" is readable. The append after it finds
  // a closed line and adds no blank one.
  testing::write_text(log, testing::read_text(log) + "tor");
  ASSERT_TRUE(append_line(log, "two\n"));
  ASSERT_TRUE(append_line(log, "three\n"));
  EXPECT_EQ(testing::read_text(log), "one\ntor\ntwo\nthree\n");
  // The append does not create a missing parent folder; it fails.
  EXPECT_FALSE(append_line(dir / "missing" / "log", "x\n"));
}

// The tail read backwards against the plain split of the whole text.
std::pair<std::string, bool> naive_tail(const std::string& text, std::size_t lines, std::size_t max_bytes) {
  std::vector<std::size_t> starts{0};
  // Stopping one byte before the end keeps a final line feed from starting an empty line:
  // "a\nb\nc\n" has starts 0, 2 and 4. Asked for two lines, the tail begins at offset 2 and gives
  // "b\nc\n".
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  if (text.empty()) starts.clear();
  // The line count is applied first, then whole lines are dropped from the front until the rest
  // fits. In "a\nbb\ncc\n", 8 bytes with starts 0, 2 and 5, a limit of 6 leaves "bb\ncc\n". A
  // limit of 2 leaves nothing, as the last line alone takes 3 bytes.
  std::size_t first = starts.size() > lines ? starts.size() - lines : 0;
  while (first < starts.size() && text.size() - starts[first] > max_bytes) ++first;
  // An empty tail counts as the whole file only when the text itself was empty. If every line was
  // too long for the limit, something was left out.
  if (first == starts.size()) return {"", starts.empty()};
  return {text.substr(starts[first]), first == 0};
}

TEST(Files, TailLinesMatchTheLastLinesOfTheText) {
  testing::TempDir dir;
  const auto file = dir / "f";
  std::string big;
  // Line i has i % 170 letters, so lengths run from 0 to 169 and line ends fall at shifting
  // offsets. The 3000 lines make 253,200 bytes, so the limit of 70,000 below cuts well inside the
  // text.
  for (int i = 0; i < 3000; ++i) big += std::string(static_cast<std::size_t>(i % 170), 'a' + i % 26) + "\n";
  struct Case {
    std::string text;
    std::size_t lines;
    std::size_t max_bytes;
  };
  const std::vector<Case> cases = {
      {"", 3, SIZE_MAX},           {"a\nb\nc\n", 2, SIZE_MAX}, {"a\nb\nc\n", 3, SIZE_MAX},
      {"a\nb\nc", 1, SIZE_MAX},    {"a\nb\nc", 5, SIZE_MAX},    {"\n\n\n", 2, SIZE_MAX},
      {"a\nbb\ncc\n", 9, 6},      {"a\nbb\ncc\n", 9, 2},      {"abc", 1, 2},
      {big, 1000, SIZE_MAX},       {big, 2999, SIZE_MAX},       {big, 3000, SIZE_MAX},
      {big, 5000, 70000},          {big + "torn", 700, SIZE_MAX},
  };
  for (const auto& c : cases) {
    testing::write_text(file, c.text);
    auto tail = read_tail_lines(file, c.lines, c.max_bytes);
    ASSERT_TRUE(tail);
    const auto [bytes, whole] = naive_tail(c.text, c.lines, c.max_bytes);
    EXPECT_EQ(tail->bytes, bytes) << c.text.size() << " " << c.lines << " " << c.max_bytes;
    EXPECT_EQ(tail->whole_file, whole) << c.text.size() << " " << c.lines << " " << c.max_bytes;
  }
  EXPECT_FALSE(read_tail_lines(dir / "missing", 1));
}

TEST(Files, UserPrivateTempFolderIsPrivateAndRefusesASymlink) {
  testing::TempDir dir;
  // The folder is made below TMPDIR, so pointing that at the test's own folder keeps the user's
  // real one out of it.
  testing::ScopedEnv tmp("TMPDIR", dir.path().string());
  auto folder = user_private_temp_dir();
  ASSERT_TRUE(folder.has_value());
  struct stat st {};
  // lstat describes the entry itself, so a link to a folder would not pass the folder check below.
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::remove(*folder);
  std::filesystem::create_directory(dir.path() / "other");
  // The link takes the very name used a moment ago and leads to a real folder that could be used.
  // It must be refused all the same, since what is behind it was not made as the private folder.
  std::filesystem::create_directory_symlink(dir.path() / "other", *folder);
  EXPECT_FALSE(user_private_temp_dir().has_value());
}

// Every planted link below the state home is refused in words, and nothing
// is created or written through it; the home itself may be a link.
TEST(Files, LinksBelowTheStateHomeAreRefusedNeverFollowed) {
  testing::TempDir dir;
  testing::TempDir out;
  const fs::path real = dir / "real-home";
  fs::create_directories(real);
  fs::create_directory_symlink(real, dir / "home");
  const fs::path home = dir / "home";
  // The home is itself a link, which is allowed, and the check through the real path shows that
  // the folders landed behind it. Only links below the home are refused.
  ASSERT_TRUE(ensure_dirs_below(home, home / "operator" / "requests"));
  EXPECT_TRUE(fs::is_directory(real / "operator" / "requests"));

  struct Case {
    const char* link;    // planted below the home, pointing at `out`
    const char* target;  // the folder a writer asks for
  };
  for (const auto& c : {Case{"orchestra", "orchestra"}, Case{"journeys", "journeys"},
                        Case{"pilot", "pilot/plans"}, Case{"runs/r1", "runs/r1"}}) {
    // Makes the real folders above the planted link. For runs/r1 this creates runs, so the link is
    // met at the second level instead of the first.
    fs::create_directories((home / c.link).parent_path());
    fs::create_directory_symlink(out.path(), home / c.link);
    // For pilot/plans the link is the middle folder, not the last one, so each level has to be
    // checked. The message names the link that was met, pilot, and not the folder asked for.
    auto refused = ensure_dirs_below(home, home / c.target);
    ASSERT_FALSE(refused) << c.target;
    EXPECT_EQ(refused.error().kind(), ErrorKind::FilesystemLoop);
    EXPECT_EQ(refused.error().display(),
              std::string("lien symbolique refusé à la place d'un dossier du programme : ") + c.link);
    EXPECT_TRUE(fs::is_empty(out.path())) << c.target;
    fs::remove(home / c.link);
    EXPECT_TRUE(ensure_dirs_below(home, home / c.target)) << "the next write once the link is gone";
  }
  // A path outside the home is refused, not created.
  EXPECT_FALSE(ensure_dirs_below(home, dir / "elsewhere"));

  // A file the program writes, planted as a link: refused, the target unchanged.
  testing::write_text(out / "target", "dehors");
  fs::create_symlink(out / "target", real / "events.jsonl");
  auto appended = append_line(real / "events.jsonl", "x\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().display(), "lien symbolique refusé à la place d'un fichier du programme : events.jsonl");
  EXPECT_FALSE(write_file_in_place(real / "events.jsonl", "y"));
  EXPECT_EQ(testing::read_text(out / "target"), "dehors");
  // open_no_links: no link below `below`, whatever lies above it.
  testing::write_text(real / "operator" / "f", "ok");
  // The last argument says where the check for links begins: home is a link, but it is the base
  // and not below it, so the open succeeds. The same path without a base, further down, meets that
  // link and fails with ELOOP.
  const int through_home = open_no_links(home / "operator" / "f", O_RDONLY, 0, home);
  EXPECT_GE(through_home, 0);
  if (through_home >= 0) ::close(through_home);
  EXPECT_LT(open_no_links(home / "operator" / "f", O_RDONLY), 0);
  EXPECT_EQ(errno, ELOOP);
}

TEST(Files, TreeRemovalNeverFollowsALink) {
  testing::TempDir dir;
  testing::TempDir out;
  testing::write_text(out / "keep", "x");
  testing::write_text(dir / "t" / "a" / "b" / "f", "1");
  // One link leads to a folder and the next to a file, both outside the tree. Removal has to take
  // away the links themselves: going into the first would delete the file kept outside.
  fs::create_directory_symlink(out.path(), dir / "t" / "a" / "outside");
  fs::create_symlink(out / "keep", dir / "t" / "file-link");
  ASSERT_TRUE(remove_tree(dir / "t"));
  EXPECT_FALSE(fs::exists(dir / "t"));
  EXPECT_EQ(testing::read_text(out / "keep"), "x");
  EXPECT_TRUE(remove_tree(dir / "t")) << "nothing left is no error";
}

TEST(Files, SweepTakesOnlyStaleTemporariesOfTheGivenNames) {
  testing::TempDir dir;
  testing::TempDir out;
  testing::write_text(out / "target.tmp", "x");
  // A time 1000 seconds after the epoch is far older than the 300 seconds used below, whatever the
  // clock says when the test runs.
  const timespec past[2] = {{1000, 0}, {1000, 0}};
  auto plant = [&](const std::string& name, bool old) {
    testing::write_text(dir / name, "t");
    if (old) ::utimensat(AT_FDCWD, (dir / name).c_str(), past, AT_SYMLINK_NOFOLLOW);
  };
  plant(".budgets.tsv.12.34.tmp", true);
  plant(".subscription-5.tmp", true);
  plant(".budgets.tsv.56.78.tmp", false);  // a writer may still be at it
  plant(".notes.tmp", true);               // not a name of ours here
  plant("budgets.tsv", true);
  // A stale link with a matching name is swept like a file, but only the link goes; the file it
  // points at is read again at the end.
  fs::create_symlink(out / "target.tmp", dir / ".subscription-6.tmp");
  ::utimensat(AT_FDCWD, (dir / ".subscription-6.tmp").c_str(), past, AT_SYMLINK_NOFOLLOW);
  // A stale folder goes together with its content. Its time is set after the payload is written,
  // since adding an entry renews the folder's own modification time.
  testing::write_text(dir / ".subscription-7.tmp" / "payload", "p");
  ::utimensat(AT_FDCWD, (dir / ".subscription-7.tmp").c_str(), past, 0);
  const std::array<std::string_view, 2> prefixes = {".budgets.tsv.", ".subscription-"};
  auto removed = sweep_stale_temp_files(dir.path(), dir.path(), prefixes, std::chrono::seconds(300));
  // A folder listing comes in no fixed order, so the names are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{".budgets.tsv.12.34.tmp", ".subscription-5.tmp", ".subscription-6.tmp",
                                               ".subscription-7.tmp"}));
  EXPECT_TRUE(fs::exists(dir / ".budgets.tsv.56.78.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".notes.tmp"));
  EXPECT_TRUE(fs::exists(dir / "budgets.tsv"));
  EXPECT_EQ(testing::read_text(out / "target.tmp"), "x");
}

TEST(Parallel, EachIndexOnceAndTheFirstFaultAfterTheRest) {
  // Zero workers must still run all the work, and a single worker must run it too. One counter for
  // each index tells a skipped index (0) from one run twice (2), which a plain total could hide.
  for (const std::size_t workers : {0u, 1u, 3u, 64u}) {
    std::vector<std::atomic<int>> calls(500);
    parallel_for_each(calls.size(), workers, [&](std::size_t i) { ++calls[i]; });
    EXPECT_TRUE(std::ranges::all_of(calls, [](const std::atomic<int>& c) { return c.load() == 1; })) << workers;
  }
  std::atomic<int> done{0};
  EXPECT_THROW(parallel_for_each(100, 4,
                                 [&](std::size_t i) {
                                   ++done;
                                   // Ten of the 100 calls throw: 3, 13 and so on up to 93. Each is
                                   // counted before it throws, so a total of 100 shows that a
                                   // fault does not stop the remaining indices, and the caller
                                   // still gets an exception afterwards.
                                   if (i % 10 == 3) throw std::runtime_error("echec");
                                 }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 100);
  parallel_for_each(0, 4, [](std::size_t) { FAIL(); });
  EXPECT_GE(usable_processors(), 1u);
  EXPECT_EQ(parallel_workers(0, 32), 1u);
  EXPECT_EQ(parallel_workers(10, 32), 1u);
  // The second argument is the amount of work that justifies one worker: 64 items at 32 each make
  // two, or fewer if there are fewer processors. Too little work still gives one worker, and a
  // very large amount no more than eight.
  EXPECT_EQ(parallel_workers(64, 32), std::min<std::size_t>(2, usable_processors()));
  EXPECT_LE(parallel_workers(100'000, 1), 8u);
}

TEST(Sync, PoisonedMutexGivesItsText) {
  PoisonMutex<int> m(1);
  auto ok = m.with([](int& v) { return ++v; }, "verrou indisponible");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  // The lambda only throws, so its return type has to be written out. The exception does not leave
  // with(): it becomes the error text and poisons the mutex.
  auto failed = m.with([](int&) -> int { throw std::runtime_error("x"); }, "verrou indisponible");
  EXPECT_EQ(failed.error(), "verrou indisponible");
  // This call would succeed by itself, but the value may have been left half changed by the one
  // that threw, so the mutex keeps refusing with the text its caller gives.
  auto after = m.with([](int& v) { return v; }, "verrou indisponible");
  EXPECT_EQ(after.error(), "verrou indisponible");
}

TEST(Text, TerminalControlsStrippedUpToTheBound) {
  using enum TextBound;
  struct Case {
    std::string_view raw;
    std::size_t limit;
    TextBound unit;
    std::string_view text;
    // True once the limit is reached, even if nothing was cut: three é under a limit of 5 bytes
    // are all kept and still give true. "ab" under a limit of 3 gives false.
    bool bounded;
  };
  // In the first row the [ already ends the escape sequence, so 31m stays as text. The bell and
  // the carriage return go, the line feed and tab stay, and the bad byte becomes U+FFFD. Some
  // literals are split in two so that a following letter such as b is not read as part of the hex
  // escape.
  for (const auto& c : {
           // The final byte of an ESC sequence is the first in 0x40..0x7E.
           Case{"\x1b[31m\xc3\xa9\x07\xff!\r\n\t", 100, bytes, "31m\xc3\xa9\xef\xbf\xbd!\n\t", false},
           Case{"\xc3\xa9\xc3\xa9\xc3\xa9", 2, chars, "\xc3\xa9\xc3\xa9", true},
           Case{"\xc3\xa9\xc3\xa9\xc3\xa9", 2, bytes, "\xc3\xa9", true},
           // The character that reaches the bound is kept whole.
           Case{"\xc3\xa9\xc3\xa9\xc3\xa9", 5, bytes, "\xc3\xa9\xc3\xa9\xc3\xa9", true},
           // Dropped controls do not count.
           Case{"a\x1b" "M\x01\xc2\x9b" "bc", 2, chars, "ab", true},
           Case{"ab", 3, chars, "ab", false},
       }) {
    const auto out = text_strip_terminal_controls(c.raw, c.limit, c.unit);
    EXPECT_EQ(out.text, c.text) << c.raw;
    EXPECT_EQ(out.bounded, c.bounded) << c.raw;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceButNotTheByteOrderMark) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t a b \r\n", "a b"},
      {"\u00a0\u2003x\u3000\u0085", "x"},
      {" \u00a0 x \u2028 ", "x"},
      {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},
      {"x\u200b", "x\u200b"},  // zero-width space is not White_Space
      {" \v\f ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text_trim_ws_view(in), out) << in;
    EXPECT_EQ(text_trim_ws(in), out) << in;
  }
}

TEST(Text, WordsSplitAtUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  // Runs of white space, and white space at either end, give no empty words.
  const std::pair<std::string_view, Words> cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"échec CLI", {"échec", "CLI"}},
      {"\u00a0cli\u2003auth\u3000", {"cli", "auth"}},
      {"a-cli: b", {"a-cli:", "b"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text_split_ws(in), out) << in;
}

TEST(Text, LinesSplitAtLineFeeds) {
  using Lines = std::vector<std::string_view>;
  // A line feed ends a line and does not start another, so "\n" is one empty line and "b\n" has
  // nothing after b. Two feeds in a row do enclose an empty line.
  const std::pair<std::string_view, Lines> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\r", {"a\rb\r"}},  // only a carriage return before a feed goes
      {"x\r\n\r\n", {"x", ""}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(text_lines(text), lines) << text;
}

namespace named_probe {
// Each name listed becomes a constant whose text is the name itself, as the assertion below checks
// at compile time.
CORVANE_NAMED_TEXTS(alpha, beta_two)
}  // namespace named_probe
static_assert(named_probe::alpha == "alpha" && named_probe::beta_two == "beta_two");

enum class Probe { First, Second };
// The names are found by position, so they must stand in the order of the enumerators; a new
// enumerator needs its name at the same place.
constexpr std::array<std::string_view, 2> kProbeNames = {"first", "second"};
static_assert(enum_name(kProbeNames, Probe::Second) == "second");
static_assert(enum_from_name<Probe>(kProbeNames, "second") == Probe::Second);
// Looking up a name is case-sensitive, and an unknown one gives an empty answer instead of a
// default enumerator.
static_assert(!enum_from_name<Probe>(kProbeNames, "Second"));

TEST(Text, TabRowsKeepTheLinesWithEnoughFields) {
  using Row = std::array<std::string_view, 2>;
  const std::pair<std::string_view, std::vector<Row>> cases[] = {
      {"", {}},
      {"a\tb\n", {Row{"a", "b"}}},
      {"a\tb\r\nc\td\r", {Row{"a", "b"}, Row{"c", "d"}}},  // a final carriage return goes too
      {"a\tb\tc\n", {Row{"a", "b"}}},                      // later fields dropped
      {"alone\n\n\tx\n", {Row{"", "x"}}},                 // too few fields: skipped
      {"a\t\n", {Row{"a", ""}}},
  };
  for (const auto& [text, rows] : cases) EXPECT_EQ(text_tab_rows<2>(text), rows) << text;
}

TEST(Text, Utf8CheckSeesABadByteWhereverItStands) {
  const std::string ascii(19, 'a');
  EXPECT_TRUE(text_is_valid_utf8(ascii + "\xc3\xa9" + ascii));
  // The positions lie on both sides of the eight-byte boundaries and at the very end: with the bad
  // byte inserted the text has 20 bytes, two groups of eight and a rest of four. A check that
  // reads several bytes at once must see it in each.
  for (std::size_t at : {0u, 7u, 8u, 15u, 19u}) {
    std::string text = ascii;
    text.insert(at, "\xff");
    EXPECT_FALSE(text_is_valid_utf8(text)) << at;
  }
  // 0xc3 opens a two-byte character whose second byte is missing, so a text cut in the middle of a
  // character is not valid.
  EXPECT_FALSE(text_is_valid_utf8(ascii + "\xc3"));
}

TEST(Text, TruncateCountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("éàüç", 2), "éà");
  EXPECT_EQ(truncate_chars("été!", 3), "été");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("ab", 0), "");
}

TEST(Text, DisplayWidthCountsTerminalColumns) {
  // The soft hyphen does take a column: ten letters and the hyphen make 11. In the Hangul row the
  // leading consonant takes two columns, and the vowel and final consonant that join it take none.
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc def", 7},
      {"été", 3},                           // precomposed letters
      {"e\u0301te\u0301", 3},               // combining accents take no column
      {"鍵の", 4},                          // wide
      {"\uFF21\uFF22", 4},                  // fullwidth letters
      {"\U0001F600", 2},                    // an emoji shown wide
      {"a\u200Bb\u200Dc", 3},               // zero-width space and joiner
      {"\u1100\u1161\u11A8", 2},            // a Hangul syllable in jamo
      {"soft\u00ADhyphen", 11},
      {"x\xff" "y", 3},                     // an invalid byte shows as U+FFFD
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(text_display_width(text), width) << text;
}

TEST(Text, IdentifierCharsKeptInOrderUpToTheMaximum) {
  // Letters and digits of ASCII and the marks - _ . : are kept, and an accented letter goes with
  // all its bytes. The maximum counts what is kept, not what is read: "a/b/c/d" with a maximum of
  // 2 gives "ab".
  struct Case {
    std::string in;
    std::size_t maximum;
    std::string out;
  } cases[] = {
      {"Équipe 1", 120, "quipe1"},
      {"a b\tc", 120, "abc"},
      {"run 42/é:ok", 120, "run42:ok"},
      {"ok-_.:", 120, "ok-_.:"},
      {std::string(130, 'a'), 120, std::string(120, 'a')},
      {"é ê", 120, ""},
      {"a/b/c/d", 2, "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_identifier_chars(c.in, c.maximum), c.out) << c.in;
    std::string in_place = c.in;
    keep_identifier_chars_in_place(in_place, c.maximum);
    EXPECT_EQ(in_place, c.out) << c.in;
  }
}

TEST(StateHome, EnvironmentWinsExactlyAsSet) {
  {
    testing::ScopedEnv env("CORVANE_HOME", "/data/corvane");
    EXPECT_EQ(state_home_dir(), fs::path("/data/corvane"));
  }
  {
    // Set but empty is not the same as unset: the home is then the empty path, and the folders
    // below it come out relative, as bus/global does here.
    testing::ScopedEnv env("CORVANE_HOME", "");
    EXPECT_EQ(state_home_dir(), fs::path(""));
    EXPECT_EQ(bus_global_dir(state_home_dir()), fs::path("bus/global"));
  }
  {
    testing::ScopedEnv env("CORVANE_HOME", std::nullopt);
    // The host's own user home, probed through a login shell.
    auto home = wsl_home_linux();
    ASSERT_TRUE(home.has_value());
    EXPECT_EQ(state_home_dir(), fs::path(*home) / ".corvane");
  }
}

TEST(StateHome, LayoutStopsAtTheFirstFailure) {
  testing::TempDir dir;
  ASSERT_TRUE(home_ensure_layout(dir / "h"));
  // The second call finds the folders already there and must succeed, so it can be made at each
  // start.
  ASSERT_TRUE(home_ensure_layout(dir / "h"));
  for (auto sub : {"bus", "bus/global", "vault"}) EXPECT_TRUE(fs::is_directory(dir / "h" / sub));
  // A file where bus should be: nothing after it is created.
  testing::write_text(dir / "g" / "bus", "x");
  auto r = home_ensure_layout(dir / "g");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir / "g" / "vault"));
  // A link where bus should be is refused, and nothing lands through it.
  testing::TempDir out;
  fs::create_directories(dir / "l");
  fs::create_directory_symlink(out.path(), dir / "l" / "bus");
  ASSERT_FALSE(home_ensure_layout(dir / "l"));
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST(Saturating, SumsProductsAndDifferencesStopAtTheEnds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add_u64(2, 3), 5u);
  // This sum reaches the maximum exactly, without overflow; the next one goes past it by one and
  // must give the same value instead of wrapping to 0.
  EXPECT_EQ(saturating_add_u64(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add_u64(kMax, 1), kMax);
  EXPECT_EQ(saturating_add_u64(1, kMax), kMax);
  EXPECT_EQ(saturating_add_u64(kMax, kMax), kMax);
  EXPECT_EQ(saturating_sub_u64(5, 3), 2u);
  EXPECT_EQ(saturating_sub_u64(3, 5), 0u);
  EXPECT_EQ(saturating_sub_u64(0, kMax), 0u);
  EXPECT_EQ(saturating_mul_u64(6, 7), 42u);
  EXPECT_EQ(saturating_mul_u64(0, kMax), 0u);
  // kMax / 2 + 1 is 2^63, and twice that is 2^64, just one more than fits: the smallest overflow
  // this product can have.
  EXPECT_EQ(saturating_mul_u64(kMax / 2 + 1, 2), kMax);
}

TEST(StateHome, PreparedHomeHasItsLayoutOrSaysWhy) {
  testing::TempDir dir;
  {
    testing::ScopedEnv env("CORVANE_HOME", (dir / "h").string());
    auto home = state_home_prepared();
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, dir / "h");
    EXPECT_TRUE(fs::is_directory(dir / "h" / "vault"));
  }
  // A file where the bus folder belongs makes the layout fail, so the call must give an error with
  // words in it instead of a home that is only half laid out.
  testing::write_text(dir / "g" / "bus", "x");
  testing::ScopedEnv env("CORVANE_HOME", (dir / "g").string());
  auto home = state_home_prepared();
  ASSERT_FALSE(home);
  EXPECT_FALSE(home.error().empty());
}

TEST(WslBridge, PathTranslationTable) {
  testing::ScopedEnv env("CORVANE_WSL_DISTRO", "Ubuntu");
  struct Case {
    const char* in;
    const char* out;
  };
  // The host and distribution names match in any letter case, while the rest of the path keeps its
  // own, as in /Home/X. A share of another distribution is not cut down to a local path: Debian
  // only has its slashes turned. The bare root of the share gives "/".
  for (const auto& c : {Case{R"(\\wsl.localhost\Ubuntu\home\ana\p)", "/home/ana/p"},
                        Case{R"(\\WSL$\ubuntu\Home\X)", "/Home/X"},
                        Case{R"(\\?\UNC\wsl.localhost\Ubuntu\srv)", "/srv"},
                        Case{"//wsl$/Ubuntu/a/b", "/a/b"},
                        Case{R"(\\wsl.localhost\Ubuntu\)", "/"},
                        Case{"/home/ana/p", "/home/ana/p"},
                        Case{R"(\\wsl.localhost\Debian\x)", "//wsl.localhost/Debian/x"}}) {
    auto r = wsl_path_from_windows(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  auto drive = wsl_path_from_windows(R"(C:\Users\ana\p)");
  // A drive path has no translation here, and the error repeats the text exactly as it was given.
  ASSERT_FALSE(drive);
  EXPECT_EQ(drive.error(), R"(chemin WSL non traduisible : C:\Users\ana\p)");
  EXPECT_EQ(wsl_path_to_windows("/home/ana/p"), "/home/ana/p");
}

TEST(WslBridge, CommandFormsAndLabel) {
  testing::ScopedEnv env("CORVANE_WSL_DISTRO", "Debian");
  {
    // The label depends on WSL_DISTRO_NAME, not on the distribution set above: with that variable
    // empty the program takes itself to run on a plain Linux host.
    testing::ScopedEnv outside("WSL_DISTRO_NAME", "");
    EXPECT_EQ(wsl_bridge_label(), "Hôte Linux");
  }
  {
    testing::ScopedEnv inside("WSL_DISTRO_NAME", "Debian");
    EXPECT_EQ(wsl_bridge_label(), "Pont WSL · Debian");
  }
  // The tool is started through env, which sets the login PATH and then finds the tool along it.
  // The assignment must therefore come before the tool's name in the arguments.
  auto git = wsl_command("git");
  EXPECT_EQ(git.program, "env");
  ASSERT_EQ(git.args.size(), 2u);
  EXPECT_TRUE(git.args[0].starts_with("PATH="));
  EXPECT_EQ(git.args[1], "git");
  auto in_dir = wsl_command_in_dir("git", "/tmp");
  ASSERT_TRUE(in_dir);
  EXPECT_EQ(in_dir->cwd, fs::path("/tmp"));
  EXPECT_FALSE(wsl_command_in_dir("git", R"(D:\x)"));
  EXPECT_EQ(wsl_command_plain("curl").display(), "curl");
}

TEST(WslBridge, WhichRunsOnlyForSafeNames) {
  EXPECT_TRUE(wsl_which("sh").has_value());
  // The first four names are malformed: empty, with a space, with a slash, and not ASCII. The last
  // is well formed but matches no program. The caller gets the same empty answer for both kinds.
  for (const char* bad : {"", "a b", "a/b", "é", "no-such-program-corvane"}) {
    EXPECT_FALSE(wsl_which(bad).has_value()) << bad;
  }
}

// A chosen login PATH decides what the tools find, until it is given back.
TEST(WslBridge, LoginPathCanBeReplacedAndGivenBack) {
  const std::string probed = wsl_login_path();
  testing::TempDir bin;
  // The folder holds which and nothing else, so the lookup tool can be found on the chosen PATH
  // while sh cannot.
  fs::create_symlink("/usr/bin/which", bin / "which");
  wsl_override_login_path(bin.path().string());
  EXPECT_EQ(wsl_login_path(), bin.path().string());
  EXPECT_FALSE(wsl_which("sh").has_value());
  EXPECT_EQ(wsl_command("git").args[0], "PATH=" + bin.path().string());
  // The override lasts for the whole process, so it has to be taken back, or later tests would
  // look for their tools in a folder that is gone.
  wsl_override_login_path(std::nullopt);
  EXPECT_EQ(wsl_login_path(), probed);
  EXPECT_TRUE(wsl_which("sh").has_value());
}

// Started directly, a tool the login PATH finds sees what `env` would give
// it; one it does not find still goes through `env`, which reports it.
TEST(WslBridge, DirectCommandRunsAsTheBridgeWould) {
  testing::TempDir bin;
  // The script prints the PATH it was given and its arguments, so a single line of output shows
  // both the environment and the argument passing.
  testing::write_text(bin / "tool", "#!/bin/sh\nprintf '%s|%s' \"$PATH\" \"$*\"\n");
  fs::permissions(bin / "tool", fs::perms::owner_all);
  const std::string path = bin.path().string() + ":/usr/bin:/bin";
  wsl_override_login_path(path);
  auto direct = wsl_command_direct("tool");
  // The direct form has already found the tool, so its program is the full path and env is not
  // involved.
  EXPECT_EQ(direct.program, (bin / "tool").string());
  auto bridged = run_command_with_timeout(wsl_command("tool").arg("a b"), std::chrono::seconds(10));
  auto started = run_command_with_timeout(direct.arg("a b"), std::chrono::seconds(10));
  ASSERT_TRUE(bridged && started);
  EXPECT_EQ(started->stdout_bytes, path + "|a b");
  EXPECT_EQ(started->stdout_bytes, bridged->stdout_bytes);
  // With nothing found there is no path to start, so the direct form must be the same command as
  // the bridged one.
  EXPECT_EQ(wsl_command_direct("no-such-program-corvane").display(), wsl_command("no-such-program-corvane").display());
  wsl_override_login_path(std::nullopt);
}

TEST(WslBridge, LoginHomeCanBeReplacedAndGivenBack) {
  const auto probed = wsl_home_linux();
  wsl_override_login_home("/tmp/ailleurs");
  EXPECT_EQ(wsl_home_linux(), "/tmp/ailleurs");
  // One override serves both forms of the home: this Linux path reads the same when asked for as a
  // Windows one.
  EXPECT_EQ(wsl_home_windows(), "/tmp/ailleurs");
  wsl_override_login_home(std::nullopt);
  EXPECT_EQ(wsl_home_linux(), probed);
}

}  // namespace
}  // namespace corvane
