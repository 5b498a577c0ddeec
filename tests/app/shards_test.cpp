// A collection split into shards by a small memory budget, driven through
// the real avi2zeb program on real videos: numbering and identity across the
// shards, searches that give the ranges of one index, removal, clearing, a
// kill while a new shard is started, and a damaged shard refused while the
// others stay in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <thread>

#include "AppTestSupport.h"
#include "Collection.h"
#include "DataHeader.h"

using apptest::contents;
using apptest::program;
using apptest::ScratchFolder;
using apptest::shellQuoted;
namespace fs = std::filesystem;

namespace {

using Outcome = apptest::ProgramOutcome;

nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

// What a search found of each film: number, matched frames and the ranges'
// places (not the similarities, which depend on the tree a film sits in).
std::vector<std::string> found(const nlohmann::json& search) {
  std::vector<std::string> out;
  for (const auto& f : search["films"]) {
    std::string line = std::to_string(f["number"].get<int>()) + ":" +
                       std::to_string(f["matched_frames"].get<int>());
    for (const auto& r : f["ranges"])
      line += " [" + std::to_string(r["source_start_ms"].get<int>()) + "-" +
              std::to_string(r["source_end_ms"].get<int>()) + " ~ " +
              std::to_string(r["film_start_ms"].get<int>()) + "-" +
              std::to_string(r["film_end_ms"].get<int>()) + " " +
              std::to_string(r["frames"].get<int>()) + "]";
    out.push_back(line);
  }
  return out;
}

class Shards : public ::testing::Test {
 protected:
  void SetUp() override {
    // Films 1 and 2 show the same pictures, the second mirrored, and so do
    // films 3 and 4: a shard of films 1 and 2 holds about twice the keys of
    // film 1 alone.
    const std::vector<std::vector<std::string>> pictures = {
        {"baboon.jpg", "fruits.jpg", "building.jpg"},
        {"starry_night.jpg", "sudoku.png", "smarties.png"},
        {"stuff.jpg", "aero3.jpg", "butterfly.jpg"},
    };
    for (size_t i = 0; i < 5; ++i) {
      std::vector<cv::Mat> frames = apptest::slideShow(pictures[i / 2], 15);
      if (i % 2 == 1)
        for (cv::Mat& f : frames) cv::flip(f, f, 1);
      clips.push_back(dir.file("clip" + std::to_string(i + 1) + ".avi"));
      ASSERT_TRUE(apptest::writeVideo(clips.back(), frames));
    }
    query = apptest::makeSlideVideo(dir, "query", {"sudoku.png", "smarties.png"}, 15);
    fs::create_directories(dir.file("index"));
    data = dir.file("index/current.dat");
    // The budget: a shard of film 1 or of film 3 takes the next film (its
    // estimate, twice its memory, stays within), a shard of films 1 and 2 or
    // of films 3 and 4 does not take a third (half as much again passes it).
    const double one = std::max(packedBytes({0}), packedBytes({2}));
    const double two = std::min(packedBytes({0, 1}), packedBytes({2, 3}));
    ASSERT_LT(2 * one, 1.5 * two);
    budget = std::to_string(
        static_cast<uint64_t>((2 * one + 1.5 * two) / 2 * avi2zeb::kMemoryPerPackedByte));
  }
  // The engine block's bytes of an index of the given clips.
  double packedBytes(const std::vector<size_t>& films) {
    const std::string probe = dir.file("probe" + std::to_string(++probes) + ".dat");
    std::string line = "-q --data " + shellQuoted(probe) + " add";
    for (const size_t f : films) line += " " + shellQuoted(clips[f]);
    EXPECT_EQ(program(line, "2>/dev/null").exitCode, 0);
    const nlohmann::json list =
        parsed(program("--data " + shellQuoted(probe) + " --json list", "2>/dev/null").output);
    return list["shards"][0]["packed_bytes"].get<double>();
  }
  std::string withData(const std::string& rest, const std::string& file = "") const {
    return "--data " + shellQuoted(file.empty() ? data : file) + " " + rest;
  }
  std::string addAll(size_t from, size_t to) const {
    std::string line = "--shard-budget=" + budget + " add";
    for (size_t i = from; i < to; ++i) line += " " + shellQuoted(clips[i]);
    return line;
  }
  std::string shard(int n) const { return avi2zeb::ShardPath(data, n); }
  // Every file of the index folder, with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir.file("index")))
      out[e.path().filename().string()] = contents(e.path().string());
    return out;
  }

