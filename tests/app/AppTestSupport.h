// Helpers of the indexer's tests: scratch folders and real AVI files made
// from the opencv-doc pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "IndexerCore.h"

namespace apptest {

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A colour picture of the opencv-doc examples at the given size.
cv::Mat samplePicture(const std::string& name, cv::Size size);

// Writes a sound file without a picture: a WAV header and a second of silence.
void writeSilentWav(const std::string& path);

// Every frame of a video as the indexer decodes it (BGR), with its
// presentation time; empty when the video cannot be opened.
struct DecodedClip {
  std::vector<cv::Mat> frames;
  std::vector<int> times;
};
DecodedClip decodeClip(const std::string& path);

// Writes an MJPG AVI file. False when the writer cannot be opened.
bool writeVideo(const std::string& path, const std::vector<cv::Mat>& frames, double fps = 25.0);

// A slide show: each picture held for `framesEach` frames, with a slight
// drift so that consecutive frames differ a little.
std::vector<cv::Mat> slideShow(const std::vector<std::string>& pictures, int framesEach,
                               cv::Size size = cv::Size(320, 240));

// Writes a slide-show video and returns its path.
std::string makeSlideVideo(const ScratchFolder& folder, const std::string& title,
                           const std::vector<std::string>& pictures, int framesEach,
                           cv::Size size = cv::Size(320, 240));

// Runs the core's worker until the run reaches the end of the video (or the
// time runs out) and finishes the run. True when it ended.
bool runToEnd(avi2zeb::IndexerCore& core, std::chrono::seconds limit = std::chrono::seconds(120));

// Steps the core on this thread (no worker timing involved) until its run
// reaches the end of the video, and finishes the run.
void stepToEnd(avi2zeb::IndexerCore& core);
// Chooses `path` and adds it, or searches it, stepping to the end.
void stepAdd(avi2zeb::IndexerCore& core, const std::string& path);
void stepSearch(avi2zeb::IndexerCore& core, const std::string& path);

// `s` with every cell moved by up to `amount` (a copy's compression and
// resampling).
avi2zeb::FrameSignature disturbed(const avi2zeb::FrameSignature& s, int amount, std::mt19937& rng);

// Number of frames in a video file, counted by decoding them.
int countFrames(const std::string& path);

// What one run of a command line printed on standard output, and its exit
// status (-1 when it did not exit normally).
struct ProgramOutcome {
  int exitCode = -1;
  std::string output;
  bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};
ProgramOutcome runCommand(const std::string& commandLine);
// A word for the shell, in single quotes.
std::string shellQuoted(const std::string& s);
// The bytes of a file (empty when it cannot be read).
std::string contents(const std::string& path);

#ifdef AVI2ZEB_PROGRAM
// The avi2zeb under test run with `arguments`: its standard output, and its
// standard error where `errors` sends it (by default into standard output
// too), with `environment` (assignments) before it; no standard input.
inline ProgramOutcome program(const std::string& arguments, const std::string& errors = "2>&1",
                              const std::string& environment = "") {
  return runCommand(environment + " '" + AVI2ZEB_PROGRAM + "' " + arguments + " " + errors +
                    " </dev/null");
}
#endif

// The grey 320 x 240 frames of a video (at most `most`) and the position
// after each, as the indexer is fed them.
struct GreyFrames {
  std::vector<cv::Mat> frames;
  std::vector<int32_t> positions;
};
GreyFrames readGrey(const std::string& path, size_t most = SIZE_MAX);

}  // namespace apptest
