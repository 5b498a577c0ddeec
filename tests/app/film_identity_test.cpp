// The identity of a stored film: its fingerprint recognises renamed,
// re-encoded and re-containered copies and tells different films apart;
// identities round-trip through the data file's section; removal of one
// film's keys spares the others'.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "AppTestSupport.h"
#include "FilmIdentity.h"
#include "FilmIndex.h"
#include "TestSupport.h"

using namespace avi2zeb;
namespace fs = std::filesystem;

namespace {

// Decodes `from` and writes every frame again with another codec, size or
// container: what a user's re-encoding does.
bool reencode(const std::string& from, const std::string& to, int fourcc, cv::Size size = {}) {
  cv::VideoCapture in(from);
  if (!in.isOpened()) return false;
  const double fps = in.get(cv::CAP_PROP_FPS);
  cv::VideoWriter out;
  cv::Mat frame;
  while (in.read(frame)) {
    if (size.width > 0) cv::resize(frame, frame, size, 0, 0, cv::INTER_AREA);
    if (!out.isOpened() && !out.open(to, fourcc, fps, frame.size(), true)) return false;
    out.write(frame);
  }
  return out.isOpened();
}

Fingerprint fingerprintOf(const std::string& path) {
  Fingerprint f;
  std::string error;
  EXPECT_TRUE(ComputeFingerprint(path, f, error)) << path << ": " << error;
  return f;
}

}  // namespace

TEST(FilmIdentity, CopiesAreRecognisedAndOtherFilmsAreNot) {
  apptest::ScratchFolder dir;
  const std::string megamind = zebtest::samplePath("Megamind.avi");
  const std::string renamed = dir.file("renamed copy.avi");
  fs::copy_file(megamind, renamed);
  const std::string mjpg = dir.file("small.avi");
  ASSERT_TRUE(reencode(megamind, mjpg, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), {320, 180}));
  const std::string mp4 = dir.file("rewritten.mp4");
  ASSERT_TRUE(reencode(megamind, mp4, cv::VideoWriter::fourcc('m', 'p', '4', 'v')));

  const Fingerprint original = fingerprintOf(megamind);
  ASSERT_EQ(original.hashes.size(), static_cast<size_t>(Fingerprint::kSamples));
  for (const std::string& copy : {renamed, mjpg, mp4})
    EXPECT_TRUE(SameContent(original, fingerprintOf(copy))) << copy;

  // Different films, and a cut of the same film, are not the same content.
  const std::string tree = zebtest::samplePath("tree.avi");
  const std::string vtest = zebtest::samplePath("vtest.avi");
  for (const std::string& other : {tree, vtest})
    EXPECT_FALSE(SameContent(original, fingerprintOf(other))) << other;
  const std::string slides =
      apptest::makeSlideVideo(dir, "slides", {"baboon.jpg", "fruits.jpg"}, 30);
  const std::string otherSlides =
      apptest::makeSlideVideo(dir, "other", {"board.jpg", "home.jpg"}, 30);
  EXPECT_TRUE(SameContent(fingerprintOf(slides), fingerprintOf(slides)));
  EXPECT_FALSE(SameContent(fingerprintOf(slides), fingerprintOf(otherSlides)));
  const std::string half = dir.file("half.avi");
  {
    cv::VideoCapture in(megamind);
    cv::VideoWriter out;
    cv::Mat frame;
    for (int i = 0; in.read(frame) && i < 100; ++i) {
      if (!out.isOpened()) {
        ASSERT_TRUE(out.open(half, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, frame.size()));
      }
      out.write(frame);
    }
  }
  EXPECT_FALSE(SameContent(original, fingerprintOf(half)));
  // The same pictures a few frames shorter (0.4 s of 11 s) are another
  // cut: lengths agree to two frames only.
  const std::string nearly = dir.file("nearly.avi");
  const std::string same = dir.file("same.avi");
  for (const auto& [path, frames] : {std::pair{nearly, 260}, std::pair{same, 270}}) {
    cv::VideoCapture in(megamind);
    const double fps = in.get(cv::CAP_PROP_FPS);
    cv::VideoWriter out;
    cv::Mat frame;
    for (int i = 0; in.read(frame) && i < frames; ++i) {
      if (!out.isOpened()) {
        ASSERT_TRUE(out.open(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, frame.size()));
      }
      out.write(frame);
    }
  }
  const Fingerprint nearlyPrint = fingerprintOf(nearly), samePrint = fingerprintOf(same);
  EXPECT_FALSE(SameLength(original, nearlyPrint));
  EXPECT_FALSE(SameContent(original, nearlyPrint));
  EXPECT_TRUE(SameLength(original, samePrint));
  EXPECT_TRUE(SameContent(original, samePrint));

  // Re-encoded at 30 frames/s (each frame repeated or dropped to keep its
  // time), the whole film is the same film, though it has 68 frames more;
  // the same re-encoding 0.4 s shorter is another cut.
  std::vector<cv::Mat> frames;
  {
    cv::VideoCapture in(megamind);
    for (cv::Mat f; in.read(f);) frames.push_back(f.clone());
  }
  ASSERT_FALSE(frames.empty());
  const double sourceFps = cv::VideoCapture(megamind).get(cv::CAP_PROP_FPS);
  const double seconds = static_cast<double>(frames.size()) / sourceFps;
  struct RateCase {
    const char* name;
    double seconds;
    bool same;
  };
  for (const RateCase& c :
       {RateCase{"thirty.avi", seconds, true}, RateCase{"thirty-cut.avi", seconds - 0.4, false}}) {
    const std::string path = dir.file(c.name);
    cv::VideoWriter out(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, frames[0].size());
    ASSERT_TRUE(out.isOpened());
    const int count = static_cast<int>(std::lround(c.seconds * 30.0));
    for (int k = 0; k < count; ++k)
      out.write(frames[std::min(frames.size() - 1, static_cast<size_t>(k * sourceFps / 30.0))]);
    out.release();
    const Fingerprint print = fingerprintOf(path);
    EXPECT_EQ(SameLength(original, print), c.same) << c.name;
    EXPECT_EQ(SameContent(original, print), c.same) << c.name;
  }

  // Pictures of one flat colour prove nothing: two black films differ.
  const std::string black1 = dir.file("black1.avi"), black2 = dir.file("black2.avi");
  ASSERT_TRUE(apptest::writeVideo(
      black1, std::vector<cv::Mat>(50, cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0)))));
  ASSERT_TRUE(apptest::writeVideo(
      black2, std::vector<cv::Mat>(50, cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0)))));
  EXPECT_FALSE(SameContent(fingerprintOf(black1), fingerprintOf(black2)));

  Fingerprint none;
  std::string error;
  EXPECT_FALSE(ComputeFingerprint(dir.file("missing.avi"), none, error));
  EXPECT_EQ(error, "it cannot be opened as a video: No such file or directory");
}

