// avi2zeb as the tasks of a batch engine, run as such a task runs it: adds
// into one shard each, searches of single shards, and the merge of their
// results into what one search of the whole collection gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "AppTestSupport.h"
#include "Collection.h"

using apptest::contents;
using apptest::program;
using apptest::ScratchFolder;
using apptest::shellQuoted;
namespace fs = std::filesystem;

namespace {

using Outcome = apptest::ProgramOutcome;

// Parses without exceptions: on malformed text nlohmann returns a discarded value, so a bad output
// shows up as failed expectations on its fields instead of aborting the test.
nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

// The report without its line of the time it was made.
std::string withoutDate(const std::string& html) {
  // Splits the report at each newline and keeps every line that lacks class="meta", adding a
  // newline after each one. For example "a\n<p class=\"meta\">t</p>\nb" becomes "a\nb\n", so two
  // reports made at different times compare equal.
  std::string out;
  size_t at = 0;
  while (at < html.size()) {
    size_t end = html.find('\n', at);
    if (end == std::string::npos) end = html.size();
    const std::string line = html.substr(at, end - at);
    if (line.find("class=\"meta\"") == std::string::npos) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// Per film title: matched frames and the ranges' places.
std::map<std::string, std::string> byTitle(const nlohmann::json& search) {
  // Keyed by title rather than number, because the sharded collection numbers its films per task
  // (1, 1001, 2001 below) while a single index need not. A later film with the same title replaces
  // an earlier one.
  std::map<std::string, std::string> out;
  for (const auto& f : search["films"]) {
    std::string line = std::to_string(f["matched_frames"].get<int>());
    for (const auto& r : f["ranges"])
      line += " [" + std::to_string(r["source_start_ms"].get<int>()) + "-" +
              std::to_string(r["source_end_ms"].get<int>()) + " ~ " +
              std::to_string(r["film_start_ms"].get<int>()) + "-" +
              std::to_string(r["film_end_ms"].get<int>()) + "]";
    out[f["title"].get<std::string>()] = line;
  }
  return out;
}

// SetUp makes three slide films and a query in a scratch folder; the helpers build avi2zeb command
// lines against index/current.dat, beside which ShardPath places the numbered shards.
class ShardTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three films of different lengths, and a query of parts of two.
    clips = {
        apptest::makeSlideVideo(dir, "alpha", {"baboon.jpg", "fruits.jpg", "building.jpg"}, 15),
        apptest::makeSlideVideo(dir, "beta", {"starry_night.jpg", "sudoku.png"}, 15),
        apptest::makeSlideVideo(dir, "gamma",
                                {"stuff.jpg", "aero3.jpg", "butterfly.jpg", "smarties.png"}, 15),
    };
    // Each picture of the query appears in exactly one film: sudoku.png in beta, butterfly.jpg in
    // gamma and fruits.jpg in alpha.
    query =
        apptest::makeSlideVideo(dir, "query", {"sudoku.png", "butterfly.jpg", "fruits.jpg"}, 15);
    // The folder must exist before any task writes current.dat or its shards into it.
    fs::create_directories(dir.file("index"));
    data = dir.file("index/current.dat");
  }
  // Adds -q and the quoted data file; `file` switches to another index, as for the single index
  // one.dat.
  std::string withData(const std::string& rest, const std::string& file = "") const {
    return "-q --data " + shellQuoted(file.empty() ? data : file) + " " + rest;
  }
  std::string clipList() const {
    std::string list;
    for (const std::string& c : clips) list += " " + shellQuoted(c);
    return list;
  }
  // Adds the clips as three tasks running at once; true when all succeeded.
  bool addAsTasks() const {
    // Builds one shell line of three backgrounded subshells, each running one task and writing its
    // exit status to addN. A single runCommand returns only one status for the whole line, so each
    // task's status is read back from its file.
    std::string line;
    for (int i = 0; i < 3; ++i)
      line += "('" + std::string(AVI2ZEB_PROGRAM) + "' " +
              withData("add --tasks 3 --task " + std::to_string(i) + clipList()) +
              " >/dev/null 2>&1; echo $? >" + shellQuoted(dir.file("add" + std::to_string(i))) +
              ") & ";
    // `wait` holds the shell until all three background tasks have ended, so every status file is
    // complete before it is read.
    apptest::runCommand(line + "wait");
    for (int i = 0; i < 3; ++i)
      if (contents(dir.file("add" + std::to_string(i))) != "0\n") return false;
    return true;
  }
  std::string result(int task) const { return dir.file("r" + std::to_string(task) + ".json"); }
  // With no environment the task index is passed as --task; with one, only --tasks 3 is given, so
  // the index must come from the variable. The order "2>&1 >/dev/null" sends stderr to the
  // captured output and discards stdout, so the output holds only messages.
  Outcome searchTask(int task, const std::string& environment = "") const {
    return program(
        withData("search --result " + shellQuoted(result(task)) +
                 (environment.empty() ? " --task " + std::to_string(task) : " --tasks 3") + " " +
                 shellQuoted(query)),
        "2>&1 >/dev/null", environment);
  }

  ScratchFolder dir;
  std::vector<std::string> clips;
  std::string query, data;
};

}  // namespace

