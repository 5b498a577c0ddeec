// The avi2zeb program itself, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "AppTestSupport.h"
#include "InstanceLock.h"
#include "Messages.h"

using apptest::ScratchFolder;

namespace {

struct Outcome {
  int exitCode = -1;
  std::string output;  // standard output and error together
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

Outcome program(const std::string& arguments, const std::string& environment = "") {
  const std::string command = environment + " '" + AVI2ZEB_PROGRAM + "' " + arguments + " 2>&1";
  Outcome r;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = pclose(pipe);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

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

  r = program(withData("add " + shellQuoted(alpha)));
  EXPECT_EQ(r.exitCode, 0) << r.output;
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
  EXPECT_TRUE(r.has("the recognition data is truncated")) << r.output;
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
