// What the search for copies that show part of a film's picture costs on
// footage of no stored film: the signature tracks of a data file, and every
// frame of a clip handed to ReshapedCopySearch as an unmatched frame (the
// whole picture, no borders), as FilmIndex hands it while searching. Prints
// the CPU time per frame of the search and, beside it, of decoding the clip
// to the grey 320 x 240 picture. With --trials every frame is a first trial
// of every view against every track (what a trial costs, whatever it finds).
//
//   zeb_reshaped_cost [--trials] DATA_FILE CLIP
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DataHeader.h"
#include "FilmIndex.h"
#include "ReshapedCopy.h"
#include "VideoSource.h"

using namespace avi2zeb;

namespace {

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const bool trials = argc > 1 && std::string(argv[1]) == "--trials";
  if (trials) {
    --argc;
    ++argv;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: zeb_reshaped_cost [--trials] DATA_FILE CLIP\n");
    return 1;
  }
  const ParsedDataFile file = readDataFileWithoutEngine(argv[1]);
  if (file.status != DataFileStatus::Ok) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::vector<SignatureTrack> tracks(static_cast<size_t>(file.header.count()));
  size_t trackFrames = 0;
  for (const Section& s : file.sections.all()) {
    if (s.tag != kTrackTag || s.film >= tracks.size()) continue;
    tracks[s.film].readBytes(s.payload.data(), s.payload.size());
    trackFrames += tracks[s.film].size();
  }
  VideoSource source;
  if (!source.open(argv[2])) {
    std::fprintf(stderr, "cannot open %s\n", argv[2]);
    return 2;
  }
  const cv::Size size(kDisplayWidth, kDisplayHeight);
  ReshapedCopySearch search(cv::Rect(kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height),
                            size);
  search.startRun();
  cv::Mat grey(size, CV_8UC1);
  double decodeMs = 0.0, searchMs = 0.0;
  int frames = 0, placed = 0;
  for (;;) {
    const double t0 = cpuMs();
    if (!source.grab() || !source.retrieveGray(grey, size)) break;
    const double t1 = cpuMs();
    if (trials) search.startRun();
    placed += search
                  .tryFrame(grey, cv::Rect(0, 0, size.width, size.height), source.frameMs(), frames,
                            tracks)
                  .placed;
    const double t2 = cpuMs();
    decodeMs += t1 - t0;
    searchMs += t2 - t1;
    ++frames;
  }
  std::printf("%zu films, %zu track frames; %d frames searched, %d placed\n", tracks.size(),
              trackFrames, frames, placed);
  std::printf("decoding %.3f ms per frame, reshaped search %.3f ms per frame (CPU)\n",
              frames ? decodeMs / frames : 0.0, frames ? searchMs / frames : 0.0);
  return 0;
}
