// The pieces that make matches trustworthy: flat frames, frame signatures
// and their tracks, and the ranges fitted through frame-by-frame matches.
#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>

#include "AppTestSupport.h"
#include "FlatFrame.h"
#include "FrameMatcher.h"
#include "FrameSignature.h"
#include "IndexerCore.h"
#include "MatchRanges.h"
#include "TestSupport.h"

using namespace avi2zeb;

namespace {

const cv::Rect kKey(kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height);

cv::Mat greyPhoto(const std::string& name) {
  return zebtest::sampleGray(name, cv::Size(kDisplayWidth, kDisplayHeight));
}

cv::Mat withNoise(const cv::Mat& grey, double sigma, unsigned seed) {
  cv::theRNG().state = seed;
  cv::Mat noise(grey.size(), CV_16SC1), wide, out;
  cv::randn(noise, 0, sigma);
  grey.convertTo(wide, CV_16SC1);
  wide += noise;
  wide.convertTo(out, CV_8UC1);
  return out;
}

cv::Mat jpeg(const cv::Mat& img, int quality) {
  std::vector<uint8_t> bytes;
  cv::imencode(".jpg", img, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

cv::Mat faded(const cv::Mat& grey, double level) {
  cv::Mat out;
  grey.convertTo(out, -1, level);
  return jpeg(out, 75);
}

}  // namespace

// ------------------------------------------------------------ flat frames ---

TEST(FlatFrame, BlackGreyAndFadeEndsAreFlatTexturedFramesAreNot) {
  const cv::Mat black(kDisplayHeight, kDisplayWidth, CV_8UC1, cv::Scalar(0));
  const cv::Mat grey(kDisplayHeight, kDisplayWidth, CV_8UC1, cv::Scalar(128));
  const cv::Mat photo = greyPhoto("fruits.jpg");
  const struct {
    const char* what;
    cv::Mat frame;
    bool flat;
  } cases[] = {
      {"black", black, true},
      {"black with camera noise, JPEG", jpeg(withNoise(black, 8, 1), 30), true},
      {"grey card with strong noise", jpeg(withNoise(grey, 16, 2), 30), true},
      {"photo faded to 3 %", faded(photo, 0.03), true},
      {"photo", photo, false},
      {"photo faded to 15 %", faded(photo, 0.15), false},
      {"dark photo (fade at 10 %)", faded(greyPhoto("baboon.jpg"), 0.10), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsFlatContrast(FrameContrast(c.frame, kKey)), c.flat)
        << c.what << ": " << FrameContrast(c.frame, kKey);
  EXPECT_EQ(FrameContrast(photo, cv::Rect(400, 300, 10, 10)), 0.0);  // outside the frame
}

TEST(FlatFrame, OnlyTheBlackOpeningFrameOfTheSampleClipsIsFlat) {
  for (const char* clip : {"Megamind.avi", "vtest.avi"}) {
    cv::VideoCapture cap(zebtest::samplePath(clip));
    cv::Mat frame, small, grey;
    std::vector<int> flat;
    for (int i = 0; cap.read(frame) && i < 300; ++i) {
      cv::resize(frame, small, cv::Size(kDisplayWidth, kDisplayHeight));
      cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
      if (IsFlatContrast(FrameContrast(grey, kKey))) flat.push_back(i);
    }
    if (std::string(clip) == "Megamind.avi")
      EXPECT_EQ(flat, std::vector<int>{0}) << clip;
    else
      EXPECT_TRUE(flat.empty()) << clip;
  }
}

// ------------------------------------------------------------- signatures ---

TEST(FrameSignature, IgnoresBrightnessAndContrastButTellsPicturesApart) {
  const cv::Mat a = greyPhoto("fruits.jpg"), b = greyPhoto("home.jpg");
  cv::Mat brighter;
  a.convertTo(brighter, -1, 0.7, 40);
  const FrameSignature sa = ComputeSignature(a, kKey);
  const int same = SignatureDistance(sa, ComputeSignature(jpeg(brighter, 40), kKey));
  const int other = SignatureDistance(sa, ComputeSignature(b, kKey));
  EXPECT_LT(same * 5, other) << same << " vs " << other;
  EXPECT_EQ(SignatureDistance(sa, sa), 0);
  const FrameSignature flat = ComputeSignature(cv::Mat(240, 320, CV_8UC1, cv::Scalar(9)), kKey);
  for (const int8_t c : flat.cells) EXPECT_EQ(c, 0);
}

TEST(FrameSignature, DistanceIsTheCappedSumOfCellDifferencesForEveryByte) {
  // The vectorised distance against the plain sum, on the extremes of the
  // cells (a track read from a file may hold -128), around the cap, and on
  // random signatures.
  const auto plain = [](const FrameSignature& a, const FrameSignature& b) {
    int sum = 0;
    for (int i = 0; i < kSignatureCells; ++i)
      sum += std::min(std::abs(a.cells[i] - b.cells[i]), 64);
    return sum;
  };
  const auto filled = [](int value) {
    FrameSignature s;
    s.cells.fill(static_cast<int8_t>(value));
    return s;
  };
  const struct {
    int a, b, expected;
  } cases[] = {{0, 0, 0},
               {-128, 127, 64 * kSignatureCells},
               {127, -128, 64 * kSignatureCells},
               {10, -53, 63 * kSignatureCells},
               {-20, 44, 64 * kSignatureCells},
               {-30, 35, 64 * kSignatureCells},
               {5, 6, kSignatureCells}};
  for (const auto& c : cases) {
    EXPECT_EQ(SignatureDistance(filled(c.a), filled(c.b)), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(SignatureDistance(filled(c.a), filled(c.b)), plain(filled(c.a), filled(c.b)));
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int> cell(-128, 127);
  for (int round = 0; round < 200; ++round) {
    FrameSignature a, b;
    for (int i = 0; i < kSignatureCells; ++i) {
      a.cells[i] = static_cast<int8_t>(cell(random));
      // Half the rounds near each other, half anywhere.
      b.cells[i] = static_cast<int8_t>(
          round % 2 ? cell(random) : std::clamp(a.cells[i] + cell(random) / 4, -128, 127));
    }
    ASSERT_EQ(SignatureDistance(a, b), plain(a, b)) << "round " << round;
    ASSERT_EQ(SignatureDistance(b, a), plain(a, b)) << "round " << round;
  }
}

TEST(SignatureTrack, FrameIntervalIsTheMedianStepAsFramesComeAndGo) {
  // Irregular steps (a variable-rate film): the median of the steps so far,
  // after every frame, after a round trip through bytes and after clearing.
  const int32_t times[] = {0, 40, 80, 200, 240, 240, 500, 540, 1540, 1580, 1600};
  const auto median = [&](size_t n) {
    std::vector<int32_t> steps;
    for (size_t i = 1; i < n; ++i) steps.push_back(times[i] - times[i - 1]);
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return std::max<double>(1.0, steps[steps.size() / 2]);
  };
  SignatureTrack track;
  EXPECT_DOUBLE_EQ(track.frameInterval(), 40.0);
  for (size_t n = 1; n <= std::size(times); ++n) {
    ASSERT_TRUE(track.append(times[n - 1], FrameSignature{}));
    EXPECT_DOUBLE_EQ(track.frameInterval(), n < 2 ? 40.0 : median(n)) << n << " frames";
  }
  std::vector<uint8_t> bytes;
  track.appendBytes(bytes);
  SignatureTrack read;
  ASSERT_EQ(read.readBytes(bytes.data(), bytes.size()), bytes.size());
  EXPECT_DOUBLE_EQ(read.frameInterval(), median(std::size(times)));
  track.clear();
  EXPECT_DOUBLE_EQ(track.frameInterval(), 40.0);
  ASSERT_TRUE(track.append(0, FrameSignature{}));
  ASSERT_TRUE(track.append(0, FrameSignature{}));
  EXPECT_DOUBLE_EQ(track.frameInterval(), 1.0) << "frames stamped alike";
}

TEST(FrameSignature, TrimmedDistanceLeavesOutTheCellsThatDifferMost) {
  FrameSignature a, b;
  // Every cell one apart, 16 of them as far apart as counts.
  for (int i = 0; i < kSignatureCells; ++i) b.cells[i] = static_cast<int8_t>(i % 12 == 0 ? 90 : 1);
  EXPECT_EQ(SignatureDistance(a, b), 16 * 64 + 176);
  EXPECT_EQ(TrimmedSignatureDistance(a, b, 16), kSignatureCells);  // 176 scaled to 192 cells
  EXPECT_EQ(TrimmedSignatureDistance(a, b, 8), (8 * 64 + 176) * 192 / 184 + 1);  // rounded
  cv::RNG rng(3);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kSignatureCells; ++i) {
      a.cells[i] = static_cast<int8_t>(rng.uniform(-127, 128));
      b.cells[i] = static_cast<int8_t>(rng.uniform(-127, 128));
    }
    const int plain = SignatureDistance(a, b);
    EXPECT_EQ(TrimmedSignatureDistance(a, b, 0), plain);
    EXPECT_LE(TrimmedSignatureDistance(a, b, 16), plain);
    EXPECT_EQ(TrimmedSignatureDistance(a, a, 16), 0);
  }
}

TEST(SignatureTrack, FindsTheNearestFrameInsideTheWindowOnly) {
  // A slow pan: neighbouring frames differ a little, distant ones a lot.
  const cv::Mat big = zebtest::sampleGray("building.jpg", cv::Size(480, 360));
  SignatureTrack track;
  std::vector<FrameSignature> sigs;
  for (int i = 0; i < 60; ++i) {
    const cv::Mat frame = big(cv::Rect(i * 2, i, 320, 240));
    sigs.push_back(ComputeSignature(frame, kKey));
    ASSERT_TRUE(track.append(i * 40, sigs.back()));
  }
  EXPECT_FALSE(track.append(100, sigs[0])) << "times go forward";
  EXPECT_EQ(track.size(), 60u);
  EXPECT_DOUBLE_EQ(track.frameInterval(), 40.0);

  const cv::Mat query = jpeg(big(cv::Rect(70, 35, 320, 240)), 50);  // frame 35, re-encoded
  const FrameSignature q = ComputeSignature(query, kKey);
  const auto hit = track.nearest(q, 0, 60 * 40, 0);
  EXPECT_EQ(hit.index, 35);
  EXPECT_EQ(hit.ms, 1400);
  const auto outside = track.nearest(q, 0, 800, 0);  // frames 0..20 only
  EXPECT_LE(outside.index, 20);
  EXPECT_GT(outside.distance, hit.distance);
  EXPECT_EQ(track.nearest(q, 5000, 6000, 0).index, -1);

  // Equal pictures: the frame nearest to the preferred time wins.
  SignatureTrack still;
  for (int i = 0; i < 10; ++i) still.append(i * 100, sigs[0]);
  EXPECT_EQ(still.nearest(sigs[0], 0, 900, 640).index, 6);
  EXPECT_EQ(still.frameAt(649), 6);
  EXPECT_EQ(still.frameAt(-50), 0);
  EXPECT_EQ(still.frameAt(5000), 9);
}

TEST(SignatureTrack, RoundTripsItsBytesAndRefusesDamagedOnesWithoutChange) {
  SignatureTrack track;
  FrameSignature s;
  for (int i = 0; i < kSignatureCells; ++i) s.cells[i] = static_cast<int8_t>(i - 96);
  for (int i = 0; i < 5; ++i) track.append(i * 42, s);
  std::vector<uint8_t> bytes;
  track.appendBytes(bytes);
  ASSERT_EQ(bytes.size(), 4u + 5 * (4 + kSignatureCells));

  SignatureTrack back;
  EXPECT_EQ(back.readBytes(bytes.data(), bytes.size()), bytes.size());
  EXPECT_TRUE(back == track);
  std::vector<uint8_t> none;
  SignatureTrack().appendBytes(none);
  SignatureTrack empty;
  EXPECT_EQ(empty.readBytes(none.data(), none.size()), 4u);
  EXPECT_TRUE(empty.empty());

  auto damaged = [&](auto change) {
    std::vector<uint8_t> b = bytes;
    change(b);
    return b;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"truncated", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)},
      {"frame count too large", damaged([](auto& b) { b[0] = 6; })},
      {"frame count huge", damaged([](auto& b) { b[3] = 0xFF; })},
      {"time going back", damaged([](auto& b) { b[4 + 4] = 0xFF; })},
      {"negative time", damaged([](auto& b) { b[4 + 3] = 0x80; })},
  };
  for (const auto& c : cases) {
    SignatureTrack kept = track;
    EXPECT_EQ(kept.readBytes(c.bytes.data(), c.bytes.size()), 0u) << c.what;
    EXPECT_TRUE(kept == track) << c.what;
  }
}

// ----------------------------------------------------------------- ranges ---

namespace {

// A film track of `frames` frames at `fps` (pictures do not matter here).
SignatureTrack timesOnly(int frames, double fps) {
  SignatureTrack t;
  for (int i = 0; i < frames; ++i)
    t.append(static_cast<int32_t>(std::lround(i * 1000.0 / fps)), {});
  return t;
}

}  // namespace

TEST(MatchRanges, ReStampedCopyGetsOneRangeWithItsRateAndFrameExactPositions) {
  // A 23.976 fps film stamped 30 fps: film frame i is shown at i / 30 s. One
  // match in four carries a position seconds off, as a still scene's keys do.
  const std::vector<SignatureTrack> tracks = {timesOnly(400, 23.976)};
  std::vector<FrameMatch> frames;
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    FrameMatch f;
    f.sourceMs = static_cast<int32_t>(std::lround(i * 1000.0 / 30.0));
    f.film = 0;
    f.filmMs = tracks[0].timeAt(i);
    f.similarity = 0.8;
    if (rng() % 4 == 0) f.filmMs = tracks[0].timeAt((i + 40 + rng() % 200) % 400);
    frames.push_back(f);
  }
  const ResolvedMatches r = ResolveMatches(frames, tracks);
  ASSERT_EQ(r.ranges.size(), 1u);
  const MatchRange& range = r.ranges[0];
  EXPECT_EQ(range.film, 0);
  EXPECT_NEAR(range.rate, 30.0 / 23.976, 0.01);
  EXPECT_EQ(range.sourceStartMs, 0);
  EXPECT_EQ(range.sourceEndMs, frames.back().sourceMs);
  EXPECT_EQ(range.filmStartMs, 0);
  EXPECT_EQ(range.filmEndMs, tracks[0].timeAt(299));
  EXPECT_EQ(range.frames, 300);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(r.frames[i].film, 0) << i;
    EXPECT_EQ(r.frames[i].filmMs, tracks[0].timeAt(i)) << i;
  }
}

