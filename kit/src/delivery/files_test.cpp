/*
 * Exercises delivery files and contracts from the outside: which ids, paths, sizes and links are
 * refused, what bytes are published, and how a contract's id is derived and checked again on load.
 * File tests work in a fresh temporary folder, while the contract tests mostly damage a stored
 * delivery built by Fixture and load it again. Refusals are compared as whole French texts through
 * error_of, whose empty string stands for success in the tables, so rewording a message or
 * changing the order of two checks breaks a test here.
 */
#include "delivery/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "delivery/contract.hpp"
#include "delivery/test_fixture.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using delivery_testing::Fixture;
using delivery_testing::sample_input;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

using delivery_testing::error_of;

TEST(DeliveryFiles, IdAndLinkRefusal) {
  TempDir home;
  const std::string id(64, 'a');
  EXPECT_EQ(*delivery_dir_for_id(home.path(), id), home.path() / "deliveries" / id);
  // Each bad id breaks one rule: 63 and 65 characters miss the length of 64, while the last two
  // have the right length but hold an uppercase A or a g, which are outside lowercase hex.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), "A" + std::string(63, 'a'),
                                 std::string(63, 'a') + "g"}) {
    EXPECT_EQ(error_of(delivery_dir_for_id(home.path(), bad)), "DELIVERY-ID: identifiant invalide") << bad;
  }
  // A link anywhere above the delivery folder, even above `deliveries`.
  fs::create_directories(home / "real");
  // The link replaces the home itself, two levels above the delivery folder, so looking only at
  // the last component would miss it.
  fs::create_directory_symlink(home / "real", home / "linked");
  EXPECT_EQ(error_of(delivery_dir_for_id(home / "linked", id)), "DELIVERY-PATH: lien symbolique interdit");
  // A component that does not exist is not a link, so a path still to be created passes. The first
  // lookup above depends on the same rule, as `deliveries` was not there yet.
  EXPECT_TRUE(delivery_refuse_symlink(home / "missing" / "deeper"));
}

TEST(DeliveryFiles, HtmlPathRule) {
  for (const char* good : {"index.html", "a.html", "pages/main page.html", "x-y_z.v2.html"}) {
    EXPECT_TRUE(delivery_check_html_path(good)) << good;
  }
  // The extension is case-sensitive, a name may not start with a dot, and empty, `.` and `..`
  // components are refused, as are colons, backslashes and non-ASCII bytes. The long name has 176
  // + 5 = 181 bytes.
  for (const std::string& bad :
       {std::string(".html"), std::string("./index.html"), std::string("/index.html"), std::string("pages//a.html"),
        std::string("pages/../a.html"), std::string("C:/a.html"), std::string("caf\xc3\xa9.html"),
        std::string("index.HTML"), std::string("a\\b.html"), std::string("pages/.hidden.html"),
        std::string(176, 'a') + ".html", std::string("a.htm"), std::string("pages/") }) {
    EXPECT_EQ(error_of(delivery_check_html_path(bad)), "DELIVERY-PATH: fichier HTML relatif explicite requis") << bad;
  }
  // The longest path accepted: 175 + 5 = 180 bytes, one less than the long name refused above.
  EXPECT_TRUE(delivery_check_html_path(std::string(175, 'a') + ".html"));
}

TEST(DeliveryFiles, BoundedReader) {
  TempDir dir;
  write_text(dir / "f", "12345");
  // The limit is inclusive: five bytes pass with a limit of 5 and are refused with 4, never cut
  // short.
  EXPECT_EQ(*delivery_read_file_limited(dir / "f", 5), "12345");
  EXPECT_EQ(error_of(delivery_read_file_limited(dir / "f", 4)), "DELIVERY-SIZE: fichier trop volumineux");
  EXPECT_EQ(error_of(delivery_read_file_limited(dir.path(), 10)), "DELIVERY-READ: fichier ordinaire requis");
  EXPECT_EQ(error_of(delivery_read_file_limited(dir / "none", 10)), "DELIVERY-READ: fichier indisponible");
  fs::create_symlink(dir / "f", dir / "l");
  EXPECT_EQ(error_of(delivery_read_file_limited(dir / "l", 10)), "DELIVERY-PATH: lien symbolique interdit");
  write_text(dir / "empty", "");
  // A limit of zero still reads an empty file, and the empty content counts as a success.
  EXPECT_EQ(*delivery_read_file_limited(dir / "empty", 0), "");
}

