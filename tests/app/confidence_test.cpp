// The confidence of matched ranges and films, and the "possible matches"
// below its threshold: the measure itself on counted evidence, on ranges
// that ResolveMatches finds in made-up frame matches, and through the real
// avi2zeb on real videos, where a still background matched across a film is
// listed apart and not counted in the share.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "IndexerCore.h"
#include "MatchRanges.h"

using namespace avi2zeb;
using apptest::contents;
using apptest::program;
using apptest::ScratchFolder;
using apptest::shellQuoted;

// ---------------------------------------------------------- the measure ---

TEST(RangeConfidence, EvidenceGivesAConfidenceAndTheThresholdSaysWhatItIs) {
  struct Case {
    const char* name;
    RangeEvidence evidence;
    bool possible;
    double low, high;  // the confidence lies in [low, high]
  };
  // {moving pairs, agreeing, placements, steady placements, frames, stretch}
  const Case cases[] = {
      {"a steady copy that moves", {240, 236, 200, 200, 250, 250}, false, 0.95, 1.0},
      {"a copy the engine placed a third of", {240, 230, 80, 80, 250, 250}, false, 0.95, 1.0},
      {"a copy of a still scene, placed steadily", {0, 0, 250, 250, 250, 250}, false, 0.70, 0.72},
      {"a still scene placed half on the line", {0, 0, 200, 100, 200, 200}, false, 0.55, 0.60},
      {"a still background the engine placed all over the film",
       {0, 0, 100, 16, 100, 100},
       true,
       0.35,
       0.45},
      {"a line whose moves mostly disagree, placed unsteadily",
       {40, 10, 100, 50, 100, 100},
       true,
       0.35,
       0.45},
      {"a scattering of frames over a long stretch", {0, 0, 30, 30, 30, 300}, true, 0.40, 0.49},
      {"three frames of a still background on one line by chance",
       {0, 0, 6, 3, 6, 6},
       true,
       0.45,
       0.49},
      {"a short copy that moves, placed three times", {20, 20, 3, 3, 30, 30}, false, 0.75, 0.80},
      {"nothing placed", {0, 0, 0, 0, 10, 10}, true, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double confidence = RangeConfidence(c.evidence);
    EXPECT_GE(confidence, c.low);
    EXPECT_LE(confidence, c.high);
    EXPECT_EQ(IsPossibleMatch(confidence), c.possible) << confidence;
    // The definition, spelt out.
    const RangeEvidence& e = c.evidence;
    const double motion =
        (e.agreeingPairs + kPriorCount * kUnknownShare) / (e.movingPairs + kPriorCount);
    EXPECT_DOUBLE_EQ(MotionShare(e), motion);
    const int drawn = std::min(e.lineFrames, e.steadyPlacements);
    EXPECT_DOUBLE_EQ(SteadyShare(e), e.placements == 0 ? 0.0
                                                       : (e.steadyPlacements - drawn +
                                                          kPriorCount * kUnknownShare) /
                                                             (e.placements - drawn + kPriorCount));
    EXPECT_DOUBLE_EQ(CoveredShare(e),
                     std::min(1.0, static_cast<double>(e.frames) / std::max(e.stretchFrames, 1)));
    EXPECT_NEAR(confidence,
                std::pow(motion, kMotionWeight) * std::pow(SteadyShare(c.evidence), kSteadyWeight) *
                    std::pow(CoveredShare(c.evidence), kCoverageWeight),
                1e-12);
  }
  EXPECT_DOUBLE_EQ(kMotionWeight + kSteadyWeight + kCoverageWeight, 1.0);
  // Overwhelming evidence comes near 1; without a moving pair the motion
  // share is kUnknownShare.
  EXPECT_GT(RangeConfidence({1000000, 1000000, 1000000, 1000000, 1000000, 1000000}), 0.9999);
  EXPECT_DOUBLE_EQ(RangeConfidence({0, 0, 5, 5, 5, 5}),
                   std::pow(kUnknownShare, kMotionWeight) * std::pow(3.5 / 5.0, kSteadyWeight));
  EXPECT_DOUBLE_EQ(MotionShare({}), kUnknownShare);
}

TEST(RangeConfidence, AFilmIsAsConfidentAsTheRangesThatMatch) {
  auto range = [](int frames, double confidence) {
    MatchRange r;
    r.frames = frames;
    r.confidence = confidence;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<MatchRange> ranges;
    double confidence;
  };
  const Case cases[] = {
      {"no range", {}, 0.0},
      {"one range", {range(100, 0.9)}, 0.9},
      {"matches weighed by their frames", {range(300, 0.9), range(100, 0.7)}, 0.85},
      {"a possible match beside them is left out", {range(100, 0.9), range(500, 0.2)}, 0.9},
      {"only possible matches: their mean, below the threshold",
       {range(100, 0.4), range(300, 0.2)},
       0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(FilmConfidence(c.ranges), c.confidence, 1e-12);
  }
}

TEST(RangeConfidence, WhatIsShownOfAPossibleMatchNeverReachesTheThreshold) {
  const std::pair<double, double> cases[] = {
      {0.0, 0.0},          {0.5, 0.5},  {0.4999999, 0.49}, {0.49999999999999, 0.49},
      {0.699999999, 0.69}, {0.7, 0.7},  {0.98765, 0.98},   {1.0, 1.0},
      {1.2, 1.0},          {-0.1, 0.0},
  };
  for (const auto& [confidence, shown] : cases)
    EXPECT_NEAR(ShownConfidence(confidence), shown, 1e-12) << confidence;
  EXPECT_NEAR(ShownConfidence(0.98765, 4), 0.9876, 1e-12);
  EXPECT_FALSE(IsPossibleMatch(kMatchConfidence));
  EXPECT_TRUE(IsPossibleMatch(std::nextafter(kMatchConfidence, 0.0)));
}

// ------------------------------------------------ ranges of ResolveMatches ---

namespace {

// A film track of distinct pictures (frame i a random signature), or of one
// picture held still (`still`).
SignatureTrack filmTrack(int frames, bool still, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> cell(0.0, 40.0);
  SignatureTrack t;
  FrameSignature s;
  for (int i = 0; i < frames; ++i) {
    if (i == 0 || !still)
      for (int8_t& c : s.cells) c = static_cast<int8_t>(std::clamp(cell(rng), -127.0, 127.0));
    t.append(i * 40, s);
  }
  return t;
}

FrameSignature disturbed(const FrameSignature& s, int amount, std::mt19937& rng) {
  return apptest::disturbed(s, amount, rng);
}

}  // namespace

TEST(RangeConfidence, ASteadyCopyIsConfidentAndAStillBackgroundPlacedAllOverIsPossible) {
  // 200 frames at 25 fps showing film frames 50-249 of a 60 s film. Every
  // `steadyEvery`-th frame the engine placed on the film frame it shows,
  // every other one it placed (`jumps`) on a random moment of the film, or
  // (not) at all.
  struct Case {
    const char* name;
    bool still;       // the film holds one picture (a still background)
    bool pictures;    // the frames' signatures are given
    int steadyEvery;  // 1: every frame placed on the line
    bool jumps;       // the others placed at random, else unmatched
    bool possible;
    double low, high;  // the range's confidence lies in [low, high]
  };
  const Case cases[] = {
      {"a steady copy", false, true, 1, false, false, 0.95, 1.0},
      {"a copy the engine placed every third frame of", false, true, 3, false, false, 0.95, 1.0},
      {"a steady copy without the pictures", false, false, 1, false, false, 0.70, 0.72},
      {"a still scene placed steadily: no motion to judge by", true, true, 1, false, false, 0.70,
       0.72},
      {"a still background placed all over the film", true, true, 5, true, true, 0.30, 0.49},
      {"a range that jumps about the film, without the pictures", false, false, 5, true, true, 0.30,
       0.49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SignatureTrack> tracks = {filmTrack(1500, c.still, 3)};
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> anywhere(0, 1499);
    std::vector<FrameMatch> frames(200);
    std::vector<FrameSignature> signatures(200);
    for (int i = 0; i < 200; ++i) {
      FrameMatch& f = frames[i];
      f.sourceMs = i * 40;
      signatures[i] = disturbed(tracks[0].at(50 + i), 6, rng);
      if (i % c.steadyEvery == 0) {
        f.film = 0;
        f.filmMs = tracks[0].timeAt(50 + i);
        f.similarity = 0.6;
      } else if (c.jumps) {
        f.film = 0;
        f.filmMs = tracks[0].timeAt(anywhere(rng));
        f.similarity = 0.6;
      }
    }
    const ResolvedMatches r = ResolveMatches(
        frames, tracks, RangeRules{}, c.pictures ? signatures : std::vector<FrameSignature>{});
    ASSERT_EQ(r.ranges.size(), 1u);
    const MatchRange& range = r.ranges[0];
    EXPECT_GE(range.frames, 190);
    EXPECT_GE(range.confidence, c.low);
    EXPECT_LE(range.confidence, c.high);
    EXPECT_EQ(IsPossibleMatch(range.confidence), c.possible)
        << "confidence " << range.confidence << ": motion " << range.motion << ", steadiness "
        << range.steadiness << ", coverage " << range.coverage;
    EXPECT_NEAR(range.confidence,
                std::pow(range.motion, kMotionWeight) * std::pow(range.steadiness, kSteadyWeight) *
                    std::pow(range.coverage, kCoverageWeight),
                1e-12);
    // A merge of one part is the search itself, confidence and all.
    if (c.pictures) {
      EXPECT_EQ(MergeRuns({{0, &frames, &signatures}}, tracks).ranges, r.ranges);
    }
  }
}

// ------------------------------------------------------ through avi2zeb ---

namespace {

// A slow pan over a photo: `n` frames of `size`.
std::vector<cv::Mat> panOver(const std::string& name, cv::Size size, int n) {
  const cv::Mat big =
      apptest::samplePicture(name, cv::Size(size.width * 3 / 2, size.height * 3 / 2));
  std::vector<cv::Mat> frames;
  for (int k = 0; k < n; ++k) {
    const int x = (big.cols - size.width) * k / (n - 1);
    const int y = (big.rows - size.height) * k / (n - 1) / 2;
    frames.push_back(big(cv::Rect(x, y, size.width, size.height)).clone());
  }
  return frames;
}

// A photo held still, each frame with grain of its own: a still background.
std::vector<cv::Mat> heldStill(const std::string& name, cv::Size size, int n, uint64_t seed) {
  const cv::Mat picture = apptest::samplePicture(name, size);
  cv::RNG rng(seed);
  std::vector<cv::Mat> frames;
  for (int k = 0; k < n; ++k) {
    cv::Mat noise(size, CV_16SC3), f;
    rng.fill(noise, cv::RNG::NORMAL, 0, 6.0);
    picture.convertTo(f, CV_16SC3);
    f += noise;
    f.convertTo(f, CV_8UC3);
    frames.push_back(f);
  }
  return frames;
}

// The films of a --json search by title: matched and possible frames,
// share, confidence.
std::map<std::string, nlohmann::json> filmsOf(const nlohmann::json& whole) {
  std::map<std::string, nlohmann::json> out;
  for (const nlohmann::json& f : whole["searches"][0]["films"])
    out[f["title"].get<std::string>()] = {{"matched_frames", f["matched_frames"]},
                                          {"possible_frames", f["possible_frames"]},
                                          {"intersection", f["intersection"]},
                                          {"confidence", f["confidence"]},
                                          {"possible", f["possible"]},
                                          {"ranges", f["ranges"]}};
  return out;
}

// `j` without the keys a result of an earlier avi2zeb lacks.
void dropConfidence(nlohmann::json& j) {
  if (j.is_object()) {
    for (const char* key :
         {"confidence", "possible", "possible_frames", "evidence", "confidence_threshold"})
      j.erase(key);
    for (auto& [key, value] : j.items()) dropConfidence(value);
  } else if (j.is_array()) {
    for (nlohmann::json& value : j) dropConfidence(value);
  }
}

}  // namespace

TEST(PossibleMatches, AStillBackgroundMatchedAllOverAFilmIsListedApartAndNotCounted) {
  // pan.avi: a slow pan over a photo. wall.avi: 20 s of another photo held
  // still, with grain. The query: 4 s of the pan (frames 50-149), then 4 s
  // of the same still photo, grain of its own: every frame of it looks like
  // every frame of wall.avi, and the engine places them all over the film.
  ScratchFolder dir;
  const cv::Size size(320, 240);
  const std::vector<cv::Mat> pan = panOver("baboon.jpg", size, 200);
  const std::vector<cv::Mat> still = heldStill("building.jpg", size, 100, 2);
  std::vector<cv::Mat> query(pan.begin() + 50, pan.begin() + 150);
  query.insert(query.end(), still.begin(), still.end());
  const std::string panFile = dir.file("pan.avi"), wallFile = dir.file("wall.avi"),
                    queryFile = dir.file("query.avi"), stillFile = dir.file("still.avi");
  ASSERT_TRUE(apptest::writeVideo(panFile, pan));
  ASSERT_TRUE(apptest::writeVideo(wallFile, heldStill("building.jpg", size, 500, 1)));
  ASSERT_TRUE(apptest::writeVideo(queryFile, query));
  ASSERT_TRUE(apptest::writeVideo(stillFile, still));
  const std::string data = "--data " + shellQuoted(dir.file("index.dat")) + " ";
  const apptest::ProgramOutcome added =
      program(data + "add " + shellQuoted(panFile) + " " + shellQuoted(wallFile));
  ASSERT_EQ(added.exitCode, 0) << added.output;

  // JSON: the pan matches half of the frames; the wall only possibly, none
  // of its frames counted.
  const apptest::ProgramOutcome json =
      program(data + "--json search " + shellQuoted(queryFile), "2>/dev/null");
  ASSERT_EQ(json.exitCode, 0) << json.output;
  const nlohmann::json whole = nlohmann::json::parse(json.output);
  EXPECT_EQ(whole["confidence_threshold"], kMatchConfidence);
  std::map<std::string, nlohmann::json> films = filmsOf(whole);
  const nlohmann::json& panFilm = films["pan.avi"];
  const nlohmann::json& wall = films["wall.avi"];
  EXPECT_GE(panFilm["matched_frames"].get<int>(), 95) << panFilm.dump();
  EXPECT_EQ(panFilm["possible_frames"], 0);
  EXPECT_FALSE(panFilm["possible"].get<bool>());
  EXPECT_GE(panFilm["confidence"].get<double>(), 0.9) << panFilm.dump();
  EXPECT_NEAR(panFilm["intersection"].get<double>(),
              panFilm["matched_frames"].get<int>() * 100.0 / 200, 1e-3);
  EXPECT_EQ(wall["matched_frames"], 0) << wall.dump();
  EXPECT_EQ(wall["intersection"], 0.0) << wall.dump();
  EXPECT_GE(wall["possible_frames"].get<int>(), 50) << wall.dump();
  EXPECT_TRUE(wall["possible"].get<bool>()) << wall.dump();
  EXPECT_LT(wall["confidence"].get<double>(), kMatchConfidence);
  ASSERT_FALSE(wall["ranges"].empty());
  for (const nlohmann::json& r : wall["ranges"]) {
    EXPECT_TRUE(r["possible"].get<bool>()) << r.dump();
    EXPECT_LT(r["confidence"].get<double>(), kMatchConfidence) << r.dump();
    // What gives it away: the engine's placements jump about the film.
    EXPECT_LT(r["evidence"]["steadiness"].get<double>(), 0.5) << r.dump();
    EXPECT_GE(r["source_start_ms"].get<int>(), 3900) << r.dump();
  }

  // The dialog's core, loading the same file, counts the same frames: the
  // wall's possible ones not at all.
  {
    IndexerCore core({dir.path(), {}, true});
    ASSERT_TRUE(core.load(dir.file("index.dat"), true));
    ASSERT_TRUE(core.chooseVideo(queryFile));
    ASSERT_EQ(core.startSearching(), SearchOutcome::Started);
    ASSERT_TRUE(apptest::runToEnd(core));
    const std::vector<FilmStats> stats = core.filmStats();
    const auto rows = core.gridRows();
    ASSERT_EQ(stats.size(), 2u);
    ASSERT_EQ(rows.size(), 2u);
    std::map<int, uint32_t> counted;  // film number: frames avi2zeb counts
    for (const nlohmann::json& f : whole["searches"][0]["films"])
      counted[f["number"].get<int>()] = f["matched_frames"].get<uint32_t>();
    for (size_t k = 0; k < rows.size(); ++k)
      EXPECT_EQ(stats[k].matchedFrames, counted.at(rows[k].number)) << rows[k].title;
  }

  // The text: the table holds the pan alone; the wall comes after, apart.
  const apptest::ProgramOutcome text = program(data + "search " + shellQuoted(queryFile));
  ASSERT_EQ(text.exitCode, 0) << text.output;
  const std::string& out = text.output;
  const size_t table = out.find("Confidence  Intersection");
  const size_t apart =
      out.find("Possible matches (confidence below 0.50, not counted in the intersection):");
  ASSERT_NE(table, std::string::npos) << out;
  ASSERT_NE(apart, std::string::npos) << out;
  EXPECT_LT(table, apart);
  EXPECT_LT(out.find("pan.avi"), apart) << out;
  EXPECT_GT(out.find("wall.avi"), apart) << out;
  EXPECT_NE(out.find("\"wall.avi\" in \"query.avi\": " +
                     std::to_string(wall["possible_frames"].get<int>()) +
                     " frames of possible matches in"),
            std::string::npos)
      << out;
  char share[32];
  std::snprintf(share, sizeof share, "%.2f %%", panFilm["intersection"].get<double>());
  EXPECT_NE(out.find(share), std::string::npos) << out;

  // The frames file: the wall's frames are named, said to be possible
  // matches only.
  const std::string csv = dir.file("frames.csv");
  ASSERT_EQ(
      program(data + "--frames " + shellQuoted(csv) + " search " + shellQuoted(queryFile)).exitCode,
      0);
  std::istringstream rows(contents(csv));
  std::string line;
  std::getline(rows, line);
  EXPECT_EQ(line, "source,source_ms,film,title,film_ms,similarity,flat,confidence,possible");
  int wallRows = 0, panRows = 0;
  while (std::getline(rows, line)) {
    if (line.find(",2,wall.avi,") != std::string::npos) {
      ++wallRows;
      EXPECT_EQ(line.substr(line.size() - 2), ",1") << line;
    }
    if (line.find(",1,pan.avi,") != std::string::npos) {
      ++panRows;
      EXPECT_EQ(line.substr(line.size() - 2), ",0") << line;
    }
  }
  EXPECT_EQ(wallRows, wall["possible_frames"].get<int>());
  EXPECT_EQ(panRows, panFilm["matched_frames"].get<int>());

  // The report: the wall among the possible matches, folded apart.
  const std::string report = dir.file("report.html");
  ASSERT_EQ(program(data + "--report " + shellQuoted(report) + " search " + shellQuoted(queryFile))
                .exitCode,
            0);
  const std::string html = contents(report);
  const size_t possibleBlock = html.find("<h3>Possible matches</h3>");
  ASSERT_NE(possibleBlock, std::string::npos);
  EXPECT_NE(html.find("2. wall.avi: ", possibleBlock), std::string::npos);
  EXPECT_NE(html.find("Possible matches only</th><td>1 film"), std::string::npos);
  EXPECT_EQ(html.find("#v1-f2"), std::string::npos);  // not among the films found

  // A search that finds only possible matches found no film: exit status 5.
  const apptest::ProgramOutcome onlyStill = program(data + "search " + shellQuoted(stillFile));
  EXPECT_EQ(onlyStill.exitCode, 5) << onlyStill.output;
  EXPECT_TRUE(onlyStill.has("No stored film matches it.")) << onlyStill.output;

  // The result of a search of the (single) shard, merged, gives the same;
  // and so does such a result written before confidences were.
  const std::string shard = dir.file("shard.json");
  ASSERT_EQ(program(data + "--task 0 --result " + shellQuoted(shard) + " search " +
                    shellQuoted(queryFile))
                .exitCode,
            0);
  const apptest::ProgramOutcome merged =
      program("--json merge " + shellQuoted(shard), "2>/dev/null");
  ASSERT_EQ(merged.exitCode, 0) << merged.output;
  EXPECT_EQ(filmsOf(nlohmann::json::parse(merged.output)), films);
  nlohmann::json older = nlohmann::json::parse(contents(shard));
  dropConfidence(older);
  ASSERT_EQ(older.dump().find("confidence"), std::string::npos);
  const std::string olderFile = dir.file("older.json");
  { std::ofstream(olderFile) << older.dump(); }
  const apptest::ProgramOutcome fromOlder =
      program("--json merge " + shellQuoted(olderFile), "2>/dev/null");
  ASSERT_EQ(fromOlder.exitCode, 0) << fromOlder.output;
  EXPECT_EQ(filmsOf(nlohmann::json::parse(fromOlder.output)), films);
}
