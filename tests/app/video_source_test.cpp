// Reading videos: length, frame times, positions, seeking, errors and the
// processing pictures.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cmath>
#include <fstream>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <utility>
#include <vector>

#include "AppTestSupport.h"
#include "TestSupport.h"
#include "VideoSource.h"

using namespace avi2zeb;

namespace {

// Frames whose first pixel carries the frame number.
std::vector<cv::Mat> numberedFrames(int n, cv::Size size) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < n; ++i) {
    cv::Mat f(size, CV_8UC3, cv::Scalar::all(0));
    cv::rectangle(f, cv::Rect(0, 0, size.width / 2, size.height), cv::Scalar::all(i % 256),
                  cv::FILLED);
    frames.push_back(f);
  }
  return frames;
}

int frameNumber(const cv::Mat& frame) { return frame.at<cv::Vec3b>(frame.rows / 2, 4)[1]; }

}  // namespace

TEST(VideoSource, LengthOf250FramesAt25FpsIs10000Ms) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("clip.avi");
  ASSERT_TRUE(apptest::writeVideo(path, numberedFrames(250, {64, 48}), 25.0));
  VideoSource v;
  ASSERT_TRUE(v.open(path));
  EXPECT_EQ(v.lengthMs(), 10000);
  EXPECT_EQ(v.frameCount(), 250);
  EXPECT_DOUBLE_EQ(v.fps(), 25.0);
  EXPECT_EQ(v.width(), 64);
  EXPECT_EQ(v.height(), 48);
}

TEST(VideoSource, PositionIsThatOfTheNextFrameAndSeeksRoundAndClamp) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("clip.avi");
  ASSERT_TRUE(apptest::writeVideo(path, numberedFrames(50, {64, 48}), 25.0));
  VideoSource v;
  ASSERT_TRUE(v.open(path));
  EXPECT_EQ(v.positionMs(), 0);
  cv::Mat frame;
  ASSERT_TRUE(v.grab());
  ASSERT_TRUE(v.retrieve(frame));
  EXPECT_NEAR(frameNumber(frame), 0, 2);
  EXPECT_EQ(v.positionMs(), 40);

  const struct {
    double ms;
    int frame;
  } seeks[] = {{400.0, 10},  {419.0, 10}, {420.0, 11}, {421.0, 11},
               {1000.0, 25}, {0.0, 0},    {-80.0, 0},  {99999.0, 49}};
  for (const auto& s : seeks) {
    v.seekMs(s.ms);
    ASSERT_TRUE(v.grab()) << s.ms;
    ASSERT_TRUE(v.retrieve(frame));
    EXPECT_NEAR(frameNumber(frame), s.frame, 2) << s.ms;
    EXPECT_EQ(v.positionMs(), (s.frame + 1) * 40) << s.ms;
  }
  // Past the last frame the grab fails and the position stays.
  EXPECT_FALSE(v.grab());
  EXPECT_EQ(v.positionMs(), 2000);
  v.rewind();
  int n = 0;
  while (v.grab()) ++n;
  EXPECT_EQ(n, 50);
}

TEST(VideoSource, FilesThatCannotBeReadSayWhy) {
  apptest::ScratchFolder dir;
  const std::string junk = dir.file("junk.avi");
  { std::ofstream(junk) << "RIFF this is no video"; }
  // A sound file: a WAV header and a second of silence.
  const std::string sound = dir.file("sound.wav");
  apptest::writeSilentWav(sound);
  const struct {
    std::string path, reason;
  } cases[] = {
      {dir.file("missing.avi"), "No such file"},
      {junk, "Invalid data"},
      {sound, "no video stream"},
  };
  for (const auto& c : cases) {
    VideoSource v;
    EXPECT_FALSE(v.open(c.path)) << c.path;
    EXPECT_FALSE(v.isOpen());
    EXPECT_NE(v.error().find(c.reason), std::string::npos) << v.error();
    EXPECT_FALSE(v.grab());
    EXPECT_EQ(v.lengthMs(), 0);
  }
  // A good file afterwards opens without an error.
  VideoSource v;
  ASSERT_TRUE(v.open(zebtest::samplePath("tree.avi")));
  EXPECT_EQ(v.error(), "");
}

