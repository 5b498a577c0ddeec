// Writes a stand-in film of varied shots (SceneFilm.h) for the scale
// measurement (tools/bench-scale.sh).
//
//   zeb_make_scene_film OUT SEED FRAMES [FIRST] -- SOURCE...
//   zeb_make_scene_film --films FOLDER COUNT SEED FRAMES -- SOURCE...
//
// Frames FIRST .. FIRST + FRAMES - 1 (FIRST defaults to 0) of the film of
// SEED, 320x240 at 25 frames/s, MPEG-4 part 2 in an AVI (Motion-JPEG when
// the writer does not have it). SOURCE: the sample clips and photos the
// shots are made of (videos and pictures; others are refused). --films
// writes COUNT films of FRAMES frames, of seeds SEED, SEED + 1 ..., as
// FOLDER/film-SEED.avi (the sources are read once for all of them).
#include <cstdio>
#include <cstdlib>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "SceneFilm.h"

namespace {

bool writeFilm(const std::string& out, const zebbench::SceneSources& sources, uint64_t seed,
               long long first, long long frames, cv::Size size) {
  cv::VideoWriter writer(out, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 25.0,
                         size);
  if (!writer.isOpened()) writer.open(out, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, size);
  if (!writer.isOpened()) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return false;
  }
  zebbench::SceneFilm film(sources, seed, size);
  cv::Mat frame;
  for (long long i = 0; i < frames; ++i) {
    film.frame(first + i, frame);
    writer.write(frame);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const cv::Size size(320, 240);
  if (argc > 6 && std::string(argv[1]) == "--films" && std::string(argv[6]) == "--") {
    const std::string folder = argv[2];
    const long long count = std::atoll(argv[3]);
    const uint64_t seed = std::strtoull(argv[4], nullptr, 10);
    const long long frames = std::atoll(argv[5]);
    zebbench::SceneSources sources;
    std::string error;
    if (!sources.load(std::vector<std::string>(argv + 7, argv + argc), size, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    for (long long k = 0; k < count; ++k) {
      const std::string out = folder + "/film-" + std::to_string(seed + k) + ".avi";
      if (!writeFilm(out, sources, seed + k, 0, frames, size)) return 2;
    }
    std::printf("%s: %lld films of %lld frames\n", folder.c_str(), count, frames);
    return 0;
  }
  int sep = 1;
  while (sep < argc && std::string(argv[sep]) != "--") ++sep;
  if (sep < 4 || sep > 5 || sep + 1 >= argc) {
    std::fprintf(stderr, "usage: %s OUT SEED FRAMES [FIRST] -- SOURCE...\n", argv[0]);
    return 1;
  }
  const std::string out = argv[1];
  const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const long long frames = std::atoll(argv[3]);
  const long long first = sep == 5 ? std::atoll(argv[4]) : 0;
  if (frames <= 0 || first < 0) return 1;

  zebbench::SceneSources sources;
  std::string error;
  if (!sources.load(std::vector<std::string>(argv + sep + 1, argv + argc), size, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!writeFilm(out, sources, seed, first, frames, size)) return 2;
  std::printf("%s: %lld frames of %dx%d from %zu clips and %zu photos\n", out.c_str(), frames,
              size.width, size.height, sources.clips.size(), sources.photos.size());
  return 0;
}
