// The whole indexing job through the avi2zeb program on the opencv-doc clips:
// films are added, a video assembled from known pieces of them is searched,
// and every matched frame is checked against the piece it came from.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "AppTestSupport.h"
#include "TestSupport.h"
#include "VideoSource.h"

using apptest::ScratchFolder;

namespace {

using Outcome = apptest::ProgramOutcome;

// Standard output only.
Outcome run(const std::string& arguments) {
  return apptest::runCommand(std::string("'") + AVI2ZEB_PROGRAM + "' " + arguments +
                             " 2>/dev/null");
}

std::string quoted(const std::string& s) { return apptest::shellQuoted(s); }

std::vector<cv::Mat> readFrames(const std::string& path, int first, int count) {
  cv::VideoCapture capture(path);
  std::vector<cv::Mat> frames;
  cv::Mat frame;
  for (int i = 0; i < first + count && capture.read(frame); ++i)
    if (i >= first) frames.push_back(frame.clone());
  return frames;
}

double framesPerSecond(const std::string& path) {
  return cv::VideoCapture(path).get(cv::CAP_PROP_FPS);
}

// The presentation times the indexer gives the frames of a film, in order.
std::vector<int> filmPositions(const std::string& path) {
  avi2zeb::VideoSource source;
  std::vector<int> positions;
  if (!source.open(path)) return positions;
  while (source.grab()) positions.push_back(source.frameMs());
  return positions;
}

// A slow pan across a picture that no film shows.
std::vector<cv::Mat> pan(const std::string& picture, int count, cv::Size size) {
  const cv::Mat big = apptest::samplePicture(picture, cv::Size(size.width * 3 / 2, size.height));
  std::vector<cv::Mat> frames;
  frames.reserve(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k)
    frames.push_back(
        big(cv::Rect(k * (big.cols - size.width) / count, 0, size.width, size.height)).clone());
  return frames;
}

// Where the frames of the searched video came from: a stretch of a film's
// time shown at the searched video's rate (25 fps) as an editor re-encoding
// it would (each frame shows the film frame on screen at that moment, so
// frames of a 10 fps or variable-rate film repeat), or frames of no film.
struct Piece {
  std::string film;  // title; empty for frames of no film
  int fromMs = 0, toMs = 0;
  int count = 0;                 // frames of the searched video
  std::vector<int> positions{};  // of every frame of the film
  std::vector<int> shown{};      // film frame shown by each frame of the piece

  // Whether a film position is that of the film frame `frame` or of a
  // neighbour.
  bool withinOneFrame(int ms, int frame) const {
    const int n = static_cast<int>(positions.size());
    const auto nearest = [&](int t) {
      int best = 0;
      for (int i = 1; i < n; ++i)
        if (std::abs(positions[i] - t) < std::abs(positions[best] - t)) best = i;
      return best;
    };
    return std::abs(nearest(ms) - frame) <= 1;
  }
};

// A film's title without the extension of its file.
std::string stem(const std::string& title) { return title.substr(0, title.rfind('.')); }

struct CsvFrame {
  int sourceMs = 0;
  int film = 0;
  std::string title;
  int filmMs = 0;
};

std::vector<CsvFrame> readCsv(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  std::vector<CsvFrame> frames;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) f.push_back(cell);
    if (!line.empty() && line.back() == ',') f.emplace_back();
    CsvFrame r;
    r.sourceMs = std::stoi(f.at(1));
    if (!f.at(2).empty()) {
      r.film = std::stoi(f[2]);
      r.title = stem(f.at(3));
      r.filmMs = std::stoi(f.at(4));
    }
    frames.push_back(r);
  }
  return frames;
}

