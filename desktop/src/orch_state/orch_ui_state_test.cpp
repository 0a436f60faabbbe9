/*
 * Exercises the orchestra screen state both through the page commands, issued with call, and
 * through the direct read, write and JSON functions. Most tests share a fixture that makes a
 * temporary home and puts its path in CORVANE_HOME, so that commands and direct calls meet on one
 * ui-state.json. The usual course is to plant a file text or save a page state, then compare the
 * answer, the bytes on disk and a second read. Two tests strain the write itself: one kills a
 * writer process in its loop, the other starts two writer threads at one instant. The last ones
 * need no home and check the file text against fixtures and the cleaning of identifiers.
 */
#include "orch_state/orch_ui_state.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "credential_samples.hpp"
#include "platform/process.hpp"
#include "run_state/mission_state.hpp"
#include "test_support/invoke_calls.hpp"
#include "testing.hpp"

namespace corvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call;
using testing::read_text;
using testing::write_text;

// A complete argument for the save command, valid as it stands, so that a test names just the keys
// it cares about. The empty schema is deliberate input: the save sets the real one.
Json page_state(Json overrides = Json::object()) {
  Json s = {{"schema", ""}, {"projectId", "vudizuz-corvane"}, {"task", "Ajoute un score"},
            {"selectedAgents", Json::array({"fable", "qwen"})}, {"status", "draft"},
            {"updatedAt", 1733000000}, {"lastEvent", nullptr}};
  // Keys are replaced whole, not merged: an override of lastEvent must bring all the event's
  // fields. A key the state does not know is added, which the "colour" case relies on.
  for (auto it = overrides.begin(); it != overrides.end(); ++it) s[it.key()] = it.value();
  return s;
}

// The exact bytes of the file's form, two-blank indent and no final newline, so that a test can
// show that a file was left alone by comparing text. The status goes in unescaped and must be a
// plain word.
std::string stored_file(const std::string& status) {
  return std::string("{\n  \"schema\": \"corvane-orch-ui-state-v1\",\n  \"projectId\": \"p-corvane\",\n") +
         "  \"task\": \"t\",\n  \"selectedAgents\": [\n    \"fable\"\n  ],\n  \"status\": \"" + status +
         "\",\n  \"updatedAt\": 1733000000,\n  \"lastEvent\": null\n}";
}

class OrchUiStateTest : public ::testing::Test {
 protected:
  // Members are built in declared order: home has to stay above env, whose value is its path.
  testing::TempDir home;
  testing::ScopedEnv env{"CORVANE_HOME", home.path().string()};
  fs::path file() const { return orch_ui_state_path(home.path()); }
  // Writes the text raw, past the normalising writer, so that tests can plant files that the save
  // would never produce.
  void store(const std::string& text) {
    fs::create_directories(file().parent_path());
    write_text(file(), text);
  }
  // The running mission is held outside the fixture. One left registered would make the next
  // test's load take a "running" file for a live mission.
  void TearDown() override {
    (void)orch_mission_state().with([](auto& run) { run.reset(); }, "");
  }
};

TEST_F(OrchUiStateTest, LoadWithoutFileAnswersDefaultAndWritesNothing) {
  auto a = call("orch_ui_state_load");
  ASSERT_TRUE(a.ok);
  // Comparing the compact text pins the order of the keys as well as their values.
  EXPECT_EQ(json_compact(a.value),
            R"({"schema":"corvane-orch-ui-state-v1","projectId":"","task":"","selectedAgents":[],)"
            R"("status":"idle","updatedAt":0,"lastEvent":null})");
  // Not even the folder may appear: a load that finds nothing has nothing to write.
  EXPECT_FALSE(fs::exists(home.path() / "orchestra"));
}

// Four ways to be unusable: another schema, a record without updatedAt, text that is not JSON, and
// a whole record followed by extra text. The parsable ones carry a project and the status "draft",
// so a record accepted in part would differ from the default.
TEST_F(OrchUiStateTest, ForeignOrIncompleteFilesReadAsDefault) {
  for (const std::string& text :
       {std::string("{\"schema\":\"corvane-orch-ui-state-v2\",\"projectId\":\"p\",\"task\":\"\",\"selectedAgents\":[],"
                    "\"status\":\"draft\",\"updatedAt\":5}"),
        std::string("{\"schema\":\"corvane-orch-ui-state-v1\",\"projectId\":\"p\",\"task\":\"\",\"selectedAgents\":[],"
                    "\"status\":\"draft\"}"),
        std::string("{not json"), stored_file("draft") + " trailing"}) {
    store(text);
    EXPECT_EQ(orch_ui_state_read(home.path()), orch_ui_state_default()) << text;
    EXPECT_EQ(read_text(file()), text) << "a read never writes";
  }
}

