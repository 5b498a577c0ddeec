// The avi2zeb program itself, run as a user runs it, on real video files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <thread>

#include "AppTestSupport.h"
#include "ClusterSection.h"
#include "Collection.h"
#include "DataHeader.h"
#include "DataLock.h"
#include "FilmIdentity.h"
#include "FilmIndex.h"
#include "SearchReport.h"
#include "TestSupport.h"

using apptest::contents;
using apptest::ScratchFolder;
using apptest::shellQuoted;
namespace fs = std::filesystem;

namespace {

using Outcome = apptest::ProgramOutcome;

// Standard output and, by default, standard error too (`errors` says where
// standard error goes).
Outcome program(const std::string& arguments, const std::string& environment = "",
                const std::string& errors = "2>&1") {
  return apptest::runCommand(environment + " '" + AVI2ZEB_PROGRAM + "' " + arguments + " " +
                             errors + " </dev/null");
}

int lineCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Decodes `from` and writes it again with another codec into another
// container: a re-encoded copy.
bool reencode(const std::string& from, const std::string& to, int fourcc) {
  cv::VideoCapture in(from);
  cv::VideoWriter out;
  cv::Mat frame;
  while (in.read(frame)) {
    if (!out.isOpened() && !out.open(to, fourcc, in.get(cv::CAP_PROP_FPS), frame.size(), true))
      return false;
    out.write(frame);
  }
  return out.isOpened();
}

nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

// The matched frames per film title of a `--json search` of one video.
std::map<std::string, int> matchedFrames(const nlohmann::json& search) {
  std::map<std::string, int> out;
  for (const auto& f : search["films"]) out[f["title"].get<std::string>()] = f["matched_frames"];
  return out;
}

class Avi2zeb : public ::testing::Test {
 protected:
  void SetUp() override {
    alpha = apptest::makeSlideVideo(dir, "alpha", {"baboon.jpg", "fruits.jpg", "building.jpg"}, 15);
    beta = apptest::makeSlideVideo(dir, "beta", {"starry_night.jpg", "sudoku.png", "smarties.png"},
                                   15);
    query = apptest::makeSlideVideo(dir, "query", {"sudoku.png", "smarties.png"}, 15);
    data = dir.file("index/current.dat");
    fs::create_directories(dir.file("index"));
  }
  std::string withData(const std::string& rest) const {
    return "--data " + shellQuoted(data) + " " + rest;
  }
  ScratchFolder dir;
  std::string alpha, beta, query, data;
};

}  // namespace

TEST_F(Avi2zeb, WrongCommandLinesGetOneLineAndAPointerToTheHelp) {
  const struct {
    const char* arguments;
    const char* error;
    const char* pointer;
  } cases[] = {
      {"", "no command given", "avi2zeb --help"},
      {"frobnicate", "unknown command 'frobnicate'", "avi2zeb --help"},
      {"add", "add needs at least one video or folder", "avi2zeb help add"},
      {"search", "search needs at least one video or folder", "avi2zeb help search"},
      {"remove", "remove needs a film", "avi2zeb help remove"},
      {"list extra.avi", "list takes no arguments", "avi2zeb help list"},
      {"compact 3", "compact takes no arguments", "avi2zeb help compact"},
      {"--ranges many search q.avi", "--ranges needs a count, not 'many'", "avi2zeb --help"},
      {"list --data", "--data needs a value", "avi2zeb --help"},
      {"--data= list", "--data needs a file name", "avi2zeb help list"},
      {"--data '' list", "--data needs a file name", "avi2zeb help list"},
      {"--colour list", "unknown option --colour", "avi2zeb --help"},
      {"-x list", "unknown option -x", "avi2zeb --help"},
      {"--frames=f.csv list", "--frames goes with search", "avi2zeb help list"},
      {"--report r.html add a.avi", "--report goes with search", "avi2zeb help add"},
      {"--json clear", "--json goes with search, list or merge", "avi2zeb help clear"},
      {"--yes list", "--yes goes with clear", "avi2zeb help list"},
      {"--fast-decode list", "--fast-decode goes with add or search", "avi2zeb help list"},
      {"help nothing", "help takes one command name", "avi2zeb --help"},
  };
  for (const auto& c : cases) {
    const Outcome r = program(c.arguments);
    EXPECT_EQ(r.exitCode, 1) << c.arguments;
    EXPECT_EQ(r.output, std::string("avi2zeb: ") + c.error + "\nTry '" + c.pointer +
                            "' for more information.\n")
        << c.arguments;
  }
  const Outcome help = program("--help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.has("Usage: avi2zeb [OPTIONS] COMMAND")) << help.output;
  for (const std::string command : {"add", "search", "list", "remove", "compact", "clear"}) {
    for (const std::string& form : {"help " + command, command + " --help"}) {
      const Outcome r = program(form);
      EXPECT_EQ(r.exitCode, 0) << form;
      EXPECT_TRUE(r.has("Usage: avi2zeb [OPTIONS] " + command)) << form << "\n" << r.output;
    }
  }
  const Outcome version = program("--version");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.output.rfind("avi2zeb 1.0", 0), 0u) << version.output;
  EXPECT_EQ(lineCount(version.output), 1);
}

TEST_F(Avi2zeb, OptionsTakeEqualsAndDoubleDashEndsThem) {
  // A video whose name begins with '-', after "--"; options after the command.
  const std::string dashed = dir.file("-x.avi");
  fs::copy_file(alpha, dashed);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Outcome r = program("add --data=" + shellQuoted(data) + " -- -x.avi");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("Added \"-x.avi\" as film 1")) << r.output;
  r = program("-q list -d " + shellQuoted(data));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("   1  -x.avi")) << r.output;
  ASSERT_EQ(chdir("/"), 0);
}

// Folders were once walked Q1, Q10, Q2.
TEST_F(Avi2zeb, FoldersAreSearchedInNaturalNameOrder) {
  ASSERT_EQ(program(withData("add " + shellQuoted(alpha))).exitCode, 0);
  fs::create_directories(dir.file("queries/part 10"));
  fs::create_directories(dir.file("queries/part 9"));
  const std::vector<std::string> ordered = {"queries/Q1.avi", "queries/Q2.avi", "queries/Q10.avi",
                                            "queries/part 9/Q.avi", "queries/part 10/Q.avi"};
  for (const std::string& name : ordered) fs::create_symlink(query, dir.file(name));
  const Outcome r =
      program(withData("--json search " + shellQuoted(dir.file("queries"))), "", "2>/dev/null");
  // None of them holds alpha: the search went well and matched nothing.
  ASSERT_EQ(r.exitCode, 5) << r.output;
  const nlohmann::json searches = parsed(r.output)["searches"];
  ASSERT_EQ(searches.size(), ordered.size()) << r.output;
  for (size_t i = 0; i < ordered.size(); ++i)
    EXPECT_EQ(searches[i]["source"]["path"], dir.file(ordered[i])) << i;
}