// Through the open folder, every file answers as the reader of its path does.
TEST(DeliveryFiles, ReaderBelowAnOpenFolderAnswersAsThePathReader) {
  TempDir dir;
  write_text(dir / "f", "12345");
  write_text(dir / "empty", "");
  fs::create_directories(dir / "sub");
  write_text(dir / "sub" / "g", "abc");
  fs::create_symlink(dir / "f", dir / "link");
  fs::create_symlink(dir / "sub", dir / "sublink");
  // Nobody writes to this fifo, so a plain blocking open for reading would wait forever. Both
  // readers have to refuse it without hanging.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const UniqueFd open(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(open.fd, 0);
  // No expected text is written down here, because the path reader is the reference for each case.
  // Besides limits and links, the names cover a climb out of the open folder (`../f`) and a file
  // used as a folder (`f/x`).
  const struct {
    std::string name;
    std::size_t limit;
  } cases[] = {{"f", 5},        {"f", 4},       {"empty", 0},   {"sub/g", 10},   {"none", 10},
               {"sub/none", 1}, {"link", 10},   {"sublink/g", 10}, {"sub", 10},  {"fifo", 10},
               {"../f", 10},    {"f/x", 10}};
  for (const auto& c : cases) {
    const auto by_path = delivery_read_file_limited(dir / c.name, c.limit);
    const auto at = delivery_read_file_at(open.fd, dir.path(), c.name, c.limit);
    // The next line compares content and error text as plain strings, so success has to be
    // compared separately.
    EXPECT_EQ(at.has_value(), by_path.has_value()) << c.name;
    EXPECT_EQ(at ? *at : at.error(), by_path ? *by_path : by_path.error()) << c.name;
  }
  EXPECT_EQ(error_of(delivery_read_file_at(open.fd, dir.path(), "link", 10)), "DELIVERY-PATH: lien symbolique interdit");
  // With -1 in place of an open folder the file is still read, so the path passed beside it must
  // be enough on its own.
  EXPECT_EQ(*delivery_read_file_at(-1, dir.path(), "sub/g", 10), "abc");
}

TEST(DeliveryFiles, PublicationNeverReplacesATarget) {
  TempDir dir;
  // Keys are out of order at every depth, even inside the array. The text expected below has them
  // sorted everywhere, with two-space indents and no final newline.
  const Json first = Json::parse(R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"a":null})");
  ASSERT_TRUE(delivery_write_json_new(dir / "checks.json", first));
  const std::string written = read_text(dir / "checks.json");
  EXPECT_EQ(written,
            "{\n  \"a\": null,\n  \"b\": {\n    \"a\": [\n      {\n        \"x\": 2,\n        \"y\": 1\n      }\n"
            "    ],\n    \"z\": 1\n  }\n}");
  // The second write carries different content and is still refused, and the bytes of the first
  // one stay as they were.
  EXPECT_EQ(error_of(delivery_write_json_new(dir / "checks.json", Json::object())),
            "DELIVERY-WRITE: recu deja present");
  EXPECT_EQ(read_text(dir / "checks.json"), written);
  // One single entry shows that neither the successful write nor the refused one leaves a
  // temporary file behind.
  EXPECT_EQ(testing::entry_names(dir.path()), (std::set<std::string>{"checks.json"}));

  // The move itself refuses a target that appeared after the existence test.
  write_text(dir / "tmp", "new");
  write_text(dir / "raced.json", "old");
  auto moved = move_no_replace(dir / "tmp", dir / "raced.json");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(read_text(dir / "raced.json"), "old");

  // A missing parent folder is not created on the way; both writers report the same failure.
  EXPECT_EQ(error_of(delivery_write_new_file(dir / "missing" / "x", "y")), "DELIVERY-WRITE: creation impossible");
  EXPECT_EQ(error_of(delivery_write_json_new(dir / "missing" / "x.json", Json::object())),
            "DELIVERY-WRITE: creation impossible");
}

TEST(DeliveryFiles, RecordsKeepTheirOrder) {
  TempDir dir;
  // Unlike the sorted Json above, this record keeps a fixed member order: sorting would have put
  // accepted_at first. The attempt id stays a string, so its leading zeros survive.
  LocalReview review{"d", "a", "00000000000000000001", 7};
  ASSERT_TRUE(delivery_write_local_review(dir / "accepted-a.json", review));
  EXPECT_EQ(read_text(dir / "accepted-a.json"),
            "{\n  \"delivery_id\": \"d\",\n  \"artifact_sha256\": \"a\",\n  \"checked_attempt_id\": "
            "\"00000000000000000001\",\n  \"accepted_at\": 7\n}");
}