  ScratchFolder dir;
  std::vector<std::string> clips;
  std::string query, data, budget;
  int probes = 0;
};

}  // namespace

TEST_F(Shards, FiveFilmsSplitIntoThreeShardsAndWorkAsOneCollection) {
  const Outcome add = program(withData(addAll(0, 5)));
  ASSERT_EQ(add.exitCode, 0) << add.output;
  for (int n = 1; n <= 5; ++n)
    EXPECT_TRUE(add.has("as film " + std::to_string(n) + " \"clip" + std::to_string(n) + ".avi\""))
        << add.output;
  EXPECT_TRUE(add.has("goes on in a new shard")) << add.output;
  ASSERT_TRUE(fs::exists(shard(2)) && fs::exists(shard(3)))
      << budget << "\n"
      << add.output << program(withData("--json list")).output;
  EXPECT_FALSE(fs::exists(shard(4)));

  // One numbering over the shards; each shard alone is a whole data file.
  const nlohmann::json list = parsed(program(withData("--json list"), "2>/dev/null").output);
  ASSERT_EQ(list["films"].size(), 5u) << list.dump();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(list["films"][i]["number"], i + 1);
    EXPECT_EQ(list["films"][i]["title"], "clip" + std::to_string(i + 1) + ".avi");
  }
  ASSERT_EQ(list["shards"].size(), 3u);
  EXPECT_EQ(list["shards"][0]["films"], 2);
  EXPECT_EQ(list["shards"][1]["films"], 2);
  EXPECT_EQ(list["shards"][2]["films"], 1);
  const nlohmann::json alone =
      parsed(program(withData("--json list", shard(2)), "2>/dev/null").output);
  ASSERT_EQ(alone["films"].size(), 2u);
  EXPECT_EQ(alone["films"][0]["number"], 3);
  EXPECT_EQ(alone["films"][1]["title"], "clip4.avi");
  EXPECT_EQ(avi2zeb::readDataFile(shard(2)).status, avi2zeb::DataFileStatus::Ok);

  // Identity across shards: a copy of film 1 under another name is known,
  // and a new film with film 2's title gets a title of its own.
  fs::create_directories(dir.file("copies"));
  fs::copy_file(clips[0], dir.file("copies/renamed.avi"));
  const auto before = files();
  const Outcome again =
      program(withData(addAll(0, 0) + " " + shellQuoted(dir.file("copies/renamed.avi"))));
  EXPECT_EQ(again.exitCode, 4) << "both were left out as already stored";
  EXPECT_TRUE(again.has("Already stored: \"renamed.avi\" is film 1 \"clip1.avi\"")) << again.output;
  EXPECT_EQ(files(), before) << "nothing is written for a film already stored";
  const std::string other =
      apptest::makeSlideVideo(dir, "copies/clip2", {"leuvenA.jpg", "graf1.png", "blox.jpg"}, 15);
  const Outcome named = program(withData(addAll(0, 0) + " " + shellQuoted(other)));
  ASSERT_EQ(named.exitCode, 0) << named.output;
  EXPECT_TRUE(named.has("as film 6 \"clip2 (2).avi\"")) << named.output;

  // The shards' search gives the ranges of one index of the same films.
  const std::string one = dir.file("one.dat");
  std::string all = "add";
  for (const std::string& c : clips) all += " " + shellQuoted(c);
  ASSERT_EQ(program(withData(all + " " + shellQuoted(other), one), "2>/dev/null").exitCode, 0);
  const Outcome sharded = program(withData("--json search " + shellQuoted(query)), "2>/dev/null");
  const Outcome whole =
      program(withData("--json search " + shellQuoted(query), one), "2>/dev/null");
  ASSERT_EQ(sharded.exitCode, 0) << sharded.output;
  const nlohmann::json s = parsed(sharded.output)["searches"][0];
  EXPECT_EQ(found(s), found(parsed(whole.output)["searches"][0]));
  EXPECT_GT(s["films"][2]["matched_frames"].get<int>(), 10) << s.dump();  // clip3

  // Removing a film of the second shard changes that shard only.
  const auto kept = files();
  const Outcome removed = program(withData("remove clip3.avi"));
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_TRUE(removed.has("Removed film 3 \"clip3.avi\".")) << removed.output;
  const auto after = files();
  EXPECT_EQ(after.at("current.dat"), kept.at("current.dat"));
  EXPECT_EQ(after.at("current.3.dat"), kept.at("current.3.dat"));
  EXPECT_NE(after.at("current.2.dat"), kept.at("current.2.dat"));
  const nlohmann::json listed = parsed(program(withData("--json list"), "2>/dev/null").output);
  std::vector<int> numbers;
  for (const auto& f : listed["films"]) numbers.push_back(f["number"]);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 4, 5, 6}));
  const nlohmann::json later =
      parsed(program(withData("--json search " + shellQuoted(query)), "2>/dev/null").output);
  for (const auto& f : later["searches"][0]["films"]) EXPECT_NE(f["number"], 3);

  // Clearing empties the whole collection.
  const Outcome cleared = program(withData("clear --yes"));
  ASSERT_EQ(cleared.exitCode, 0) << cleared.output;
  EXPECT_FALSE(fs::exists(shard(2)));
  EXPECT_FALSE(fs::exists(shard(3)));
  EXPECT_TRUE(parsed(program(withData("--json list"), "2>/dev/null").output)["films"].empty());
}