TEST(MatchRanges, ShortGapsAreFilledFlatFramesAndLongGapsAreNot) {
  const std::vector<SignatureTrack> tracks = {timesOnly(300, 25.0)};
  std::vector<FrameMatch> frames;
  for (int i = 0; i < 200; ++i) {
    FrameMatch f;
    f.sourceMs = i * 40;
    f.film = 0;
    f.filmMs = 2000 + i * 40;  // the excerpt starts 2 s into the film
    f.similarity = 0.7;
    if (i >= 20 && i < 30) f.film = -1;  // missed by the search: 0.4 s
    if (i >= 40 && i < 45) {             // flat: never a match
      f.film = -1;
      f.flat = true;
    }
    if (i >= 100 && i < 160) f.film = -1;  // 2.4 s without a match: two ranges
    frames.push_back(f);
  }
  const ResolvedMatches r = ResolveMatches(frames, tracks);
  ASSERT_EQ(r.ranges.size(), 2u);
  EXPECT_EQ(r.ranges[0].sourceStartMs, 0);
  EXPECT_EQ(r.ranges[0].sourceEndMs, 99 * 40);
  EXPECT_EQ(r.ranges[0].filmStartMs, 2000);
  EXPECT_EQ(r.ranges[0].frames, 100 - 5);
  EXPECT_NEAR(r.ranges[0].meanSimilarity, 0.7, 1e-9);
  EXPECT_EQ(r.ranges[1].sourceStartMs, 160 * 40);
  EXPECT_EQ(r.ranges[1].filmEndMs, 2000 + 199 * 40);
  for (int i = 20; i < 30; ++i) {
    EXPECT_EQ(r.frames[i].film, 0) << i;
    EXPECT_EQ(r.frames[i].filmMs, 2000 + i * 40) << i;
  }
  for (int i = 40; i < 45; ++i) EXPECT_EQ(r.frames[i].film, -1) << i;
  for (int i = 100; i < 160; ++i) EXPECT_EQ(r.frames[i].film, -1) << i;
}