TEST(DeliveryInputCheck, Limits) {
  auto input = sample_input();
  EXPECT_TRUE(delivery_check_input(input));
  // Takes its input by value and turns the result into text, where an empty string means the input
  // was accepted.
  const auto check = [](DeliveryInput in) { return error_of(delivery_check_input(in)); };
  const std::string objective = "DELIVERY-OBJECTIVE: resultat attendu requis (4000 octets maximum)";
  const std::string steps = "DELIVERY-CHECKS: contrat web declaratif requis";
  const std::string assets = "DELIVERY-PATH: ressource statique explicite requise, sans doublon ni dependance npm";
  struct Case {
    std::function<void(DeliveryInput&)> edit;
    std::string expected;
  };
  // Each edit starts from a valid sample. Limits come in pairs, 4000 and 4001 bytes of objective,
  // 48 and 49 steps. A no-break space counts as blank and a NUL byte is refused. The 48 accepted
  // steps are plain integers, so this check counts steps without looking inside them. Thirty-two
  // assets named `x` get the size text rather than the one for duplicates, so the count is checked
  // before the names.
  const std::vector<Case> cases{
      {[](DeliveryInput& in) { in.objective = std::string(4000, 'o'); }, ""},
      {[](DeliveryInput& in) { in.objective = std::string(4001, 'o'); }, objective},
      {[](DeliveryInput& in) { in.objective = "  \n \xc2\xa0"; }, objective},
      {[](DeliveryInput& in) { in.objective = std::string("a\0b", 3); }, objective},
      {[](DeliveryInput& in) { in.scenarios.clear(); }, "DELIVERY-CHECKS: un a trois scenarios navigateur requis"},
      {[](DeliveryInput& in) { in.scenarios.resize(4, in.scenarios[0]); },
       "DELIVERY-CHECKS: un a trois scenarios navigateur requis"},
      {[](DeliveryInput& in) { in.scenarios[0]["steps"] = Json::array(); }, steps},
      {[](DeliveryInput& in) { in.scenarios[0]["steps"] = std::vector<int>(49, 1); }, steps},
      {[](DeliveryInput& in) { in.scenarios[0]["steps"] = std::vector<int>(48, 1); }, ""},
      {[](DeliveryInput& in) { in.scenarios[1]["schema"] = "corvane.web-tests.v2"; }, steps},
      {[](DeliveryInput& in) { in.scenarios[1] = Json::array(); }, steps},
      {[](DeliveryInput& in) { in.entrypoint = "../index.html"; },
       "DELIVERY-PATH: fichier HTML relatif explicite requis"},
      {[](DeliveryInput& in) {
         // The entrypoint counts as a file too: 31 assets and the page make exactly 32, the most
         // allowed.
         for (int i = 0; i < 31; ++i) in.assets.push_back("a" + std::to_string(i) + ".js");
       },
       ""},
      {[](DeliveryInput& in) { in.assets.assign(32, "x"); }, "DELIVERY-SIZE: 32 fichiers maximum"},
      {[](DeliveryInput& in) { in.assets = {"Style.CSS", "style.css"}; }, assets},
      {[](DeliveryInput& in) { in.assets = {"style.CSS"}; }, assets},
      {[](DeliveryInput& in) { in.assets = {"lib/package.json"}; }, assets},
      {[](DeliveryInput& in) { in.assets = {"README"}; }, assets},
      {[](DeliveryInput& in) { in.assets = {"Index.html"}; }, assets},
      {[](DeliveryInput& in) { in.scenarios[0]["pad"] = std::string(64'512, 'p'); },
       "DELIVERY-SIZE: contrat trop volumineux"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh sample per case keeps one edit from leaking into the next.
    auto in = sample_input();
    cases[i].edit(in);
    EXPECT_EQ(check(in), cases[i].expected) << "case " << i;
  }
  input.assets = {"b.js", "a.css"};
  // The list joins the entrypoint to the assets and sorts them by path, whatever order the input
  // gave.
  EXPECT_EQ(*delivery_file_list(input), (std::vector<std::string>{"a.css", "b.js", "index.html"}));
}

TEST(DeliveryContract, PythonRecomputesTheId) {
  auto input = sample_input();
  // The text mixes a control character, a quote, a backslash, a tab and a two-byte letter, where
  // JSON writers may escape differently. The numbers below do the same for floats: Python prints
  // -2.5e-7 as -2.5e-07 and 100.0 with its decimal, and the hashed text must agree to the byte.
  input.objective = "Total \x01 juste \"\\\t \xc3\xa9";
  Json nested = Json::parse(R"({"zeta":{"y":[{"b":0.1,"a":-2.5e-7}],"x":1e300},"alpha":1.5,"mid":100.0})");
  input.scenarios[0]["extra"] = nested;
  input.scenarios[0] = json_sorted_keys(input.scenarios[0]);
  Fixture f(input);
  // Python reads the stored file and rebuilds the compact form on its own.
  const std::string script = R"(
import hashlib, json, sys
c = json.load(open(sys.argv[1]), object_pairs_hook=lambda pairs: dict(pairs))
def srt(v):
    if isinstance(v, dict): return {k: srt(v[k]) for k in sorted(v)}
    if isinstance(v, list): return [srt(x) for x in v]
    return v
i = c["input"]
inp = {k: i[k] for k in ["source_project_id", "entrypoint", "objective"]}
inp["scenarios"] = [srt(s) for s in i["scenarios"]]
if i.get("assets"): inp["assets"] = i["assets"]
out = {"schema": c["schema"], "nonce": c["nonce"], "input": inp, "baseline_sha256": c["baseline_sha256"]}
text = json.dumps(out, separators=(",", ":"), ensure_ascii=False)
sys.stdout.write(hashlib.sha256(text.encode("utf-8")).hexdigest())
)";
  write_text(f.home / "id.py", script);
  Command command;
  command.program = "python3";
  command.args = {(f.home / "id.py").string(), (f.folder / "contract.json").string()};
  auto run = run_command_with_timeout(command, std::chrono::seconds(300));
  ASSERT_TRUE(run) << run.error().display();
  EXPECT_EQ(run->stdout_bytes, f.id) << run->stderr_bytes;
}

// A stored delivery of its own, with the means to alter its contract and see how loading answers.
// Every instance has a separate Fixture, so damage done in one case does not reach another.
struct Ladder {
  Fixture f;
  std::string load_error() { return error_of(delivery_load_contract(f.home.path(), f.id)); }
  // Writes the edited contract back with four-space indents, while the folder name and `ready`
  // keep the old id. An edit that only changes layout therefore still loads, and one that changes
  // a hashed value makes the recomputed id differ.
  void rewrite(const std::function<void(Json&)>& edit) {
    Json value = Json::parse(read_text(f.folder / "contract.json"));
    edit(value);
    fs::remove(f.folder / "contract.json");
    write_text(f.folder / "contract.json", value.dump(4));
  }
};

TEST(DeliveryContractLoad, ReindentedReorderedContractLoads) {
  Ladder l;
  auto& f = l.f;
  l.rewrite([](Json& c) {
    Json reordered = Json::object();
    reordered["baseline_sha256"] = c["baseline_sha256"];
    Json input = Json::object();
    input["scenarios"] = c["input"]["scenarios"];
    input["assets"] = Json::array();  // empty assets: left out of the id as at creation
    input["objective"] = c["input"]["objective"];
    input["entrypoint"] = c["input"]["entrypoint"];
    input["source_project_id"] = c["input"]["source_project_id"];
    // Width comes first here although sorted order puts height first, so the id holds only because
    // scenario keys are sorted before hashing.
    input["scenarios"][0]["viewport"] = Json::parse(R"({"width":800,"height":600})");
    reordered["input"] = input;
    reordered["nonce"] = c["nonce"];
    reordered["schema"] = c["schema"];
    c = reordered;
  });
  auto loaded = delivery_load_contract(f.home.path(), f.id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->folder, f.folder);
  // Whatever the layout on disk, loading has to give back the input the delivery was created with,
  // empty assets included.
  EXPECT_EQ(loaded->contract.input, f.contract.input);
}

TEST(DeliveryContractLoad, EveryStepRefusesWithItsText) {
  Fixture f;
  struct Case {
    std::function<void(Ladder&)> edit;
    std::string expected;
  };
  // `ready` must hold exactly the 64 characters of the id: 63 are an incomplete preparation, and a
  // trailing newline makes 65, over the read limit. Unknown members are refused at both levels,
  // and a nonce must be a non-negative integer, so 1.0 fails as well. The changed objective is
  // well formed, so only the recomputed id reveals it. The 65537 spaces would not parse either,
  // which shows that size is checked first.
  const std::vector<Case> cases{
      {[](Ladder& l) { write_text(l.f.folder / "ready", l.f.id.substr(0, 63)); },
       "DELIVERY-PREPARE: preparation incomplete"},
      {[](Ladder& l) { write_text(l.f.folder / "ready", l.f.id + "\n"); }, "DELIVERY-SIZE: fichier trop volumineux"},
      {[](Ladder& l) { fs::remove(l.f.folder / "ready"); }, "DELIVERY-READ: fichier indisponible"},
      {[](Ladder& l) { l.rewrite([](Json& c) { c["extra"] = 1; }); }, "DELIVERY-CONTRACT: contrat illisible"},
      {[](Ladder& l) { l.rewrite([](Json& c) { c["input"]["x"] = 1; }); }, "DELIVERY-CONTRACT: contrat illisible"},
      {[](Ladder& l) { l.rewrite([](Json& c) { c["nonce"] = -1; }); }, "DELIVERY-CONTRACT: contrat illisible"},
      {[](Ladder& l) { l.rewrite([](Json& c) { c["nonce"] = 1.0; }); }, "DELIVERY-CONTRACT: contrat illisible"},
      {[](Ladder& l) { l.rewrite([](Json& c) { c["input"]["objective"] = "Autre"; }); },
       "DELIVERY-CONTRACT: contrat modifie"},
      {[](Ladder& l) { write_text(l.f.folder / "contract.json", std::string(65'537, ' ')); },
       "DELIVERY-SIZE: fichier trop volumineux"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Ladder fresh;
    cases[i].edit(fresh);
    EXPECT_EQ(fresh.load_error(), cases[i].expected) << "case " << i;
  }
  EXPECT_EQ(error_of(delivery_load_contract(f.home.path(), "ABC")), "DELIVERY-ID: identifiant invalide");
}

TEST(DeliveryContract, SchemaAndInputAreCheckedAfterTheId) {
  // Ids computed from a contract with another schema, or a broken input, still
  // refuse to load.
  Contract other;
  other.schema = "corvane.delivery.v2";
  other.input = sample_input();
  auto bad_input = sample_input();
  bad_input.scenarios.clear();
  Contract broken;
  broken.input = bad_input;
  // Both contracts are stored under their own matching id with a matching `ready`, so the id
  // comparison passes and the later checks have to refuse them. A foreign schema gives the same
  // text as a changed contract.
  for (const auto& [contract, expected] :
       {std::pair{other, std::string("DELIVERY-CONTRACT: contrat modifie")},
        std::pair{broken, std::string("DELIVERY-CHECKS: un a trois scenarios navigateur requis")}}) {
    TempDir home;
    const std::string id = *delivery_id_of(contract);
    const auto folder = home / "deliveries" / id;
    fs::create_directories(folder);
    write_text(folder / "contract.json", contract.pretty());
    write_text(folder / "ready", id);
    EXPECT_EQ(error_of(delivery_load_contract(home.path(), id)), expected);
  }
  // Two deliveries of one input differ by their nonce.
  Contract a, b;
  a.input = b.input = sample_input();
  b.nonce = 1;
  EXPECT_NE(*delivery_id_of(a), *delivery_id_of(b));
}

TEST(StaticSnapshot, DigestAndReading) {
  TempDir dir;
  write_text(dir / "index.html", "<p>x</p>");
  write_text(dir / "app.js", "go()");
  auto input = sample_input();
  // Without assets the digest is the plain hash of the page, with no framing around it. The folder
  // also holds app.js, which has no effect because the input does not list it.
  EXPECT_EQ(static_snapshot_sha256(*delivery_read_snapshot(dir.path(), input)), sha256_hex("<p>x</p>"));
  input.assets = {"app.js"};
  // With assets the hashed text starts with a tag and a NUL byte. Then each file, in path order,
  // adds the length of its path, the path, the length of its content and the content, so bytes
  // cannot move between neighbours without changing the digest.
  std::string expected("corvane.static-snapshot.v1");
  expected.push_back('\0');
  for (const auto& [path, content] : {std::pair{"app.js", "go()"}, std::pair{"index.html", "<p>x</p>"}}) {
    auto be = [&](std::uint64_t n) {
      // Lengths take eight bytes, highest first: the 6 of `app.js` becomes seven zero bytes and
      // then 0x06.
      for (int s = 56; s >= 0; s -= 8) expected.push_back(static_cast<char>((n >> s) & 0xff));
    };
    be(std::string_view(path).size());
    expected += path;
    be(std::string_view(content).size());
    expected += content;
  }
  EXPECT_EQ(static_snapshot_sha256(*delivery_read_snapshot(dir.path(), input)), sha256_hex(expected));
  // The byte 0xff never occurs in UTF-8. It sits in the script and not in the page, so assets are
  // checked as well, even though the text speaks of HTML.
  write_text(dir / "app.js", "\xff");
  EXPECT_EQ(error_of(delivery_read_snapshot(dir.path(), input)), "DELIVERY-HTML: UTF-8 requis");
}

}  // namespace
}  // namespace corvane