// A file cut short opens with its stated length; its frames end early and
// the source says so once they do.
TEST(VideoSource, CutShortFileEndsEarlyAndSaysSo) {
  apptest::ScratchFolder dir;
  const std::string cut = dir.file("cut.avi");
  {
    std::ifstream in(zebtest::samplePath("Megamind.avi"), std::ios::binary);
    std::string bytes(300000, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(cut, std::ios::binary) << bytes;
  }
  for (int depth : {0, 4}) {
    SCOPED_TRACE(depth);
    VideoSource v;
    v.setReadAhead(depth, {320, 240});
    ASSERT_TRUE(v.open(cut));
    EXPECT_EQ(v.error(), "");
    int frames = 0;
    while (v.grab()) ++frames;
    EXPECT_GT(frames, 10);
    EXPECT_LT(frames, 270);
    EXPECT_NE(v.error().find("cut short"), std::string::npos) << v.error();
    // Back to the start, the frames are there again, from the first.
    v.rewind();
    ASSERT_TRUE(v.grab());
    EXPECT_EQ(v.frameMs(), 0);
    ASSERT_TRUE(v.grab());
    EXPECT_EQ(v.frameMs(), 42);
  }
}

TEST(VideoSource, SampleClipOfOpencvDoc) {
  VideoSource v;
  ASSERT_TRUE(v.open(zebtest::samplePath("Megamind.avi")));
  EXPECT_EQ(v.frameCount(), 270);
  EXPECT_EQ(v.lengthMs(), static_cast<int32_t>(std::llround(270 * 1000.0 / v.fps())));
  cv::Mat frame;
  ASSERT_TRUE(v.grab() && v.retrieve(frame));
  EXPECT_EQ(frame.type(), CV_8UC3);
  EXPECT_EQ(frame.size(), cv::Size(v.width(), v.height()));
}

TEST(VideoSource, FrameTimesOfAConstantRateVideo) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("clip.avi");
  ASSERT_TRUE(apptest::writeVideo(path, numberedFrames(30, {64, 48}), 25.0));
  for (int depth : {0, 3}) {
    SCOPED_TRACE(depth);
    VideoSource v;
    v.setReadAhead(depth, {32, 24});
    ASSERT_TRUE(v.open(path));
    EXPECT_EQ(v.frameMs(), 0);
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(v.grab()) << i;
      EXPECT_EQ(v.frameMs(), i * 40) << i;
      EXPECT_EQ(v.positionMs(), (i + 1) * 40) << i;
    }
    EXPECT_FALSE(v.grab());
    EXPECT_EQ(v.frameMs(), 29 * 40);
    EXPECT_EQ(v.positionMs(), v.lengthMs());
    // A seek names the frame the next grab returns; that grab gives its time.
    v.seekMs(400.0);
    EXPECT_EQ(v.positionMs(), 400);
    ASSERT_TRUE(v.grab());
    EXPECT_EQ(v.frameMs(), 400);
  }
}

// tree.avi is stored at a variable rate: its header speaks of 444 frames at
// 15 frames/s, but it holds 68 frames over the same 29.6 s.
TEST(VideoSource, VariableRateClipGivesItsFramesWithTheirOwnTimes) {
  for (int depth : {0, 4}) {
    SCOPED_TRACE(depth);
    VideoSource v;
    v.setReadAhead(depth, {320, 240});
    ASSERT_TRUE(v.open(zebtest::samplePath("tree.avi")));
    EXPECT_NEAR(v.lengthMs(), 29600, 1);
    std::vector<int32_t> times;
    while (v.grab()) times.push_back(v.frameMs());
    ASSERT_EQ(times.size(), 68u);
    // The stream's time base is 1/15 s; its first frames stand at ticks
    // 0, 11, 17, 24 and 31.
    const int32_t first[] = {0, 733, 1133, 1600, 2067};
    for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(times[i], first[i]) << i;
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << i;
    EXPECT_LT(times.back(), v.lengthMs());
    EXPECT_GT(times.back(), 29600 - 1000);

    // Positions are those of the following frames; seeks go to the frame
    // nearest the time asked for (the later of two equally near ones).
    v.rewind();
    EXPECT_EQ(v.positionMs(), 0);
    for (size_t i = 0; i + 1 < times.size(); ++i) {
      ASSERT_TRUE(v.grab());
      EXPECT_EQ(v.positionMs(), times[i + 1]) << i;
    }
    const struct {
      double ms;
      size_t frame;
    } seeks[] = {{733.0, 1}, {900.0, 1}, {932.0, 1},  {934.0, 2},  {12000.0, 0},
                 {-5.0, 0},  {1e9, 67},  {1133.0, 2}, {1134.0, 2}, {1600.0, 3}};
    for (const auto& s : seeks) {
      size_t frame = s.frame;
      if (s.ms == 12000.0) {
        // The frame nearest 12 s, from the times read above.
        frame = 0;
        for (size_t i = 0; i < times.size(); ++i)
          if (std::abs(times[i] - 12000.0) <= std::abs(times[frame] - 12000.0)) frame = i;
      }
      v.seekMs(s.ms);
      EXPECT_EQ(v.positionMs(), times[frame]) << s.ms;
      ASSERT_TRUE(v.grab()) << s.ms;
      EXPECT_EQ(v.frameMs(), times[frame]) << s.ms;
    }
  }
}

