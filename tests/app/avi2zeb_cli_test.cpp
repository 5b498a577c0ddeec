// The avi2zeb program itself, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <opencv2/core/persistence.hpp>
#include <sstream>

#include "AppTestSupport.h"
#include "InstanceLock.h"
#include "Messages.h"

using apptest::ScratchFolder;

namespace {

using Outcome = apptest::ProgramOutcome;
using apptest::shellQuoted;

// Standard output and, by default, standard error too (`errors` says where
// standard error goes).
Outcome program(const std::string& arguments, const std::string& environment = "",
                const std::string& errors = "2>&1") {
  return apptest::runCommand(environment + " '" + AVI2ZEB_PROGRAM + "' " + arguments + " " +
                             errors);
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Avi2zeb : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = apptest::makeSlideVideo(dir, "alpha", {"baboon.jpg", "fruits.jpg", "building.jpg"}, 15);
    beta = apptest::makeSlideVideo(dir, "beta", {"starry_night.jpg", "sudoku.png", "smarties.png"},
                                   15);
    query = apptest::makeSlideVideo(dir, "query", {"sudoku.png", "smarties.png"}, 15);
    data = dir.file("index/current.dat");
  }
  std::string withData(const std::string& rest) const {
    return "--data " + shellQuoted(data) + " " + rest;
  }
  ScratchFolder dir;
  std::string alpha, beta, query, data;
};

}  // namespace

TEST_F(Avi2zeb, WrongCommandLinesAreRefusedWithTheUsage) {
  const struct {
    const char* arguments;
    const char* error;
  } cases[] = {
      {"", "no command"},
      {"frobnicate", "unknown command frobnicate"},
      {"add", "add needs at least one video"},
      {"search", "search needs one video"},
      {"search a.avi b.avi", "search needs one video"},
      {"list extra.avi", "list takes no video"},
      {"--moments many list", "--moments needs a count"},
      {"--data", "--data needs a value"},
      {"--colour list", "unknown option --colour"},
  };
  for (const auto& c : cases) {
    const Outcome r = program(c.arguments);
    EXPECT_EQ(r.exitCode, 1) << c.arguments;
    EXPECT_TRUE(r.has(c.error)) << c.arguments << "\n" << r.output;
    EXPECT_TRUE(r.has("Usage: avi2zeb")) << c.arguments;
  }
  const Outcome help = program("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.has("Usage: avi2zeb"));
}

TEST_F(Avi2zeb, AddSearchListAndClearAcrossRuns) {
  Outcome r = program(withData("add " + shellQuoted(alpha) + " " + shellQuoted(beta)));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("Added \"alpha\": 45 frames")) << r.output;
  EXPECT_TRUE(r.has("Added \"beta\": 45 frames")) << r.output;
  ASSERT_TRUE(std::filesystem::exists(data));

  // A refused add is a failure of the command.
  r = program(withData("add " + shellQuoted(alpha)));
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_TRUE(r.has(avi2zeb::text::kAlreadyAdded)) << r.output;

  r = program(withData("list"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("   1  alpha")) << r.output;
  EXPECT_TRUE(r.has("   2  beta")) << r.output;
  EXPECT_TRUE(r.has("0:00:01")) << r.output;
  EXPECT_FALSE(r.has("   3  ")) << r.output;

  r = program(withData("--moments 2 search " + shellQuoted(query)));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("Processing is finished! 30 frames searched.")) << r.output;
  EXPECT_TRUE(r.has("Intersection")) << r.output;
  EXPECT_TRUE(r.has("\"beta.avi\" in \"query.avi\":")) << r.output;
  EXPECT_FALSE(r.has("\"alpha.avi\" in \"query.avi\":")) << r.output;
  EXPECT_TRUE(r.has(" more")) << r.output;  // the moments beyond the first two

  r = program(withData("clear"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = program(withData("list"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(r.has("alpha")) << r.output;
  EXPECT_TRUE(r.has("Associative bases ......... 1\n")) << r.output;
}

TEST_F(Avi2zeb, DefaultDataFileLivesBesideTheDocumentsFolder) {
  const std::string home = dir.file("home");
  std::filesystem::create_directories(home + "/Documents");
  const Outcome r = program("add " + shellQuoted(beta), "HOME=" + shellQuoted(home));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(home + "/AVI_2_ZEB/current.dat"));
  EXPECT_FALSE(std::filesystem::exists(home + "/Documents/AVI_2_ZEB"));
}

TEST_F(Avi2zeb, VideoThatCannotBeOpenedIsReported) {
  const Outcome r = program(withData("add " + shellQuoted(dir.file("missing"))));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.has("The application cannot open this file: " + dir.file("missing.avi") +
                    ".\nCheck video codec please."))
      << r.output;
  const Outcome s = program(withData("search " + shellQuoted(dir.file("missing.avi"))));
  EXPECT_EQ(s.exitCode, 2);
}

TEST_F(Avi2zeb, SecondInstanceOnTheSameDataLeaves) {
  std::filesystem::create_directories(dir.file("index"));
  avi2zeb::InstanceLock first(dir.file("index"));
  ASSERT_TRUE(first.held());
  const Outcome r = program(withData("add " + shellQuoted(alpha)));
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(r.has(avi2zeb::text::kAlreadyRunning)) << r.output;
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST_F(Avi2zeb, DamagedDataFileIsNeverOverwritten) {
  ASSERT_EQ(program(withData("add " + shellQuoted(alpha))).exitCode, 0);
  std::string bytes = contents(data);
  bytes.resize(bytes.size() - 10);
  std::ofstream(data, std::ios::binary) << bytes;
  const Outcome r = program(withData("add " + shellQuoted(beta)));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.has(avi2zeb::text::kLoadFault)) << r.output;
  EXPECT_TRUE(r.has("the versioned part")) << r.output;
  EXPECT_EQ(contents(data), bytes);
  // "clear" starts the index afresh.
  EXPECT_EQ(program(withData("clear")).exitCode, 0);
  EXPECT_EQ(program(withData("list")).exitCode, 0);
}

TEST_F(Avi2zeb, DemoVideoIsWrittenBesideTheDataFile) {
  const Outcome r = program(withData("--demo -v add " + shellQuoted(beta)));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has(avi2zeb::text::kDemoActive)) << r.output;
  EXPECT_GE(apptest::countFrames(dir.file("index/demo.avi")), 45);
}

namespace {

std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream cells(line);
    while (std::getline(cells, field, ',')) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.push_back("");
    rows.push_back(fields);
  }
  return rows;
}

}  // namespace

