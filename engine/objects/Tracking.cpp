/*
 * Follows recognised objects from call to call. track scans every window into a candidate list
 * while pruning is held, then a Tracker ages each active TrackedObject (a lost or a followed
 * notification, and perhaps a re-read around a still object), advances trackingFrameCounter, and
 * matches each candidate to the nearest active object with the same data, continuing it or
 * starting one in a free slot. Each update feeds the object's particle filter a movement in
 * base-key units. stopScan is checked after callbacks and ends the call, and the memory is
 * optimised afterwards only when something was written.
 */
#include "objects/Tracking.h"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "frame/Errors.h"
#include "frame/KeyTypes.h"
#include "tree/Tree.h"

namespace zeb {

// Each axis contributes exp(-d²/(4·range2)), so the product is 1 only at the measurement; for d =
// 2 and range2 = 1 a factor is exp(-1), about 0.37.
float sampleConfidence(float ux, float uy, float sx, float sy, float rangeX2, float rangeY2) {
  auto factor = [](float d, float range2) -> float {
    // The negated test also sends negative and NaN ranges here.
    if (!(range2 > 0)) return d == 0 ? 1.0f : 0.0f;
    return std::exp(-(d * d) / (4.0f * range2));
  };
  return factor(ux - sx, rangeX2) * factor(uy - sy, rangeY2);
}

namespace {

int32_t totalBases(const CvAssociativeMemory& m) { return m.created() ? m.active().basesTotal : 0; }

// The trajectory field is the slot's address, so a callback can store a pointer in the object
// itself.
RecognitionResult recordOf(const CvAssociativeMemory& m, TrackedObject& o) {
  return RecognitionResult{
      o.left(), o.top(), o.width, o.height, o.similarity, totalBases(m), &o.trajectory.pointer};
}

// After a lost notification: the slot is cleared; a trajectory the array
// form left there (its callback was not the one told) is freed.
void clearTrajectory(TrackedObject& o) {
  // A pointer the collector does not own belongs to the caller and is only dropped.
  if (o.trajectory.pointer && o.trajectory.collectorOwned) std::free(o.trajectory.pointer);
  o.trajectory = TrajectorySlot{};
}

// Seeds differ per slot and stay the same from run to run.
uint64_t filterSeed(size_t slot) { return 0x5EED0000ull + 0x9E3779B97F4A7C15ull * (slot + 1); }

// The filter update with measurement (ux, uy) in base-key units, then the
// object's new place, size and score.
void updateObject(CvAssociativeMemory& m, TrackedObject& o, float ux, float uy, int32_t cx,
                  int32_t cy, int32_t w, int32_t h, double similarity) {
  ParticleFilter& f = o.filter;
  // The same measurement weighs the samples and drives updateByTime twice per update.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < ParticleFilter::kSamples; ++i)
      f.confidence(i) =
          sampleConfidence(ux, uy, f.sample(i, 0), f.sample(i, 1), m.rangeX2, m.rangeY2);
    f.updateByTime();
  }
  // The filter's first two state entries become the movement match uses to predict the next place.
  o.stateX = f.state(0);
  o.stateY = f.state(1);
  o.active = true;
  o.centerX = cx;
  o.centerY = cy;
  o.width = w;
  o.height = h;
  const float area = static_cast<float>(w) * static_cast<float>(h);
  const float moved = o.stateX * o.stateX + o.stateY * o.stateY;
  // Normalised squared movement averaged with the old motion: stateX = 3, stateY = 4 on a 10 × 10
  // object gives 0.25, and an old motion of 0.05 makes it 0.15. A zero area keeps the raw squared
  // movement.
  o.motion = ((area > 0 ? moved / area : moved) + o.motion) * 0.5f;
  // Summed here and halved once per call in age, so it decays between matches.
  o.similarity += similarity;
  // Stamping the current count keeps match from giving this object a second candidate in the same
  // call.
  o.lastFrame = m.trackingFrameCounter;
}

template <size_t D>
class Tracker {
  // startObject copies D bytes into the fixed data array, so D must fit it.
  static_assert(D <= kMaxDataBytes, "a followed object holds the data value of its key type");

 public:
  Tracker(Memory<D>& m, CandidateList<D>& candidates, const Notifier& notify,
          const TrackingOptions& options)
      : m_(m),
        candidates_(candidates),
        notify_(notify),
        autoTrain_(options.autoTrain),
        candidateLimit_(options.candidateSimilarityLimit),
        similarityLimit_(options.similarityLimit) {}

