// Finding the picture inside borders, steadily over frames.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "PictureArea.h"
#include "TestSupport.h"

using namespace avi2zeb;

namespace {

// `picture` scaled into `inner` of a 320 x 240 canvas of `background`.
cv::Mat framed(const cv::Mat& picture, const cv::Rect& inner, const cv::Mat& background) {
  cv::Mat canvas = background.clone(), scaled;
  cv::resize(picture, scaled, inner.size(), 0, 0, cv::INTER_AREA);
  scaled.copyTo(canvas(inner));
  return canvas;
}

cv::Mat plain(int grey) { return cv::Mat(240, 320, CV_8UC1, cv::Scalar(grey)); }

// `top` grey above row `split`, `bottom` grey from it down: a
// canvas whose upper and lower bars differ.
cv::Mat twoGreys(int top, int bottom, int split) {
  cv::Mat canvas = plain(bottom);
  canvas(cv::Rect(0, 0, 320, split)).setTo(top);
  return canvas;
}

// Every pixel moved by up to `amount` grey levels.
cv::Mat noisy(const cv::Mat& grey, int amount) {
  cv::Mat noise(grey.size(), CV_16SC1), wide, out;
  cv::theRNG().state = 7;
  cv::randu(noise, -amount, amount + 1);
  grey.convertTo(wide, CV_16SC1);
  wide += noise;
  wide.convertTo(out, CV_8UC1);
  return out;
}

// A night scene: the picture's left and right 45 columns are nearly black
// but not uniform (grey levels 0 to 40, a dim texture).
cv::Mat darkEdges(const cv::Mat& photo) {
  cv::Mat out = photo.clone(), dim;
  for (const int x : {0, 275}) {
    photo(cv::Rect(x, 0, 45, 240)).convertTo(dim, -1, 40.0 / 255.0);
    dim.copyTo(out(cv::Rect(x, 0, 45, 240)));
  }
  return out;
}

bool near(const cv::Rect& a, const cv::Rect& b, int slack = 2) {
  return std::abs(a.x - b.x) <= slack && std::abs(a.y - b.y) <= slack &&
         std::abs(a.br().x - b.br().x) <= slack && std::abs(a.br().y - b.br().y) <= slack;
}

}  // namespace

TEST(PictureArea, FindsLetterboxPillarboxOffCentreAndInsetPictures) {
  const cv::Mat photo = zebtest::sampleGray("fruits.jpg", cv::Size(320, 240));
  const cv::Mat busy = zebtest::sampleGray("starry_night.jpg", cv::Size(320, 240));
  const cv::Rect whole(0, 0, 320, 240);
  const struct {
    const char* what;
    cv::Mat frame;
    cv::Rect area;
  } cases[] = {
      {"full picture", photo, whole},
      {"letterbox", framed(photo, cv::Rect(0, 36, 320, 168), plain(0)), cv::Rect(0, 36, 320, 168)},
      {"pillarbox off centre", framed(photo, cv::Rect(110, 0, 180, 240), plain(0)),
       cv::Rect(110, 0, 180, 240)},
      {"inset on a plain background", framed(photo, cv::Rect(20, 50, 224, 168), plain(60)),
       cv::Rect(20, 50, 224, 168)},
      {"inset on a busy background (not a border)", framed(photo, cv::Rect(20, 50, 224, 168), busy),
       whole},
      {"thin picture left over (not a picture)", framed(photo, cv::Rect(150, 0, 40, 240), plain(0)),
       whole},
      {"letterbox with compression noise in the bars",
       noisy(framed(photo, cv::Rect(0, 36, 320, 168), plain(0)), 2), cv::Rect(0, 36, 320, 168)},
      {"wide band letterboxed on grey", framed(photo, cv::Rect(0, 52, 320, 136), plain(96)),
       cv::Rect(0, 52, 320, 136)},
      {"narrow column pillarboxed on light grey",
       framed(photo, cv::Rect(90, 0, 140, 240), plain(170)), cv::Rect(90, 0, 140, 240)},
      {"plain light sky at the top only (not a border)",
       framed(photo, cv::Rect(0, 40, 320, 200), plain(200)), whole},
      {"light bars above and below of different greys (not a border)",
       framed(photo, cv::Rect(0, 40, 320, 160), twoGreys(200, 120, 40)), whole},
      {"a plain grey wall above and below, deeper above (not a border)",
       framed(photo, cv::Rect(0, 60, 320, 150), plain(128)), whole},
  };
  for (const auto& c : cases) {
    const cv::Rect found = FindPictureArea(c.frame);
    EXPECT_TRUE(near(found, c.area)) << c.what << ": " << found;
    // Bars of a video are as uniform as strict borders ask.
    const cv::Rect strict = FindPictureArea(c.frame, kStrictBorderTolerance);
    EXPECT_TRUE(near(strict, c.area)) << c.what << " (strict): " << strict;
  }
  // The dark edges of a night scene pass for bars, but not for strict ones.
  const cv::Mat night = darkEdges(photo);
  EXPECT_NE(FindPictureArea(night), whole);
  EXPECT_EQ(FindPictureArea(night, kStrictBorderTolerance), whole);
}