TEST_F(Avi2zeb, SearchWritesOneCsvLinePerFrameAndTheResultsAsJson) {
  ASSERT_EQ(program(withData("add " + shellQuoted(alpha) + " " + shellQuoted(beta))).exitCode, 0);
  const std::string csv = dir.file("frames.csv");
  const Outcome r =
      program(withData("--json --frames " + shellQuoted(csv) + " search " + shellQuoted(query)), "",
              "2>/dev/null");
  ASSERT_EQ(r.exitCode, 0) << r.output;

  // Standard output is the JSON alone.
  cv::FileStorage json(
      r.output, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
  ASSERT_TRUE(json.isOpened()) << r.output;
  EXPECT_EQ(static_cast<std::string>(json["source"]["title"]), "query");
  EXPECT_EQ(static_cast<int>(json["source"]["length_ms"]), 1200);
  ASSERT_EQ(static_cast<int>(json["frames"]), 30);
  const cv::FileNode films = json["films"];
  ASSERT_EQ(films.size(), 2u);
  const char* titles[] = {"alpha", "beta"};
  int matched[2] = {0, 0};
  std::vector<std::pair<int, int>> moments[2];
  for (int i = 0; i < 2; ++i) {
    const cv::FileNode f = films[i];
    EXPECT_EQ(static_cast<int>(f["number"]), i + 1);
    EXPECT_EQ(static_cast<std::string>(f["title"]), titles[i]);
    EXPECT_EQ(static_cast<int>(f["length_ms"]), 1800);
    EXPECT_EQ(static_cast<std::string>(f["length"]), "0:00:01");
    matched[i] = static_cast<int>(f["matched_frames"]);
    EXPECT_NEAR(static_cast<double>(f["intersection"]), matched[i] * 100.0 / 30, 1e-4);
    char share[32];
    std::snprintf(share, sizeof share, "%5.2f %%", matched[i] * 100.0 / 30);
    EXPECT_EQ(static_cast<std::string>(f["share"]), share);
    ASSERT_EQ(f["moments"].size(), static_cast<size_t>(matched[i]));
    for (const cv::FileNode m : f["moments"])
      moments[i].emplace_back(static_cast<int>(m["source_ms"]), static_cast<int>(m["film_ms"]));
  }
  EXPECT_GE(matched[1], 22);  // the query is beta's last two pictures
  EXPECT_LE(matched[0], 3);

  // The CSV: a header, then one line per processed frame in order.
  const auto rows = csvRows(contents(csv));
  ASSERT_EQ(rows.size(), 31u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"source_ms", "film", "title", "film_ms",
                                                "similarity", "flat"}));
  std::vector<std::pair<int, int>> fromCsv[2];
  for (int k = 1; k <= 30; ++k) {
    const auto& row = rows[k];
    ASSERT_EQ(row.size(), 6u) << k;
    EXPECT_EQ(std::stoi(row[0]), (k - 1) * 40) << k;  // 25 fps: the frame's own time
    EXPECT_EQ(row[5], "0") << k;                        // slides are never flat
    const double similarity = std::stod(row[4]);
    if (row[1].empty()) {
      EXPECT_EQ(row[2], "") << k;
      EXPECT_EQ(row[3], "") << k;
      EXPECT_GE(similarity, 0.0) << k;
      continue;
    }
    const int film = std::stoi(row[1]);
    ASSERT_TRUE(film == 1 || film == 2) << k;
    EXPECT_EQ(row[2], titles[film - 1]) << k;
    EXPECT_GT(similarity, 0.0) << k;
    EXPECT_LE(similarity, 1.0) << k;
    fromCsv[film - 1].emplace_back(std::stoi(row[0]), std::stoi(row[3]));
  }
  // Every matched frame of the CSV is a matched moment of the JSON.
  EXPECT_EQ(fromCsv[0], moments[0]);
  EXPECT_EQ(fromCsv[1], moments[1]);
  // Beta's last two pictures begin at frame 15 of 45: 600 ms onward.
  for (const auto& [sourceMs, filmMs] : moments[1]) EXPECT_GE(filmMs, 560) << sourceMs;
}