// The grey picture against OpenCV's own capture of the same file (grab,
// retrieve, cv::resize to 320 x 240, BGR to grey), frame by frame.
struct GreyDifference {
  int frames = 0, referenceFrames = 0;
  double maxDiff = 0.0, meanDiff = 0.0;
  double worstFrameMean = 0.0;
  double withinOne = 0.0;  // share of pixels that differ by at most 1
};

GreyDifference CompareWithOpencvCapture(const std::string& path, int depth, int limit = 1 << 30) {
  GreyDifference d;
  cv::VideoCapture reference(path, cv::CAP_FFMPEG);
  VideoSource v;
  v.setReadAhead(depth, {320, 240});
  if (!reference.isOpened() || !v.open(path)) return d;
  cv::Mat frame, small, expected, grey;
  double sum = 0.0;
  while (d.frames < limit) {
    const bool a = reference.read(frame);
    const bool b = v.grab() && v.retrieveGray(grey, {320, 240});
    d.referenceFrames += a;
    d.frames += b;
    if (!a || !b) break;
    cv::resize(frame, small, {320, 240}, 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(small, expected, cv::COLOR_BGR2GRAY);
    cv::Mat diff;
    cv::absdiff(grey, expected, diff);
    d.maxDiff = std::max(d.maxDiff, cv::norm(diff, cv::NORM_INF));
    const double mean = cv::mean(diff)[0];
    d.worstFrameMean = std::max(d.worstFrameMean, mean);
    sum += mean;
    d.withinOne += cv::countNonZero(diff <= 1) / static_cast<double>(diff.total());
  }
  if (d.frames) d.withinOne /= d.frames;
  d.meanDiff = d.frames ? sum / d.frames : 0.0;
  return d;
}

TEST(VideoSource, GreyPictureIsOpencvsResizedGreyFrameToWithinRounding) {
  for (const char* clip : {"Megamind.avi", "Megamind_bugy.avi", "vtest.avi", "tree.avi"}) {
    const GreyDifference d = CompareWithOpencvCapture(zebtest::samplePath(clip), 4);
    std::cout << "[ figures  ] " << clip << ": " << d.frames << " frames, max |diff| " << d.maxDiff
              << ", mean |diff| " << d.meanDiff << ", worst frame mean " << d.worstFrameMean
              << ", within 1: " << d.withinOne << "\n";
    EXPECT_EQ(d.frames, d.referenceFrames) << clip;
    // Rounding apart, only strongly coloured spots differ, where the colour
    // picture clips a channel.
    EXPECT_LE(d.meanDiff, 0.6) << clip;
    EXPECT_GE(d.withinOne, 0.95) << clip;
  }
}

TEST(VideoSource, GreyPictureIsTheResizedFrameInGrey) {
  VideoSource v;
  v.setReadAhead(2, {320, 240});
  ASSERT_TRUE(v.open(zebtest::samplePath("Megamind.avi")));
  cv::Mat colour, expected, grey(240, 320, CV_8UC1);
  const uint8_t* buffer = grey.data;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(v.grab()) << i;
    ASSERT_TRUE(v.retrieveResized(colour, {320, 240}));
    ASSERT_TRUE(v.retrieveGray(grey, {320, 240}));
    cv::cvtColor(colour, expected, cv::COLOR_BGR2GRAY);
    ASSERT_EQ(grey.type(), CV_8UC1);
    ASSERT_EQ(grey.size(), cv::Size(320, 240));
    // The colour picture is scaled with another filter: the same picture,
    // not the same pixels.
    EXPECT_LE(cv::norm(grey, expected, cv::NORM_L1) / grey.total(), 4.0) << i;
  }
  EXPECT_EQ(grey.data, buffer);  // the caller's buffer is reused
  // Another size than the read-ahead's is made from the frame itself.
  cv::Mat small;
  ASSERT_TRUE(v.retrieveGray(small, {80, 60}));
  EXPECT_EQ(small.size(), cv::Size(80, 60));
  // Nothing grabbed: nothing retrieved, the picture stays.
  VideoSource closed;
  EXPECT_FALSE(closed.retrieveGray(grey, {320, 240}));
  EXPECT_EQ(grey.data, buffer);
}

