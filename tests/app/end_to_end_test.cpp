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

// The positions (after the frame, from the stream's timestamps) that the
// indexer gives the frames of a film, in order.
std::vector<int> filmPositions(const std::string& path) {
  avi2zeb::VideoSource source;
  std::vector<int> positions;
  if (!source.open(path)) return positions;
  while (source.grab()) positions.push_back(source.positionMs());
  return positions;
}

// A slow pan across a picture that no film shows.
std::vector<cv::Mat> pan(const std::string& picture, int count, cv::Size size) {
  const cv::Mat big = apptest::samplePicture(picture, cv::Size(size.width * 3 / 2, size.height));
  std::vector<cv::Mat> frames;
  for (int k = 0; k < count; ++k)
    frames.push_back(
        big(cv::Rect(k * (big.cols - size.width) / count, 0, size.width, size.height)).clone());
  return frames;
}

// Where the frames of the searched video came from.
struct Piece {
  std::string film;  // title; empty for frames of no film
  int firstFrame = 0;
  int count = 0;
  std::vector<int> positions{};  // of every frame of the film
  int toleranceFrames = 0;       // one second of the film at its nominal rate

  // Whether a film position lies within the tolerance of the film's frames
  // first ... last.
  bool near(int ms, int first, int last) const {
    const int n = static_cast<int>(positions.size());
    const int lo = positions[std::clamp(first - toleranceFrames, 0, n - 1)];
    const int hi = positions[std::clamp(last + toleranceFrames, 0, n - 1)];
    return ms >= lo && ms <= hi;
  }
};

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
    if (!line.empty() && line.back() == ',') f.push_back("");
    CsvFrame r;
    r.sourceMs = std::stoi(f.at(0));
    if (!f.at(1).empty()) {
      r.film = std::stoi(f[1]);
      r.title = f.at(2);
      r.filmMs = std::stoi(f.at(3));
    }
    frames.push_back(r);
  }
  return frames;
}

std::map<std::string, double> sharesOf(const std::string& json) {
  cv::FileStorage fs(
      json, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
  std::map<std::string, double> shares;
  if (!fs.isOpened()) return shares;
  for (const cv::FileNode f : fs["films"])
    shares[static_cast<std::string>(f["title"])] = static_cast<double>(f["intersection"]);
  return shares;
}

// The first 150 frames of vtest.avi (768 x 576, 10 fps) keep the test short.
std::string vtestHead(const ScratchFolder& dir) {
  const std::string path = dir.file("vtest_head.avi");
  EXPECT_TRUE(apptest::writeVideo(path, readFrames(zebtest::samplePath("vtest.avi"), 0, 150),
                                  framesPerSecond(zebtest::samplePath("vtest.avi"))));
  return path;
}

// A film position is right when it lies within one second's worth of frames
// (at the film's nominal rate) of the frame the piece was cut from. A
// variable-rate film (tree.avi: 68 frames over 29.6 s, 15 frames/s nominal)
// is judged by its frames, not its clock.

}  // namespace