TEST_F(Avi2zeb, AddForceStoresACopyTheIndexAlreadyHolds) {
  ASSERT_EQ(program(withData("add " + shellQuoted(alpha))).exitCode, 0);
  const std::string copy = dir.file("copy of alpha.avi");
  fs::copy_file(alpha, copy);
  // Left out, with the film it is and why; the last line and the exit
  // status say so.
  Outcome r = program(withData("add " + shellQuoted(copy) + " " + shellQuoted(beta)));
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_TRUE(r.has("Already stored: \"copy of alpha.avi\" is film 1 \"alpha.avi\"")) << r.output;
  EXPECT_TRUE(r.has("Added \"beta.avi\" as film 2")) << r.output;
  EXPECT_TRUE(r.output.ends_with("Added 1 of 2 videos; not added: 1 already stored.\n"))
      << r.output;
  // --force stores it anyway: nothing is left out.
  r = program(withData("add --force " + shellQuoted(copy)));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("Added \"copy of alpha.avi\" as film 3 \"copy of alpha.avi\"")) << r.output;
  EXPECT_FALSE(r.has("not added")) << r.output;
  EXPECT_TRUE(program(withData("list")).has("3 films in"));
  // A refusal counts too, and its exit status wins.
  const std::string broken = dir.file("broken.avi");
  { std::ofstream(broken) << "not a video"; }
  r = program(withData("add " + shellQuoted(copy) + " " + shellQuoted(broken)));
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_TRUE(r.output.ends_with("Added 0 of 2 videos; not added: 1 already stored, 1 refused.\n"))
      << r.output;
  // --force goes with add only.
  r = program(withData("search --force " + shellQuoted(alpha)));
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(r.has("--force goes with add")) << r.output;
}