// Other moments of one fixed scene show the same still background, so their
// pictures can agree at every sample; what moves in them does not. A copy
// of one moment agrees in both.
TEST(FilmIdentity, OtherMomentsOfOneSceneAreNotTheSameFilm) {
  apptest::ScratchFolder dir;
  const std::string megamind = zebtest::samplePath("Megamind.avi");
  // Frames first.. first + 49 of the talking head (two seconds).
  auto cut = [&](const std::string& path, int first, int fourcc) {
    cv::VideoCapture in(megamind);
    const double fps = in.get(cv::CAP_PROP_FPS);
    cv::VideoWriter out;
    cv::Mat frame;
    for (int i = 0; in.read(frame) && i < first + 50; ++i) {
      if (i < first) continue;
      if (!out.isOpened() && !out.open(path, fourcc, fps, frame.size())) return false;
      out.write(frame);
    }
    return out.isOpened();
  };
  auto withoutChanges = [](Fingerprint f) {
    f.changes.clear();
    f.changeKnown.clear();
    return f;
  };
  const int mjpg = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
  const int mp4v = cv::VideoWriter::fourcc('m', 'p', '4', 'v');
  // Pairs of cuts whose sampled pictures are alike.
  for (const auto& [first, later] : {std::pair{20, 40}, std::pair{200, 220}}) {
    const std::string tag = std::to_string(first);
    const std::string moment = dir.file(tag + ".avi"), copy = dir.file(tag + " copy.mp4");
    const std::string other = dir.file(std::to_string(later) + ".avi");
    ASSERT_TRUE(cut(moment, first, mjpg));
    ASSERT_TRUE(cut(copy, first, mp4v));
    ASSERT_TRUE(cut(other, later, mjpg));
    const Fingerprint a = fingerprintOf(moment), b = fingerprintOf(other);
    ASSERT_TRUE(a.hasChanges());
    EXPECT_TRUE(SameContent(a, fingerprintOf(copy))) << first;
    // The pictures alone cannot tell the other moment apart ...
    EXPECT_TRUE(SameContent(withoutChanges(a), withoutChanges(b))) << first;
    // ... the changes can; a fingerprint stored without them keeps the
    // pictures' verdict.
    EXPECT_FALSE(SameContent(a, b)) << first;
    EXPECT_TRUE(SameContent(withoutChanges(a), b)) << first;
  }
}