TEST(MatchRanges, ChanceHitsAndStrayFilmsAreDroppedCutsBetweenFilmsKept) {
  const std::vector<SignatureTrack> tracks = {timesOnly(500, 25.0), timesOnly(500, 10.0)};
  std::vector<FrameMatch> frames(300);
  for (int i = 0; i < 300; ++i) frames[i].sourceMs = i * 40;
  // Frames 0-99: film 0 from 4 s on; 100-199: footage of no film with a few
  // chance hits; 200-299: film 1 (10 fps) from 30 s on, its frames repeated
  // to 25 fps. Two stray hits of film 0 sit in film 1's range.
  for (int i = 0; i < 100; ++i) frames[i] = {i * 40, 0, 4000 + i * 40, 0.9, false};
  for (const int i : {110, 111, 140, 170, 171})
    frames[i] = {i * 40, i % 2, 1000 + (i * 7919) % 9000, 0.6, false};
  for (int i = 200; i < 300; ++i)
    frames[i] = {i * 40, 1, tracks[1].timeAt(300 + (i - 200) * 4 / 10), 0.6, false};
  frames[250] = {250 * 40, 0, 9000, 0.9, false};
  frames[260] = {260 * 40, 0, 17000, 0.9, false};
  const ResolvedMatches r = ResolveMatches(frames, tracks);
  ASSERT_EQ(r.ranges.size(), 2u);
  EXPECT_EQ(r.ranges[0].film, 0);
  EXPECT_EQ(r.ranges[0].frames, 100);
  EXPECT_EQ(r.ranges[1].film, 1);
  EXPECT_EQ(r.ranges[1].sourceStartMs, 200 * 40);
  EXPECT_EQ(r.ranges[1].filmStartMs, 30000);
  EXPECT_NEAR(r.ranges[1].rate, 1.0, 0.02);
  EXPECT_EQ(r.ranges[1].frames, 100) << "the stray hits are corrected onto the line";
  EXPECT_EQ(r.frames[250].film, 1);
  EXPECT_NEAR(r.frames[250].filmMs, 30000 + 50 * 40, 100);
  for (int i = 100; i < 200; ++i) EXPECT_EQ(r.frames[i].film, -1) << i;
}