TEST_F(Avi2zeb, ACollectionIsAddedByContentSearchedAndPrunedAcrossRuns) {
  // Two different films of one name in two folders, a renamed copy and a
  // re-encoded copy in another container.
  fs::create_directories(dir.file("films/a"));
  fs::create_directories(dir.file("films/b/deeper"));
  fs::copy_file(alpha, dir.file("films/a/clip.avi"));
  fs::copy_file(beta, dir.file("films/b/deeper/clip.avi"));
  fs::copy_file(alpha, dir.file("films/b/renamed alpha.avi"));
  ASSERT_TRUE(
      reencode(alpha, dir.file("films/b/alpha.mp4"), cv::VideoWriter::fourcc('m', 'p', '4', 'v')));
  { std::ofstream(dir.file("films/notes.txt")) << "not a video"; }

  Outcome r = program(withData("add " + shellQuoted(dir.file("films"))), "", "2>/dev/null");
  ASSERT_EQ(r.exitCode, 4) << r.output;
  // In name order: a/clip.avi, b/alpha.mp4, b/deeper/clip.avi, b/renamed alpha.avi;
  // the two copies of the first are left out.
  EXPECT_TRUE(r.has("Added \"clip.avi\" as film 1 \"clip.avi\": 45 frames")) << r.output;
  EXPECT_TRUE(r.has("Added \"clip.avi\" as film 2 \"clip (2).avi\": 45 frames")) << r.output;
  EXPECT_TRUE(r.output.ends_with("Added 2 of 4 videos; not added: 2 already stored.\n"))
      << r.output;
  EXPECT_EQ(lineCount(r.output), 3) << r.output;
  r = program(withData("add " + shellQuoted(dir.file("films")) + " " + shellQuoted(alpha)));
  EXPECT_EQ(r.exitCode, 4) << r.output;
  EXPECT_TRUE(r.has("Already stored: \"alpha.mp4\" is film 1 \"clip.avi\" (from " +
                    dir.file("films/a/clip.avi") +
                    "): the same length and the same pictures at 16 points along it; not "
                    "added (--force adds it)"))
      << r.output;
  EXPECT_TRUE(r.has("Already stored: \"renamed alpha.avi\" is film 1")) << r.output;
  EXPECT_TRUE(r.has("Already stored: \"alpha.avi\" is film 1")) << r.output;
  EXPECT_FALSE(r.has("Added \"")) << r.output;
  // The batch says last what it left out.
  EXPECT_TRUE(r.output.ends_with("Added 0 of 5 videos; not added: 5 already stored.\n"))
      << r.output;

  r = program(withData("list"), "", "2>/dev/null");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("   1  clip.avi")) << r.output;
  EXPECT_TRUE(r.has("   2  clip (2).avi")) << r.output;
  EXPECT_TRUE(r.has(dir.file("films/b/deeper/clip.avi"))) << r.output;
  EXPECT_TRUE(r.has("2 films in")) << r.output;
  EXPECT_FALSE(r.has("Associative bases")) << r.output;  // engine figures only with -v
  EXPECT_TRUE(program(withData("-v list")).has("Associative bases ......... "));

  // A third film, then searches of two videos in one run: the query is
  // beta's (film 2's) last two pictures, gamma is film 3.
  const std::string gamma = dir.file("gamma.avi");
  {
    cv::VideoCapture in(zebtest::samplePath("vtest.avi"));
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    while (frames.size() < 45 && in.read(frame)) {
      cv::resize(frame, frame, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
      frames.push_back(frame.clone());
    }
    ASSERT_TRUE(apptest::writeVideo(gamma, frames));
  }
  const std::string searchBoth =
      withData("--json search " + shellQuoted(query) + " " + shellQuoted(gamma));
  EXPECT_EQ(matchedFrames(parsed(program(searchBoth, "", "2>/dev/null").output)["searches"][0])
                .at("clip (2).avi"),
            30);
  ASSERT_EQ(program(withData("add " + shellQuoted(gamma))).exitCode, 0);
  const std::string before = contents(data);
  r = program(searchBoth, "", "2>/dev/null");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const nlohmann::json first = parsed(r.output);
  ASSERT_FALSE(first.is_discarded()) << r.output;
  ASSERT_EQ(first["searches"].size(), 2u);
  EXPECT_EQ(first["searches"][0]["source"]["path"], query);
  EXPECT_EQ(first["searches"][0]["frames"], 30);
  EXPECT_EQ(first["searches"][1]["frames"], 45);
  const auto queryBefore = matchedFrames(first["searches"][0]);
  EXPECT_GE(queryBefore.at("clip (2).avi"), 10);
  EXPECT_LE(queryBefore.at("gamma.avi"), 2);
  EXPECT_GE(matchedFrames(first["searches"][1]).at("gamma.avi"), 30);
  const auto& ranges = first["searches"][0]["films"][1]["ranges"];
  ASSERT_FALSE(ranges.empty());
  EXPECT_GE(ranges[0]["frames"].get<int>(), 10);  // consecutive frames make one range
  EXPECT_LE(ranges.size(), 4u);
  // Searching wrote nothing.
  EXPECT_EQ(contents(data), before);

  // Removing a film (by number, then one by title) keeps the others'
  // numbers and never takes their matches. (The engine's key images of
  // different films compete: gamma's took some of the query's matches of
  // clip (2), and removing gamma gives back at least some of them.)
  r = program(withData("remove 3"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("Removed film 3 \"gamma.avi\".")) << r.output;
  r = program(searchBoth, "", "2>/dev/null");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const nlohmann::json second = parsed(r.output);
  const auto queryAfter = matchedFrames(second["searches"][0]);
  EXPECT_EQ(queryAfter.count("gamma.avi"), 0u);
  EXPECT_EQ(second["searches"][0]["films"][1]["number"], 2);
  EXPECT_GE(queryAfter.at("clip (2).avi"), queryBefore.at("clip (2).avi"));
  EXPECT_EQ(queryAfter.at("clip.avi"), queryBefore.at("clip.avi"));
  EXPECT_LE(matchedFrames(second["searches"][1]).at("clip.avi"), 5);  // gamma is gone
  r = program(withData("remove 'clip.avi' nonesuch"));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(r.has("avi2zeb: \"nonesuch\": no such film in the index")) << r.output;
  r = program(withData("remove 'clip.avi'"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = program(searchBoth, "", "2>/dev/null");
  EXPECT_GE(matchedFrames(parsed(r.output)["searches"][0]).at("clip (2).avi"),
            queryAfter.at("clip (2).avi"));
  r = program(withData("list"), "", "2>/dev/null");
  EXPECT_FALSE(r.has("   1  ")) << r.output;
  EXPECT_TRUE(r.has("   2  clip (2).avi")) << r.output;
  EXPECT_TRUE(r.has("1 film in")) << r.output;
  // A removed film may be added again, as a new film; it takes the first
  // free number (film 3 left the end of the table, film 1 is free).
  r = program(withData("add " + shellQuoted(gamma)));
  EXPECT_TRUE(r.has("Added \"gamma.avi\" as film 1")) << r.output;
  r = program(withData("list"), "", "2>/dev/null");
  EXPECT_TRUE(r.has("   1  gamma.avi")) << r.output;
  EXPECT_TRUE(r.has("   2  clip (2).avi")) << r.output;
  EXPECT_FALSE(r.has("   3  ")) << r.output;

  // Clearing asks for --yes without a terminal.
  r = program(withData("clear"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.has("give --yes")) << r.output;
  EXPECT_TRUE(program(withData("list")).has("clip (2).avi"));
  ASSERT_EQ(program(withData("clear --yes")).exitCode, 0);
  r = program(withData("list"));
  EXPECT_TRUE(r.has("No films are stored")) << r.output;
}

TEST_F(Avi2zeb, CompactCleansWhatAnEarlierVersionKeptOfRemovedFilms) {
  // Films 1, 2 and 4 stored by the version before free film numbers; film 3
  // removed there, its row kept as "(removed) beta" and one of its key
  // images left on a branch it shared with film 2.
  fs::copy_file(std::string(AVI2ZEB_TEST_DATA) + "/removed_rows.dat", data);
  const std::string gamma =
      apptest::makeSlideVideo(dir, "gamma", {"home.jpg", "butterfly.jpg"}, 10);
  const std::string delta =
      apptest::makeSlideVideo(dir, "delta", {"smarties.png", "sudoku.png"}, 10);
  auto ranges = [&](const std::string& video) {
    const Outcome r = program(withData("--json search " + shellQuoted(video)), "", "2>/dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    nlohmann::json films = parsed(r.output)["searches"][0]["films"];
    // The path is of the machine that made the file; the similarity depends
    // on which of near-equal key images the rebuilt clusters offer first.
    for (auto& f : films) {
      f.erase("path");
      for (auto& range : f["ranges"]) range.erase("mean_similarity");
    }
    return films;
  };
  const nlohmann::json gammaBefore = ranges(gamma), deltaBefore = ranges(delta);
  ASSERT_EQ(gammaBefore.size(), 3u);
  EXPECT_EQ(gammaBefore[1]["number"], 2);
  EXPECT_EQ(gammaBefore[1]["matched_frames"], 20);

  Outcome r = program(withData("-v list"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("   4  delta.avi")) << r.output;
  EXPECT_FALSE(r.has("(removed)")) << r.output;
  EXPECT_TRUE(r.has("Bases of no stored film ... 3 (7.7 %)")) << r.output;
  EXPECT_TRUE(r.has("Free film numbers ......... 1")) << r.output;
  EXPECT_TRUE(
      r.has("avi2zeb: note: 1 row of a removed film is kept and 3 associative bases (7.7 "
            "%) belong to no stored film; avi2zeb compact gives them back"))
      << r.output;

  r = program(withData("compact"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("1 row of removed films cleaned; associative bases 39 -> 36")) << r.output;
  r = program(withData("--json -v list"), "", "2>&1");
  const nlohmann::json health = parsed(r.output)["health"];
  EXPECT_EQ(health["bases"], 36) << r.output;
  EXPECT_EQ(health["bases_of_no_film"], 0);
  EXPECT_EQ(health["rows_of_removed_films"], 0);
  EXPECT_EQ(health["free_numbers"], 1);
  EXPECT_EQ(health["compact_suggested"], false);
  EXPECT_EQ(health["file_bytes"], fs::file_size(data));
  EXPECT_FALSE(r.has("note")) << r.output;
  // The films stored are found as before, and nothing else is.
  EXPECT_EQ(ranges(gamma), gammaBefore);
  EXPECT_EQ(ranges(delta), deltaBefore);
  // A compacted index compacts to itself.
  const std::string compacted = contents(data);
  ASSERT_EQ(program(withData("compact")).exitCode, 0);
  EXPECT_EQ(contents(data), compacted);
  // The free number goes to the next film.
  r = program(withData("add " + shellQuoted(alpha)));
  EXPECT_TRUE(r.has("as film 3")) << r.output;
}

TEST_F(Avi2zeb, BadVideosAreRefusedOneLineEachAndTheBatchGoesOn) {
  const std::string megamind = zebtest::samplePath("Megamind.avi");
  // Cut in the middle, random bytes named like a raw stream, an empty file,
  // a name that is not there.
  const std::string truncated = dir.file("truncated.avi");
  {
    const std::string bytes = contents(megamind);
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 4);
  }
  const std::string raw = dir.file("raw.h264");
  {
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < 5000; ++i) out.put(static_cast<char>((i * 7919) % 251));
  }
  const std::string empty = dir.file("empty.mkv");
  { std::ofstream touch(empty); }
  const std::string sound = dir.file("sound.wav");  // a second of silence, no picture
  apptest::writeSilentWav(sound);
  const std::string bad = shellQuoted(truncated) + " " + shellQuoted(raw) + " " +
                          shellQuoted(empty) + " " + shellQuoted(sound) + " " +
                          shellQuoted(dir.file("missing.avi"));
  const Outcome r =
      program(withData("add " + shellQuoted(alpha) + " " + bad + " " + shellQuoted(beta)), "",
              "2>&1 >/dev/null");
  EXPECT_EQ(r.exitCode, 2);
  const std::string expected[] = {
      "avi2zeb: " + truncated + ": not added: decoding stopped at 0:00:0",
      "avi2zeb: " + raw + ": not added: it cannot be opened as a video: cannot read the streams",
      "avi2zeb: " + empty + ": not added: it cannot be opened as a video: Invalid data",
      "avi2zeb: " + sound + ": not added: it cannot be opened as a video: no video stream\n",
      "avi2zeb: " + dir.file("missing.avi") + ": not added: no such file\n",
  };
  for (const std::string& line : expected) EXPECT_TRUE(r.has(line)) << line << "\n" << r.output;
  EXPECT_EQ(lineCount(r.output), 5) << r.output;  // and nothing of the decoder's own
  const Outcome list = program(withData("list"), "", "2>/dev/null");
  EXPECT_TRUE(list.has("   1  alpha.avi")) << list.output;
  EXPECT_TRUE(list.has("   2  beta.avi")) << list.output;
  EXPECT_TRUE(list.has("2 films in")) << list.output;

  // A search names them the same way; the frames of the cut file before the
  // damage are still searched and reported.
  const Outcome s = program(withData("search " + bad + " " + shellQuoted(query)));
  EXPECT_EQ(s.exitCode, 2);
  const std::string searched[] = {
      "avi2zeb: " + truncated + ": searched up to 0:00:0",
      "avi2zeb: " + raw + ": not searched: it cannot be opened as a video: cannot read the streams",
      "avi2zeb: " + empty + ": not searched: it cannot be opened as a video: Invalid data",
      "avi2zeb: " + sound + ": not searched: it cannot be opened as a video: no video stream\n",
      "avi2zeb: " + dir.file("missing.avi") + ": not searched: no such file\n",
      "Searched \"" + truncated + "\"",
      "Searched \"" + query + "\"",
  };
  for (const std::string& line : searched) EXPECT_TRUE(s.has(line)) << line << "\n" << s.output;
  EXPECT_EQ(s.output.find("[avi @"), std::string::npos) << s.output;
  // With -v the decoder's own messages come through as well.
  const Outcome v = program(withData("-v search " + shellQuoted(raw)));
  EXPECT_TRUE(v.has("avi2zeb: " + raw + ": not searched: it cannot be opened as a video"))
      << v.output;
  EXPECT_NE(v.output.find(" @ 0x"), std::string::npos) << v.output;
}

// Videos large enough for the codec to decode at half size, added and
// searched with --fast-decode, and searched again without it against that
// index: the film is found either way.
TEST_F(Avi2zeb, FastDecodingAddsAndSearchesLargeVideos) {
  const cv::Size large(720, 528);
  const std::string films[] = {
      apptest::makeSlideVideo(dir, "big-alpha", {"baboon.jpg", "fruits.jpg", "building.jpg"}, 15,
                              large),
      apptest::makeSlideVideo(dir, "big-beta", {"starry_night.jpg", "sudoku.png", "smarties.png"},
                              15, large)};
  const std::string bigQuery =
      apptest::makeSlideVideo(dir, "big-query", {"sudoku.png", "smarties.png"}, 15, large);
  const Outcome added =
      program(withData("--fast-decode add " + shellQuoted(films[0]) + " " + shellQuoted(films[1])));
  ASSERT_EQ(added.exitCode, 0) << added.output;
  for (const char* option : {"--fast-decode ", ""}) {
    const Outcome r =
        program(withData(std::string(option) + "--json search " + shellQuoted(bigQuery)), "",
                "2>/dev/null");
    ASSERT_EQ(r.exitCode, 0) << option << r.output;
    const nlohmann::json j = parsed(r.output);
    ASSERT_FALSE(j.is_discarded()) << r.output;
    const std::map<std::string, int> matched = matchedFrames(j["searches"][0]);
    EXPECT_GE(matched.at("big-beta.avi"), 25) << option << r.output;
    EXPECT_EQ(matched.at("big-alpha.avi"), 0) << option << r.output;
  }
}

TEST_F(Avi2zeb, AKilledBatchLosesAtMostTheFilmInProgress) {
  const std::string megamind = zebtest::samplePath("Megamind.avi");
  const std::vector<std::string> batch = {alpha, megamind, beta, query};
  const std::vector<std::string> titles = {"alpha.avi", "Megamind.avi", "beta.avi", "query.avi"};
  // Kill at several moments: before, during and between films and saves.
  std::vector<size_t> kept;
  for (const int delayMs : {50, 300, 700, 1200, 1800, 2600}) {
    fs::remove(data);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<const char*> argv = {AVI2ZEB_PROGRAM, "--data", data.c_str(), "add"};
      for (const std::string& f : batch) argv.push_back(f.c_str());
      argv.push_back(nullptr);
      execv(AVI2ZEB_PROGRAM, const_cast<char**>(argv.data()));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    // The index loads, and holds the films finished before the kill, in
    // order, each whole.
    const Outcome list = program(withData("--json list"), "", "2>/dev/null");
    if (!fs::exists(data)) {
      EXPECT_EQ(list.exitCode, 0) << delayMs;
      continue;
    }
    ASSERT_EQ(list.exitCode, 0) << delayMs << "\n" << list.output;
    const nlohmann::json films = parsed(list.output)["films"];
    kept.push_back(films.size());
    for (size_t i = 0; i < films.size(); ++i) EXPECT_EQ(films[i]["title"], titles[i]) << delayMs;
    // Whatever a killed save left behind trips nobody: the batch completes.
    const Outcome again =
        program(withData("add " + shellQuoted(alpha) + " " + shellQuoted(megamind) + " " +
                         shellQuoted(beta) + " " + shellQuoted(query)),
                "", "2>/dev/null");
    // The films kept are left out as already stored (exit status 4).
    ASSERT_EQ(again.exitCode, films.empty() ? 0 : 4) << delayMs << "\n" << again.output;
    EXPECT_EQ(parsed(program(withData("--json list"), "", "2>/dev/null").output)["films"].size(),
              4u)
        << delayMs;
    for (const auto& entry : fs::directory_iterator(dir.file("index")))
      EXPECT_TRUE(entry.path().filename() == "current.dat" ||
                  entry.path().filename() == "current.dat.lock")
          << entry.path();
  }
  std::cout << "[ figures  ] films kept after each kill:";
  for (const size_t n : kept) std::cout << " " << n;
  std::cout << "\n";
}

// SIGTERM and SIGINT once killed avi2zeb at once, without a word and with a
// temporary file left behind.
TEST_F(Avi2zeb, AStopSignalKeepsTheFinishedFilmsAndSaysSo) {
  const std::string vtest = zebtest::samplePath("vtest.avi");  // 795 frames
  // Starts avi2zeb with `arguments`, sends `signal` as soon as `ready`
  // says so, and returns its exit status and standard error.
  auto stopped = [&](const std::vector<std::string>& arguments, int signal,
                     const std::function<bool()>& ready) {
    const std::string errors = dir.file("errors.txt");
    const pid_t child = fork();
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 1);
      dup2(err, 2);
      std::vector<const char*> argv = {AVI2ZEB_PROGRAM, "--data", data.c_str()};
      for (const std::string& a : arguments) argv.push_back(a.c_str());
      argv.push_back(nullptr);
      execv(AVI2ZEB_PROGRAM, const_cast<char**>(argv.data()));
      _exit(127);
    }
    Outcome out;
    if (child < 0) return out;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(child, signal);
    int status = 0;
    waitpid(child, &status, 0);
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.output = contents(errors);
    fs::remove(errors);
    return out;
  };
  auto temporaries = [&](const std::string& folder) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      n += entry.path().filename().string().find(".tmp-") != std::string::npos;
    return n;
  };

  // An add stopped while the second video is added: the first one is kept.
  Outcome r = stopped({"add", alpha, vtest, beta}, SIGTERM, [&] { return fs::exists(data); });
  EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.output;
  EXPECT_TRUE(
      r.has("avi2zeb: stopped by SIGTERM: the index keeps its 1 film (1 added now); "
            "not added: \"vtest.avi\" and 1 more\n"))
      << r.output;
  Outcome list = program(withData("--json list"), "", "2>/dev/null");
  ASSERT_EQ(list.exitCode, 0) << list.output;
  const nlohmann::json films = parsed(list.output)["films"];
  ASSERT_EQ(films.size(), 1u) << list.output;
  EXPECT_EQ(films[0]["title"], "alpha.avi");
  EXPECT_EQ(temporaries(dir.file("index")), 0);

  // A search stopped part-way: no output, the old report kept, the index as
  // it was.
  const std::string index = contents(data);
  const std::string report = dir.file("report.html");
  const std::string frames = dir.file("frames.csv");
  { std::ofstream(report) << "old report"; }
  r = stopped({"--report", report, "--frames", frames, "search", vtest}, SIGINT,
              [&] { return temporaries(dir.path()) == 2; });
  EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.output;
  EXPECT_TRUE(
      r.has("avi2zeb: stopped by SIGINT: the index is unchanged; 0 of 1 videos searched "
            "to the end; no output file was written\n"))
      << r.output;
  EXPECT_EQ(contents(report), "old report");
  EXPECT_FALSE(fs::exists(frames));
  EXPECT_EQ(temporaries(dir.path()), 0);
  EXPECT_EQ(contents(data), index);

  // A signal the caller ignores (nohup) stays ignored: the batch completes.
  r = apptest::runCommand("trap '' TERM; '" + std::string(AVI2ZEB_PROGRAM) + "' " +
                          withData("add " + shellQuoted(beta)) +
                          " & sleep 0.3; kill -TERM $!; wait $! 2>/dev/null");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("Added \"beta.avi\" as film 2")) << r.output;

  // A search over several shards stops within the video too.
  ASSERT_EQ(program(withData("-q --shard-budget=1K add " + shellQuoted(vtest))).exitCode, 0);
  ASSERT_TRUE(fs::exists(avi2zeb::ShardPath(data, 2)));
  r = stopped({"--report", report, "search", vtest}, SIGTERM,
              [&] { return temporaries(dir.path()) == 1; });
  EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.output;
  EXPECT_TRUE(
      r.has("avi2zeb: stopped by SIGTERM: the index is unchanged; 0 of 1 videos searched "
            "to the end; no output file was written\n"))
      << r.output;
  EXPECT_EQ(contents(report), "old report");
  EXPECT_EQ(temporaries(dir.path()), 0);
}

TEST_F(Avi2zeb, SearchesOnlyReadAndRunTogetherAlsoInAReadOnlyFolder) {
  ASSERT_EQ(program(withData("add " + shellQuoted(alpha) + " " + shellQuoted(beta))).exitCode, 0);
  const std::string before = contents(data);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);

  // Four searches at once, and a list while a writer holds the index.
  std::vector<std::future<Outcome>> runs;
  runs.reserve(4);
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      return program(withData("--json search " + shellQuoted(query)), "", "2>/dev/null");
    }));
  std::string firstOutput;
  for (auto& run : runs) {
    const Outcome r = run.get();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const nlohmann::json j = parsed(r.output);
    ASSERT_FALSE(j.is_discarded());
    if (firstOutput.empty()) firstOutput = j["searches"][0]["films"].dump();
    EXPECT_EQ(j["searches"][0]["films"].dump(), firstOutput);
  }
  {
    avi2zeb::DataLock writer(data, avi2zeb::DataLock::Role::Writer);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(program(withData("list")).exitCode, 0);
    EXPECT_EQ(program(withData("search " + shellQuoted(query))).exitCode, 0);
    const Outcome busy = program(withData("add " + shellQuoted(query)));
    EXPECT_EQ(busy.exitCode, 3);
    EXPECT_EQ(busy.output, "avi2zeb: " + data + ": another avi2zeb is changing this index\n");
  }
  EXPECT_EQ(contents(data), before);
  struct stat after {};
  ASSERT_EQ(::stat(data.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);

  // A read-only index folder: reading works, writing says why it cannot.
  const std::string shared = dir.file("readonly");
  fs::create_directories(shared);
  fs::copy_file(data, shared + "/current.dat");
  const std::string readOnlyData = shared + "/current.dat";
  ASSERT_EQ(::chmod(readOnlyData.c_str(), 0644), 0);
  std::string as;
  if (::geteuid() == 0) {
    // Root writes anywhere: run as nobody, for whom the folder is read-only.
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(query.c_str(), 0644), 0);
  } else {
    ASSERT_EQ(::chmod(shared.c_str(), 0555), 0);
  }
  auto asUser = [&](const std::string& arguments) {
    return apptest::runCommand(as + "'" + AVI2ZEB_PROGRAM + "' --data " +
                               shellQuoted(readOnlyData) + " " + arguments + " 2>&1 </dev/null");
  };
  Outcome r = asUser("list");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("2 films in")) << r.output;
  r = asUser("search " + shellQuoted(query));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("beta.avi")) << r.output;
  r = asUser("add " + shellQuoted(query));
  EXPECT_EQ(r.exitCode, 2) << r.output;
  // Root's index is read-only for nobody; the user's own cannot get its lock.
  EXPECT_EQ(r.output, "avi2zeb: " + readOnlyData +
                          (as.empty() ? ": the lock file " + readOnlyData +
                                            ".lock cannot be created: Permission denied\n"
                                      : ": the index cannot be changed: it is read-only for this "
                                        "user (mode 0644)\n"));
  EXPECT_FALSE(r.has("already running")) << r.output;
  ::chmod(shared.c_str(), 0755);
}

