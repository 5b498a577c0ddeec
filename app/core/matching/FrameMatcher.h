// What the indexer does with one grey frame before and after the engine sees
// it, for adding and for searching alike:
//  - the flat test (a flat frame is neither trained nor matched);
//  - the picture area inside borders, steady over the run's last frames; the
//    engine is shown that area scaled to the whole frame, so a letterboxed,
//    pillarboxed or inset copy meets the keys of its film as they were
//    trained;
//  - the frame's signature, and its placement on a stored film's own frame
//    from the film's signature track. Signatures are taken inside strict
//    borders only (bars uniform to a few grey levels): the dark edges of a
//    night scene pass the engine's border test in one copy and not in
//    another, and a signature of a differently cropped picture places the
//    frame wrongly. What the engine is shown keeps the engine's borders, so
//    the keys it meets are those it was trained with.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "FrameSignature.h"
#include "PictureArea.h"

namespace avi2zeb {

class FrameMatcher {
 public:
  // The key area of the processing frame.
  explicit FrameMatcher(const cv::Rect& keyArea) : keyArea_(keyArea) {}

  struct View {
    bool flat = false;
    bool bordered = false;
    double contrast = 0.0;
    cv::Rect area;           // the picture inside the grey frame
    cv::Rect signatureArea;  // ... inside strict borders, where signatures are taken
  };

  // A new video (or a new run over it): borders are found afresh.
  void startRun();
  // Looks at the next grey frame (8-bit, one channel). The engine is then to
  // be shown picture(), which stays valid until the next call.
  const View& prepare(const cv::Mat& grey);
  const cv::Mat& picture() const { return *picture_; }
  const View& view() const { return view_; }

  // Signature of `rect` of the picture inside strict borders, scaled to the
  // whole frame (the key area when `rect` is empty): what a film's track
  // holds.
  FrameSignature signature(const cv::Rect& rect = cv::Rect());

  // Where the film's key area sits in the picture of a copy: scaled (a
  // zoomed or cropped copy) and shifted about the key area's centre.
  struct Geometry {
    double scale = 1.0;
    int dx = 0, dy = 0;
    bool operator==(const Geometry&) const = default;
  };
  // Frames of a run that the geometry is learnt from.
  static constexpr int kLearnFrames = 10;
  // Frames after which the geometry is decided again, from all the frames
  // scored so far: a run's first frames may be a dark or plain scene that
  // tells scales apart poorly.
  static constexpr int kRelearnFrames = 20;
  // Learns the copy's geometry from the run's first matched frames: each
  // candidate geometry is scored by how near its signature comes to the
  // matched film's frames around the key's moment; after kLearnFrames
  // frames the best one is kept when it is clearly better than none (a
  // third less distance), and after kRelearnFrames frames it is chosen
  // again over all of them.
  void learnGeometry(const SignatureTrack& track, int32_t keyMs);
  const Geometry& geometry() const { return geometry_; }
  // Signature of where the film's key area sits in the picture, under the
  // learnt geometry.
  FrameSignature placedSignature();

 private:
  FrameSignature signatureUnder(const Geometry& g);

  cv::Rect keyArea_;
  PictureAreaTracker tracker_;
  PictureAreaTracker strictTracker_{kStrictBorderTolerance};
  View view_;
  const cv::Mat* picture_ = nullptr;
  const cv::Mat* signaturePicture_ = nullptr;
  cv::Mat cropped_, strictCropped_, scratch_;
  // The picture's integral image with replicated edges, made on demand.
  cv::Mat padded_, integral_;
  bool integralReady_ = false;
  FrameSignature keySignature_;
  bool signatureReady_ = false;
  std::vector<Geometry> candidates_;
  std::vector<double> scores_;
  int learnt_ = 0;
  Geometry geometry_;
};

// Places matched frames on a film's own frames. The matched key names a
// moment of the film, but a key is shared by every frame that looks alike
// (a still scene), so the film's track is searched around that moment and
// around where the previous match of the same film leads.
class FilmPlacer {
 public:
  // Window around the key's moment, ms each side.
  static constexpr int32_t kKeyWindowMs = 30000;
  // A previous match of the same film at most this long ago predicts.
  static constexpr int32_t kPredictMs = 5000;
  // A placement at most this far (SignatureDistance) is taken without
  // looking through the whole track.
  static constexpr int kNearDistance = 400;

  void reset() { last_.clear(); }
  // Film position of a frame at `sourceMs` whose signature is `signature`
  // and whose best key belongs to `film` at `keyMs`. Without a track, the
  // key's moment. `wholeTrack`: a frame that the windows do not place near
  // is looked for in the whole track (searching; not while the track is
  // being added, where it would cost a pass over the growing track per
  // frame).
  int32_t place(int film, const SignatureTrack& track, const FrameSignature& signature,
                int32_t sourceMs, int32_t keyMs, bool wholeTrack = true);

 private:
  struct Last {
    bool valid = false;
    int32_t sourceMs = 0, filmMs = 0;
  };
  std::vector<Last> last_;
};

}  // namespace avi2zeb