TEST(MatchRanges, FilmsWithoutTrackKeepTheirKeysPositionsWithinTheLooseTolerance) {
  std::vector<FrameMatch> frames;
  frames.reserve(51);
  for (int i = 0; i < 50; ++i)
    frames.push_back({i * 100, 0, 5000 + i * 100 + (i % 3) * 400, 0.7, false});
  frames.push_back({5000, 0, 60000, 0.7, false});  // far off: dropped
  const ResolvedMatches r = ResolveMatches(frames, {});
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_EQ(r.ranges[0].frames, 50);
  EXPECT_NEAR(r.ranges[0].rate, 1.0, 0.2);
  EXPECT_EQ(r.frames[50].film, -1);
  EXPECT_TRUE(ResolveMatches({}, {}).ranges.empty());
}

namespace {

// A film track of distinct pictures: frame i is a random signature.
SignatureTrack randomPictures(int frames, double fps, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> cell(0.0, 40.0);
  SignatureTrack t;
  for (int i = 0; i < frames; ++i) {
    FrameSignature s;
    for (int8_t& c : s.cells) c = static_cast<int8_t>(std::clamp(cell(rng), -127.0, 127.0));
    t.append(static_cast<int32_t>(std::lround(i * 1000.0 / fps)), s);
  }
  return t;
}

FrameSignature disturbed(const FrameSignature& s, int amount, std::mt19937& rng) {
  return apptest::disturbed(s, amount, rng);
}

}  // namespace

TEST(MatchRanges, FramesTheEngineMissedJoinTheRangeWhereTheirPicturesAgree) {
  // A copy of film 0 from 2 s on. The engine matched only frames 60-79 and
  // 150-169 (a 2.8 s gap between them) and two of the frames between far
  // off the line; 170-179 are black, and from 200 on the copy shows another
  // picture. Cut in or not: frames 100-109 are footage of no film.
  const std::vector<SignatureTrack> tracks = {randomPictures(400, 25.0, 3)};
  const SignatureTrack other = randomPictures(240, 25.0, 4);
  for (const bool cutIn : {false, true}) {
    SCOPED_TRACE(cutIn ? "cut in" : "plain");
    std::mt19937 rng(9);
    std::vector<FrameMatch> frames(240);
    std::vector<FrameSignature> signatures(240);
    for (int i = 0; i < 240; ++i) {
      FrameMatch& f = frames[i];
      f.sourceMs = i * 40;
      signatures[i] = disturbed(tracks[0].at(50 + i), 6, rng);
      if ((i >= 60 && i < 80) || (i >= 150 && i < 170)) {
        f.film = 0;
        f.filmMs = tracks[0].timeAt(50 + i);
        f.similarity = 0.6;
      }
      if (i == 90 || i == 120) {
        f.film = 0;
        f.filmMs = tracks[0].timeAt(300);
        f.similarity = 0.6;
      }
      if ((cutIn && i >= 100 && i < 110) || i >= 200) signatures[i] = other.at(i);
      if (i >= 170 && i < 180) {
        f.flat = true;
        signatures[i] = {};
      }
    }
    const ResolvedMatches r = ResolveMatches(frames, tracks, RangeRules{}, signatures);
    auto shown = [&](int i) {
      return i < 200 && !(cutIn && i >= 100 && i < 110) && !(i >= 170 && i < 180);
    };
    for (int i = 0; i < 240; ++i) {
      EXPECT_EQ(r.frames[i].film, shown(i) ? 0 : -1) << i;
      if (shown(i)) {
        EXPECT_EQ(r.frames[i].filmMs, tracks[0].timeAt(50 + i)) << i;
      }
    }
    ASSERT_EQ(r.ranges.size(), cutIn ? 2u : 1u);
    EXPECT_EQ(r.ranges.front().sourceStartMs, 0);
    EXPECT_EQ(r.ranges.front().filmStartMs, tracks[0].timeAt(50));
    EXPECT_EQ(r.ranges.back().sourceEndMs, 199 * 40);
    EXPECT_EQ(r.ranges.back().filmEndMs, tracks[0].timeAt(249));
    if (cutIn) {
      EXPECT_EQ(r.ranges[0].sourceEndMs, 99 * 40);
      EXPECT_EQ(r.ranges[1].sourceStartMs, 110 * 40);
    } else {
      EXPECT_EQ(r.ranges[0].frames, 200 - 10);
      EXPECT_NEAR(r.ranges[0].meanSimilarity, 0.6, 1e-9);
    }
    // Without the signatures only the engine's frames and short gaps count.
    const ResolvedMatches bare = ResolveMatches(frames, tracks);
    EXPECT_EQ(bare.frames[0].film, -1);
    EXPECT_EQ(bare.frames[115].film, -1);
    EXPECT_EQ(bare.frames[190].film, -1);
  }
}