// The owner's add once replaced a data file of mode 0444 and said nothing.
TEST_F(Avi2zeb, AReadOnlyIndexIsRefusedBeforeAnyWork) {
  ASSERT_EQ(program(withData("add " + shellQuoted(alpha))).exitCode, 0);
  const std::string before = contents(data);
  ASSERT_EQ(::chmod(data.c_str(), 0444), 0);
  const std::string refused =
      "avi2zeb: " + data + ": the index cannot be changed: it is read-only (mode 0444)\n";
  for (const std::string& command :
       {"add " + shellQuoted(beta), std::string("remove 1"), std::string("clear --yes")}) {
    const Outcome r = program(withData(command));
    EXPECT_EQ(r.exitCode, 2) << command;
    EXPECT_EQ(r.output, refused) << command;  // no progress: refused first
  }
  EXPECT_EQ(contents(data), before);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // Reading it is fine; made writable, it is changed again.
  EXPECT_EQ(program(withData("list")).exitCode, 0);
  ASSERT_EQ(::chmod(data.c_str(), 0644), 0);
  const Outcome r = program(withData("add " + shellQuoted(beta)));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("Added \"beta.avi\" as film 2")) << r.output;
}

// A lock file of another user in a sticky shared folder once blocked every
// writer, holding its lock made readers wait, and a link planted as the lock
// file made list and search fail.
TEST_F(Avi2zeb, LockFilesOfOtherUsersNeitherBlockNorMisleadTheIndex) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  constexpr uid_t kNobody = 65534;
  const std::string shared = dir.file("shared");
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string index = shared + "/current.dat";
  const std::string lock = index + ".lock";
  auto run = [&](const std::string& arguments) {
    // A reader that waits for the planted lock would wait for ever.
    return apptest::runCommand("timeout 60 '" + std::string(AVI2ZEB_PROGRAM) + "' --data " +
                               shellQuoted(index) + " " + arguments + " 2>&1 </dev/null");
  };
  ASSERT_EQ(run("add " + shellQuoted(alpha)).exitCode, 0);
  const std::string victim = dir.file("victim.txt");
  { std::ofstream(victim) << "precious"; }

  // Planted: a file of nobody, locked on every byte; and a link to a file.
  struct Plant {
    std::string what;
    std::function<void()> make;
    std::string why;
  };
  int plantedFd = -1;
  const Plant plants[] = {
      {"a locked file of another user",
       [&] {
         { std::ofstream(lock) << "planted"; }
         ASSERT_EQ(::chown(lock.c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
         plantedFd = ::open(lock.c_str(), O_RDWR);
         ASSERT_GE(plantedFd, 0);
         struct flock all {};
         all.l_type = F_WRLCK;
         all.l_whence = SEEK_SET;
         ASSERT_EQ(::fcntl(plantedFd, F_OFD_SETLK, &all), 0);
       },
       "it belongs to another user"},
      {"a link of another user",
       [&] {
         fs::create_symlink(victim, lock);
         ASSERT_EQ(::lchown(lock.c_str(), kNobody, kNobody), 0);
       },
       "it is a link"},
  };
  int films = 1;
  for (const Plant& plant : plants) {
    fs::remove(lock);
    plant.make();
    Outcome r = run("list");
    EXPECT_EQ(r.exitCode, 0) << plant.what << "\n" << r.output;
    EXPECT_TRUE(r.has(std::to_string(films) + " film")) << plant.what << "\n" << r.output;
    r = run("search " + shellQuoted(query));
    // Alone, alpha does not match the query (exit status 5); beta does.
    EXPECT_EQ(r.exitCode, films == 1 ? 5 : 0) << plant.what << "\n" << r.output;
    EXPECT_TRUE(r.has("Searched \"" + query + "\"")) << plant.what << "\n" << r.output;
    // The owner's writer goes on, and says what it left alone.
    r = run("add " + shellQuoted(films == 1 ? beta : query));
    EXPECT_EQ(r.exitCode, 0) << plant.what << "\n" << r.output;
    EXPECT_TRUE(r.has("avi2zeb: note: the lock file " + lock + " is not used: " + plant.why + "\n"))
        << plant.what << "\n"
        << r.output;
    EXPECT_TRUE(r.has("as film " + std::to_string(++films))) << plant.what << "\n" << r.output;
    // Two writers of the owner still exclude each other.
    {
      avi2zeb::DataLock writer(index, avi2zeb::DataLock::Role::Writer);
      ASSERT_TRUE(writer.ok()) << writer.error();
      EXPECT_EQ(writer.ignored(), plant.why);
      r = run("add " + shellQuoted(query));
      EXPECT_EQ(r.exitCode, 3) << plant.what << "\n" << r.output;
    }
  }
  ::close(plantedFd);
  EXPECT_EQ(contents(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(lock));
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  // A lock file the owner made is the owner's alone: nobody cannot open it,
  // so nobody cannot hold its lock.
  fs::remove(lock);
  ASSERT_EQ(run("add " + shellQuoted(query)).exitCode, 4);  // already stored, the lock taken
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

// list of a data file that does not exist once created NAME.lock beside it
// (and the default data folder).
TEST_F(Avi2zeb, ReadersCreateNothing) {
  const std::string empty = dir.file("empty");
  fs::create_directories(empty);
  const std::string missing = empty + "/none.dat";
  // An index that does not exist holds no film: a search of it matches
  // nothing (exit status 5).
  for (const auto& [command, status] : {std::pair<std::string, int>{"list", 0},
                                        {"--json list", 0},
                                        {"search " + shellQuoted(query), 5}}) {
    const Outcome r = program("--data " + shellQuoted(missing) + " " + command, "", "2>/dev/null");
    EXPECT_EQ(r.exitCode, status) << command << "\n" << r.output;
    EXPECT_TRUE(fs::is_empty(empty)) << command;
  }
  const std::string home = dir.file("home");
  fs::create_directories(home + "/Documents");
  const Outcome r = program("list", "HOME=" + shellQuoted(home));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("No films are stored in \"" + home + "/AVI_2_ZEB/current.dat\"")) << r.output;
  EXPECT_FALSE(fs::exists(home + "/AVI_2_ZEB"));
}

TEST_F(Avi2zeb, MachineReadableOutputStaysValidAndTextStaysSane) {
  // A name that is not UTF-8 and one with a terminal escape sequence.
  const std::string latin1 = dir.file("caf\xe9.avi");
  const std::string escape = dir.file("red\x1b[31m\xe2\x82\xac.avi");
  const std::string longName =
      dir.file(std::string(40, 'x') + "\xc3\xa9" + std::string(40, 'y') + ".avi");
  fs::copy_file(alpha, latin1);
  fs::copy_file(beta, escape);
  fs::copy_file(query, longName);
  ASSERT_EQ(program(withData("add " + shellQuoted(latin1) + " " + shellQuoted(escape) + " " +
                             shellQuoted(longName)))
                .exitCode,
            0);

  // -v logs go to standard error; standard output is valid JSON in UTF-8.
  for (const std::string& command :
       {std::string("-v --json list"), "-v --json search " + shellQuoted(query)}) {
    const Outcome r = program(withData(command), "", "2>/dev/null");
    ASSERT_EQ(r.exitCode, 0) << command;
    const nlohmann::json j = parsed(r.output);
    ASSERT_FALSE(j.is_discarded()) << command << "\n" << r.output;
    EXPECT_NO_THROW((void)j.dump()) << command;  // dump() throws on invalid UTF-8
  }
  const nlohmann::json list = parsed(program(withData("--json list"), "", "2>/dev/null").output);
  EXPECT_EQ(list["films"][0]["title"], "caf\xef\xbf\xbd.avi");  // U+FFFD for the lone byte
  // The long title is cut between characters in the film table.
  const std::string stored = list["films"][2]["title"];
  EXPECT_EQ(stored, std::string(40, 'x') + "\xc3\xa9" + std::string(40, 'y') + ".avi");

  // Text output: escapes instead of raw control bytes, and aligned columns.
  const Outcome text = program(withData("list"), "", "2>/dev/null");
  EXPECT_EQ(text.output.find('\x1b'), std::string::npos) << text.output;
  EXPECT_TRUE(text.has("red\\x1B[31m\xe2\x82\xac.avi")) << text.output;
  EXPECT_TRUE(text.has("caf\\xE9.avi")) << text.output;
  std::istringstream lines(text.output);
  std::string line;
  std::vector<size_t> lengthColumns;
  while (std::getline(lines, line))
    if (line.find("0:00:0") != std::string::npos)
      lengthColumns.push_back(
          static_cast<size_t>(avi2zeb::DisplayWidth(line.substr(0, line.find("0:00:0")))));
  ASSERT_EQ(lengthColumns.size(), 3u) << text.output;
  EXPECT_EQ(lengthColumns[0], lengthColumns[1]) << text.output;
  EXPECT_EQ(lengthColumns[0], lengthColumns[2]) << text.output;
}

TEST_F(Avi2zeb, OutputsNeverOverwriteWhatTheyShouldNot) {
  ASSERT_EQ(program(withData("add " + shellQuoted(beta))).exitCode, 0);
  const std::string searched = contents(query);
  const std::string notes = dir.file("notes.txt");
  { std::ofstream(notes) << "keep me"; }
  const struct {
    std::string option, message;
  } cases[] = {
      {"--frames " + shellQuoted(query),
       "--frames " + query + " is a searched video; it is not overwritten"},
      {"--report " + shellQuoted(query),
       "--report " + query + " is a searched video; it is not overwritten"},
      {"--frames " + shellQuoted(notes),
       "--frames " + notes + " exists and is not a .csv file; it is not overwritten"},
      {"--report " + shellQuoted(notes),
       "--report " + notes + " exists and is not a .html file; it is not overwritten"},
  };
  for (const auto& c : cases) {
    const Outcome r = program(withData(c.option + " search " + shellQuoted(query)));
    EXPECT_EQ(r.exitCode, 2) << c.option;
    EXPECT_EQ(r.output, "avi2zeb: " + c.message + "\n") << c.option;
  }
  EXPECT_EQ(contents(query), searched);
  EXPECT_EQ(contents(notes), "keep me");

  // The frames file: one line per searched frame of every searched video.
  const std::string csv = dir.file("frames.csv");
  const Outcome r = program(withData("--frames=" + shellQuoted(csv) + " search " +
                                     shellQuoted(query) + " " + shellQuoted(beta)),
                            "", "2>/dev/null");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::istringstream rows(contents(csv));
  std::string line;
  std::getline(rows, line);
  EXPECT_EQ(line, "source,source_ms,film,title,film_ms,similarity,flat,confidence,possible");
  int fromQuery = 0, fromBeta = 0, matchedBeta = 0;
  while (std::getline(rows, line)) {
    if (line.rfind(query + ",", 0) == 0) ++fromQuery;
    if (line.rfind(beta + ",", 0) == 0) {
      ++fromBeta;
      if (line.find(",1,beta.avi,") != std::string::npos) ++matchedBeta;
    }
  }
  EXPECT_EQ(fromQuery, 30);
  EXPECT_EQ(fromBeta, 45);
  EXPECT_GE(matchedBeta, 40);
}

// A report or frames file named through a link (or hard link) to the index,
// its lock or a searched video once truncated that file and wrote the page
// into it: the index no longer loaded.
TEST_F(Avi2zeb, OutputsThroughLinksNeverReachTheIndexItsLockOrAVideo) {
  ASSERT_EQ(program(withData("add " + shellQuoted(beta))).exitCode, 0);
  const std::string index = contents(data);
  const std::string searched = contents(query);
  const std::string lock = data + ".lock";
  ASSERT_TRUE(fs::exists(lock));
  const std::string lockBytes = contents(lock);
  fs::create_symlink(data, dir.file("to-index.html"));
  fs::create_hard_link(data, dir.file("index-hard.html"));
  fs::create_symlink(lock, dir.file("to-lock.csv"));
  fs::create_hard_link(query, dir.file("query-hard.csv"));
  fs::create_symlink(query, dir.file("to-query.html"));
  const struct {
    std::string option, path, what;
  } cases[] = {
      {"--report", dir.file("to-index.html"), "the index's data file"},
      {"--report", dir.file("index-hard.html"), "the index's data file"},
      {"--report", data, "the index's data file"},
      {"--frames", dir.file("to-lock.csv"), "the index's lock file"},
      {"--frames", dir.file("query-hard.csv"), "a searched video"},
      {"--report", dir.file("to-query.html"), "a searched video"},
  };
  for (const auto& c : cases) {
    const Outcome r =
        program(withData(c.option + " " + shellQuoted(c.path) + " search " + shellQuoted(query)));
    EXPECT_EQ(r.exitCode, 2) << c.path;
    EXPECT_EQ(r.output,
              "avi2zeb: " + c.option + " " + c.path + " is " + c.what + "; it is not overwritten\n")
        << c.path;
  }
  // Both outputs named alike would replace one with the other.
  const std::string both = dir.file("both.html");
  Outcome r = program(withData("--frames " + shellQuoted(both) + " --report " + shellQuoted(both) +
                               " search " + shellQuoted(query)));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.output,
            "avi2zeb: --report " + both + " is the --frames file; it is not overwritten\n");
  EXPECT_EQ(contents(data), index);
  EXPECT_EQ(contents(lock), lockBytes);
  EXPECT_EQ(contents(query), searched);
  EXPECT_FALSE(fs::exists(both));
  r = program(withData("list"), "", "2>/dev/null");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("1 film in")) << r.output;
  for (const std::string& folder : {dir.path(), dir.file("index")})
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  // A second shard of the index is as precious as the first.
  ASSERT_EQ(program(withData("--shard-budget=1 add " + shellQuoted(alpha))).exitCode, 0);
  const std::string second = dir.file("index/current.2.dat");
  ASSERT_TRUE(fs::exists(second));
  fs::create_symlink(second, dir.file("to-shard.html"));
  const std::string shardBytes = contents(second);
  r = program(withData("--report " + shellQuoted(dir.file("to-shard.html")) + " search " +
                       shellQuoted(query)));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.output, "avi2zeb: --report " + dir.file("to-shard.html") +
                          " is a shard of the index; it is not overwritten\n");
  EXPECT_EQ(contents(second), shardBytes);

  // A link to an ordinary report of the user's is followed: its target gets
  // the new report, the link stays.
  fs::create_directories(dir.file("reports"));
  const std::string target = dir.file("reports/last.html");
  { std::ofstream(target) << "old report"; }
  fs::create_symlink(target, dir.file("last.html"));
  r = program(
      withData("--report " + shellQuoted(dir.file("last.html")) + " search " + shellQuoted(query)),
      "", "2>/dev/null");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(fs::is_symlink(dir.file("last.html")));
  EXPECT_EQ(contents(target).rfind("<!DOCTYPE html>", 0), 0u);
}