TEST(FilmIdentity, EncodesAndDecodesAndRefusesDamagedPayloads) {
  FilmIdentity id;
  id.path = "/videos/caf\xc3\xa9.mp4";
  id.size = 123456789012ull;
  id.title = "caf\xc3\xa9 (2)";
  id.removed = true;
  id.fingerprint.lengthMs = 61000;
  id.fingerprint.frameCount = 1525;
  for (int i = 0; i < Fingerprint::kSamples; ++i) {
    id.fingerprint.hashes.push_back(0x0123456789ABCDEFull * (i + 1));
    id.fingerprint.means.push_back(static_cast<uint8_t>(i * 10));
    id.fingerprint.flat.push_back(i % 2);
    id.fingerprint.changeKnown.push_back(i % 3 != 0);
    for (int c = 0; c < Fingerprint::kChangeCells; ++c)
      id.fingerprint.changes.push_back(i % 3 != 0 ? static_cast<uint8_t>(i * c) : 0);
  }
  const std::vector<uint8_t> payload = EncodeIdentity(id);
  FilmIdentity back;
  ASSERT_TRUE(DecodeIdentity(payload, back));
  EXPECT_EQ(back.path, id.path);
  EXPECT_EQ(back.size, id.size);
  EXPECT_EQ(back.title, id.title);
  EXPECT_TRUE(back.removed);
  EXPECT_EQ(back.fingerprint.hashes, id.fingerprint.hashes);
  EXPECT_EQ(back.fingerprint.means, id.fingerprint.means);
  EXPECT_EQ(back.fingerprint.flat, id.fingerprint.flat);
  EXPECT_EQ(back.fingerprint.changes, id.fingerprint.changes);
  EXPECT_EQ(back.fingerprint.changeKnown, id.fingerprint.changeKnown);
  EXPECT_TRUE(SameContent(back.fingerprint, id.fingerprint));
  // An identity written before change maps (version 1) still reads, without
  // them; it is no payload of the current version, nor is any other.
  FilmIdentity plain = id;
  plain.fingerprint.changes.clear();
  plain.fingerprint.changeKnown.clear();
  std::vector<uint8_t> first = EncodeIdentity(plain);
  ASSERT_EQ(first.back(), 0);  // "no change maps follow"
  first.pop_back();
  ASSERT_TRUE(DecodeIdentity(first, back, kIdentityVersionWithoutChanges));
  EXPECT_EQ(back.fingerprint.hashes, id.fingerprint.hashes);
  EXPECT_FALSE(back.fingerprint.hasChanges());
  EXPECT_FALSE(DecodeIdentity(first, back, kIdentityVersion));
  EXPECT_FALSE(DecodeIdentity(payload, back, kIdentityVersionWithoutChanges));
  EXPECT_FALSE(DecodeIdentity(payload, back, 3));
  std::vector<uint8_t> badFlag = payload;
  badFlag[first.size()] = 2;
  EXPECT_FALSE(DecodeIdentity(badFlag, back));
  // Every shorter payload, and one with a byte too many, is refused.
  for (size_t n = 0; n < payload.size(); ++n)
    EXPECT_FALSE(DecodeIdentity(std::vector<uint8_t>(payload.begin(), payload.begin() + n), back))
        << n;
  std::vector<uint8_t> longer = payload;
  longer.push_back(0);
  EXPECT_FALSE(DecodeIdentity(longer, back));
}

TEST(FilmIdentity, Utf8TitlesAreCutBetweenCharacters) {
  EXPECT_EQ(CutUtf8("abc", 63), "abc");
  EXPECT_EQ(CutUtf8("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(CutUtf8("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(CutUtf8("\xe2\x82\xac\xe2\x82\xac", 5), "\xe2\x82\xac");
  EXPECT_EQ(CutUtf8(std::string(70, 'x'), 63), std::string(63, 'x'));
}