TEST_F(ShardTasks, TasksAddOneShardEachAndTheirMergedResultsAreOneSearch) {
  ASSERT_TRUE(addAsTasks());
  // Each task wrote its own shard: one film each, numbered from its task.
  const nlohmann::json list = parsed(program(withData("--json list"), "2>/dev/null").output);
  ASSERT_EQ(list["shards"].size(), 3u) << list.dump();
  std::vector<int> numbers;
  for (const auto& f : list["films"]) numbers.push_back(f["number"]);
  // The expected numbers start each shard's films at 1000 times its task index plus one: task 0
  // gives 1, task 1 gives 1001 and task 2 gives 2001.
  EXPECT_EQ(numbers, (std::vector<int>{1, 1001, 2001}));
  for (const auto& s : list["shards"]) EXPECT_EQ(s["films"], 1) << list.dump();
  // The longest film goes first into the first part.
  EXPECT_EQ(list["films"][0]["title"], "gamma.avi");

  // The task index from either batch engine's variable.
  ASSERT_EQ(searchTask(0).exitCode, 0);
  ASSERT_EQ(searchTask(1, "SLURM_ARRAY_TASK_ID=1").exitCode, 0);
  ASSERT_EQ(searchTask(2, "JOB_COMPLETION_INDEX=2").exitCode, 0);

  // Merged in every order: one output, the one of a search of the whole.
  const std::string csv = dir.file("out.csv"), html = dir.file("out.html");
  // The unsharded search is the reference: its stdout, CSV frames and report (without the date
  // line) are what every merge must reproduce.
  const Outcome whole = program(withData("search --frames " + shellQuoted(csv) + " --report " +
                                         shellQuoted(html) + " " + shellQuoted(query)),
                                "2>/dev/null");
  ASSERT_EQ(whole.exitCode, 0) << whole.output;
  const std::string wholeCsv = contents(csv), wholeHtml = withoutDate(contents(html));
  const std::string wholeJson =
      program(withData("--json search " + shellQuoted(query)), "2>/dev/null").output;
  std::vector<int> order = {0, 1, 2};
  // The order starts sorted, so next_permutation visits all six orders of the three results before
  // it returns false.
  do {
    std::string results;
    for (const int i : order) results += " " + shellQuoted(result(i));
    const Outcome text =
        program("merge --frames " + shellQuoted(csv) + " --report " + shellQuoted(html) + results,
                "2>" + shellQuoted(dir.file("merge.log")));
    ASSERT_EQ(text.exitCode, 0) << text.output << contents(dir.file("merge.log"));
    EXPECT_EQ(text.output, whole.output);
    EXPECT_EQ(contents(csv), wholeCsv);
    EXPECT_EQ(withoutDate(contents(html)), wholeHtml);
    const Outcome json = program("--json merge" + results, "2>/dev/null");
    EXPECT_EQ(json.output, wholeJson);
  } while (std::next_permutation(order.begin(), order.end()));

  // The films, shares and ranges of one index holding the same films.
  const std::string one = dir.file("one.dat");
  // Without --tasks, the add writes all three clips into one data file, one.dat.
  ASSERT_EQ(program(withData("add" + clipList(), one)).exitCode, 0);
  const nlohmann::json merged = parsed(wholeJson)["searches"][0];
  const nlohmann::json single =
      parsed(program(withData("--json search " + shellQuoted(query), one), "2>/dev/null")
                 .output)["searches"][0];
  EXPECT_EQ(byTitle(merged), byTitle(single));
  // Requiring real matches keeps the equality above from passing on two empty results.
  for (const auto& f : merged["films"])
    EXPECT_GT(f["matched_frames"].get<int>(), 10) << merged.dump();
}