TEST_F(OrchUiStateTest, RunningMissionOfClosedProcessComesBackInterruptedAndIsWrittenBack) {
  for (const std::string status : {"running", "queued", "cancelling"}) {
    store(stored_file(status));
    auto a = call("orch_ui_state_load");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["status"], "interrupted") << status;
    // updatedAt keeps the stored value. The moment of the restart goes into the event alone, which
    // is why its timestamp is compared with this number below.
    EXPECT_EQ(a.value["updatedAt"], 1733000000u);
    EXPECT_EQ(a.value["lastEvent"]["level"], "warning");
    EXPECT_EQ(a.value["lastEvent"]["code"], "interrupted_on_restart");
    EXPECT_EQ(a.value["lastEvent"]["message"],
              "Mission interrompue par la fermeture de Corvane ; aucune relance automatique.");
    EXPECT_GT(a.value["lastEvent"]["timestamp"].get<std::uint64_t>(), 1733000000u);
    // The direct read writes nothing, so this looks at what the load command itself left on disk,
    // down to the event's timestamp.
    auto again = orch_ui_state_read(home.path());
    EXPECT_EQ(again.status, "interrupted");
    EXPECT_EQ(orch_ui_state_to_json(again), a.value) << "the file holds what was answered";
  }
}

TEST_F(OrchUiStateTest, ReloadDuringALiveMissionDoesNotMarkItInterrupted) {
  store(stored_file("running"));
  // Registering a run makes the mission count as live in this process. The same file text gives
  // "interrupted" in the test above, where no run is registered.
  ASSERT_TRUE(orch_mission_state().with(
      [this](auto& run) { run = OrchMissionRun{"m1", home.path() / "orchestra" / "m1.stop", 1, 2}; }, ""));
  auto a = call("orch_ui_state_load");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["status"], "running");
  EXPECT_TRUE(a.value["lastEvent"].is_null());
  EXPECT_EQ(read_text(file()), stored_file("running"));
}

TEST_F(OrchUiStateTest, OtherStatusesAreAnsweredUnchangedWithoutWriting) {
  store(stored_file("preflight"));
  // A rewrite would produce identical text, so the contents alone could not reveal it. The
  // modification time can.
  const auto before = fs::last_write_time(file());
  auto a = call("orch_ui_state_load");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["status"], "preflight");
  EXPECT_EQ(read_text(file()), stored_file("preflight"));
  EXPECT_EQ(fs::last_write_time(file()), before);
}

TEST_F(OrchUiStateTest, SaveNormalisesWhatItStores) {
  const std::string long_id(200, 'a');
  // 11999 letters and two "é" make 12001 characters but 12003 bytes. The limit counts characters,
  // so one "é" stays and none is cut in half.
  const std::string task = std::string(11999, 'x') + "éé";
  auto a = call("orch_ui_state_save",
                {{"state", page_state({{"schema", "anything"},
                                       {"projectId", "ab c/12"},
                                       {"task", task},
                                       {"selectedAgents", Json::array({" qwen", "fable", "qwen", "cuda", "zorg"})},
                                       {"status", "success"},
                                       {"lastEvent",
                                        {{"timestamp", 7},
                                         {"level", "fatal"},
                                         {"code", "ORCH FAILED!"},
                                         {"message", "lecture de /home/u/secret.txt échouée"}}}})}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["schema"], "corvane-orch-ui-state-v1");
  EXPECT_EQ(a.value["projectId"], "abc12");
  EXPECT_EQ(a.value["task"], std::string(11999, 'x') + "é");
  // " qwen" loses its blank and then equals the other "qwen", which leaves one. "cuda" and "zorg"
  // are dropped, and the rest is sorted.
  EXPECT_EQ(a.value["selectedAgents"], Json::array({"fable", "qwen"}));
  // "success" is not one of the known status words and falls back to "idle", just as the level
  // "fatal" falls back to "info" below.
  EXPECT_EQ(a.value["status"], "idle");
  EXPECT_EQ(a.value["lastEvent"]["level"], "info");
  EXPECT_EQ(a.value["lastEvent"]["code"], "ORCHFAILED");
  // The mark stands for everything from the start of the path to the end of the message: the word
  // after the file name goes too.
  EXPECT_EQ(a.value["lastEvent"]["message"], "lecture de <path>");
  EXPECT_EQ(orch_ui_state_to_json(orch_ui_state_read(home.path())), a.value);

  // 200 letters in, 120 out: an identifier that is too long is cut, not refused.
  auto b = call("orch_ui_state_save", {{"state", page_state({{"projectId", long_id}})}});
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.value["projectId"], std::string(120, 'a'));
}

