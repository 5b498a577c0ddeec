// What avi2zeb's results give people to act on, through the real program on
// real videos: films removed by the start of their title.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AppTestSupport.h"

using apptest::ScratchFolder;
using apptest::shellQuoted;
namespace fs = std::filesystem;

namespace {

using Outcome = apptest::ProgramOutcome;

// Standard output, and standard error where `errors` sends it (by default
// into standard output too).
Outcome program(const std::string& arguments, const std::string& errors = "2>&1") {
  return apptest::runCommand(std::string("'") + AVI2ZEB_PROGRAM + "' " + arguments + " " + errors +
                             " </dev/null");
}

class Results : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = apptest::makeSlideVideo(dir, "alpha", {"baboon.jpg", "fruits.jpg", "building.jpg"}, 15);
    beta = apptest::makeSlideVideo(dir, "beta", {"starry_night.jpg", "sudoku.png", "smarties.png"},
                                   15);
    gamma = apptest::makeSlideVideo(dir, "gamma", {"butterfly.jpg", "orange.jpg", "home.jpg"}, 15);
    // Most of beta, and one picture of alpha: beta's share is larger
    // although alpha comes first in the index.
    query = apptest::makeSlideVideo(
        dir, "query", {"fruits.jpg", "starry_night.jpg", "sudoku.png", "smarties.png"}, 15);
    // Pictures of no stored film.
    other = apptest::makeSlideVideo(dir, "other", {"apple.jpg", "messi5.jpg", "board.jpg"}, 15);
    data = dir.file("index/current.dat");
    fs::create_directories(dir.file("index"));
  }
  std::string withData(const std::string& rest) const {
    return "--data " + shellQuoted(data) + " " + rest;
  }
  void addAll() {
    const Outcome r = program(
        withData("add " + shellQuoted(alpha) + " " + shellQuoted(beta) + " " + shellQuoted(gamma)));
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  ScratchFolder dir;
  std::string alpha, beta, gamma, query, other, data;
};

TEST_F(Results, RemoveTakesTheStartOfATitleThatNamesOneFilm) {
  const std::string alpine = dir.file("alpine.avi");
  fs::copy_file(gamma, alpine);
  const Outcome added = program(
      withData("add " + shellQuoted(alpha) + " " + shellQuoted(alpine) + " " + shellQuoted(beta)));
  ASSERT_EQ(added.exitCode, 0) << added.output;
  // Several titles begin so: refused, the candidates named, nothing removed.
  const Outcome ambiguous = program(withData("remove alp"));
  EXPECT_EQ(ambiguous.exitCode, 2);
  EXPECT_TRUE(
      ambiguous.has("\"alp\": the titles of 2 films begin so: 1 \"alpha.avi\", 2 "
                    "\"alpine.avi\"; give more of the title, or the number"))
      << ambiguous.output;
  // A name that names nothing stops the whole command before any removal.
  const Outcome none = program(withData("remove be zeta"));
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_TRUE(none.has("\"zeta\": no such film in the index")) << none.output;
  // Digits are a number, never the start of a title.
  EXPECT_EQ(program(withData("remove 7")).exitCode, 2);
  const Outcome list = program(withData("list"));
  EXPECT_TRUE(list.has("3 films")) << list.output;

  const Outcome removed = program(withData("remove alph be"));
  ASSERT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_TRUE(removed.has("Removed film 1 \"alpha.avi\".")) << removed.output;
  EXPECT_TRUE(removed.has("Removed film 3 \"beta.avi\".")) << removed.output;
  // Numbers keep working.
  const Outcome byNumber = program(withData("remove 2"));
  EXPECT_EQ(byNumber.exitCode, 0) << byNumber.output;
  EXPECT_TRUE(byNumber.has("Removed film 2 \"alpine.avi\".")) << byNumber.output;
}

}  // namespace