  // age runs before the counter moves, so its tests compare against the previous call; match then
  // stamps updates with the new count.
  void run() {
    age();
    if (m_.stopScan) return;
    m_.trackingFrameCounter += 1;
    match();
  }

  bool trained() const { return trained_; }

 private:
  const Geometry& g() const { return m_.geometry; }
  bool sameData(const TrackedObject& o, const uint8_t* data) const {
    return std::memcmp(o.data, data, D) == 0;
  }
  // Trainable: at least the base key's size, and inside the frame.
  bool trainable(int x, int y, int w, int h) const {
    return w >= g().baseWidth && h >= g().baseHeight && m_.rectInsideImage(x, y, w, h);
  }

  void age() {
    // Indexes, not iterators: a callback that tracks on this memory again may
    // add objects to the list.
    for (size_t i = 0; i < m_.trackedObjects.size(); ++i) {
      // The reference survives a callback appending objects: the list holds unique_ptr, so growing
      // it moves only pointers.
      TrackedObject& o = *m_.trackedObjects[i];
      if (!o.active) continue;
      // Calls since the last update: lastFrame 5 and a counter of 8 give 3; the object is lost
      // once this exceeds lostFrameLimit.
      const uint64_t unseen = m_.trackingFrameCounter - o.lastFrame;
      RecognitionResult r = recordOf(m_, o);
      if (unseen > static_cast<uint64_t>(m_.lostFrameLimit)) {
        notify_(ZEB_EVENT_LOST, o.data, &r);
        o.active = false;
        clearTrajectory(o);
      } else {
        o.similarity *= 0.5;
        // smoothedSimilarity is shared by the whole memory and pulled toward each object's halved
        // score in turn.
        m_.smoothedSimilarity = (o.similarity + m_.smoothedSimilarity) * 0.5;
        r.similarity = o.similarity;
        notify_(ZEB_EVENT_FOLLOWED, o.data, &r);
        if (m_.stopScan) return;
        // With the counter not yet advanced, lastFrame != counter picks objects not continued in
        // the previous call; only still ones are re-read.
        if (autoTrain_ && o.lastFrame != m_.trackingFrameCounter && o.motion < kStillMotion &&
            m_.smoothedSimilarity < similarityLimit_)
          reacquire(o);
      }
      if (m_.stopScan) return;
    }
  }

  // Reads the four windows around an object not continued in the last call;
  // when it is found well enough, trains it at its new place and updates it.
  void reacquire(TrackedObject& o) {
    const int X = o.left(), Y = o.top(), w = o.width, h = o.height;
    if (!trainable(X, Y, w, h)) return;
    Geometry& geo = m_.geometry;
    geo.setInterestSize(w, h);
    // A quarter of the first training rectangle's offset, at least 2 pixels.
    int stepX = geo.trainingRects.empty() ? 0 : geo.trainingRects[0].x >> 2;
    int stepY = geo.trainingRects.empty() ? 0 : geo.trainingRects[0].y >> 2;
    if (stepX < 2) stepX = 2;
    if (stepY < 2) stepY = 2;
    double best = 0;
    int64_t bestUses = 0;
    int64_t sumX = 0, sumY = 0;
    int n = 0;
    // x takes X − stepX and X, y likewise: the old place and its shifts one step left, up, and
    // both.
    for (int x = X - stepX; x < X + stepX; x += stepX)
      for (int y = Y - stepY; y < Y + stepY; y += stepY) {
        if (!m_.rectInsideImage(x, y, w, h)) continue;
        if (geo.interestSizeDiffers(w, h)) geo.setInterestSize(w, h);
        Rect rect{x, y, w, h};
        typename Memory<D>::ReadOutput out;
        const bool found = m_.search(rect, out, true, false);
        m_.active().wrRdCounter += 1;
        // The search reports similarity in units of 2^31; this makes it a fraction.
        const double similarity = out.similarity / 2147483648.0;
        // Only same-data windows that beat every earlier one count, so the average below is over a
        // rising run of matches.
        if (!found || !sameData(o, out.last->record.data) || !(similarity > best)) continue;
        best = similarity;
        bestUses = out.last->record.useCount;
        // rect is w wide, so this adds the window's left edge; windows at x = 8 and x = 10 average
        // to 9.
        sumX += rect.x + (rect.width >> 1) - (w >> 1);
        sumY += rect.y + (rect.height >> 1) - (h >> 1);
        n += 1;
      }
    // With no counted window the old corner is kept; best is then 0 and the check below returns.
    const int nx = n > 0 ? static_cast<int>(sumX / n) : X;
    const int ny = n > 0 ? static_cast<int>(sumY / n) : Y;
    if (!m_.rectInsideImage(nx, ny, w, h)) return;
    const uint64_t half = static_cast<uint64_t>(m_.active().optimizationCountLimit) >> 1;
    // Unlike the test in age, the best window must score above similarityLimit_, and its record
    // must be used more than half optimizationCountLimit times.
    if (!(static_cast<uint64_t>(bestUses) > half) || !(best > similarityLimit_)) return;
    train(o, nx, ny, w, h, best);
    if (m_.stopScan) return;
    const int cx = nx + (w >> 1), cy = ny + (h >> 1);
    // The centre's shift in base-key units: base width 16, w 32 and a shift of 10 pixels give ux =
    // 5.
    const float ux = static_cast<float>(g().baseWidth) / w * static_cast<float>(cx - o.centerX);
    const float uy = static_cast<float>(g().baseHeight) / h * static_cast<float>(cy - o.centerY);
    updateObject(m_, o, ux, uy, cx, cy, w, h, best);
  }

