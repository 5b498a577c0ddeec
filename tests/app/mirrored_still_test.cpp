// Mirrored copies of a scene in which nothing moves enough to judge by: a
// mirrored copy of the still tree clip is found where the engine places
// seconds of it frame after frame on the film, while the mirror images of a
// slideshow of one chessboard's poses, which meet other poses of it now and
// then, are still no copy. Through the indexer's core on real video.
#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "IndexerCore.h"
#include "TestSupport.h"

using namespace avi2zeb;
using apptest::ScratchFolder;

namespace {

class MirroredStill : public ::testing::Test {
 protected:
  ScratchFolder dir;
  IndexerCore core{{dir.path() + "/index", {}, false}};
};

TEST_F(MirroredStill, AMirroredCopyOfAStillSceneIsFoundOnItsFrames) {
  // tree.avi: 68 frames over 22 seconds, stamped irregularly.
  const std::string film = zebtest::samplePath("tree.avi");
  apptest::stepAdd(core, film);
  const apptest::DecodedClip decoded = apptest::decodeClip(film);
  const std::vector<cv::Mat>& frames = decoded.frames;
  const std::vector<int>& times = decoded.times;
  ASSERT_GE(frames.size(), 60u);
  // At 15 frames a second, each frame showing the film frame on screen then,
  // mirrored left to right.
  constexpr double kFps = 15.0;
  std::vector<cv::Mat> copy;
  std::vector<int> shown;
  for (int k = 0;; ++k) {
    const double t = k * 1000.0 / kFps;
    if (t >= times.back()) break;
    const int index =
        static_cast<int>(std::upper_bound(times.begin(), times.end(), t) - times.begin()) - 1;
    cv::Mat flipped;
    cv::flip(frames[std::max(index, 0)], flipped, 1);
    copy.push_back(flipped);
    shown.push_back(std::max(index, 0));
  }
  const std::string path = dir.file("mirrored.avi");
  ASSERT_TRUE(apptest::writeVideo(path, copy, kFps));
  apptest::stepSearch(core, path);

  const std::vector<FrameMatch> matches = core.frameMatches();
  ASSERT_EQ(matches.size(), copy.size());
  int found = 0, placed = 0;
  for (size_t k = 0; k < matches.size(); ++k) {
    if (matches[k].film != 0) continue;
    ++found;
    // On the film frame shown or a neighbour.
    const int i = shown[k];
    const int lo = times[std::max(i - 1, 0)];
    const int hi = times[std::min<size_t>(static_cast<size_t>(i) + 1, times.size() - 1)];
    placed += matches[k].filmMs >= lo && matches[k].filmMs <= hi;
  }
  EXPECT_GE(found, static_cast<int>(copy.size()) * 90 / 100) << "of " << copy.size();
  EXPECT_GE(placed, found * 90 / 100) << "of " << found;
  const std::vector<MatchRange> ranges = core.ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_TRUE(ranges[0].mirrored);
}

TEST_F(MirroredStill, MirrorImagesOfOtherPosesOfAStoredChessboardAreNoCopy) {
  const std::string stored = apptest::makeSlideVideo(
      dir, "boards", {"left01.jpg", "left03.jpg", "left05.jpg", "left07.jpg"}, 50);
  apptest::stepAdd(core, stored);
  std::vector<cv::Mat> mirrored;
  for (const cv::Mat& f :
       apptest::slideShow({"left02.jpg", "left04.jpg", "left06.jpg", "left08.jpg"}, 50)) {
    cv::Mat flipped;
    cv::flip(f, flipped, 1);
    mirrored.push_back(flipped);
  }
  const std::string path = dir.file("other-poses.avi");
  ASSERT_TRUE(apptest::writeVideo(path, mirrored, 25.0));
  apptest::stepSearch(core, path);
  int matched = 0;
  for (const FrameMatch& m : core.frameMatches()) matched += m.film >= 0;
  EXPECT_EQ(matched, 0);
  EXPECT_TRUE(core.ranges().empty());
}

}  // namespace