TEST_F(Shards, AKillWhileANewShardIsStartedLeavesTheCollectionWhole) {
  // Two films fill the first shard; the third starts the second.
  std::vector<size_t> kept;
  for (const int delayMs : {30, 150, 300, 500, 800}) {
    for (const auto& e : fs::directory_iterator(dir.file("index"))) fs::remove(e.path());
    ASSERT_EQ(program(withData(addAll(0, 2)), "2>/dev/null").exitCode, 0);
    const auto firstShard = contents(data);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      const std::string budgetOption = "--shard-budget=" + budget;
      std::vector<const char*> argv = {
          AVI2ZEB_PROGRAM,  "--data",         data.c_str(),     "add",  budgetOption.c_str(),
          clips[2].c_str(), clips[3].c_str(), clips[4].c_str(), nullptr};
      execv(AVI2ZEB_PROGRAM, const_cast<char**>(argv.data()));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    // The first shard is as it was; the collection lists its films in order,
    // each shard whole; the batch then completes over what was kept.
    EXPECT_EQ(contents(data), firstShard) << delayMs;
    const Outcome list = program(withData("--json list"), "2>/dev/null");
    ASSERT_EQ(list.exitCode, 0) << delayMs << "\n" << list.output;
    const nlohmann::json films = parsed(list.output)["films"];
    kept.push_back(films.size());
    for (size_t i = 0; i < films.size(); ++i) {
      EXPECT_EQ(films[i]["number"], static_cast<int>(i) + 1) << delayMs;
      EXPECT_EQ(films[i]["title"], "clip" + std::to_string(i + 1) + ".avi") << delayMs;
    }
    // The films kept are left out as already stored (exit status 4).
    const Outcome again = program(withData(addAll(0, 5)), "2>/dev/null");
    ASSERT_EQ(again.exitCode, films.empty() ? 0 : 4) << delayMs << "\n" << again.output;
    const nlohmann::json all = parsed(program(withData("--json list"), "2>/dev/null").output);
    EXPECT_EQ(all["films"].size(), 5u) << delayMs;
    EXPECT_EQ(all["shards"].size(), 3u) << delayMs;
    for (const auto& e : fs::directory_iterator(dir.file("index"))) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "current.dat" || name == "current.2.dat" || name == "current.3.dat" ||
                  name == "current.dat.lock")
          << delayMs << " " << name;
    }
  }
  std::cout << "[ figures  ] films kept after each kill:";
  for (const size_t n : kept) std::cout << " " << n;
  std::cout << "\n";
}

