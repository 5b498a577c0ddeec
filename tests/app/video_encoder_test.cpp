// The demo video and the report's JPEG pictures, written through FFmpeg and
// read back by OpenCV (as players and browsers would read them).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "AppTestSupport.h"
#include "VideoEncoder.h"

using namespace avi2zeb;

namespace {

// Checks VideoEncoder and EncodeJpeg by writing generated frames and a sample photo, then decoding
// the results with OpenCV's capture and image decoder and comparing pixels. The scene helper draws
// a picture that shifts with its index, so each frame read back can be matched with the one
// written. The video tests cover an .avi read back as XVID, H.264 at two rate factors, a file with
// no frames, reopening a path, and refused inputs. The JPEG test checks the start and end markers,
// the decoded size and the error against OpenCV's own JPEG at the same quality. kSamples is the
// folder the sample photo is read from.
const std::string kSamples = "/usr/share/doc/opencv-doc/examples/data/";

// A picture with edges, text and colour, moving with i.
cv::Mat scene(cv::Size size, int i) {
  cv::Mat m(size, CV_8UC3, cv::Scalar(40, 90, 160));
  // The rectangle moves 3 pixels right for each step of i, so neighbouring frames differ; at i =
  // 30 its left edge is at x = 100.
  cv::rectangle(m, cv::Rect(10 + 3 * i, 20, size.width / 3, size.height / 2),
                cv::Scalar(230, 230, 230), cv::FILLED);
  cv::circle(m, cv::Point(size.width - 40, size.height - 40), 25, cv::Scalar(20, 200, 40),
             cv::FILLED);
  cv::putText(m, "frame " + std::to_string(i), cv::Point(12, size.height - 12),
              cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0), 2);
  return m;
}

// Mean absolute difference over all pixels of the three channels, from 0 for equal pictures up to
// 255; both pictures need the same size and type for cv::absdiff.
double meanDifference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  const cv::Scalar s = cv::mean(d);
  return (s[0] + s[1] + s[2]) / 3;
}

}  // namespace

TEST(VideoEncoder, WritesFramesThatReadBackAsTheyWereShown) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("demo.avi");
  const cv::Size size(320, 240);
  VideoEncoder video;
  ASSERT_TRUE(video.open(path, 25.0, size)) << video.error();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(video.write(scene(size, i))) << video.error();
  // A picture of another size is scaled to the video's.
  ASSERT_TRUE(video.write(scene(cv::Size(640, 480), 30)));
  // Release finishes the file before the capture opens it.
  video.release();
  EXPECT_FALSE(video.isOpened());
  EXPECT_EQ(video.framesWritten(), 31);

  cv::VideoCapture capture(path);
  ASSERT_TRUE(capture.isOpened());
  EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), 320);
  EXPECT_EQ(capture.get(cv::CAP_PROP_FRAME_HEIGHT), 240);
  EXPECT_EQ(capture.get(cv::CAP_PROP_FPS), 25);
  const int fourcc = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
  // The four bytes of the integer code read as text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fourcc), 4), "XVID");
  cv::Mat frame;
  int n = 0;
  while (capture.read(frame)) {
    // The 31st frame was drawn at 640 x 480 and scaled, so it is counted but not compared.
    if (n < 30) {
      EXPECT_LT(meanDifference(frame, scene(size, n)), 4.0) << "frame " << n;
    }
    ++n;
  }
  EXPECT_EQ(n, 31);
}

TEST(VideoEncoder, H264AtARateFactorCompressesHarderAsTheFactorRises) {
  apptest::ScratchFolder dir;
  const cv::Size size(176, 128);
  struct Case {
    int crf;
    std::string path;
  };
  // Rate factor 18 against 45: the higher factor should give the smaller file.
  const Case cases[] = {{18, dir.file("fine.mp4")}, {45, dir.file("coarse.mp4")}};
  for (const Case& c : cases) {
    EncodeOptions options;
    options.h264Crf = c.crf;
    VideoEncoder video;
    ASSERT_TRUE(video.open(c.path, 12.0, size, options)) << video.error();
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(video.write(scene(size, i))) << video.error();
    video.release();

    cv::VideoCapture capture(c.path);
    ASSERT_TRUE(capture.isOpened()) << c.crf;
    const int fourcc = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&fourcc), 4), "avc1") << c.crf;
    cv::Mat frame;
    int n = 0;
    while (capture.read(frame)) {
      // Only the finer encoding is held to a pixel limit; the coarse one is only counted.
      if (c.crf == 18) {
        EXPECT_LT(meanDifference(frame, scene(size, n)), 6.0) << "frame " << n;
      }
      ++n;
    }
    EXPECT_EQ(n, 24) << c.crf;
  }
  // The coarse file must be smaller than the fine one.
  EXPECT_LT(std::filesystem::file_size(cases[1].path), std::filesystem::file_size(cases[0].path));
}