// The shares of the films in the search of one video, by title without
// the file's extension.
std::map<std::string, double> sharesOf(const std::string& json) {
  cv::FileStorage fs(
      json, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
  std::map<std::string, double> shares;
  if (!fs.isOpened()) return shares;
  for (const cv::FileNode f : fs["searches"][0]["films"])
    shares[stem(static_cast<std::string>(f["title"]))] = static_cast<double>(f["intersection"]);
  return shares;
}

// The first 150 frames of vtest.avi (768 x 576, 10 fps) keep the test short.
std::string vtestHead(const ScratchFolder& dir) {
  const std::string path = dir.file("vtest_head.avi");
  EXPECT_TRUE(apptest::writeVideo(path, readFrames(zebtest::samplePath("vtest.avi"), 0, 150),
                                  framesPerSecond(zebtest::samplePath("vtest.avi"))));
  return path;
}

}  // namespace

TEST(EndToEnd, AssembledVideoMatchesTheFilmsAndPlacesItsPieces) {
  ScratchFolder dir;
  const std::string megamind = zebtest::samplePath("Megamind.avi");
  const std::string tree = zebtest::samplePath("tree.avi");
  const std::string vtest = vtestHead(dir);
  const std::string data = dir.file("index/current.dat");
  std::filesystem::create_directories(dir.file("index"));
  ASSERT_EQ(run("--data " + quoted(data) + " add " + quoted(megamind) + " " + quoted(tree) + " " +
                quoted(vtest))
                .exitCode,
            0);

  // The searched video: pieces of the three films and a pan over a picture
  // none of them shows, at 25 fps and one size.
  std::vector<Piece> pieces = {
      {"Megamind", 2500, 5000},
      {"", 0, 0, 30},
      {"vtest_head", 4000, 7000},
      {"tree", 3000, 9000},
  };
  const std::map<std::string, std::string> paths = {
      {"Megamind", megamind}, {"tree", tree}, {"vtest_head", vtest}};
  const cv::Size size(640, 480);
  std::vector<cv::Mat> frames;
  for (Piece& p : pieces) {
    if (p.film.empty()) {
      for (const cv::Mat& f : pan("leuvenA.jpg", p.count, size)) frames.push_back(f);
      continue;
    }
    p.positions = filmPositions(paths.at(p.film));
    const std::vector<cv::Mat> all =
        readFrames(paths.at(p.film), 0, static_cast<int>(p.positions.size()));
    ASSERT_EQ(all.size(), p.positions.size()) << p.film;
    for (int t = p.fromMs; t < p.toMs; t += 40) {
      int shown = 0;
      while (shown + 1 < static_cast<int>(p.positions.size()) && p.positions[shown + 1] <= t)
        ++shown;
      p.shown.push_back(shown);
      cv::Mat resized;
      cv::resize(all[shown], resized, size, 0, 0, cv::INTER_AREA);
      frames.push_back(resized);
    }
    p.count = static_cast<int>(p.shown.size());
  }
  const std::string mix = dir.file("mix.avi");
  ASSERT_TRUE(apptest::writeVideo(mix, frames, 25.0));

  const std::string csv = dir.file("mix.csv");
  const Outcome search =
      run("--data " + quoted(data) + " --json --frames " + quoted(csv) + " search " + quoted(mix));
  ASSERT_EQ(search.exitCode, 0);
  const auto shares = sharesOf(search.output);
  ASSERT_EQ(shares.size(), 3u) << search.output;
  const auto rows = readCsv(csv);
  ASSERT_EQ(rows.size(), frames.size());

  // Each frame's piece, from its order. right: the film and a position
  // within one frame of the frame's own; inSpan: the film and a position
  // inside the piece's stretch of the film.
  std::map<std::string, int> matchedInPiece, rightInPiece, inSpan;
  int matched = 0, rightFilm = 0, right = 0, unrelatedMatched = 0;
  for (size_t k = 0; k < rows.size(); ++k) {
    const CsvFrame& r = rows[k];
    EXPECT_EQ(r.sourceMs, static_cast<int>(k) * 40) << k;  // the frame's own time
    int offset = static_cast<int>(k);
    const Piece* piece = nullptr;
    for (const Piece& p : pieces) {
      if (offset < p.count) {
        piece = &p;
        break;
      }
      offset -= p.count;
    }
    ASSERT_NE(piece, nullptr) << k;
    if (r.film == 0) continue;
    ++matched;
    if (piece->film.empty()) {
      ++unrelatedMatched;
      continue;
    }
    ++matchedInPiece[piece->film];
    if (r.title != piece->film) continue;
    ++rightFilm;
    const int last = static_cast<int>(piece->positions.size()) - 1;
    if (r.filmMs >= piece->positions[std::max(piece->shown.front() - 1, 0)] &&
        r.filmMs <= piece->positions[std::min(piece->shown.back() + 1, last)])
      ++inSpan[piece->film];
    if (piece->withinOneFrame(r.filmMs, piece->shown[offset])) {
      ++right;
      ++rightInPiece[piece->film];
    }
  }
  const double filmPrecision = matched ? static_cast<double>(rightFilm) / matched : 0.0;
  const double precision = matched ? static_cast<double>(right) / matched : 0.0;
  std::cout << "[ figures  ] frames " << rows.size() << ", matched " << matched << ", right film "
            << rightFilm << " (" << filmPrecision << "), right film and position " << right << " ("
            << precision << "), pan frames matched " << unrelatedMatched << "\n";
  for (const Piece& p : pieces)
    if (!p.film.empty())
      std::cout << "[ figures  ] " << p.film << ": share " << shares.at(p.film) << " % (piece "
                << p.count * 100.0 / frames.size() << " %), matched in piece "
                << matchedInPiece[p.film] << ", in the piece's span " << inSpan[p.film]
                << ", within one frame " << rightInPiece[p.film] << "\n";

  for (const Piece& p : pieces) {
    if (p.film.empty()) continue;
    const double pieceShare = p.count * 100.0 / frames.size();
    // Most frames of a piece are found, and no film takes beyond its piece.
    EXPECT_GE(shares.at(p.film), 0.7 * pieceShare) << p.film;
    EXPECT_LE(shares.at(p.film), pieceShare + 1e-9) << p.film;
    // Every match lies in the piece's stretch of the film (give or take a
    // frame), and nearly every
    // one on the film frame shown or a neighbour: still scenes too (vtest's
    // fixed camera, the swaying tree, whose frames are irregular).
    EXPECT_EQ(inSpan[p.film], matchedInPiece[p.film]) << p.film;
    EXPECT_GE(rightInPiece[p.film], matchedInPiece[p.film] * 9 / 10) << p.film;
  }
  EXPECT_EQ(filmPrecision, 1.0);
  EXPECT_EQ(unrelatedMatched, 0);
}

TEST(EndToEnd, FilmNotInTheIndexFindsAlmostNothing) {
  ScratchFolder dir;
  const std::string data = dir.file("index/current.dat");
  std::filesystem::create_directories(dir.file("index"));
  ASSERT_EQ(run("--data " + quoted(data) + " add " + quoted(zebtest::samplePath("tree.avi")) + " " +
                quoted(vtestHead(dir)))
                .exitCode,
            0);
  const Outcome search = run("--data " + quoted(data) + " --json search " +
                             quoted(zebtest::samplePath("Megamind.avi")));
  ASSERT_TRUE(search.exitCode == 0 || search.exitCode == 5) << search.exitCode;
  const auto shares = sharesOf(search.output);
  ASSERT_EQ(shares.size(), 2u) << search.output;
  // Exit status 5 says that no film matched at all.
  EXPECT_EQ(search.exitCode, shares.at("tree") + shares.at("vtest_head") > 0.0 ? 0 : 5);
  std::cout << "[ figures  ] Megamind against tree + vtest_head: tree " << shares.at("tree")
            << " %, vtest_head " << shares.at("vtest_head") << " %\n";
  EXPECT_LE(shares.at("tree") + shares.at("vtest_head"), 2.0);
}