TEST(MatchRanges, FramesTheEngineGaveAnotherFilmGoToTheFilmTheyShow) {
  // Frames 0-199 of the searched video are film 0 from its frame 50 on. The
  // engine placed 0-99 on film 0, put 100-139 on a steady line of film 1
  // (similar keys of little texture in a large collection) and missed the
  // rest. What frames 100-139 show decides who keeps them.
  const SignatureTrack film0 = randomPictures(400, 25.0, 3);
  const SignatureTrack film1Own = randomPictures(400, 25.0, 5);
  enum class Shows { Film0, Film1, Both, HalfEach };
  struct Case {
    const char* name;
    Shows shows;
    std::vector<int> film0Frames, film1Frames;  // reported counts, -1 for no range
  };
  const Case cases[] = {
      {"pictures of film 0: one copy of film 0", Shows::Film0, {200}, {}},
      {"a cut to film 1's pictures: both stand", Shows::Film1, {100}, {40}},
      {"the same pictures in both films: the engine's film keeps them", Shows::Both, {100}, {40}},
      {"film 0's pictures for 20 frames, then film 1's", Shows::HalfEach, {120}, {20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Film 1's frames 200-239, where the engine put frames 100-139: its own
    // pictures, or film 0's (the same footage in both films).
    SignatureTrack film1;
    for (size_t k = 0; k < film1Own.size(); ++k) {
      const bool shared = k >= 200 && k < 240 && c.shows == Shows::Both;
      film1.append(film1Own.timeAt(k), shared ? film0.at(50 + 100 + (k - 200)) : film1Own.at(k));
    }
    std::mt19937 rng(11);
    std::vector<FrameMatch> frames(200);
    std::vector<FrameSignature> signatures(200);
    for (int i = 0; i < 200; ++i) {
      FrameMatch& f = frames[i];
      f.sourceMs = i * 40;
      const bool showsFilm1 = i >= 100 && i < 140 &&
                              (c.shows == Shows::Film1 || (c.shows == Shows::HalfEach && i >= 120));
      signatures[i] = disturbed(showsFilm1 ? film1.at(100 + i) : film0.at(50 + i), 6, rng);
      if (i < 100) {
        f.film = 0;
        f.filmMs = film0.timeAt(50 + i);
        f.similarity = 0.6;
      } else if (i < 140) {
        f.film = 1;
        f.filmMs = film1.timeAt(100 + i);
        f.similarity = 0.57;
      }
    }
    const ResolvedMatches r = ResolveMatches(frames, {film0, film1}, RangeRules{}, signatures);
    std::vector<int> film0Frames, film1Frames;
    for (const MatchRange& range : r.ranges)
      (range.film == 0 ? film0Frames : film1Frames).push_back(range.frames);
    EXPECT_EQ(film0Frames, c.film0Frames);
    EXPECT_EQ(film1Frames, c.film1Frames);
    for (int i = 0; i < 200; ++i) {
      if (r.frames[i].film == 0) {
        EXPECT_EQ(r.frames[i].filmMs, film0.timeAt(50 + i)) << i;
      }
    }
  }
}

TEST(MatchRanges, AMirroredCopyIsOneMirroredRangeFromItsFirstFrame) {
  // Frames 0-119 are film 0 from its frame 50 on, mirrored left to right.
  // The search looked at frames 0-39 as they are (their signatures are of
  // the mirror image of the film) and found nothing; from frame 40 on it
  // looked at them mirrored and the engine placed 40-99. The frames before
  // the first mirrored match join the range by their turned signatures.
  const SignatureTrack film = randomPictures(300, 25.0, 7);
  std::mt19937 rng(5);
  std::vector<FrameMatch> frames(120);
  std::vector<FrameSignature> signatures(120);
  for (int i = 0; i < 120; ++i) {
    FrameMatch& f = frames[i];
    f.sourceMs = i * 40;
    const FrameSignature seen = disturbed(film.at(50 + i), 6, rng);
    f.mirrored = i >= 40;
    signatures[i] = f.mirrored ? seen : MirroredSignature(seen);
    if (i >= 40 && i < 100) {
      f.film = 0;
      f.filmMs = film.timeAt(50 + i);
      f.similarity = 0.7;
    }
  }
  const ResolvedMatches r = ResolveMatches(frames, {film}, RangeRules{}, signatures);
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_TRUE(r.ranges[0].mirrored);
  EXPECT_EQ(r.ranges[0].frames, 120);
  EXPECT_EQ(r.ranges[0].sourceStartMs, 0);
  EXPECT_EQ(r.ranges[0].filmStartMs, film.timeAt(50));
  EXPECT_EQ(r.ranges[0].filmEndMs, film.timeAt(169));
  for (int i = 0; i < 120; ++i) EXPECT_TRUE(r.frames[i].mirrored) << i;

  // A copy that is not mirrored, looked at as it is: a range not marked.
  for (int i = 0; i < 120; ++i) {
    if (!frames[i].mirrored) signatures[i] = MirroredSignature(signatures[i]);
    frames[i].mirrored = false;
  }
  const ResolvedMatches plain = ResolveMatches(frames, {film}, RangeRules{}, signatures);
  ASSERT_EQ(plain.ranges.size(), 1u);
  EXPECT_FALSE(plain.ranges[0].mirrored);
  EXPECT_EQ(plain.ranges[0].frames, 120);
}

TEST(MatchRanges, AStillPictureMatchedAsAMirrorImageIsNoCopy) {
  // A film holding one picture for 4 s, and 60 searched frames of a still
  // that the engine placed on it: as they are, a held picture of the film;
  // as mirror images, nothing moves to confirm it, and the mirror image of a
  // still too often looks like another picture of its kind.
  const SignatureTrack moving = randomPictures(1, 25.0, 8);
  SignatureTrack film;
  for (int k = 0; k < 100; ++k) film.append(k * 40, moving.at(0));
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirror images" : "as they are");
    std::mt19937 rng(3);
    std::vector<FrameMatch> frames(60);
    std::vector<FrameSignature> signatures(60);
    for (int i = 0; i < 60; ++i) {
      frames[i] = {i * 40, 0, film.timeAt(20 + i), 0.6, false, mirrored};
      signatures[i] = disturbed(film.at(20 + i), 4, rng);
    }
    const ResolvedMatches r = ResolveMatches(frames, {film}, RangeRules{}, signatures);
    EXPECT_EQ(r.ranges.size(), mirrored ? 0u : 1u);
  }
}

TEST(FrameSignature, TheMirroredSignatureIsThatOfTheMirrorImage) {
  const cv::Mat photo =
      cv::imread(std::string(ZEB_OPENCV_SAMPLES) + "/fruits.jpg", cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(photo.empty());
  cv::Mat grey, flipped;
  cv::resize(photo, grey, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
  cv::flip(grey, flipped, 1);
  const cv::Rect area(16, 12, 288, 216);  // centred: the mirror image has the same area
  const FrameSignature s = ComputeSignature(grey, area);
  EXPECT_EQ(MirroredSignature(s).cells, ComputeSignature(flipped, area).cells);
  EXPECT_NE(s.cells, ComputeSignature(flipped, area).cells);
  EXPECT_EQ(MirroredSignature(MirroredSignature(s)).cells, s.cells);
}

TEST(MatchRanges, FramesWithBurntInBoxesJoinWhereTheRestOfThePictureAgrees) {
  // As above, but every frame of the copy has a white logo over 16 cells,
  // which alone puts it farther than the joining distance from its film frame.
  // Film frames 250-259 are black: the copy's logo over them is no picture
  // of the film, and after them the copy shows another picture.
  const SignatureTrack pictures = randomPictures(400, 25.0, 3);
  std::vector<SignatureTrack> tracks(1);
  for (size_t k = 0; k < pictures.size(); ++k)
    tracks[0].append(pictures.timeAt(k), k >= 250 && k < 260 ? FrameSignature{} : pictures.at(k));
  const SignatureTrack other = randomPictures(240, 25.0, 4);
  std::mt19937 rng(5);
  std::vector<FrameMatch> frames(240);
  std::vector<FrameSignature> signatures(240);
  for (int i = 0; i < 240; ++i) {
    frames[i].sourceMs = i * 40;
    signatures[i] = i < 200   ? disturbed(tracks[0].at(50 + i), 6, rng)
                    : i < 210 ? FrameSignature{}
                              : disturbed(other.at(i), 6, rng);
    for (int c = 0; c < 16; ++c) signatures[i].cells[c * 12] = 127;
    if ((i >= 60 && i < 80) || (i >= 150 && i < 170)) {
      frames[i].film = 0;
      frames[i].filmMs = tracks[0].timeAt(50 + i);
    }
  }
  ASSERT_GT(SignatureDistance(signatures[0], tracks[0].at(50)), RangeRules{}.maxSignatureDistance);
  const ResolvedMatches r = ResolveMatches(frames, tracks, RangeRules{}, signatures);
  for (int i = 0; i < 240; ++i) {
    EXPECT_EQ(r.frames[i].film, i < 200 ? 0 : -1) << i;
    if (i < 200) {
      EXPECT_EQ(r.frames[i].filmMs, tracks[0].timeAt(50 + i)) << i;
    }
  }
  EXPECT_LE(TrimmedSignatureDistance(signatures[205], tracks[0].at(255), 16), 1500);
  // Counting every cell, the frames between the engine's stretches are lost.
  RangeRules everyCell;
  everyCell.ignoredCells = 0;
  const ResolvedMatches strict = ResolveMatches(frames, tracks, everyCell, signatures);
  EXPECT_EQ(strict.frames[0].film, -1);
  EXPECT_EQ(strict.frames[115].film, -1);
}

TEST(MatchRanges, LinesMoveToWhereThePicturesAgree) {
  // The engine placed frames 40-159 of a copy of film 0 from frame 50 on
  // steadily off: three frames ahead, or at a rate 4 % low (as in a dark
  // scene that a copy meets badly). The pictures show the true frames; in a
  // still scene, where every frame looks alike, the engine's line stays.
  const SignatureTrack moving = randomPictures(400, 25.0, 21);
  SignatureTrack still;
  for (int i = 0; i < 400; ++i) still.append(moving.timeAt(i), moving.at(0));
  const struct {
    const char* what;
    const SignatureTrack& track;
    double shift, rate;
    bool moves;
  } cases[] = {
      {"three frames ahead", moving, 3.0, 1.0, true},
      {"rate 4 % low", moving, 0.0, 0.96, true},
      {"still scene", still, 3.0, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(8);
    std::vector<FrameMatch> frames(200);
    std::vector<FrameSignature> signatures(200);
    for (int i = 0; i < 200; ++i) {
      frames[i].sourceMs = i * 40;
      signatures[i] = disturbed(c.track.at(50 + i), 6, rng);
      if (i >= 40 && i < 160) {
        frames[i].film = 0;
        const double engine = 150 + (i - 100) * c.rate + c.shift;
        frames[i].filmMs = c.track.timeAt(static_cast<size_t>(std::lround(engine)));
      }
    }
    const ResolvedMatches r = ResolveMatches(frames, {c.track}, RangeRules{}, signatures);
    // A moved line also takes the frames the engine missed before and after.
    for (int i = c.moves ? 0 : 40; i < (c.moves ? 200 : 160); ++i) {
      ASSERT_EQ(r.frames[i].film, 0) << i;
      if (c.moves)
        EXPECT_EQ(r.frames[i].filmMs, c.track.timeAt(50 + i)) << i;
      else
        EXPECT_EQ(r.frames[i].filmMs, frames[i].filmMs) << i;
    }
  }
}

TEST(MatchRanges, AShortLineThePicturesDoNotPreferJoinsItsLongerNeighbour) {
  // A copy of film 0 from frame 50 on. The engine placed its frames 0-59
  // three frames ahead, steadily enough for a line of their own, and frames
  // 60-199 right. Over a still scene (film frames 0-119 alike) the pictures
  // cannot tell the two lines apart and the copy goes on along the longer
  // one, also across a few black frames; where the film moves and the copy
  // really shows frames three ahead (a cut), the short line stands.
  const SignatureTrack moving = randomPictures(400, 25.0, 31);
  SignatureTrack stillStart;
  for (int i = 0; i < 400; ++i) stillStart.append(moving.timeAt(i), moving.at(i < 120 ? 0 : i));
  const struct {
    const char* what;
    const SignatureTrack& track;
    int shown;   // film frame the copy's frames 0-59 show, ahead of 50 + i
    bool black;  // frames 60-64 are black
    bool joins;
  } cases[] = {
      {"still scene", stillStart, 0, false, true},
      {"still scene, then black frames", stillStart, 0, true, true},
      {"a cut three frames ahead", moving, 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(12);
    std::vector<FrameMatch> frames(200);
    std::vector<FrameSignature> signatures(200);
    auto black = [&](int i) { return c.black && i >= 60 && i < 65; };
    for (int i = 0; i < 200; ++i) {
      const size_t ahead = i < 60 ? 3 : 0;
      frames[i] = {i * 40, 0, c.track.timeAt(50 + static_cast<size_t>(i) + ahead), 0.6, false};
      signatures[i] = disturbed(c.track.at(50 + i + (i < 60 ? c.shown : 0)), 6, rng);
      if (black(i)) {
        frames[i] = {i * 40, -1, 0, 0.0, true};
        signatures[i] = {};
      }
    }
    const ResolvedMatches r = ResolveMatches(frames, {c.track}, RangeRules{}, signatures);
    for (int i = 0; i < 200; ++i) {
      if (black(i)) {
        EXPECT_EQ(r.frames[i].film, -1) << i;
        continue;
      }
      ASSERT_EQ(r.frames[i].film, 0) << i;
      const int expected = 50 + i + (i < 60 && !c.joins ? 3 : 0);
      EXPECT_EQ(r.frames[i].filmMs, c.track.timeAt(expected)) << i;
    }
    EXPECT_EQ(r.ranges.size(), c.joins ? 1u : 2u);
  }
}

namespace {

// A fixed camera: every frame shows the same background, and a small bright
// object (2 x 2 cells) wanders over it along `path` (one seed, one walk).
struct FixedScene {
  FrameSignature background;
  explicit FixedScene(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> cell(0.0, 40.0);
    for (int8_t& c : background.cells)
      c = static_cast<int8_t>(std::clamp(cell(rng), -100.0, 100.0));
  }
  // The frames of a walk of `frames` steps of the object.
  std::vector<FrameSignature> walk(int frames, unsigned seed) const {
    std::mt19937 rng(seed);
    std::vector<FrameSignature> out;
    int x = 7, y = 5;
    for (int k = 0; k < frames; ++k) {
      if (k % 2 == 0) {
        x = std::clamp(x + static_cast<int>(rng() % 3) - 1, 0, kSignatureWidth - 2);
        y = std::clamp(y + static_cast<int>(rng() % 3) - 1, 0, kSignatureHeight - 2);
      }
      FrameSignature s = background;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) s.cells[(y + dy) * kSignatureWidth + x + dx] = 127;
      out.push_back(s);
    }
    return out;
  }
};

}  // namespace

TEST(MatchRanges, OtherMomentsOfAFixedSceneAreNoCopyWhateverTheEngineSays) {
  // A fixed camera's film at 25 fps, and searched videos of that camera: the
  // film's own minutes; other minutes (the object elsewhere); a picture of
  // other minutes held still. The engine placed every frame on a steady
  // line, at half speed for the other minutes as it did on real footage, and
  // the still background brings every frame near its film frame: only what
  // moves tells the copy from the rest.
  const FixedScene scene(41);
  const std::vector<FrameSignature> filmFrames = scene.walk(600, 1);
  SignatureTrack film;
  for (int k = 0; k < 600; ++k) film.append(k * 40, filmFrames[k]);
  const std::vector<FrameSignature> otherMinutes = scene.walk(200, 2);
  const struct {
    const char* what;
    double rate;  // of the engine's line
    std::function<FrameSignature(int)> picture;
    bool copy;
  } cases[] = {
      {"the film's own minutes", 1.0, [&](int i) { return filmFrames[100 + i]; }, true},
      {"other minutes", 0.5, [&](int i) { return otherMinutes[i]; }, false},
      {"other minutes, engine at rate 1", 1.0, [&](int i) { return otherMinutes[i]; }, false},
      {"a picture of other minutes held", 1.0, [&](int) { return otherMinutes[50]; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(3);
    std::vector<FrameMatch> frames(200);
    std::vector<FrameSignature> signatures(200);
    for (int i = 0; i < 200; ++i) {
      frames[i] = {i * 40, 0, static_cast<int32_t>(std::lround(4000 + i * 40 * c.rate)), 0.6,
                   false};
      signatures[i] = disturbed(c.picture(i), 4, rng);
    }
    ASSERT_LE(TrimmedSignatureDistance(signatures[150], film.at(150), 16),
              RangeRules{}.maxSignatureDistance)
        << "the background alone would join the frames";
    const ResolvedMatches r = ResolveMatches(frames, {film}, RangeRules{}, signatures);
    int matched = 0;
    for (const FrameMatch& f : r.frames) matched += f.film == 0;
    EXPECT_EQ(matched, c.copy ? 200 : 0);
    EXPECT_EQ(r.ranges.size(), c.copy ? 1u : 0u);
    // The engine's line alone, without the pictures, keeps every frame.
    EXPECT_EQ(ResolveMatches(frames, {film}).ranges.size(), 1u);
  }
}

TEST(MatchRanges, ACopyThatRunsOnIntoOtherMinutesOfItsSceneEndsWhereTheCopyDoes) {
  // Frames 0-119 copy film frames 50-169 of a fixed camera (the engine
  // placed frames 20-99); frames 120-239 show the same camera at other
  // minutes, which the engine did not place. Their background alone would
  // carry the range on to the end; what moves ends it with the copy. The
  // same run of the film's own frames goes on to the end.
  const FixedScene scene(43);
  const std::vector<FrameSignature> filmFrames = scene.walk(600, 5);
  SignatureTrack film;
  for (int k = 0; k < 600; ++k) film.append(k * 40, filmFrames[k]);
  const std::vector<FrameSignature> otherMinutes = scene.walk(240, 6);
  for (const bool runsOn : {false, true}) {
    SCOPED_TRACE(runsOn ? "the film goes on" : "other minutes follow");
    std::mt19937 rng(4);
    std::vector<FrameMatch> frames(240);
    std::vector<FrameSignature> signatures(240);
    for (int i = 0; i < 240; ++i) {
      frames[i].sourceMs = i * 40;
      if (i >= 20 && i < 100) frames[i] = {i * 40, 0, film.timeAt(50 + i), 0.6, false};
      const bool copied = runsOn || i < 120;
      signatures[i] = disturbed(copied ? filmFrames[50 + i] : otherMinutes[i], 4, rng);
    }
    const ResolvedMatches r = ResolveMatches(frames, {film}, RangeRules{}, signatures);
    const int end = runsOn ? 240 : 120;
    for (int i = 0; i < 240; ++i) {
      EXPECT_EQ(r.frames[i].film, i < end ? 0 : -1) << i;
      if (i < end) {
        EXPECT_EQ(r.frames[i].filmMs, film.timeAt(50 + i)) << i;
      }
    }
    ASSERT_EQ(r.ranges.size(), 1u);
    EXPECT_EQ(r.ranges[0].sourceEndMs, (end - 1) * 40);
  }
}

TEST(FilmPlacer, FindsTheFrameFarFromTheKeysMomentInTheWholeTrack) {
  // A film of 100 s; the key names a moment 70 s away from the frame, as a
  // key shared by frames that look alike does.
  const SignatureTrack track = randomPictures(2500, 25.0, 11);
  std::mt19937 rng(2);
  FilmPlacer placer;
  for (int i = 0; i < 20; ++i) {
    const int frame = 100 + i;
    const int32_t ms = placer.place(0, track, disturbed(track.at(frame), 8, rng), i * 40, 75000);
    EXPECT_EQ(ms, track.timeAt(frame)) << i;
  }
  // A frame that is near within the key's window keeps that place.
  const int32_t near = placer.place(0, track, track.at(1900), 5000, 75000);
  EXPECT_EQ(near, track.timeAt(1900));
}

TEST(FrameMatcher, SignaturesAreTakenInsideStrictBarsOnly) {
  // A night scene whose left and right edges are nearly black (a dim
  // texture), and a letterboxed copy of it with true black bars.
  const cv::Mat photo = greyPhoto("fruits.jpg");
  cv::Mat night = photo.clone(), dim;
  for (const int x : {0, 275}) {
    photo(cv::Rect(x, 0, 45, 240)).convertTo(dim, -1, 40.0 / 255.0);
    dim.copyTo(night(cv::Rect(x, 0, 45, 240)));
  }
  cv::Mat letterboxed(240, 320, CV_8UC1, cv::Scalar(0)), inner;
  cv::resize(night, inner, cv::Size(320, 168), 0, 0, cv::INTER_AREA);
  inner.copyTo(letterboxed(cv::Rect(0, 36, 320, 168)));

  FrameMatcher film(kKey), copy(kKey);
  film.startRun();
  copy.startRun();
  for (int i = 0; i < 3; ++i) {
    film.prepare(night);
    copy.prepare(letterboxed);
  }
  // The engine is shown the film cropped at the dark edges (as it was
  // trained), but the film's signature is that of its whole picture ...
  EXPECT_TRUE(film.view().bordered);
  EXPECT_EQ(film.view().signatureArea, cv::Rect(0, 0, 320, 240));
  const FrameSignature whole = ComputeSignature(night, kKey);
  EXPECT_EQ(film.signature().cells, whole.cells);
  // ... and the copy's, inside its bars, comes near it.
  EXPECT_TRUE(copy.view().bordered);
  EXPECT_EQ(copy.view().signatureArea, cv::Rect(0, 36, 320, 168));
  const FrameSignature cropped = ComputeSignature(film.picture(), kKey);
  EXPECT_LT(SignatureDistance(copy.signature(), whole), 500);
  EXPECT_LT(SignatureDistance(copy.signature(), whole),
            SignatureDistance(copy.signature(), cropped) / 2);
}

TEST(FrameMatcher, LearnsTheGeometryOfAZoomedCopyAndLeavesAPlainCopyAlone) {
  // A film panning over a photo, and copies of it: plain, and zoomed 20 %.
  const cv::Mat big = zebtest::sampleGray("building.jpg", cv::Size(560, 420));
  const cv::Rect key(kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height);
  SignatureTrack track;
  std::vector<cv::Mat> film;
  for (int i = 0; i < 40; ++i) {
    film.push_back(big(cv::Rect(i * 4, i * 3, 320, 240)).clone());
    track.append(i * 40, ComputeSignature(film.back(), key));
  }
  auto zoomed = [](const cv::Mat& f) {
    cv::Mat out;
    cv::resize(f(cv::Rect(27, 20, 266, 200)), out, f.size(), 0, 0, cv::INTER_LINEAR);
    return out;
  };
  for (const bool zoom : {false, true}) {
    FrameMatcher matcher(key);
    matcher.startRun();
    for (int i = 0; i < 30; ++i) {
      const cv::Mat frame = zoom ? zoomed(film[i + 5]) : film[i + 5];
      matcher.prepare(frame);
      matcher.learnGeometry(track, (i + 5) * 40);
      if (i < FrameMatcher::kLearnFrames) continue;
      // Once learnt, the copy's frames are placed on their own film frames.
      EXPECT_EQ(track.nearest(matcher.placedSignature(), 0, 40 * 40, 0).index, i + 5)
          << (zoom ? "zoomed " : "plain ") << i;
    }
    if (zoom) {
      EXPECT_NEAR(matcher.geometry().scale, 1.2, 0.051);
      EXPECT_LE(std::abs(matcher.geometry().dx), 6);
      EXPECT_LE(std::abs(matcher.geometry().dy), 6);
    } else {
      EXPECT_TRUE(matcher.geometry() == FrameMatcher::Geometry{});
    }
  }
}

TEST(FrameMatcher, LearnsTheGeometryAgainOnceTheRunShowsTexture) {
  // A film that opens on a smooth shade, which looks alike at every scale,
  // and then pans over a photo; a copy zoomed 20 %.
  const cv::Mat big = zebtest::sampleGray("building.jpg", cv::Size(560, 420));
  cv::Mat shade(240, 320, CV_8UC1);
  for (int y = 0; y < shade.rows; ++y)
    for (int x = 0; x < shade.cols; ++x)
      shade.at<uint8_t>(y, x) = static_cast<uint8_t>(40 + (x * 2 + y * 3) / 6);
  SignatureTrack track;
  std::vector<cv::Mat> film;
  for (int i = 0; i < 50; ++i) {
    const int p = std::max(0, i - FrameMatcher::kLearnFrames);
    film.push_back(i < FrameMatcher::kLearnFrames ? shade.clone()
                                                  : big(cv::Rect(p * 4, p * 3, 320, 240)).clone());
    track.append(i * 40, ComputeSignature(film.back(), kKey));
  }
  FrameMatcher matcher(kKey);
  matcher.startRun();
  for (int i = 0; i < 50; ++i) {
    cv::Mat frame;
    cv::resize(film[i](cv::Rect(27, 20, 266, 200)), frame, film[i].size(), 0, 0, cv::INTER_LINEAR);
    matcher.prepare(frame);
    matcher.learnGeometry(track, i * 40);
    if (i < FrameMatcher::kRelearnFrames) continue;
    // The shade told nothing; the photo's frames set the geometry, and the
    // copy's frames are placed on their own film frames.
    EXPECT_EQ(track.nearest(matcher.placedSignature(), 0, 50 * 40, 0).index, i) << i;
  }
  EXPECT_NEAR(matcher.geometry().scale, 1.2, 0.051);
  EXPECT_LE(std::abs(matcher.geometry().dx), 6);
  EXPECT_LE(std::abs(matcher.geometry().dy), 6);
}
