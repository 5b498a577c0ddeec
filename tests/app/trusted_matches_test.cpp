// Matches a user can trust, end to end through the indexer's core on real
// videos: flat frames never match, positions are the frames' own
// presentation times placed on the film's own frames, results come as
// ranges with their rate, bordered copies are found, and the films'
// signature tracks live in the data file.
#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "AppTestSupport.h"
#include "IndexerCore.h"
#include "TestSupport.h"
#include "VideoSource.h"

using namespace avi2zeb;
using apptest::ScratchFolder;

namespace {

void add(IndexerCore& core, const std::string& path) { apptest::stepAdd(core, path); }
void search(IndexerCore& core, const std::string& path) { apptest::stepSearch(core, path); }

// The presentation times of a video's frames, as the indexer reads them.
std::vector<int> frameTimes(const std::string& path) {
  VideoSource source;
  std::vector<int> times;
  if (!source.open(path)) return times;
  while (source.grab()) times.push_back(source.frameMs());
  return times;
}

std::vector<cv::Mat> frames(const std::string& path, int first, int count) {
  cv::VideoCapture capture(path);
  std::vector<cv::Mat> out;
  cv::Mat f;
  for (int i = 0; i < first + count && capture.read(f); ++i)
    if (i >= first) out.push_back(f.clone());
  return out;
}

// The frame of `times` nearest to `ms`.
int nearestFrame(const std::vector<int>& times, int ms) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(times.size()); ++i)
    if (std::abs(times[i] - ms) < std::abs(times[best] - ms)) best = i;
  return best;
}

// Slides with a one-second black leader, fades in and out and black gaps.
// `flat` gets per frame 1 for black, 0 for a picture, -1 for a fading one
// (its darkest frames may be flat).
std::vector<cv::Mat> slides(const std::vector<std::string>& pictures,
                            std::vector<int>* flat = nullptr) {
  const cv::Size size(320, 240);
  const cv::Mat black(size, CV_8UC3, cv::Scalar(0, 0, 0));
  std::vector<cv::Mat> out;
  auto put = [&](const cv::Mat& f, int isFlat) {
    out.push_back(f);
    if (flat) flat->push_back(isFlat);
  };
  for (int i = 0; i < 25; ++i) put(black, 1);
  for (const std::string& name : pictures) {
    const std::vector<cv::Mat> show = apptest::slideShow({name}, 30, size);
    for (int k = 0; k < 10; ++k) {
      cv::Mat faded;
      show[0].convertTo(faded, -1, (k + 1) / 11.0);
      put(faded, -1);
    }
    for (const cv::Mat& f : show) put(f, 0);
    for (int k = 0; k < 10; ++k) {
      cv::Mat faded;
      show.back().convertTo(faded, -1, (10 - k) / 11.0);
      put(faded, -1);
    }
    for (int i = 0; i < 10; ++i) put(black, 1);
  }
  return out;
}

class TrustedMatches : public ::testing::Test {
 protected:
  ScratchFolder dir;
  IndexerCore core{{dir.path() + "/index", {}, false}};
  std::vector<FrameRecord> records;
};

}  // namespace

TEST(TrustedMatchesFlat, BlackLeaderFadesAndGapsOfAnotherVideoFindNothing) {
  ScratchFolder dir;
  std::vector<FrameRecord> records;
  IndexerCore::Options options{dir.path() + "/index", {}, false};
  options.frameObserver = [&](const FrameRecord& r) {
    if (r.kind == RunKind::Search) records.push_back(r);
  };
  IndexerCore core(options);
  const std::string film = dir.file("film.avi");
  ASSERT_TRUE(apptest::writeVideo(film, slides({"baboon.jpg", "fruits.jpg"})));
  add(core, film);

  std::vector<int> flat;
  const std::string other = dir.file("other.avi");
  ASSERT_TRUE(apptest::writeVideo(other, slides({"home.jpg", "aero1.jpg", "board.jpg"}, &flat)));
  search(core, other);
  ASSERT_EQ(records.size(), flat.size());
  EXPECT_EQ(core.frameCounter(), static_cast<int>(flat.size()));  // flat frames still count
  for (size_t i = 0; i < flat.size(); ++i) {
    if (flat[i] >= 0) {
      EXPECT_EQ(records[i].flat, flat[i] == 1) << i;
    }
    EXPECT_EQ(records[i].film, 0) << i;
  }
  EXPECT_EQ(core.filmStats()[0].matchedFrames, 0u);
  EXPECT_TRUE(core.ranges().empty());
  // The film itself is still found, its black frames not.
  search(core, film);
  const auto matches = core.frameMatches();
  int matched = 0;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (matches[i].flat) {
      EXPECT_EQ(matches[i].film, -1) << i;
    }
    matched += matches[i].film == 0;
  }
  EXPECT_GE(matched, 0.9 * (matches.size() - 45));
}

