// Copies played faster or slower than the film, at the film's own frame rate
// (frames dropped or shown twice), keep their frames: one range at the copy's
// rate, nearly every frame placed on the film frame it shows. Through the
// indexer's core on a real clip.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "IndexerCore.h"
#include "TestSupport.h"

using namespace avi2zeb;
using apptest::ScratchFolder;

namespace {

void drive(IndexerCore& core) { apptest::stepToEnd(core); }

struct Speed {
  const char* name;
  double speed;  // film frames per copy frame
};

void PrintTo(const Speed& s, std::ostream* out) { *out << s.name; }

const Speed kSpeeds[] = {
    {"HalfSpeed", 0.5},
    {"OneAndAHalfTimes", 1.5},
    {"TwiceAsFast", 2.0},
};

class SpeedChange : public ::testing::TestWithParam<Speed> {
 protected:
  ScratchFolder dir;
  IndexerCore core{{dir.path() + "/index", {}, false}};
};

TEST_P(SpeedChange, EveryFrameOfTheCopyIsFoundAtItsRate) {
  const double speed = GetParam().speed;
  // Megamind: 270 frames at 23.976 frames a second; its first frame is black.
  const std::string film = zebtest::samplePath("Megamind.avi");
  ASSERT_TRUE(core.chooseVideo(film));
  ASSERT_EQ(core.addVideo(), AddOutcome::Started);
  drive(core);

  const apptest::DecodedClip decoded = apptest::decodeClip(film);
  const std::vector<cv::Mat>& frames = decoded.frames;
  const std::vector<int>& times = decoded.times;
  ASSERT_EQ(frames.size(), 270u);
  // 102 frames of the copy from the film's frame 10 on.
  constexpr int kFirst = 10, kCopyFrames = 102;
  std::vector<cv::Mat> copy;
  std::vector<int> shown;
  for (int k = 0; k < kCopyFrames; ++k) {
    shown.push_back(kFirst + static_cast<int>(std::floor(k * speed)));
    copy.push_back(frames[shown.back()]);
  }
  const std::string path = dir.file("copy.avi");
  ASSERT_TRUE(apptest::writeVideo(path, copy, 23.976));
  ASSERT_TRUE(core.chooseVideo(path));
  ASSERT_EQ(core.startSearching(), SearchOutcome::Started);
  drive(core);

  const std::vector<MatchRange> ranges = core.ranges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].film, 0);
  EXPECT_NEAR(ranges[0].rate, speed, 0.03 * speed);
  EXPECT_GE(ranges[0].frames, kCopyFrames * 95 / 100);
  const std::vector<FrameMatch> matches = core.frameMatches();
  ASSERT_EQ(matches.size(), copy.size());
  int exact = 0;
  for (int k = 0; k < kCopyFrames; ++k)
    exact += matches[k].film == 0 && std::abs(matches[k].filmMs - times[shown[k]]) <= 45;
  EXPECT_GE(exact, kCopyFrames * 90 / 100);
}

INSTANTIATE_TEST_SUITE_P(Speeds, SpeedChange, ::testing::ValuesIn(kSpeeds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