// A mission draft and a last event holding credentials of every shape: the
// file keeps neither, the draft keeps everything else as typed, and the
// look-alikes stay.
TEST_F(OrchUiStateTest, CredentialsNeverReachTheStateFile) {
  const std::string lookalikes(testing::kCredentialLookalikes);
  // Both texts grow side by side: task is what the user types, kept_task what must be stored, with
  // the part of each sample given by kept() still in front of the mark.
  std::string task = "Relis la page.\n", kept_task = task;
  for (const auto& sample : testing::kCredentialSamples) {
    task += "  clé=" + std::string(sample.text) + " ;\n";
    kept_task += "  clé=" + std::string(sample.kept()) + "<redacted> ;\n";
  }
  task += lookalikes;
  kept_task += lookalikes;
  // The task holds all the samples in every round, while the message takes one at a time, so a
  // failure in the message points at a single sample.
  for (const auto& sample : testing::kCredentialSamples) {
    const std::string message = std::string(sample.text) + " ; " + lookalikes;
    const Json event = {{"timestamp", 7}, {"level", "error"}, {"code", "c"}, {"message", message}};
    auto a = call("orch_ui_state_save",
                  {{"state", page_state({{"task", task}, {"status", "failed"}, {"lastEvent", event}})}});
    ASSERT_TRUE(a.ok) << a.value;
    const std::string file = read_text(this->file());
    // Searches the raw bytes of the whole file rather than the parsed fields, so a secret is found
    // wherever it ended up.
    for (const auto& each : testing::kCredentialSamples) {
      EXPECT_EQ(file.find(each.secret()), std::string::npos) << each.text;
    }
    const auto stored = orch_ui_state_read(home.path());
    EXPECT_EQ(stored.task, kept_task);
    ASSERT_TRUE(stored.last_event);
    // Unlike the task, the message keeps nothing of the sample in front of the mark.
    EXPECT_EQ(stored.last_event->message, "<redacted> ; " + lookalikes);
  }
}