// A write that failed part-way once left the truncated output behind.
TEST_F(Avi2zeb, AFailedOutputLeavesNoPartialFileAndKeepsTheOldOne) {
  ASSERT_EQ(program(withData("add " + shellQuoted(beta))).exitCode, 0);
  const std::string report = dir.file("report.html");
  const std::string frames = dir.file("frames.csv");
  { std::ofstream(report) << "old report"; }
  ASSERT_EQ(::chmod(report.c_str(), 0640), 0);
  // Files of at most 1 KiB: both outputs are larger.
  for (const std::string& option :
       {"--report " + shellQuoted(report), "--frames " + shellQuoted(frames)}) {
    const Outcome r = apptest::runCommand(
        "trap '' XFSZ; ulimit -f 2; '" + std::string(AVI2ZEB_PROGRAM) + "' " +
        withData(option + " search " + shellQuoted(query)) + " 2>&1 >/dev/null </dev/null");
    EXPECT_EQ(r.exitCode, 2) << option;
    EXPECT_TRUE(r.has(": it cannot be written: File too large\n")) << option << "\n" << r.output;
  }
  EXPECT_EQ(contents(report), "old report");
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(frames));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  // A report that cannot be replaced says why before anything is searched.
  ASSERT_EQ(::chmod(report.c_str(), 0440), 0);
  const Outcome r =
      program(withData("--report " + shellQuoted(report) + " search " + shellQuoted(query)));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.output, "avi2zeb: --report " + report + ": it is read-only (mode 0440)\n");
  EXPECT_EQ(contents(report), "old report");
}