TEST_F(Avi2zeb, ListAsJsonAndOptionsOnlyWithTheirCommands) {
  ASSERT_EQ(program(withData("add " + shellQuoted(beta))).exitCode, 0);
  const Outcome r = program(withData("--json list"), "", "2>/dev/null");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  cv::FileStorage json(
      r.output, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
  ASSERT_TRUE(json.isOpened()) << r.output;
  ASSERT_EQ(json["films"].size(), 1u);
  EXPECT_EQ(static_cast<std::string>(json["films"][0]["title"]), "beta");
  EXPECT_EQ(static_cast<int>(json["films"][0]["length_ms"]), 1800);
  EXPECT_GT(static_cast<int>(json["engine"]["bases"]), 1);

  const struct {
    const char* arguments;
    const char* error;
  } cases[] = {
      {"--frames f.csv list", "--frames goes with search"},
      {"--frames f.csv add x.avi", "--frames goes with search"},
      {"--json clear", "--json goes with search or list"},
      {"--frames", "--frames needs a value"},
  };
  for (const auto& c : cases) {
    const Outcome bad = program(c.arguments);
    EXPECT_EQ(bad.exitCode, 1) << c.arguments;
    EXPECT_TRUE(bad.has(c.error)) << c.arguments << "\n" << bad.output;
  }
  // A frames file that cannot be written fails before the search runs.
  const Outcome unwritable =
      program(withData("--frames " + shellQuoted(dir.file("no/such/folder/f.csv")) + " search " +
                       shellQuoted(query)));
  EXPECT_EQ(unwritable.exitCode, 2);
  EXPECT_TRUE(unwritable.has("cannot be written")) << unwritable.output;
}

TEST_F(Avi2zeb, EachFailureEndsWithItsStatusAndOneMessageLine) {
  ASSERT_EQ(program(withData("add " + shellQuoted(alpha))).exitCode, 0);
  const std::string damaged = dir.file("damaged/current.dat");
  std::filesystem::create_directories(dir.file("damaged"));
  {
    std::string bytes = contents(data);
    bytes[3] = 'X';  // another tag
    std::ofstream(damaged, std::ios::binary) << bytes;
  }
  const struct {
    std::string name, arguments, message;
  } cases[] = {
      {"refused add", withData("add " + shellQuoted(alpha)),
       std::string("Adding of new video: ") + avi2zeb::text::kAlreadyAdded + " (alpha)\n"},
      {"damaged data file", "--data " + shellQuoted(damaged) + " list",
       std::string("ZEB data loading: ") + avi2zeb::text::kLoadFault + " " + damaged +
           ": the header has no \"AVI2ZEB-v0.1\" tag\n"},
  };
  for (const auto& c : cases) {
    // Standard output is dropped: what is left is the message.
    const Outcome r = program(c.arguments, "", "2>&1 >/dev/null");
    EXPECT_EQ(r.exitCode, 2) << c.name;
    EXPECT_EQ(r.output, c.message) << c.name;
  }
  const Outcome video =
      program(withData("search " + shellQuoted(dir.file("none.avi"))), "", "2>&1 >/dev/null");
  EXPECT_EQ(video.exitCode, 2);
  EXPECT_EQ(video.output, "Video file selecting: The application cannot open this file: " +
                              dir.file("none.avi") + ".\nCheck video codec please.\n");
}
