/*
 * Test helpers that build scratch folders and real video files from sample pictures, decode videos
 * back through the indexer's VideoSource, drive an IndexerCore to the end of a run, and run shell
 * commands. makeSlideVideo chains samplePicture, slideShow and writeVideo into one AVI file in a
 * ScratchFolder, and ScratchFolder deletes its folder when destroyed. A run ends in one of two
 * ways: runToEnd waits for the core's worker, while stepToEnd steps the core on the calling
 * thread. Both then call finishRun. stepAdd and stepSearch choose a video and start the run before
 * stepping.
 */
#include "AppTestSupport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "FilmIndex.h"
#include "TestSupport.h"
#include "VideoSource.h"

namespace apptest {

ScratchFolder::ScratchFolder() {
  // The process id plus this counter keeps folder names distinct between test processes and
  // between folders of one process.
  static std::atomic<int> serial{0};
  auto base = std::filesystem::temp_directory_path() /
              ("avi2zeb-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  // Clears a folder an earlier process with the same id may have left behind.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  path_ = base.string();
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

cv::Mat samplePicture(const std::string& name, cv::Size size) {
  cv::Mat img = cv::imread(zebtest::samplePath(name), cv::IMREAD_COLOR);
  if (img.empty()) throw std::runtime_error("cannot read sample " + name);
  cv::resize(img, img, size, 0, 0, cv::INTER_AREA);
  return img;
}

void writeSilentWav(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  // The RIFF size counts 36 header bytes plus 16000 data bytes. The format is PCM, mono, 8000 Hz
  // and 16 bits, so 16000 zero bytes is one second.
  u32(36 + 16000);
  out << "WAVEfmt ";
  u32(16);
  u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
  out << "data";
  u32(16000);
  out << std::string(16000, '\0');
}

DecodedClip decodeClip(const std::string& path) {
  DecodedClip clip;
  avi2zeb::VideoSource source;
  if (!source.open(path)) return clip;
  cv::Mat f;
  while (source.grab() && source.retrieve(f)) {
    // The clone gives every stored frame its own pixels rather than sharing f's buffer across
    // iterations.
    clip.frames.push_back(f.clone());
    clip.times.push_back(source.frameMs());
  }
  return clip;
}

bool writeVideo(const std::string& path, const std::vector<cv::Mat>& frames, double fps) {
  if (frames.empty()) return false;
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, frames[0].size(),
                         true);
  if (!writer.isOpened()) return false;
  for (const cv::Mat& f : frames) writer.write(f);
  writer.release();
  return true;
}

std::vector<cv::Mat> slideShow(const std::vector<std::string>& pictures, int framesEach,
                               cv::Size size) {
  std::vector<cv::Mat> frames;
  for (const std::string& name : pictures) {
    // The picture is loaded 16 x 12 pixels larger so the crop window can drift inside it. dx
    // cycles 0..7 and dy steps 0..5 every two frames; for example, k = 9 gives dx 1, dy 4.
    const cv::Mat big = samplePicture(name, cv::Size(size.width + 16, size.height + 12));
    for (int k = 0; k < framesEach; ++k) {
      const int dx = k % 8, dy = (k / 2) % 6;
      frames.push_back(big(cv::Rect(dx, dy, size.width, size.height)).clone());
    }
  }
  return frames;
}

std::string makeSlideVideo(const ScratchFolder& folder, const std::string& title,
                           const std::vector<std::string>& pictures, int framesEach,
                           cv::Size size) {
  const std::string path = folder.file(title + ".avi");
  if (!writeVideo(path, slideShow(pictures, framesEach, size)))
    throw std::runtime_error("cannot write " + path);
  return path;
}

bool runToEnd(avi2zeb::IndexerCore& core, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms. On timeout it returns false without calling finishRun.
  while (core.activity() != avi2zeb::Activity::Finished) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return core.finishRun();
}

void stepToEnd(avi2zeb::IndexerCore& core) {
  // Capped at 100000 steps and stopped early when step fails. finishRun is still called, and its
  // result is dropped.
  for (int i = 0; i < 100000 && core.activity() != avi2zeb::Activity::Finished; ++i)
    if (!core.step()) break;
  core.finishRun();
}

void stepAdd(avi2zeb::IndexerCore& core, const std::string& path) {
  // A failing ASSERT returns only from this helper, so the caller goes on unless it checks for
  // fatal failures.
  ASSERT_TRUE(core.chooseVideo(path)) << path;
  ASSERT_EQ(core.addVideo(), avi2zeb::AddOutcome::Started);
  stepToEnd(core);
}

void stepSearch(avi2zeb::IndexerCore& core, const std::string& path) {
  ASSERT_TRUE(core.chooseVideo(path)) << path;
  ASSERT_EQ(core.startSearching(), avi2zeb::SearchOutcome::Started);
  stepToEnd(core);
}

avi2zeb::FrameSignature disturbed(const avi2zeb::FrameSignature& s, int amount, std::mt19937& rng) {
  avi2zeb::FrameSignature out = s;
  for (int8_t& c : out.cells)
    c = static_cast<int8_t>(
        std::clamp<int>(c + static_cast<int>(rng() % (2 * amount + 1)) - amount, -127, 127));
  return out;
}

int countFrames(const std::string& path) {
  cv::VideoCapture capture(path);
  int n = 0;
  while (capture.grab()) ++n;
  return n;
}

ProgramOutcome runCommand(const std::string& commandLine) {
  ProgramOutcome r;
  FILE* pipe = popen(commandLine.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = pclose(pipe);
  // A command ended by a signal gives -1. A failed popen also leaves -1, with empty output. Only
  // standard output is captured.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

GreyFrames readGrey(const std::string& path, size_t most) {
  GreyFrames g;
  avi2zeb::VideoSource source;
  if (!source.open(path)) return g;
  cv::Mat colour;
  // The count is checked first, so no frame beyond `most` is decoded. positionMs is read after
  // each grab, unlike the frameMs that decodeClip records.
  while (
      g.frames.size() < most && source.grab() &&
      source.retrieveResized(colour, cv::Size(avi2zeb::kDisplayWidth, avi2zeb::kDisplayHeight))) {
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    g.frames.push_back(grey);
    g.positions.push_back(source.positionMs());
  }
  return g;
}

}  // namespace apptest
