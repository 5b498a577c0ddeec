// The film index without any thread, fed grey frames of real videos, and the
// pure drawing functions of the pictures the indexer shows.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "AppTestSupport.h"
#include "Drawing.h"
#include "FilmIndex.h"
#include "VideoSource.h"

using namespace avi2zeb;
using apptest::ScratchFolder;

namespace {

using apptest::GreyFrames;
using apptest::readGrey;

// Restarts the index's frame count, then passes each grey frame with its position and keeps one
// record per frame; when an overlay is given, each call may rewrite it, so afterwards it describes
// the last frame.
std::vector<FrameRecord> feed(FilmIndex& index, RunKind kind, const GreyFrames& g,
                              RecognitionOverlay* overlay = nullptr) {
  std::vector<FrameRecord> records;
  index.restartCount();
  for (size_t i = 0; i < g.frames.size(); ++i)
    records.push_back(index.processFrame(kind, g.frames[i], g.positions[i], overlay));
  return records;
}

}  // namespace

// Two slide films of 24 frames each are added, then a 12-frame query showing only beta's second
// picture is searched.
TEST(FilmIndex, AddsFilmsThenCountsTheFramesOfASearchPerFilm) {
  ScratchFolder dir;
  const GreyFrames alpha =
      readGrey(apptest::makeSlideVideo(dir, "alpha", {"baboon.jpg", "fruits.jpg"}, 12));
  const GreyFrames beta =
      readGrey(apptest::makeSlideVideo(dir, "beta", {"starry_night.jpg", "sudoku.png"}, 12));
  const GreyFrames query = readGrey(apptest::makeSlideVideo(dir, "query", {"sudoku.png"}, 12));
  ASSERT_EQ(alpha.frames.size(), 24u);

  FilmIndex index;
  ASSERT_TRUE(index.ready());
  ASSERT_EQ(index.beginAdd("alpha", 960), AddOutcome::Started);
  // Film numbers count from 1, while the stats vector counts from 0: film 2 is stats[1].
  EXPECT_EQ(index.currentFilm(), 1);
  const auto added = feed(index, RunKind::Add, alpha);
  // An empty tree takes the first frame at once, without recognition.
  EXPECT_FALSE(added[0].recognised);
  EXPECT_TRUE(added[0].trained);
  EXPECT_TRUE(added.back().recognised);
  EXPECT_EQ(index.frameCount(), 24);
  // A title that is already stored is refused rather than added twice.
  EXPECT_EQ(index.beginAdd("alpha", 960), AddOutcome::AlreadyAdded);
  ASSERT_EQ(index.beginAdd("beta", 960), AddOutcome::Started);
  feed(index, RunKind::Add, beta);
  EXPECT_EQ(index.filmCount(), 2);
  // The base count before the search, to show afterwards that searching adds none.
  const int bases = index.engineStats().totalBases;

  index.beginSearch();
  RecognitionOverlay overlay;
  const auto found = feed(index, RunKind::Search, query, &overlay);
  EXPECT_EQ(index.engineStats().totalBases, bases) << "a search trains nothing";
  // The count restarted for the search, so only the query's 12 frames are counted.
  EXPECT_EQ(index.frameCount(), 12);
  const auto& stats = index.stats();
  EXPECT_GE(stats[1].matchedFrames, 10u);
  EXPECT_EQ(stats[0].matchedFrames, 0u);
  for (size_t k = 0; k < found.size(); ++k) {
    EXPECT_EQ(found[k].kind, RunKind::Search);
    EXPECT_FALSE(found[k].trained);
    EXPECT_EQ(found[k].sourceMs, query.positions[k]);
    if (found[k].film == 2) {
      EXPECT_GE(found[k].filmMs, 440) << "the sudoku half of beta";
    }
  }
  // The last frame's overlay: recognised windows and the share of the current
  // film (beta) before that frame.
  EXPECT_TRUE(overlay.ran);
  EXPECT_FALSE(overlay.windows.empty());
  EXPECT_EQ(overlay.sourceMs, query.positions.back());
  EXPECT_GT(overlay.sharePercent, 50.0);
  EXPECT_EQ(overlay.totalBases, static_cast<unsigned long>(bases));

  const auto rows = index.gridRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].title, "beta");
  // The share is matched frames over the 12 query frames: for example, 11 matched gives 11 × 100 /
  // 12 ≈ 91.7.
  EXPECT_DOUBLE_EQ(rows[1].sharePercent, stats[1].matchedFrames * 100.0 / 12);
  // Only film 2 has intersections, so stepping from 0 reaches 2 and stepping on from 2 comes back
  // to 0, in both directions.
  EXPECT_EQ(index.nextWithIntersections(0), 2);
  EXPECT_EQ(index.nextWithIntersections(2), 0);
  EXPECT_EQ(index.previousWithIntersections(2), 0);
  EXPECT_EQ(index.matchedFrames(2), static_cast<int32_t>(stats[1].matchedFrames));
  // A film number past the table gives 0 matched frames.
  EXPECT_EQ(index.matchedFrames(3), 0);

  // Pack, clear and restore: the same tree and table again.
  DataHeader header;
  std::vector<uint8_t> packed;
  ASSERT_TRUE(index.pack(header, packed));
  // The header's packed size must equal the length of the buffer that pack produced.
  EXPECT_EQ(header.packedSize(), static_cast<int32_t>(packed.size()));
  index.clear();
  EXPECT_EQ(index.filmCount(), 0);
  EXPECT_TRUE(index.stats().empty());
  EXPECT_FALSE(index.anyIntersections());
  ParsedDataFile file;
  file.status = DataFileStatus::Ok;
  file.header = header;
  file.packed = packed;
  // The file is built by hand from the packed parts, so restore is tested without writing to disk.
  ASSERT_EQ(index.restore(file), DataFileStatus::Ok);
  EXPECT_EQ(index.filmCount(), 2);
  EXPECT_EQ(index.engineStats().totalBases, bases);
  // A damaged engine block changes nothing.
  file.packed.resize(file.packed.size() / 2);
  // Half an engine block is refused, and the films and bases restored before it are kept.
  EXPECT_EQ(index.restore(file), DataFileStatus::EngineBlockTruncated);
  EXPECT_EQ(index.filmCount(), 2);
  EXPECT_EQ(index.engineStats().totalBases, bases);
}