TEST(PictureArea, BothTolerancesFromOneLookAgreeWithTwoSearches) {
  const cv::Mat photo = zebtest::sampleGray("fruits.jpg", cv::Size(320, 240));
  const cv::Rect whole(0, 0, 320, 240);
  // Black bars 60 wide, then 180 columns of grey 10 (bar under the loose
  // tolerance only), then the picture: too thin a picture is left under the
  // loose tolerance (the whole frame), a bordered one under the strict one.
  cv::Mat stepped = plain(0);
  stepped(cv::Rect(60, 0, 180, 240)).setTo(10);
  photo(cv::Rect(240, 0, 80, 240)).copyTo(stepped(cv::Rect(240, 0, 80, 240)));
  // Bars whose inner part is dim: the loose border is deeper.
  cv::Mat deeper = framed(photo, cv::Rect(0, 30, 320, 180), plain(0));
  deeper(cv::Rect(0, 30, 320, 20)).setTo(11);
  const struct {
    const char* what;
    cv::Mat frame;
    cv::Rect area, strictArea;
  } cases[] = {
      {"full picture", photo, whole, whole},
      {"letterbox", framed(photo, cv::Rect(0, 36, 320, 168), plain(0)), cv::Rect(0, 36, 320, 168),
       cv::Rect(0, 36, 320, 168)},
      {"night scene (loose area not checked here)", darkEdges(photo), cv::Rect(), whole},
      {"too thin under the loose tolerance only", stepped, whole, cv::Rect(60, 0, 260, 240)},
      {"dim inner bars", deeper, cv::Rect(0, 50, 320, 160), cv::Rect(0, 30, 320, 180)},
      {"inset on a plain background", framed(photo, cv::Rect(20, 50, 224, 168), plain(60)),
       cv::Rect(20, 50, 224, 168), cv::Rect(20, 50, 224, 168)},
  };
  for (const auto& c : cases) {
    const PictureAreas found = FindPictureAreas(c.frame);
    EXPECT_EQ(found.area, FindPictureArea(c.frame, kBorderTolerance)) << c.what;
    EXPECT_EQ(found.strictArea, FindPictureArea(c.frame, kStrictBorderTolerance)) << c.what;
    if (!c.area.empty()) {
      EXPECT_TRUE(near(found.area, c.area)) << c.what << ": " << found.area;
    }
    EXPECT_TRUE(near(found.strictArea, c.strictArea)) << c.what << ": " << found.strictArea;
  }
  // The same tolerance twice is one search.
  const PictureAreas same = FindPictureAreas(deeper, 9, 9);
  EXPECT_EQ(same.area, FindPictureArea(deeper, 9));
  EXPECT_EQ(same.strictArea, same.area);
}

TEST(PictureArea, TrackerIsSteadyOverDarkScenesAndFlatFrames) {
  const cv::Mat photo = zebtest::sampleGray("home.jpg", cv::Size(320, 240));
  const cv::Rect inner(40, 0, 240, 240);
  const cv::Mat frame = framed(photo, inner, plain(0));
  // A dark scene: the picture's own left half is black too.
  cv::Mat dark = frame.clone();
  dark(cv::Rect(0, 0, 160, 240)).setTo(0);
  PictureAreaTracker tracker;
  EXPECT_FALSE(tracker.bordered());
  for (int i = 0; i < 5; ++i) tracker.update(frame, false);
  EXPECT_TRUE(tracker.bordered());
  EXPECT_TRUE(near(tracker.area(), inner));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(near(tracker.update(dark, false), inner)) << i;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(near(tracker.update(plain(0), true), inner)) << i;
  // The borders go away: the whole frame once the bordered frames are past.
  for (int i = 0; i < PictureAreaTracker::kFrames; ++i) tracker.update(photo, false);
  EXPECT_FALSE(tracker.bordered());
  tracker.reset();
  EXPECT_EQ(tracker.update(photo, false), cv::Rect(0, 0, 320, 240));
}