// Videos written in the tests in the formats the indexer reads: the same
// frames and (to within rounding) grey pictures as OpenCV's capture, and
// the times they were written with. (OpenCV's own times of the last frames
// of an H.264 stream, drained from the decoder, read 0.)
TEST(VideoSource, FormatsGiveTheFramesAndTimesOfOpencvsCapture) {
  apptest::ScratchFolder dir;
  const std::vector<cv::Mat> frames =
      apptest::slideShow({"baboon.jpg", "fruits.jpg", "apple.jpg"}, 10, cv::Size(352, 288));
  const struct {
    const char* name;
    const char* fourcc;
  } formats[] = {
      {"mjpeg.avi", "MJPG"}, {"mpeg4.avi", "FMP4"}, {"h264.mp4", "avc1"},
      {"h264.mkv", "H264"},  {"vp8.webm", "VP80"},  {"vp9.webm", "VP90"},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(f.name);
    {
      cv::VideoWriter writer(
          path, cv::CAP_FFMPEG,
          cv::VideoWriter::fourcc(f.fourcc[0], f.fourcc[1], f.fourcc[2], f.fourcc[3]), 25.0,
          frames[0].size());
      ASSERT_TRUE(writer.isOpened());
      for (const cv::Mat& frame : frames) writer.write(frame);
    }
    cv::VideoCapture reference(path, cv::CAP_FFMPEG);
    VideoSource v;
    v.setReadAhead(2, {320, 240});
    ASSERT_TRUE(v.open(path));
    EXPECT_EQ(v.error(), "");
    EXPECT_NEAR(v.lengthMs(), 1200, 1);
    EXPECT_DOUBLE_EQ(v.fps(), 25.0);
    cv::Mat frame, small, expected, grey;
    int n = 0;
    while (reference.read(frame)) {
      ASSERT_TRUE(v.grab()) << n;
      EXPECT_EQ(v.frameMs(), n * 40) << n;
      EXPECT_EQ(v.positionMs(), (n + 1) * 40) << n;
      ASSERT_TRUE(v.retrieveGray(grey, {320, 240}));
      cv::resize(frame, small, {320, 240}, 0, 0, cv::INTER_LINEAR);
      cv::cvtColor(small, expected, cv::COLOR_BGR2GRAY);
      EXPECT_LE(cv::norm(grey, expected, cv::NORM_L1) / grey.total(), 0.6) << n;
      ++n;
    }
    EXPECT_EQ(n, 30);
    EXPECT_FALSE(v.grab());
    EXPECT_EQ(v.positionMs(), 1200);
    // Accurate seeks, also away from key frames.
    for (int target : {17, 3, 29, 0, 12}) {
      v.seekMs(target * 40.0);
      ASSERT_TRUE(v.grab()) << target;
      EXPECT_EQ(v.frameMs(), target * 40) << target;
    }
  }
}

// Decoding with `options` against decoding every picture in full, over a
// whole file: the frames, times and seeks must be the same; how far the grey
// pictures differ is returned.
struct DecodingDifference {
  int frames = 0;
  double maxDiff = 0.0, meanDiff = 0.0, worstFrameMean = 0.0, withinOne = 0.0;
};