TEST(Drawing, RecognitionOverlayDrawsWindowsBandAndLinesOnlyWhenRecognitionRan) {
  cv::Mat picture(240, 320, CV_8UC3, draw::kGrey);
  RecognitionOverlay overlay;
  draw::recognitionOverlay(picture, overlay);
  // With ran left false nothing is drawn: the L1 distance to a plain grey picture is exactly zero.
  EXPECT_EQ(cv::norm(picture, cv::Mat(240, 320, CV_8UC3, draw::kGrey), cv::NORM_L1), 0);

  overlay.ran = true;
  // The rectangle spans x 100 to 150 and y 100 to 140; (100, 120) lies on its top edge and (140,
  // 150) on its bottom-right corner.
  overlay.windows = {{100, 100, 50, 40}};
  overlay.sourceMs = 61000;
  overlay.sharePercent = 12.5;
  draw::recognitionOverlay(picture, overlay);
  // The window's edges in purple-red, its inside untouched.
  EXPECT_EQ(picture.at<cv::Vec3b>(100, 120), cv::Vec3b(128, 0, 255));
  EXPECT_EQ(picture.at<cv::Vec3b>(140, 150), cv::Vec3b(128, 0, 255));
  EXPECT_EQ(picture.at<cv::Vec3b>(120, 120), cv::Vec3b(180, 180, 180));
  // The top band is darkened by 100 where no text is.
  EXPECT_EQ(picture.at<cv::Vec3b>(35, 319), cv::Vec3b(80, 80, 80));
  EXPECT_EQ(picture.at<cv::Vec3b>(36, 319), cv::Vec3b(180, 180, 180));
  // The timing line in yellow and the intersection line in green inside it.
  cv::Mat yellow, green;
  // An equal lower and upper bound counts only pixels of exactly that colour within the band.
  cv::inRange(picture(cv::Rect(0, 0, 320, 36)), cv::Scalar(0, 255, 255), cv::Scalar(0, 255, 255),
              yellow);
  cv::inRange(picture(cv::Rect(0, 0, 320, 36)), cv::Scalar(0, 255, 0), cv::Scalar(0, 255, 0),
              green);
  EXPECT_GT(cv::countNonZero(yellow), 50);
  EXPECT_GT(cv::countNonZero(green), 50);
}

TEST(Drawing, PlaybackPutsSourceUpperLeftAndFilmLowerRight) {
  cv::Mat picture(240, 320, CV_8UC3), half;
  const cv::Mat red(240, 320, CV_8UC3, cv::Scalar(0, 0, 200));
  const cv::Mat blue(480, 640, CV_8UC3, cv::Scalar(200, 0, 0));
  // A 240×320 source and a 640×480 film are both fitted into quarters of the 240×320 picture.
  draw::playback(picture, red, blue, {"query", 1000, "film", 2000}, half);
  EXPECT_EQ(picture.at<cv::Vec3b>(60, 80), cv::Vec3b(0, 0, 200));
  EXPECT_EQ(picture.at<cv::Vec3b>(180, 240), cv::Vec3b(200, 0, 0));
  // The upper-right quarter keeps the grey background.
  EXPECT_EQ(picture.at<cv::Vec3b>(60, 300), cv::Vec3b(180, 180, 180));
  EXPECT_EQ(picture.at<cv::Vec3b>(180, 157), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(picture.at<cv::Vec3b>(60, 162), cv::Vec3b(0, 255, 255));
  // A frame that could not be read leaves its quarter grey inside its frame.
  draw::playback(picture, cv::Mat(), blue, {"query", 0, "film", 0}, half);
  EXPECT_EQ(picture.at<cv::Vec3b>(60, 80), cv::Vec3b(180, 180, 180));
  EXPECT_EQ(picture.at<cv::Vec3b>(180, 240), cv::Vec3b(200, 0, 0));
}