  // Writes the rectangle with the object's data as the Write export does,
  // reporting its failures, and tells the callback.
  void train(TrackedObject& o, int x, int y, int w, int h, double similarity) {
    // The first failing check is reported; the trained notification follows in every case, with
    // trained_ set only when the write ran.
    if (!m_.rectInsideImage(x, y, w, h)) {
      report(err::WriteArea);
    } else if (!m_.created()) {
      report(err::WriteNotCreated);
    } else if (!m_.sourceSet) {
      report(err::WriteNoSource);
    } else {
      m_.write(x, y, w, h, o.data, false);
      trained_ = true;
    }
    RecognitionResult r{x, y, w, h, similarity, totalBases(m_), &o.trajectory.pointer};
    notify_(ZEB_EVENT_TRAINED, o.data, &r);
  }

  void match() {
    for (ObjectCandidate<D>& c : candidates_) {
      const int32_t mx = c.meanX(), my = c.meanY();
      const int32_t mw = c.meanWidth(), mh = c.meanHeight();
      const double similarity = c.meanSimilarity();
      const double H = static_cast<double>(g().baseWidth) / mw;
      const float R = static_cast<float>(g().baseHeight) / static_cast<float>(mh);
      // Base key 16 and candidate 32 give H = R = 0.5, so a trackingDistanceLimit of 100 gives a
      // threshold of 25.
      const double threshold = std::trunc(m_.trackingDistanceLimit * static_cast<double>(R) * H);

      TrackedObject* nearest = nullptr;
      double nearestDistance = 0;
      for (auto& owned : m_.trackedObjects) {
        TrackedObject& o = *owned;
        // Skipped: inactive objects, objects already updated in this call, and objects with other
        // data.
        if (!o.active || o.lastFrame == m_.trackingFrameCounter || !sameData(o, c.data)) continue;
        // Predicted centre (last centre plus the filter's movement in pixels) minus the candidate
        // mean, in base-key units. Centre (100, 100), state (1, 0), mean (104, 100), H = R = 0.5:
        // dx = (2 + 100 − 104) × 0.5 = −1, dy = 0, distance 1.
        const double dy = (static_cast<double>(o.stateY) / R + o.centerY - my) * R;
        const double dx = (static_cast<double>(o.stateX) / H + o.centerX - mx) * H;
        const double distance = std::trunc(dy * dy) + std::trunc(dx * dx);
        // On equal distances the first object in the list is kept.
        if (!nearest || distance < nearestDistance) {
          nearest = &o;
          nearestDistance = distance;
        }
      }
      // No same-data object, or only far ones, starts a new object.
      if (nearest && nearestDistance < threshold) {
        continueObject(*nearest, c, mx, my, mw, mh, similarity, H, R);
        if (m_.stopScan) return;
      } else {
        startObject(c, mx, my, mw, mh, similarity);
      }
    }
  }

  void continueObject(TrackedObject& o, ObjectCandidate<D>& c, int32_t mx, int32_t my, int32_t mw,
                      int32_t mh, double similarity, double H, float R) {
    const float ux = static_cast<float>((mx - o.centerX) * H);
    const float uy = static_cast<float>(static_cast<float>(my - o.centerY) * R);
    updateObject(m_, o, ux, uy, mx, my, mw, mh, similarity);
    // Moving objects stop after the filter update; still ones adapt corrections and may train.
    if (!(o.motion < kStillMotion)) return;
    adaptCorrections(c.entries, c.entryCount, mx, my);
    const uint64_t half = static_cast<uint64_t>(m_.active().optimizationCountLimit) >> 1;
    const int x = mx - (mw >> 1), y = my - (mh >> 1);
    if (autoTrain_ && c.meanUseCount() > half && m_.smoothedSimilarity < similarityLimit_ &&
        similarity < candidateLimit_ && trainable(x, y, mw, mh))
      train(o, x, y, mw, mh, similarity);
  }

