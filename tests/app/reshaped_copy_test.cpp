// Copies that show only part of a stored film's picture: a 2.35:1 band cut
// from the 4:3 picture and letterboxed on grey, a crop of 22 % per side
// scaled back up. The engine's key covers nine tenths of the film's frame and
// does not meet them; the frames are found and placed on the film frames
// they show through the film's signature track. Through the indexer's core on
// a real clip.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "IndexerCore.h"
#include "TestSupport.h"

using namespace avi2zeb;
using apptest::ScratchFolder;

namespace {

const cv::Size kCopySize(640, 480);

// The middle `share` of the rows, scaled to the copy's width, on grey.
cv::Mat band(const cv::Mat& f, double share) {
  const int rows = static_cast<int>(std::lround(f.rows * share));
  const int height = static_cast<int>(std::lround(kCopySize.width * double(rows) / f.cols));
  cv::Mat canvas(kCopySize, CV_8UC3, cv::Scalar(96, 96, 96)), picture;
  cv::resize(f(cv::Rect(0, (f.rows - rows) / 2, f.cols, rows)), picture,
             cv::Size(kCopySize.width, height), 0, 0, cv::INTER_AREA);
  picture.copyTo(canvas(cv::Rect(0, (kCopySize.height - height) / 2, kCopySize.width, height)));
  return canvas;
}

// `side` of the picture cut off every side, the rest scaled up to the copy.
cv::Mat cropped(const cv::Mat& f, double side) {
  const int x = static_cast<int>(f.cols * side), y = static_cast<int>(f.rows * side);
  cv::Mat out;
  cv::resize(f(cv::Rect(x, y, f.cols - 2 * x, f.rows - 2 * y)), out, kCopySize, 0, 0,
             cv::INTER_AREA);
  return out;
}

struct Reshape {
  const char* name;
  std::function<cv::Mat(const cv::Mat&)> make;
};

void PrintTo(const Reshape& r, std::ostream* out) { *out << r.name; }

const Reshape kReshapes[] = {
    {"BandLetterboxedOnGrey", [](const cv::Mat& f) { return band(f, 0.57); }},
    {"CroppedAFifthPerSide", [](const cv::Mat& f) { return cropped(f, 0.22); }},
};

bool isFlat(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::Scalar mean, spread;
  cv::meanStdDev(grey, mean, spread);
  return spread[0] < 6.0;
}

class ReshapedCopy : public ::testing::TestWithParam<Reshape> {
 protected:
  void SetUp() override {
    film = zebtest::samplePath("Megamind.avi");
    apptest::stepAdd(core, film);
    clip = apptest::decodeClip(film);
    ASSERT_EQ(clip.frames.size(), 270u);
  }
  // The frames of `clip` reshaped, written and searched.
  std::vector<FrameMatch> search(const apptest::DecodedClip& source, const std::string& name) {
    std::vector<cv::Mat> copy;
    for (const cv::Mat& f : source.frames) copy.push_back(GetParam().make(f));
    const std::string path = dir.file(name);
    EXPECT_TRUE(apptest::writeVideo(path, copy, 23.976));
    apptest::stepSearch(core, path);
    return core.frameMatches();
  }

  ScratchFolder dir;
  IndexerCore core{{dir.path() + "/index", {}, false}};
  std::string film;
  apptest::DecodedClip clip;
};

TEST_P(ReshapedCopy, FramesAreFoundOnTheFilmFramesTheyShow) {
  const std::vector<FrameMatch> matches = search(clip, "copy.avi");
  ASSERT_EQ(matches.size(), clip.frames.size());
  int frames = 0, found = 0, placed = 0;
  for (size_t k = 0; k < matches.size(); ++k) {
    if (isFlat(clip.frames[k])) continue;
    ++frames;
    if (matches[k].film != 0) continue;
    ++found;
    // Within one film frame (23.976 frames a second).
    placed += std::abs(matches[k].filmMs - clip.times[k]) <= 45;
  }
  EXPECT_GE(found, frames * 90 / 100) << "of " << frames;
  EXPECT_GE(placed, found * 90 / 100) << "of " << found;
  const std::vector<MatchRange> ranges = core.ranges();
  ASSERT_FALSE(ranges.empty());
  for (const MatchRange& r : ranges) {
    EXPECT_EQ(r.film, 0);
    EXPECT_NEAR(r.rate, 1.0, 0.03);
  }
}

TEST_P(ReshapedCopy, WithoutTheReshapedSearchMostFramesAreLost) {
  core.worker().withIndex([](FilmIndex& index) { index.setReshapedSearch(false); });
  const std::vector<FrameMatch> matches = search(clip, "copy.avi");
  int found = 0;
  for (const FrameMatch& m : matches) found += m.film == 0;
  EXPECT_LT(found, static_cast<int>(matches.size()) / 2);
}

TEST_P(ReshapedCopy, TheSameReshapeOfAnotherFilmIsNotFound) {
  // vtest.avi is not stored: a band or crop of it matches nothing.
  apptest::DecodedClip other = apptest::decodeClip(zebtest::samplePath("vtest.avi"));
  ASSERT_GE(other.frames.size(), 300u);
  other.frames.resize(300);
  const std::vector<FrameMatch> matches = search(other, "other.avi");
  int matched = 0;
  for (const FrameMatch& m : matches) matched += m.film >= 0;
  EXPECT_EQ(matched, 0);
  EXPECT_TRUE(core.ranges().empty());
}

INSTANTIATE_TEST_SUITE_P(Reshapes, ReshapedCopy, ::testing::ValuesIn(kReshapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