// search --demo demo.avi once truncated the video it was about to search,
// and every --demo run replaced a demo.avi of the user's.
TEST_F(Avi2zeb, TheDemoVideoNeverReplacesAFileItDidNotWrite) {
  ASSERT_EQ(program(withData("add " + shellQuoted(beta))).exitCode, 0);
  const std::string usersDemo = dir.file("index/demo.avi");
  fs::copy_file(query, usersDemo);
  const std::string mine = contents(usersDemo);
  const std::string notes = dir.file("notes.txt");
  { std::ofstream(notes) << "keep me"; }
  fs::create_symlink(notes, dir.file("index/demo (3).avi"));

  Outcome r = program(withData("--demo search " + shellQuoted(usersDemo)));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("Demo video: " + dir.file("index/demo (2).avi") + "\n")) << r.output;
  EXPECT_TRUE(r.has("Searched \"" + usersDemo + "\" (0:00:01, 30 frames)")) << r.output;
  EXPECT_EQ(contents(usersDemo), mine);
  EXPECT_EQ(apptest::countFrames(dir.file("index/demo (2).avi")), 30);

  r = program(withData("--demo add " + shellQuoted(alpha)));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.has("Demo video: " + dir.file("index/demo (4).avi") + "\n")) << r.output;
  EXPECT_GE(apptest::countFrames(dir.file("index/demo (4).avi")), 45);
  EXPECT_EQ(contents(usersDemo), mine);
  EXPECT_EQ(apptest::countFrames(dir.file("index/demo (2).avi")), 30);
  EXPECT_EQ(contents(notes), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir.file("index/demo (3).avi")));
}