DecodingDifference CompareWithFullDecoding(const std::string& path, const DecodeOptions& options) {
  DecodingDifference d;
  VideoSource full, other;
  full.setReadAhead(4, {320, 240});
  other.setReadAhead(4, {320, 240});
  other.setDecodeOptions(options);
  EXPECT_TRUE(full.open(path));
  EXPECT_TRUE(other.open(path));
  EXPECT_EQ(other.lengthMs(), full.lengthMs());
  EXPECT_EQ(other.frameCount(), full.frameCount());
  EXPECT_EQ(other.width(), full.width());
  EXPECT_EQ(other.height(), full.height());
  cv::Mat a, b, diff;
  double sum = 0.0;
  for (;;) {
    const bool more = full.grab();
    EXPECT_EQ(other.grab(), more) << d.frames;
    if (!more) break;
    EXPECT_EQ(other.frameMs(), full.frameMs()) << d.frames;
    EXPECT_EQ(other.positionMs(), full.positionMs()) << d.frames;
    if (!full.retrieveGray(a, {320, 240}) || !other.retrieveGray(b, {320, 240})) {
      ADD_FAILURE() << "no grey picture of frame " << d.frames;
      break;
    }
    cv::absdiff(a, b, diff);
    d.maxDiff = std::max(d.maxDiff, cv::norm(diff, cv::NORM_INF));
    const double mean = cv::mean(diff)[0];
    sum += mean;
    d.worstFrameMean = std::max(d.worstFrameMean, mean);
    d.withinOne += cv::countNonZero(diff <= 1) / static_cast<double>(diff.total());
    ++d.frames;
  }
  EXPECT_EQ(other.error(), full.error());
  // Seeks land on the same frames.
  for (double ms : {0.0, 400.0, 1000.0, 120.0}) {
    full.seekMs(ms);
    other.seekMs(ms);
    EXPECT_EQ(other.positionMs(), full.positionMs()) << ms;
    EXPECT_EQ(other.grab(), full.grab()) << ms;
    EXPECT_EQ(other.frameMs(), full.frameMs()) << ms;
  }
  if (d.frames) {
    d.meanDiff = sum / d.frames;
    d.withinOne /= d.frames;
  }
  return d;
}

void PrintFigures(const std::string& name, const DecodingDifference& d) {
  std::cout << "[ figures  ] " << name << ": " << d.frames << " frames, max |diff| " << d.maxDiff
            << ", mean |diff| " << d.meanDiff << ", worst frame mean " << d.worstFrameMean
            << ", within 1: " << d.withinOne << "\n";
}

// Videos written in the tests, large enough for the codecs that can decode
// at half size to do so (720 x 528 gives 360 x 264).
std::vector<std::pair<std::string, std::string>> WrittenVideos(const apptest::ScratchFolder& dir) {
  const std::vector<cv::Mat> frames =
      apptest::slideShow({"baboon.jpg", "fruits.jpg", "apple.jpg"}, 10, cv::Size(720, 528));
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& [name, fourcc] : {std::pair<const char*, const char*>{"mjpeg.avi", "MJPG"},
                                     {"mpeg4.avi", "FMP4"},
                                     {"h264.mp4", "avc1"}}) {
    const std::string path = dir.file(name);
    cv::VideoWriter writer(path, cv::CAP_FFMPEG,
                           cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]),
                           25.0, frames[0].size());
    EXPECT_TRUE(writer.isOpened()) << name;
    for (const cv::Mat& frame : frames) writer.write(frame);
    written.emplace_back(name, path);
  }
  return written;
}

// Decoding as searches do: H.264 without the loop filter on unreferenced
// frames gives the same frames and times and a grey picture within rounding
// of full decoding; the other codecs decode exactly as before.
TEST(VideoSource, SearchDecodingKeepsTheFramesTimesAndPictures) {
  for (const char* clip : {"Megamind.avi", "vtest.avi", "tree.avi"}) {
    const DecodingDifference d =
        CompareWithFullDecoding(zebtest::samplePath(clip), SearchDecodeOptions());
    EXPECT_GT(d.frames, 60) << clip;
    EXPECT_EQ(d.maxDiff, 0.0) << clip;
  }
  apptest::ScratchFolder dir;
  for (const auto& [name, path] : WrittenVideos(dir)) {
    const DecodingDifference d = CompareWithFullDecoding(path, SearchDecodeOptions());
    PrintFigures(name, d);
    EXPECT_EQ(d.frames, 30) << name;
    EXPECT_LE(d.meanDiff, 0.1) << name;
    EXPECT_GE(d.withinOne, 0.99) << name;
    if (name.find("h264") == std::string::npos) {
      EXPECT_EQ(d.maxDiff, 0.0) << name;
    }
  }
}