TEST(EndToEnd, AssembledVideoMatchesTheFilmsAndPlacesItsPieces) {
  ScratchFolder dir;
  const std::string megamind = zebtest::samplePath("Megamind.avi");
  const std::string tree = zebtest::samplePath("tree.avi");
  const std::string vtest = vtestHead(dir);
  const std::string data = dir.file("index/current.dat");
  ASSERT_EQ(run("--data " + quoted(data) + " add " + quoted(megamind) + " " + quoted(tree) + " " +
                quoted(vtest))
                .exitCode,
            0);

  // The searched video: pieces of the three films and a pan over a picture
  // none of them shows, at 25 fps and one size.
  std::vector<Piece> pieces = {
      {"Megamind", 60, 60},
      {"", 0, 30},
      {"vtest_head", 40, 60},
      {"tree", 10, 40},
  };
  const std::map<std::string, std::string> paths = {
      {"Megamind", megamind}, {"tree", tree}, {"vtest_head", vtest}};
  for (Piece& p : pieces)
    if (!p.film.empty()) {
      p.positions = filmPositions(paths.at(p.film));
      p.toleranceFrames = static_cast<int>(std::lround(framesPerSecond(paths.at(p.film))));
      ASSERT_GE(static_cast<int>(p.positions.size()), p.firstFrame + p.count) << p.film;
    }
  const cv::Size size(640, 480);
  std::vector<cv::Mat> frames;
  for (const Piece& p : pieces) {
    const auto part = p.film.empty() ? pan("leuvenA.jpg", p.count, size)
                                     : readFrames(paths.at(p.film), p.firstFrame, p.count);
    ASSERT_EQ(static_cast<int>(part.size()), p.count) << p.film;
    for (const cv::Mat& f : part) {
      cv::Mat resized;
      cv::resize(f, resized, size, 0, 0, cv::INTER_AREA);
      frames.push_back(resized);
    }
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

  // Each frame's piece, from its position (the position after the frame).
  // right: the film and a position within the tolerance of the frame's own;
  // inSpan: the film and a position within the tolerance of the piece.
  std::map<std::string, int> matchedInPiece, rightInPiece, inSpan;
  int matched = 0, rightFilm = 0, right = 0, unrelatedMatched = 0;
  for (const CsvFrame& r : rows) {
    const int q = static_cast<int>(std::lround(r.sourceMs * 25.0 / 1000.0)) - 1;
    int offset = q;
    const Piece* piece = nullptr;
    for (const Piece& p : pieces) {
      if (offset < p.count) {
        piece = &p;
        break;
      }
      offset -= p.count;
    }
    ASSERT_NE(piece, nullptr) << r.sourceMs;
    if (r.film == 0) continue;
    ++matched;
    if (piece->film.empty()) {
      ++unrelatedMatched;
      continue;
    }
    ++matchedInPiece[piece->film];
    if (r.title != piece->film) continue;
    ++rightFilm;
    const int frame = piece->firstFrame + offset;
    if (piece->near(r.filmMs, piece->firstFrame, piece->firstFrame + piece->count - 1))
      ++inSpan[piece->film];
    if (piece->near(r.filmMs, frame, frame)) {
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
                << ", at the frame's position " << rightInPiece[p.film] << "\n";

  for (const Piece& p : pieces) {
    if (p.film.empty()) continue;
    const double pieceShare = p.count * 100.0 / frames.size();
    // Most frames of a piece are found, and no film takes much beyond its piece.
    EXPECT_GE(shares.at(p.film), 0.7 * pieceShare) << p.film;
    EXPECT_LE(shares.at(p.film), pieceShare + 100.0 * 30 / frames.size()) << p.film;
    // A matched key carries the position of the film's last frame written
    // through it, so in still scenes (vtest's fixed camera, the tree) the
    // position is some moment of the same view; it stays within the piece.
    EXPECT_GE(inSpan[p.film], matchedInPiece[p.film] * 8 / 10) << p.film;
  }
  // The animation changes from moment to moment: most positions are exact.
  EXPECT_GE(rightInPiece["Megamind"], matchedInPiece["Megamind"] * 7 / 10);
  EXPECT_GE(filmPrecision, 0.95);
  EXPECT_LE(unrelatedMatched, 3);
}

TEST(EndToEnd, FilmNotInTheIndexFindsAlmostNothing) {
  ScratchFolder dir;
  const std::string data = dir.file("index/current.dat");
  ASSERT_EQ(run("--data " + quoted(data) + " add " + quoted(zebtest::samplePath("tree.avi")) + " " +
                quoted(vtestHead(dir)))
                .exitCode,
            0);
  const Outcome search = run("--data " + quoted(data) + " --json search " +
                             quoted(zebtest::samplePath("Megamind.avi")));
  ASSERT_EQ(search.exitCode, 0);
  const auto shares = sharesOf(search.output);
  ASSERT_EQ(shares.size(), 2u) << search.output;
  std::cout << "[ figures  ] Megamind against tree + vtest_head: tree " << shares.at("tree")
            << " %, vtest_head " << shares.at("vtest_head") << " %\n";
  EXPECT_LE(shares.at("tree") + shares.at("vtest_head"), 2.0);
}