TEST_F(ShardTasks, AFailedOrMissingShardIsNamedAndNothingIsMerged) {
  ASSERT_TRUE(addAsTasks());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(searchTask(i).exitCode, 0);
  const std::string good1 = contents(result(1));
  // The shard's bytes are kept so it can be restored after the damage test.
  const std::string shard2 = contents(avi2zeb::ShardPath(data, 2));
  // A bit of the second shard's film table: its task fails and says so.
  {
    // The byte at the offset that the comment above places in the film table has bit 0x04 flipped
    // in place. The block closes the stream, flushing it, before the next program reads the shard.
    std::fstream f(avi2zeb::ShardPath(data, 2), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(22 + 64);
    const char c = static_cast<char>(f.get());
    f.seekp(22 + 64);
    f.put(static_cast<char>(c ^ 0x04));
  }
  // Tasks count from 0 and shards from 1: task 1 searches shard 2, the damaged current.2.dat.
  const Outcome failed = searchTask(1);
  EXPECT_EQ(failed.exitCode, 2);
  EXPECT_TRUE(failed.has("current.2.dat: the index cannot be loaded")) << failed.output;
  const std::string report = dir.file("report.html");
  const std::string all =
      " " + shellQuoted(result(0)) + " " + shellQuoted(result(1)) + " " + shellQuoted(result(2));
  // The merge is given task 1's failed result. It must name the shard and its file and write no
  // report.
  const Outcome merge = program("merge --report " + shellQuoted(report) + all);
  EXPECT_EQ(merge.exitCode, 2);
  EXPECT_TRUE(merge.has("shard 2 (")) << merge.output;
  EXPECT_TRUE(merge.has("current.2.dat) failed: ")) << merge.output;
  EXPECT_FALSE(fs::exists(report));

  // A result that is missing, left out, given twice, cut short, or of another
  // search.
  std::ofstream(result(1)) << good1;
  // Restoring both the good result and the shard's bytes means each case below has exactly one
  // thing wrong.
  std::ofstream(avi2zeb::ShardPath(data, 2), std::ios::binary) << shard2;
  const std::string other = dir.file("other.json");
  // A task-1 result of a search for clips[0] instead of the query: a valid shard result, but from
  // a different search.
  ASSERT_EQ(program(withData("search --task 1 --result " + shellQuoted(other) + " " +
                             shellQuoted(clips[0])),
                    "2>/dev/null")
                .exitCode,
            0);
  // The first half of a valid result, which no longer parses as JSON.
  std::ofstream(dir.file("cut.json")) << good1.substr(0, good1.size() / 2);
  const struct {
    std::string results;
    std::string error;
  } cases[] = {
      {shellQuoted(result(0)) + " " + shellQuoted(dir.file("gone.json")) + " " +
           shellQuoted(result(2)),
       "gone.json: it cannot be read"},
      {shellQuoted(result(0)) + " " + shellQuoted(result(2)),
       "shard 2 of the collection has no result"},
      {shellQuoted(result(0)) + " " + shellQuoted(result(1)) + " " + shellQuoted(result(1)) + " " +
           shellQuoted(result(2)),
       "has two results"},
      {shellQuoted(result(0)) + " " + shellQuoted(dir.file("cut.json")) + " " +
           shellQuoted(result(2)),
       "cut.json: not a shard's result"},
      {shellQuoted(result(0)) + " " + shellQuoted(other) + " " + shellQuoted(result(2)),
       "searched other videos or frames"},
      {shellQuoted(data), "not a shard's result"},
  };
  for (const auto& c : cases) {
    const Outcome r = program("merge --report " + shellQuoted(report) + " " + c.results);
    EXPECT_EQ(r.exitCode, 2) << c.results;
    EXPECT_TRUE(r.has(c.error)) << c.results << "\n" << r.output;
    EXPECT_FALSE(fs::exists(report));
  }
  // The same three results, all intact now, merge cleanly. This shows that each refusal came from
  // its own input.
  EXPECT_EQ(program("merge" + all).exitCode, 0);

  // A task whose shard does not exist.
  const Outcome missing = program(withData(
      "search --task 5 --result " + shellQuoted(dir.file("r5.json")) + " " + shellQuoted(query)));
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_TRUE(missing.has("current.6.dat: shard 6 of the index does not exist")) << missing.output;
  const nlohmann::json told = parsed(contents(dir.file("r5.json")));
  EXPECT_EQ(told["shard"]["number"], 6) << told.dump();
}

TEST_F(ShardTasks, TaskIndexesAndCountsAreChecked) {
  const struct {
    std::string environment, arguments, error;
  } cases[] = {
      {"", "add --tasks 3 a.avi",
       "--tasks needs --task, or SLURM_ARRAY_TASK_ID or JOB_COMPLETION_INDEX set"},
      {"SLURM_ARRAY_TASK_ID=5", "add --tasks 3 a.avi", "task 5 is not one of the 3 tasks (0 to 2)"},
      {"JOB_COMPLETION_INDEX=x", "search --tasks 3 a.avi",
       "JOB_COMPLETION_INDEX is not a task index: 'x'"},
      {"", "add --task 1 a.avi", "add --task needs --tasks, the number of tasks"},
      {"", "--task -1 search a.avi", "--task needs a task index (0, 1, ...), not '-1'"},
      {"", "--tasks 0 search a.avi", "--tasks needs a number of tasks (1, 2, ...), not '0'"},
      {"", "--task 1 list", "--task goes with add or search"},
      {"", "--result r.json list", "--result goes with search"},
      {"", "merge", "merge needs at least one result"},
  };
  for (const auto& c : cases) {
    // `env -u` removes both task variables, so a value inherited from a real batch job cannot
    // change the outcome; each case's own setting then applies.
    const Outcome r =
        program("--data " + shellQuoted(data) + " " + c.arguments, "2>&1",
                "env -u SLURM_ARRAY_TASK_ID -u JOB_COMPLETION_INDEX " + c.environment);
    EXPECT_EQ(r.exitCode, 1) << c.arguments;
    // Each message must appear as a whole line with the program's prefix, and every case must end
    // with exit status 1.
    EXPECT_TRUE(r.has("avi2zeb: " + c.error + "\n")) << c.arguments << "\n" << r.output;
  }
  // A task with no video of its own still leaves its (empty) shard.
  ASSERT_EQ(program(withData("add --tasks 5 --task 4 " + shellQuoted(clips[1]))).exitCode, 0);
  EXPECT_TRUE(fs::exists(avi2zeb::ShardPath(data, 5)));
  EXPECT_TRUE(parsed(program(withData("--json list"), "2>/dev/null").output)["films"].empty());
}
