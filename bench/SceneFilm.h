// Long stand-in films with the variety of real ones: a film is a sequence of
// shots of 2 to 8 seconds, each drawn from its own seed. A shot slowly pans
// and zooms over one of the sample photos, plays a stretch of a sample clip
// (cropped, mirrored, at its own brightness and contrast), or dissolves from
// one photo to another. Two films of different seeds share no shot, and a
// film of any length repeats nothing: shots are new camera paths, not new
// passes over the same frames.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace zebbench {

// The pictures the shots are made of.
struct SceneSources {
  std::vector<std::vector<cv::Mat>> clips;  // per clip, its frames at the film's size
  std::vector<cv::Mat> photos;              // BGR, at most 800 pixels wide
  // Loads each path as a video (every frame) or, failing that, as a picture.
  // Pictures smaller than the film's size are left out. False, with `error`,
  // when a path is neither or nothing usable was found.
  bool load(const std::vector<std::string>& paths, cv::Size size, std::string& error);
};

class SceneFilm {
 public:
  SceneFilm(const SceneSources& sources, uint64_t seed, cv::Size size);
  // Frame i (0-based) of the film, BGR at the film's size. Frames are cheapest
  // in order; any order gives the same pictures.
  void frame(int64_t i, cv::Mat& out);

 private:
  enum class Kind { Pan, Clip, Dissolve };
  struct Shot {
    int64_t first = 0;
    int frames = 0;
    Kind kind = Kind::Pan;
    int source = 0, other = 0;  // photo or clip; the second photo of a dissolve
    cv::Rect2d from, to;        // pan: the photo's region at the first and last frame
    cv::Rect2d otherFrom, otherTo;
    int clipStart = 0, speed = 1;
    double zoom = 1.0;  // clip: crop factor around the centre
    bool mirror = false;
    double gain = 1.0, offset = 0.0;
  };
  const Shot& shotOf(int64_t i);
  Shot makeShot(int64_t index, int64_t first) const;
  cv::Rect2d region(uint64_t& state, const cv::Mat& photo) const;
  void view(const cv::Mat& photo, const cv::Rect2d& r, bool mirror, cv::Mat& out) const;

  const SceneSources& sources_;
  uint64_t seed_;
  cv::Size size_;
  std::vector<Shot> shots_;  // made so far, in order
  size_t current_ = 0;
  cv::Mat a_, b_;
};

}  // namespace zebbench