// The codecs' reduced-resolution decoding (available, not used by searches)
// keeps the frames and times; its grey picture is smoother than the full
// picture resized, which the figures show.
TEST(VideoSource, ReducedResolutionDecodingKeepsTheFramesAndTimes) {
  DecodeOptions reduced = SearchDecodeOptions();
  reduced.atLeast = {320, 240};
  for (const char* clip : {"Megamind.avi", "Megamind_bugy.avi", "vtest.avi", "tree.avi"}) {
    const DecodingDifference d = CompareWithFullDecoding(zebtest::samplePath(clip), reduced);
    PrintFigures(clip, d);
    EXPECT_GT(d.frames, 60) << clip;
    // The same pictures, not the same pixels.
    EXPECT_LE(d.meanDiff, 6.0) << clip;
  }
  apptest::ScratchFolder dir;
  for (const auto& [name, path] : WrittenVideos(dir)) {
    const DecodingDifference d = CompareWithFullDecoding(path, reduced);
    PrintFigures(name, d);
    EXPECT_EQ(d.frames, 30) << name;
    EXPECT_LE(d.meanDiff, 6.0) << name;
  }
  // The decoder says how far it reduces: half size for 720 x 528 MPEG-4,
  // nothing below 640 x 480 or for codecs without it.
  const struct {
    const char* clip;
    int lowres;
  } cases[] = {{"Megamind.avi", 1}, {"vtest.avi", 1}, {"tree.avi", 0}};
  for (const auto& c : cases) {
    VideoDecoder decoder;
    ASSERT_TRUE(decoder.open(zebtest::samplePath(c.clip), reduced)) << c.clip;
    EXPECT_EQ(decoder.lowres(), c.lowres) << c.clip;
    DecodedFrame frame;
    ASSERT_TRUE(decoder.next(frame)) << c.clip;
    EXPECT_EQ(frame.picture->width, decoder.width() >> c.lowres) << c.clip;
  }
}

// Pictures beyond the largest that is decoded: a codec with reduced-resolution
// decoding gives them at 1/2, 1/4 or 1/8 (within the limit, whatever the
// caller asked for); a codec without it is refused with the sizes, before
// a frame is decoded. At the limit, pictures decode at full size.
TEST(VideoSource, PicturesBeyondTheLargestAreReducedOrRefused) {
  apptest::ScratchFolder dir;
  const struct {
    const char* name;
    const char* fourcc;
    cv::Size size;
    int lowres;  // -1: refused
  } cases[] = {
      {"wide.avi", "MJPG", {2 * kMaxPictureSide + 16, 48}, 2},
      {"tall.avi", "MJPG", {48, kMaxPictureSide + 8}, 1},
      {"lossless-wide.avi", "FFV1", {kMaxPictureSide + 8, 32}, -1},
      {"lossless-limit.avi", "FFV1", {kMaxPictureSide, 32}, 0},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    {
      cv::VideoWriter writer(
          path, cv::CAP_FFMPEG,
          cv::VideoWriter::fourcc(c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3]), 5.0, c.size);
      ASSERT_TRUE(writer.isOpened()) << c.name;
      for (const cv::Mat& frame : numberedFrames(3, c.size)) writer.write(frame);
    }
    for (const DecodeOptions& options : {DecodeOptions{}, SearchDecodeOptions()}) {
      VideoDecoder decoder;
      const bool opened = decoder.open(path, options);
      if (c.lowres < 0) {
        EXPECT_FALSE(opened) << c.name;
        EXPECT_NE(decoder.error().find(std::to_string(c.size.width) + "x" +
                                       std::to_string(c.size.height)),
                  std::string::npos)
            << decoder.error();
        EXPECT_NE(decoder.error().find("8192 pixels a side"), std::string::npos) << decoder.error();
        continue;
      }
      ASSERT_TRUE(opened) << c.name << ": " << decoder.error();
      EXPECT_EQ(decoder.lowres(), c.lowres) << c.name;
      int frames = 0;
      for (DecodedFrame frame; decoder.next(frame); ++frames) {
        EXPECT_LE(frame.picture->width, kMaxPictureSide) << c.name;
        EXPECT_LE(frame.picture->height, kMaxPictureSide) << c.name;
      }
      EXPECT_EQ(frames, 3) << c.name;
    }
    // The source the commands use says the same.
    VideoSource source;
    EXPECT_EQ(source.open(path), c.lowres >= 0) << c.name << ": " << source.error();
  }
}