TEST_F(OrchUiStateTest, SaveWritesTheIndentedFileAndLeavesNoBackupOrTemporary) {
  // This first save puts a file in place, so the next one has to replace an existing file, the
  // case in which a backup could be left behind.
  ASSERT_TRUE(call("orch_ui_state_save", {{"state", page_state()}}).ok);
  // The event is given here as an array of its fields in declared order. It is accepted, then
  // answered and stored as an object with keys.
  auto a = call("orch_ui_state_save",
                {{"state", page_state({{"status", "failed"},
                                       {"lastEvent", Json::array({9, "error", "ORCH-FAILED", "refusée"})}})}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(json_compact(a.value),
            R"({"schema":"corvane-orch-ui-state-v1","projectId":"vudizuz-corvane","task":"Ajoute un score",)"
            R"("selectedAgents":["fable","qwen"],"status":"failed","updatedAt":1733000000,)"
            R"("lastEvent":{"timestamp":9,"level":"error","code":"ORCH-FAILED","message":"refusée"}})");
  EXPECT_EQ(read_text(file()),
            "{\n  \"schema\": \"corvane-orch-ui-state-v1\",\n  \"projectId\": \"vudizuz-corvane\",\n"
            "  \"task\": \"Ajoute un score\",\n  \"selectedAgents\": [\n    \"fable\",\n    \"qwen\"\n  ],\n"
            "  \"status\": \"failed\",\n  \"updatedAt\": 1733000000,\n  \"lastEvent\": {\n    \"timestamp\": 9,\n"
            "    \"level\": \"error\",\n    \"code\": \"ORCH-FAILED\",\n    \"message\": \"refusée\"\n  }\n}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ui-state.json"});

  // An empty team must print as [] on one line, not as an opened and closed block.
  ASSERT_TRUE(call("orch_ui_state_save", {{"state", page_state({{"selectedAgents", Json::array()}})}}).ok);
  EXPECT_NE(read_text(file()).find("\"selectedAgents\": [],"), std::string::npos);
}

TEST_F(OrchUiStateTest, SaveRefusesAMalformedArgumentBeforeWriting) {
  struct Case {
    Json state;
    std::string reason;
  };
  Json no_updated = page_state();
  no_updated.erase("updatedAt");
  // A string for updatedAt is an "invalid type", but -1 is an "invalid value": the number is of
  // the right kind and out of range. A bad event is reported by its own field or record name.
  const Case cases[] = {
      {no_updated, "missing field `updatedAt`"},
      {page_state({{"lastEvent", {{"timestamp", 1}, {"level", "info"}, {"message", "m"}}}}), "missing field `code`"},
      {page_state({{"updatedAt", "tard"}}), "invalid type: string \"tard\", expected u64"},
      {page_state({{"updatedAt", -1}}), "invalid value: integer `-1`, expected u64"},
      {page_state({{"lastEvent", "x"}}), "invalid type: string \"x\", expected struct OrchUiEvent"},
      {Json(5), "invalid type: integer `5`, expected struct OrchUiState"},
  };
  for (const auto& c : cases) {
    auto a = call("orch_ui_state_save", {{"state", c.state}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "invalid args `state` for command `orch_ui_state_save`: " + c.reason);
  }
  // The folder starts without a file, so one check after the loop covers all the refused calls.
  EXPECT_FALSE(fs::exists(file()));

  // A key nobody knows is no error. It is dropped from the answer and from the file.
  auto extra = call("orch_ui_state_save", {{"state", page_state({{"colour", "teal"}})}});
  ASSERT_TRUE(extra.ok);
  EXPECT_EQ(extra.value.find("colour"), extra.value.end());
  EXPECT_EQ(read_text(file()).find("colour"), std::string::npos);
}

TEST_F(OrchUiStateTest, AFailedWriteIsReportedAndChangesNothing) {
  // A plain file takes the name of the folder, so the state has nowhere to go and the write must
  // fail.
  write_text(home / "orchestra", "not a folder");
  auto a = call("orch_ui_state_save", {{"state", page_state()}});
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value.is_string());
  EXPECT_EQ(read_text(home / "orchestra"), "not a folder");
  // The load never fails: the default state comes back.
  EXPECT_TRUE(call("orch_ui_state_load").ok);
}

// An older writer moved the file aside before putting the new one in place;
// killed in between, it left only the backup and its temporary file.
TEST_F(OrchUiStateTest, AMissingFileIsReadFromTheBackupAnOlderWriterLeft) {
  const fs::path folder = file().parent_path();
  const std::string bak = "ui-state.json.bak";
  const std::string tmp = ".ui-state-7.tmp";
  struct Case {
    std::map<std::string, std::string> files;
    std::string status;                      // what the load answers
    std::set<std::string> after;             // the folder after the load
  };
  // The temporary file and the backup carry different statuses, so the answer "draft" tells that
  // the backup was read and the temporary file ignored. That load changes nothing, hence both
  // names remain afterwards.
  const Case cases[] = {
      {{{tmp, stored_file("succeeded")}, {bak, stored_file("draft")}}, "draft", {tmp, bak}},
      // Written back as "interrupted": the file is whole again, the backup gone.
      {{{bak, stored_file("running")}}, "interrupted", {"ui-state.json"}},
      // Only a missing file is taken from the backup, never a spoiled one.
      {{{"ui-state.json", "{ pas du json"}, {bak, stored_file("draft")}}, "idle", {"ui-state.json", bak}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Starts each case from an empty folder: files left by the one before would change which of
    // them is read.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const auto& [name, text] : c.files) write_text(folder / name, text);
    auto a = call("orch_ui_state_load");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["status"], c.status);
    // The planted files have the task "t" and the default state an empty one, which tells a real
    // read from a fallback.
    EXPECT_EQ(a.value["task"], c.status == "idle" ? "" : "t");
    EXPECT_EQ(testing::entry_names(folder), c.after);
    if (c.status == "interrupted") {
      // The backup is gone by now, so this read can only come from the file that was written back.
      EXPECT_EQ(orch_ui_state_read(home.path()).status, "interrupted");
    }
  }

  // The next save takes the backup's place.
  fs::remove_all(folder);
  fs::create_directories(folder);
  write_text(folder / tmp, stored_file("succeeded"));
  write_text(folder / bak, stored_file("draft"));
  ASSERT_TRUE(call("orch_ui_state_save", {{"state", page_state()}}).ok);
  // The save removes the backup but leaves a temporary file that is not its own.
  EXPECT_EQ(testing::entry_names(folder), (std::set<std::string>{tmp, "ui-state.json"}));
  EXPECT_EQ(orch_ui_state_read(home.path()).task, "Ajoute un score");
}

// The keys of the screen saves a writer began and answered, in order.
struct ScreenSaves {
  std::vector<std::string> begun, answered;
};

// Each line of the writer reads as a kind, a store and a key: B for a save begun, A for one
// answered, E for an error, which fails the test at once.
ScreenSaves screen_saves(const std::string& out) {
  ScreenSaves saves;
  // Complete lines only: a writer killed inside a line never answered it.
  const auto end = out.rfind('\n');
  // Without a line end nothing counts and the lists stay empty. From "B screen k1\nA scr" only the
  // first line is kept, so k1 is begun and not answered.
  std::istringstream in(out.substr(0, end == std::string::npos ? 0 : end + 1));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, store, key;
    words >> kind >> store >> key;
    EXPECT_NE(kind, "E") << line;
    if (kind == "B") saves.begun.push_back(key);
    if (kind == "A") saves.answered.push_back(key);
  }
  return saves;
}