TEST_F(Shards, ADamagedShardIsRefusedAndTheOthersStayInUse) {
  ASSERT_EQ(program(withData(addAll(0, 5)), "2>/dev/null").exitCode, 0);
  ASSERT_TRUE(fs::exists(shard(3)));
  // One bit of the second shard's film table.
  {
    std::fstream f(shard(2), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(22 + 64);
    const char c = static_cast<char>(f.get());
    f.seekp(22 + 64);
    f.put(static_cast<char>(c ^ 0x04));
  }
  const auto damaged = files();

  // Readers name it and go on with the rest (exit status 2).
  const Outcome list = program(withData("--json list"), "2>&1 >/dev/null");
  EXPECT_EQ(list.exitCode, 2);
  EXPECT_TRUE(list.has("current.2.dat: the index cannot be loaded")) << list.output;
  const nlohmann::json films = parsed(program(withData("--json list"), "2>/dev/null").output);
  std::vector<int> numbers;
  for (const auto& f : films["films"]) numbers.push_back(f["number"]);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 5}));
  const Outcome search = program(withData("--json search " + shellQuoted(clips[0])), "2>/dev/null");
  EXPECT_EQ(search.exitCode, 2);
  const nlohmann::json s = parsed(search.output)["searches"][0];
  EXPECT_EQ(s["films"][0]["number"], 1);
  EXPECT_GT(s["films"][0]["matched_frames"].get<int>(), 30) << s.dump();

  // Writers refuse and change nothing; clear starts afresh.
  const Outcome add = program(withData(addAll(0, 0) + " " + shellQuoted(query)));
  EXPECT_EQ(add.exitCode, 2);
  EXPECT_TRUE(add.has("current.2.dat")) << add.output;
  EXPECT_EQ(program(withData("remove 1")).exitCode, 2);
  EXPECT_EQ(files(), damaged);
  ASSERT_EQ(program(withData("clear --yes")).exitCode, 0);
  EXPECT_FALSE(fs::exists(shard(2)));
  EXPECT_EQ(program(withData(addAll(0, 1)), "2>/dev/null").exitCode, 0);
}

TEST_F(Shards, TemporariesOfKilledShardSavesAreRemovedByTheNextWriter) {
  ASSERT_EQ(program(withData(addAll(0, 3)), "2>/dev/null").exitCode, 0);
  ASSERT_TRUE(fs::exists(dir.file("index/current.2.dat")));
  ASSERT_FALSE(fs::exists(dir.file("index/current.3.dat")));
  // What saves killed midway leave: of the first shard, of the second, and
  // of the third that an add was starting.
  const std::vector<std::string> left = {".current.dat.tmp-a1b2c3", ".current.2.dat.tmp-d4e5f6",
                                         ".current.3.dat.tmp-g7h8i9"};
  for (const std::string& name : left) std::ofstream(dir.file("index/" + name)) << "partial";
  const std::string unrelated = dir.file("index/.current.4.dat.tmp-j1k2l3");
  std::ofstream(unrelated) << "not of a shard that is or may be started";
  // A reader leaves them; the next writer (adding nothing new) removes them.
  ASSERT_EQ(program(withData("list"), "2>/dev/null").exitCode, 0);
  for (const std::string& name : left) EXPECT_TRUE(fs::exists(dir.file("index/" + name))) << name;
  ASSERT_EQ(program(withData(addAll(0, 3)), "2>/dev/null").exitCode, 4);  // all already stored
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(dir.file("index/" + name))) << name;
  EXPECT_TRUE(fs::exists(unrelated));
}