TEST_F(Avi2zeb, OddDataPathsAreRefusedWithOneLine) {
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_symlink("loop2", dir.file("loop1"));
  fs::create_symlink("loop1", dir.file("loop2"));
  const struct {
    std::string path, why;
  } cases[] = {
      {dir.path(), "it is a folder"},
      {dir.file("index/"), "it names a folder"},
      {dir.file("loop1"), "its links form a loop"},
      {dir.file(std::string(300, 'n')), "the name is too long"},
      {"/dev/zero", "it is a device, not a regular file"},
      {dir.file("fifo"), "it is a FIFO, not a regular file"},
      {dir.file("no/such/folder/x.dat"), "its folder does not exist"},
  };
  for (const auto& c : cases)
    for (const std::string& command : {std::string("list"), "add " + shellQuoted(alpha)}) {
      const Outcome r = program("--data " + shellQuoted(c.path) + " " + command);
      EXPECT_EQ(r.exitCode, 2) << c.path;
      EXPECT_EQ(r.output, "avi2zeb: " + c.path + ": not a usable data file: " + c.why + "\n")
          << c.path;
    }
  // A damaged index is named and left as it is.
  ASSERT_EQ(program(withData("add " + shellQuoted(alpha))).exitCode, 0);
  std::string bytes = contents(data);
  bytes[70000] ^= 0x10;
  { std::ofstream(data, std::ios::binary) << bytes; }
  const Outcome r = program(withData("add " + shellQuoted(beta)));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.output, "avi2zeb: " + data +
                          ": the index cannot be loaded: the recognition data fails its checksum "
                          "(the file is left as it is)\n");
  EXPECT_EQ(contents(data), bytes);
  // A file that is no index: `list` says why, and does not also call it empty.
  const std::string junk = dir.file("junk.dat");
  { std::ofstream(junk, std::ios::binary) << std::string(300, 'j'); }
  const Outcome l = program("--data " + shellQuoted(junk) + " list");
  EXPECT_EQ(l.exitCode, 2);
  EXPECT_EQ(l.output, "avi2zeb: " + junk +
                          ": the index cannot be loaded: the header is truncated (the file is "
                          "left as it is)\n");
}