TEST_F(OrchUiStateTest, SlowSaveKilledAtAnyMomentLeavesThePreviousOrTheNewState) {
  // CORVANE_CRASH_SEED replays a failed run.
  const char* replay = std::getenv("CORVANE_CRASH_SEED");
  // The seed is drawn afresh unless one is given, and the trace prints it, so that a failure can
  // be run again with the same random draws.
  const std::uint64_t seed = replay ? std::strtoull(replay, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("graine " + std::to_string(seed));
  std::mt19937_64 rng(seed);

  OrchUiState first = orch_ui_state_default();
  first.task = "avant";
  first.status = "draft";
  // Gives the first round a previous state to fall back on, for a kill that comes before any save
  // is answered.
  ASSERT_TRUE(orch_ui_state_write(home.path(), first));
  std::string previous = first.task;
  int killed_mid_save = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("tour " + std::to_string(round));
    // A separate process is needed because the kill must stop the writer between any two
    // instructions. The round number in its arguments tells its states from those of earlier
    // rounds.
    auto child = Child::spawn(Command(CORVANE_STORE_WRITER)
                                  .arg(home.path().string())
                                  .arg(fmt::format("r{}", round))
                                  .arg(std::to_string(rng()))
                                  .arg("screen"),
                              SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Null});
    ASSERT_TRUE(child) << child.error().display();
    // The output is taken up before the waiting starts: a writer that fills a pipe nobody reads
    // would block and stop saving.
    OutputReader reader(child->take_stdout());
    // The writer saves over and over: once its first state is in, it dies
    // at a random moment of its loop.
    const auto bound = std::chrono::steady_clock::now() + 60s;
    // Polls until the file shows something other than the previous task, with a bound of 60
    // seconds so that a writer that never saves cannot hang the test.
    while (orch_ui_state_read(home.path()).task == previous && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(1ms);
    }
    // Anything from 0 to 19999 microseconds, so that the kill falls at different points of the
    // save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    child->kill_group();
    // The writer must be gone before the folder is examined, or files could still change under the
    // checks.
    ASSERT_TRUE(child->wait());
    reader.finish_by(std::chrono::steady_clock::now() + 5s);
    auto out = reader.join();
    ASSERT_TRUE(out);
    const ScreenSaves saves = screen_saves(*out);
    ASSERT_FALSE(saves.begun.empty());

    // The last state answered as saved, or the one whose save was under way.
    std::set<std::string> allowed;
    // Saves are printed in order, so the count of answers is also the index of the save under way.
    // With k0, k1 and k2 begun and k0 and k1 answered, next is 2 and either k1 or k2 may be on
    // disk. With no answer yet, the previous round's state may still stand.
    const std::size_t next = saves.answered.size();
    allowed.insert(next == 0 ? previous : saves.answered.back());
    if (next < saves.begun.size()) allowed.insert(saves.begun[next]);
    // Counts the round once, however many extra files the kill left.
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      if (e.path().filename() != "ui-state.json") {
        ++killed_mid_save;
        break;
      }
    }
    auto a = call("orch_ui_state_load");
    ASSERT_TRUE(a.ok);
    const std::string loaded = a.value["task"].get<std::string>();
    EXPECT_TRUE(allowed.contains(loaded)) << "chargé : « " << loaded << " »";
    // The next round starts from what was really loaded, whichever of the allowed states that was.
    previous = loaded;
    // What the kill left goes, as a start's sweep would take it, so that the
    // next round counts its own.
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      if (e.path().filename() != "ui-state.json") fs::remove(e.path());
    }
  }
  // Recorded and not asserted, because no random kill is sure to land inside a write.
  RecordProperty("killed_mid_save", killed_mid_save);
}

