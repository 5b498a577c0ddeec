// Scores of a search against the truth of every frame of the searched video.
#pragma once

#include <string>
#include <vector>

namespace quality {

// What a frame of the searched video is.
struct Expected {
  int film = -1;   // 0-based film of the index; -1: no film
  int frame = -1;  // frame of that film
  bool flat = false;
};

// What the search said of a frame.
struct Observed {
  int film = -1;  // 0-based; -1: no match
  double filmMs = 0.0;
};

struct Score {
  int matched = 0;     // frames reported as a match
  int rightFilm = 0;   // ... naming the film the frame comes from
  int expected = 0;    // frames of a film that are not flat
  int found = 0;       // ... matched to their film
  int withinOne = 0;   // right-film matches placed on the true frame or a neighbour
  int flatHits = 0;    // flat frames reported as a match
  int positioned = 0;  // right-film matches (the population of the two figures below)
  double medianErrorMs = 0.0;

  double precision() const { return matched ? double(rightFilm) / matched : 1.0; }
  double recall() const { return expected ? double(found) / expected : 1.0; }
  double withinOneFrame() const { return positioned ? double(withinOne) / positioned : 1.0; }
};

// `filmPts[f]` holds the presentation times (ms) of film f's frames, rising.
Score score(const std::vector<Expected>& expected, const std::vector<Observed>& observed,
            const std::vector<std::vector<double>>& filmPts);

// "0.97", or "—" for a ratio of nothing.
std::string ratio(double value);

}  // namespace quality