  void startObject(const ObjectCandidate<D>& c, int32_t mx, int32_t my, int32_t mw, int32_t mh,
                   double similarity) {
    // The first inactive object is reused; the list grows only when none is free.
    TrackedObject* o = nullptr;
    for (auto& owned : m_.trackedObjects)
      if (!owned->active) {
        o = owned.get();
        break;
      }
    if (!o) {
      auto fresh = std::make_unique<TrackedObject>();
      // Seeding from the list size gives the new object the seed of its slot index.
      fresh->filter.reseed(filterSeed(m_.trackedObjects.size()));
      m_.trackedObjects.push_back(std::move(fresh));
      o = m_.trackedObjects.back().get();
    }
    o->active = true;
    o->centerX = mx;
    o->centerY = my;
    o->width = mw;
    o->height = mh;
    o->similarity = similarity;
    o->stateX = o->stateY = o->motion = 0;
    // Bytes beyond D end up zero, whatever a previous occupant held.
    std::memset(o->data, 0, sizeof o->data);
    std::memcpy(o->data, c.data, D);
    o->lastFrame = m_.trackingFrameCounter;
    // A reused slot may still hold a trajectory; it is dropped, and freed only when
    // collector-owned.
    clearTrajectory(*o);
    o->filter.initSampleSet(m_.lowerBound, m_.upperBound);
  }

  Memory<D>& m_;
  CandidateList<D>& candidates_;
  const Notifier& notify_;
  const bool autoTrain_;
  const double candidateLimit_, similarityLimit_;
  bool trained_ = false;
};

}  // namespace

template <size_t D>
bool followCandidates(Memory<D>& m, CandidateList<D>& candidates, const Notifier& notify,
                      const TrackingOptions& options) {
  HeldOptimisation hold(m);
  Tracker<D> tracker(m, candidates, notify, options);
  tracker.run();
  return tracker.trained();
}

template <size_t D>
void track(Memory<D>& m, const Notifier& notify, const TrackingOptions& options) {
  // Remembered for releaseTracking, which sends lost notifications outside a tracking call.
  m.trackingCallback = notify.callback;
  bool trained = false;
  {
    // The candidates point at bases: no pruning until they are gone.
    HeldOptimisation hold(m);
    notify(ZEB_EVENT_START, nullptr, nullptr);
    // A stop here, or after the scan or the follow step below, returns without the end event and
    // without optimising.
    if (m.stopScan) return;
    if (!m.created()) {
      // Without trees there is no key geometry to scan with.
      report(err::ReadNotCreated);
    } else {
      CandidateList<D> candidates;
      forEachWindow(
          m, [&](int x, int y, int w, int h) { visitWindow(m, x, y, w, h, notify, candidates); });
      if (m.stopScan) return;
      trained = followCandidates(m, candidates, notify, options);
      if (m.stopScan) return;
    }
    RecognitionResult end{0, 0, 0, 0, m.smoothedSimilarity, totalBases(m), nullptr};
    notify(ZEB_EVENT_END, nullptr, &end);
  }
  // Runs only after the hold is released, and only if something was written.
  if (trained && m.created()) m.optimiseIfDue();
}

void releaseTracking(CvAssociativeMemory& m) {
  // Taken out first: a callback that calls back into the memory finds no
  // followed objects.
  std::vector<std::unique_ptr<TrackedObject>> objects;
  // The memory's list stays empty from here; the objects are freed with the local vector.
  objects.swap(m.trackedObjects);
  const RcgAMFunc callback = m.trackingCallback;
  for (auto& owned : objects) {
    TrackedObject& o = *owned;
    // Without a remembered callback nothing is sent, but trajectories are still cleared.
    if (o.active && callback) {
      RecognitionResult r = recordOf(m, o);
      callback(ZEB_EVENT_LOST, o.data, &r, nullptr);
    }
    clearTrajectory(o);
  }
}

#define ZEB_INSTANTIATE(D, S, T)                                                    \
  template bool followCandidates<D>(Memory<D>&, CandidateList<D>&, const Notifier&, \
                                    const TrackingOptions&);                        \
  template void track<D>(Memory<D>&, const Notifier&, const TrackingOptions&);

ZEB_KEY_TYPES(ZEB_INSTANTIATE)
#undef ZEB_INSTANTIATE

}  // namespace zeb