// Two saves started at one instant, round after round: both answer their
// state and the file holds one of them, alone in its folder.
TEST_F(OrchUiStateTest, SimultaneousSavesAllSucceed) {
  constexpr int kRounds = 60;
  constexpr int kWriters = 2;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    // A new barrier each round holds both threads until the two are ready, so that their writes
    // overlap as much as possible.
    std::barrier start(kWriters);
    // Filled with an error from the start, so a thread that gave no answer cannot pass for a
    // success.
    std::vector<Result<OrchUiState>> answers(kWriters, std::unexpected(std::string("pas de réponse")));
    std::vector<std::thread> writers;
    std::set<std::string> tasks;
    for (int w = 0; w < kWriters; ++w) {
      OrchUiState s = orch_ui_state_default();
      s.task = fmt::format("r{}-w{}", round, w);
      s.status = "draft";
      tasks.insert(s.task);
      // w and s are copied because they end with this turn of the loop, perhaps before the thread
      // runs. The rest is taken by reference and outlives the threads, which are joined within the
      // round. Each thread writes its own slot of answers, so no lock is needed.
      writers.emplace_back([&, w, s] {
        start.arrive_and_wait();
        answers[w] = orch_ui_state_write(home.path(), s);
      });
    }
    for (auto& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) {
      ASSERT_TRUE(answers[w]) << "tour " << round << " : " << answers[w].error();
      EXPECT_EQ(answers[w]->task, fmt::format("r{}-w{}", round, w));
    }
    // Either writer may come last, so both tasks are accepted.
    EXPECT_TRUE(tasks.contains(orch_ui_state_read(home.path()).task)) << "tour " << round;
    EXPECT_EQ(testing::entry_names(file().parent_path()), std::set<std::string>{"ui-state.json"}) << "tour " << round;
  }
}

TEST(OrchUiStateRecord, FileMatchesItsFixtureAndReadsBack) {
  OrchUiState state = orch_ui_state_default();
  state.project_id = "vudizuz-corvane";
  // The quotes and the line break make the fixture cover escaping too.
  state.task = "Ajoute un \"score\"\n";
  state.selected_agents = {"fable", "qwen"};
  state.status = "failed";
  state.updated_at = 1733000000;
  state.last_event = OrchUiEvent{9, "error", "ORCH-FAILED", "refusée"};
  testing::expect_record_fixture("orch-ui-state.json", orch_ui_state_file_text(state));
  // The parsed record is compared without normalising, since reading from JSON cleans nothing.
  EXPECT_EQ(orch_ui_state_from_json(json_parse_strict(orch_ui_state_file_text(state)).value()), state);
  // Without an event the key stays in the file with the value null, hence a second fixture.
  state.last_event.reset();
  testing::expect_record_fixture("orch-ui-state-quiet.json", orch_ui_state_file_text(state));
  EXPECT_EQ(orch_ui_state_from_json(json_parse_strict(orch_ui_state_file_text(state)).value()), state);
}

TEST(OrchTextBounds, SanitizeSkipsWithoutCounting) {
  // Blanks, "/", "." and "é" go and the seven other characters stay.
  EXPECT_EQ(sanitize_identifier("a b/c.d-é_e", 24), "abcd-_e");
  // Dropped characters do not use up the limit: after ten blanks there is still room for 24
  // letters.
  EXPECT_EQ(sanitize_identifier(std::string(10, ' ') + std::string(30, 'z'), 24), std::string(24, 'z'));
  // This cleaner keeps ":" and ".", which sanitize_identifier drops, and it removes the no-break
  // space along with the ordinary blanks.
  EXPECT_EQ(orch_ui_sanitize_id("  \u00a0fable:v1.2 \t"), "fable:v1.2");
  EXPECT_EQ(orch_ui_sanitize_id("ééé"), "");
}

}  // namespace
}  // namespace corvane