TEST_F(TrustedMatches, VariableRateFilmGetsItsTrueTimes) {
  // tree.avi: 68 frames over 29.6 s, though its header says 15 fps.
  const std::string tree = zebtest::samplePath("tree.avi");
  const std::vector<int> times = frameTimes(tree);
  ASSERT_EQ(times.size(), 68u);
  ASSERT_GT(times.back(), 29000);
  add(core, tree);
  // Its length is the stream's: up to the end of the last frame.
  EXPECT_GE(core.filmTable().length(0), times.back());
  EXPECT_LE(core.filmTable().length(0), times.back() + 1000);

  // An excerpt from 4 s to 16 s re-encoded at 15 fps: each frame shows the
  // tree frame on screen at that moment.
  const std::vector<cv::Mat> all = frames(tree, 0, 68);
  std::vector<cv::Mat> excerpt;
  std::vector<int> shown;
  for (int t = 4000; t < 16000; t += 1000 / 15) {
    int k = 0;
    while (k + 1 < 68 && times[k + 1] <= t) ++k;
    shown.push_back(k);
    excerpt.push_back(all[k]);
  }
  const std::string path = dir.file("tree_excerpt.avi");
  ASSERT_TRUE(apptest::writeVideo(path, excerpt, 15.0));
  search(core, path);

  const auto matches = core.frameMatches();
  ASSERT_EQ(matches.size(), excerpt.size());
  int matched = 0;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (matches[i].film != 0) continue;
    ++matched;
    EXPECT_LE(std::abs(nearestFrame(times, matches[i].filmMs) - shown[i]), 1)
        << i << ": " << matches[i].filmMs << " for frame " << shown[i];
  }
  EXPECT_GE(matched, static_cast<int>(matches.size() * 9 / 10));
  const auto ranges = core.ranges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_NEAR(ranges[0].rate, 1.0, 0.1);
  EXPECT_LE(std::abs(ranges[0].filmStartMs - times[shown.front()]), 600);
}

TEST_F(TrustedMatches, ReStampedCopyIsOneRangeAtItsRateOnTheFilmsOwnFrames) {
  // Megamind (23.976 fps) with every frame stamped 30 fps: the copy runs
  // 1.25 times as fast as the film.
  const std::string megamind = zebtest::samplePath("Megamind.avi");
  add(core, megamind);
  const std::vector<int> times = frameTimes(megamind);
  const std::string copy = dir.file("restamped.avi");
  ASSERT_TRUE(apptest::writeVideo(copy, frames(megamind, 0, 270), 30.0));
  search(core, copy);

  const auto ranges = core.ranges();
  ASSERT_EQ(ranges.size(), 1u);
  const MatchRange& r = ranges[0];
  EXPECT_EQ(r.film, 0);
  EXPECT_NEAR(r.rate, 30.0 / 23.976, 0.01);
  EXPECT_LE(r.sourceStartMs, 100);
  EXPECT_LE(
      std::abs(nearestFrame(times, r.filmStartMs) - nearestFrame(times, r.sourceStartMs * 30 / 24)),
      2);
  EXPECT_GE(r.frames, 250);
  EXPECT_GT(r.meanSimilarity, 0.5);
  const auto matches = core.frameMatches();
  int exact = 0, matched = 0;
  for (size_t i = 0; i < matches.size(); ++i)
    if (matches[i].film == 0) {
      ++matched;
      exact += std::abs(nearestFrame(times, matches[i].filmMs) - static_cast<int>(i)) <= 1;
    }
  EXPECT_EQ(matched, r.frames);
  EXPECT_GE(exact, matched * 95 / 100);
}