TEST_F(Avi2zeb, DefaultDataFileLivesBesideTheDocumentsFolder) {
  const std::string home = dir.file("home");
  fs::create_directories(home + "/Documents");
  const Outcome r = program("add " + shellQuoted(beta), "HOME=" + shellQuoted(home));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(fs::exists(home + "/AVI_2_ZEB/current.dat"));
  EXPECT_FALSE(fs::exists(home + "/Documents/AVI_2_ZEB"));
}

TEST_F(Avi2zeb, DemoVideoIsWrittenBesideTheDataFile) {
  const Outcome r = program(withData("--demo add " + shellQuoted(beta)));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_GE(apptest::countFrames(dir.file("index/demo.avi")), 45);
}

TEST_F(Avi2zeb, TheReportShowsTimelinesAndThumbnailPairsInABrowser) {
  const std::string chromium = "/usr/bin/chromium";
  ASSERT_EQ(program(withData("add " + shellQuoted(alpha) + " " + shellQuoted(beta))).exitCode, 0);
  const std::string report = dir.file("report.html");
  const Outcome r = program(withData("--report=" + shellQuoted(report) + " search " +
                                     shellQuoted(query) + " " + shellQuoted(alpha)));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string page = contents(report);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(page.find("http://"), std::string::npos);  // self-contained
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_GE(std::count(page.begin(), page.end(), '\n'), 10);
  if (!fs::exists(chromium)) GTEST_SKIP() << "no chromium to render the report";

  // Rendered by a real browser: the DOM it built, and a screenshot.
  const std::string profile = dir.file("profile");
  const std::string flags =
      " --headless --no-sandbox --disable-gpu --no-first-run "
      "--disable-background-networking --disable-component-update "
      "--disable-sync --user-data-dir=" +
      shellQuoted(profile);
  const Outcome dom = apptest::runCommand(chromium + flags + " --dump-dom file://" +
                                          shellQuoted(report) + " 2>/dev/null");
  ASSERT_EQ(dom.exitCode, 0);
  // Two searched videos; the query matches beta, alpha matches itself.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = dom.output.find(text); at != std::string::npos;
         at = dom.output.find(text, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<section class=\"search\">"), 2u) << dom.output.substr(0, 2000);
  EXPECT_GE(count("<div class=\"pair\">"), 2u);
  EXPECT_GE(count("src=\"data:image/jpeg;base64,"), 4u);
  EXPECT_EQ(count("class=\"missing\""), 0u);

  const std::string png = dir.file("report.png");
  ASSERT_EQ(apptest::runCommand(chromium + flags +
                                " --window-size=1000,900 --screenshot=" + shellQuoted(png) +
                                " file://" + shellQuoted(report) + " >/dev/null 2>&1")
                .exitCode,
            0);
  const cv::Mat shot = cv::imread(png, cv::IMREAD_COLOR);
  ASSERT_FALSE(shot.empty());
  // The timeline bars are drawn (#2f7de1), and thumbnails show real
  // pictures: many distinct colours, not an empty page.
  cv::Mat bar;
  cv::inRange(shot, cv::Scalar(0xd9, 0x79, 0x2b), cv::Scalar(0xe9, 0x81, 0x33), bar);
  EXPECT_GT(cv::countNonZero(bar), 2000);
  cv::Mat grey;
  cv::cvtColor(shot, grey, cv::COLOR_BGR2GRAY);
  cv::Scalar mean, deviation;
  cv::meanStdDev(grey, mean, deviation);
  EXPECT_GT(deviation[0], 30.0);
  if (const char* keep = std::getenv("AVI2ZEB_KEEP_REPORT_SHOT"))
    fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
}

TEST_F(Avi2zeb, TheClusterImageIsStoredWithTheLastSaveAndSearchesAsWithout) {
  using namespace avi2zeb;
  Outcome r = program(withData("add " + shellQuoted(alpha) + " " + shellQuoted(beta)));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ParsedDataFile file = readDataFile(data);
  ASSERT_EQ(file.status, DataFileStatus::Ok) << describe(file);
  ASSERT_NE(file.sections.get(kClusterTag), nullptr);
  EXPECT_NE(ClusterImageOf(file).data, nullptr);
  const std::string search = withData("--json search " + shellQuoted(query));
  const Outcome with = program(search, "", "2>/dev/null");
  ASSERT_EQ(with.exitCode, 0) << with.output;
  EXPECT_GE(matchedFrames(parsed(with.output)["searches"][0])["beta.avi"], 25) << with.output;

  // The same file without the section, with a damaged one and with a stale
  // one: the same search, the damage noted.
  const std::string text = contents(data);
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  DataSections without = file.sections;
  without.erase(kClusterTag);
  DataSections stale = file.sections;
  std::vector<uint8_t> payload = stale.get(kClusterTag)->payload;
  payload[0] ^= 1;  // the CRC-32C of another engine block
  stale.put(kClusterTag, kWholeIndex, kClusterSectionVersion, payload);
  // CLUS is the first section: its payload starts after the part's head and
  // its own.
  std::vector<uint8_t> damaged = bytes;
  damaged[DataHeader::size() + file.packed.size() + kSectionsHeadSize + kSectionHeadSize + 100] ^=
      1;
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"without", encodeDataFile(file.header, file.packed, without)},
      {"stale", encodeDataFile(file.header, file.packed, stale)},
      {"damaged", damaged},
  };
  for (const auto& [name, content] : cases) {
    std::ofstream(data, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    const Outcome out = program(search, "", "2>/dev/null");
    EXPECT_EQ(out.exitCode, 0) << name << ": " << out.output;
    EXPECT_EQ(out.output, with.output) << name;
    const Outcome said = program(search, "", "2>&1 >/dev/null");
    EXPECT_EQ(said.has("section CLUS of the index fails its checksum and is left out; the index "
                       "loads without it"),
              name == "damaged")
        << name << ": " << said.output;
  }
  // An add after that stores the image of the new engine block again.
  const std::string gamma = apptest::makeSlideVideo(dir, "gamma", {"home.jpg", "messi5.jpg"}, 15);
  r = program(withData("add " + shellQuoted(gamma)));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  file = readDataFile(data);
  ASSERT_EQ(file.status, DataFileStatus::Ok) << describe(file);
  EXPECT_TRUE(file.notes.empty());
  EXPECT_NE(ClusterImageOf(file).data, nullptr);
}