TEST(VideoEncoder, AFileWithoutFramesIsStillAVideo) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("empty.avi");
  {
    VideoEncoder video;
    // The encoder goes out of scope right after opening, so the destructor closes a file that has
    // no frames.
    ASSERT_TRUE(video.open(path, 25.0, cv::Size(320, 240)));
  }  // closed by the destructor
  cv::VideoCapture capture(path);
  EXPECT_TRUE(capture.isOpened());
  EXPECT_EQ(apptest::countFrames(path), 0);
}

TEST(VideoEncoder, OpeningAgainReplacesTheFile) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("demo.avi");
  VideoEncoder video;
  ASSERT_TRUE(video.open(path, 25.0, cv::Size(160, 120)));
  for (int i = 0; i < 5; ++i) video.write(scene(cv::Size(160, 120), i));
  // Opening the same path again starts the file over: the five frames written before are gone and
  // only the one after remains.
  ASSERT_TRUE(video.open(path, 25.0, cv::Size(160, 120)));
  video.write(scene(cv::Size(160, 120), 0));
  video.release();
  EXPECT_EQ(apptest::countFrames(path), 1);
}

TEST(VideoEncoder, RefusesWhatItCannotWrite) {
  apptest::ScratchFolder dir;
  VideoEncoder video;
  // A folder that does not exist: the reason is given, nothing is created.
  EXPECT_FALSE(video.open(dir.file("missing/demo.avi"), 25.0, cv::Size(320, 240)));
  EXPECT_NE(video.error().find("cannot be created"), std::string::npos) << video.error();
  EXPECT_FALSE(video.isOpened());
  EXPECT_FALSE(video.write(scene(cv::Size(320, 240), 0)));
  // No size or no frame rate.
  EXPECT_FALSE(video.open(dir.file("a.avi"), 25.0, cv::Size(0, 240)));
  EXPECT_FALSE(video.open(dir.file("a.avi"), 0.0, cv::Size(320, 240)));
  // A picture that is not 8-bit colour is refused; the video stays open.
  ASSERT_TRUE(video.open(dir.file("b.avi"), 25.0, cv::Size(320, 240)));
  // A single-channel picture and an empty one are both refused, without closing the video.
  EXPECT_FALSE(video.write(cv::Mat(240, 320, CV_8UC1, cv::Scalar(0))));
  EXPECT_FALSE(video.write(cv::Mat()));
  EXPECT_TRUE(video.isOpened());
  EXPECT_TRUE(video.write(scene(cv::Size(320, 240), 0)));
  video.release();
  EXPECT_EQ(apptest::countFrames(dir.file("b.avi")), 1);
}

TEST(EncodeJpeg, GivesAJpegOfThePicture) {
  cv::Mat photo = cv::imread(kSamples + "HappyFish.jpg");
  ASSERT_FALSE(photo.empty());
  struct Case {
    cv::Size size;
    int quality;
  };
  // Odd sizes too: thumbnails keep the video's aspect.
  for (const Case& c :
       {Case{{240, 180}, 80}, Case{{239, 177}, 80}, Case{{64, 48}, 100}, Case{{101, 75}, 1}}) {
    cv::Mat picture;
    cv::resize(photo, picture, c.size, 0, 0, cv::INTER_AREA);
    const std::vector<uint8_t> bytes = EncodeJpeg(picture, c.quality);
    // More than four bytes, so the two-byte markers at the start and at the end do not overlap.
    ASSERT_GT(bytes.size(), 4u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);  // start of image
    EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
    EXPECT_EQ(bytes.back(), 0xD9);  // end of image
    const cv::Mat back = cv::imdecode(bytes, cv::IMREAD_COLOR);
    // The decoded size must match the requested one, odd sizes such as 239 x 177 included.
    ASSERT_EQ(back.size(), c.size);
    // As close to the picture as OpenCV's own JPEG of that quality.
    std::vector<uint8_t> reference;
    ASSERT_TRUE(cv::imencode(".jpg", picture, reference, {cv::IMWRITE_JPEG_QUALITY, c.quality}));
    const double expected = meanDifference(cv::imdecode(reference, cv::IMREAD_COLOR), picture);
    const double got = meanDifference(back, picture);
    std::printf(
        "[ figures ] %dx%d quality %d: mean difference %.2f (OpenCV %.2f), %zu bytes (%zu)\n",
        c.size.width, c.size.height, c.quality, got, expected, bytes.size(), reference.size());
    // The tolerance scales with OpenCV's error: if OpenCV's JPEG differs by 2.0, this one must
    // stay below 2.0 * 1.25 + 0.5 = 3.0.
    EXPECT_LT(got, expected * 1.25 + 0.5) << c.size << " quality " << c.quality;
  }
  // Better quality, more bytes.
  cv::Mat picture;
  cv::resize(photo, picture, cv::Size(240, 180), 0, 0, cv::INTER_AREA);
  EXPECT_GT(EncodeJpeg(picture, 95).size(), EncodeJpeg(picture, 30).size());
  EXPECT_TRUE(EncodeJpeg(cv::Mat(), 80).empty());
  // A single-channel picture gives no bytes, just as an empty picture does.
  EXPECT_TRUE(EncodeJpeg(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)), 80).empty());
}