TEST_F(TrustedMatches, PillarboxedOffCentreCopyIsFound) {
  const std::string vtest = zebtest::samplePath("vtest.avi");
  const std::string head = dir.file("vtest_head.avi");
  const std::vector<cv::Mat> film = frames(vtest, 0, 200);
  ASSERT_TRUE(apptest::writeVideo(head, film, 10.0));
  add(core, head);

  // 640 x 360 with the picture 360 wide, 230 pixels from the left edge.
  std::vector<cv::Mat> copy;
  for (int i = 50; i < 150; ++i) {
    cv::Mat canvas(360, 640, CV_8UC3, cv::Scalar(0, 0, 0)), picture;
    cv::resize(film[i], picture, cv::Size(360, 270));
    picture.copyTo(canvas(cv::Rect(230, 45, 360, 270)));
    copy.push_back(canvas);
  }
  const std::string path = dir.file("pillarboxed.avi");
  ASSERT_TRUE(apptest::writeVideo(path, copy, 10.0));
  search(core, path);
  const auto matches = core.frameMatches();
  ASSERT_EQ(matches.size(), copy.size());
  int matched = 0, exact = 0;
  for (size_t i = 0; i < matches.size(); ++i)
    if (matches[i].film == 0) {
      ++matched;
      exact += std::abs(matches[i].filmMs - static_cast<int>(50 + i) * 100) <= 100;
    }
  EXPECT_GE(matched, 90);
  EXPECT_GE(exact, matched * 9 / 10);
}

TEST_F(TrustedMatches, OldDataFileLoadsWithoutTracksAndDamagedTrackIsRefused) {
  const std::string alpha = apptest::makeSlideVideo(dir, "alpha", {"baboon.jpg", "fruits.jpg"}, 20);
  add(core, alpha);
  const std::string saved = dir.file("saved.dat");
  ASSERT_TRUE(core.save(saved));
  ParsedDataFile file = readDataFile(saved);
  ASSERT_EQ(file.status, DataFileStatus::Ok);
  const Section* track = file.sections.get(kTrackTag, 0);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->version, kTrackSectionVersion);

  // A file of the layout before the versioned part: header and engine block.
  const std::string old = dir.file("old.dat");
  {
    std::ofstream out(old, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.header.data()), DataHeader::size());
    out.write(reinterpret_cast<const char*>(file.packed.data()), file.packed.size());
  }
  IndexerCore other({dir.path() + "/other", {}, false});
  DataFileStatus status = DataFileStatus::CannotOpen;
  ASSERT_TRUE(other.load(old, false, &status));
  EXPECT_EQ(other.filmTable().count(), 1);
  EXPECT_TRUE(other.worker().withIndex([](const FilmIndex& i) { return i.track(0).empty(); }));
  // Its film is still found, at the positions its keys carry.
  search(other, alpha);
  ASSERT_FALSE(other.ranges().empty());
  EXPECT_EQ(other.ranges()[0].film, 0);
  EXPECT_GE(other.filmStats()[0].matchedFrames, 30u);

  // A track section whose checksums hold but whose content is no track.
  const int bases = other.engineStats().totalBases;
  for (const auto& payload :
       {std::vector<uint8_t>{1, 2, 3},
        std::vector<uint8_t>(track->payload.begin(), track->payload.end() - 1)}) {
    DataSections sections = file.sections;
    sections.put(kTrackTag, 0, kTrackSectionVersion, payload);
    const std::string damaged = dir.file("damaged.dat");
    ASSERT_TRUE(writeDataFile(damaged, file.header, file.packed, sections));
    EXPECT_FALSE(other.load(damaged, false, &status));
    EXPECT_EQ(status, DataFileStatus::SectionsDamaged);
    EXPECT_EQ(other.engineStats().totalBases, bases);
    EXPECT_EQ(other.filmTable().count(), 1);
    EXPECT_TRUE(other.worker().withIndex([](const FilmIndex& i) { return i.track(0).empty(); }));
  }
  // The sound file brings the track along.
  ASSERT_TRUE(other.load(saved, false, &status));
  EXPECT_EQ(other.worker().withIndex([](const FilmIndex& i) { return i.track(0).size(); }),
            static_cast<size_t>(apptest::countFrames(alpha)));
}
