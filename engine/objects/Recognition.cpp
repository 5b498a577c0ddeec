/*
 * Implements the scan of a frame. scanPass and scanScaleStep size each pass, and forEachWindow
 * calls visitWindow per window; visitWindow searches the memory, notifies a hit or miss and merges
 * hits into a CandidateList. reportCandidates then adapts the matched bases' position corrections
 * and notifies one object per candidate, and recognise runs these steps between the START and END
 * notifications. Candidates keep pointers into base records, which is why recognise holds a
 * HeldOptimisation for its whole run. A callback that sets stopScan ends recognise at its next
 * check, without an END notification.
 */
#include "objects/Recognition.h"

#include <algorithm>
#include <cmath>

#include "frame/Errors.h"
#include "frame/KeyTypes.h"

namespace zeb {

// ------------------------------------------------------------ candidates

template <size_t D>
void ObjectCandidate<D>::start(const Hit& hit) {
  sumX = hit.entry.x;
  sumY = hit.entry.y;
  sumWidth = hit.windowWidth;
  sumHeight = hit.windowHeight;
  sumSimilarity = hit.similarity;
  hitCount = 1;
  entryCount = 1;
  // Only the first hit's data is kept; merge adds a hit only when its data is byte-equal, so later
  // hits cannot differ.
  std::memcpy(data, hit.data, D);
  entries[0] = hit.entry;
}

template <size_t D>
void ObjectCandidate<D>::add(const Hit& hit) {
  sumX += hit.entry.x;
  sumY += hit.entry.y;
  sumWidth += hit.windowWidth;
  sumHeight += hit.windowHeight;
  sumSimilarity += hit.similarity;
  ++hitCount;
  // Beyond kCandidateEntries the hit still counts in every mean, but no entry is kept for it.
  if (entryCount < kCandidateEntries) entries[entryCount++] = hit.entry;
}

template <size_t D>
uint64_t ObjectCandidate<D>::meanUseCount() const {
  uint64_t sum = 0;
  for (int i = 0; i < entryCount; ++i) sum += static_cast<uint64_t>(entries[i].useCount);
  // entryCount is at least 1 after start, so the division is defined for every candidate in a
  // list.
  return sum / static_cast<uint64_t>(entryCount);
}

template <size_t D>
void CandidateList<D>::merge(const Hit& hit, int32_t mergeRadius2) {
  for (ObjectCandidate<D>& c : items_) {
    const int64_t dx = static_cast<int64_t>(c.meanX()) - hit.entry.x;
    const int64_t dy = static_cast<int64_t>(c.meanY()) - hit.entry.y;
    // The test is strict and uses the integer mean centre. With a merge radius squared of 200, dx
    // 10 and dy 10 give 200, so the hit starts a new candidate.
    if (dx * dx + dy * dy >= mergeRadius2) continue;
    if (std::memcmp(c.data, hit.data, D) != 0) continue;
    c.add(hit);
    return;
  }
  items_.emplace_back();
  items_.back().start(hit);
}

// ------------------------------------------------------------ scan passes

bool scanPass(const Geometry& g, float scaleStep, int k, int imageWidth, int imageHeight,
              ScanPass* pass) {
  if (g.keyWidth <= 0 || g.keyHeight <= 0) return false;
  // The first pass uses three quarters of the key size. With a scale step of 0.05, pass 2 scales
  // the key by 0.85.
  const double scale = 0.75 + k * static_cast<double>(scaleStep);
  const double w = std::trunc(g.keyWidth * scale), h = std::trunc(g.keyHeight * scale);
  // The negated comparisons also end the scan when the scaled size is NaN.
  if (!(w <= imageWidth) || !(h <= imageHeight)) return false;
  ScanPass p;
  p.width = static_cast<int>(w);
  p.height = static_cast<int>(h);
  // Cells of the finest grid the level limit allows; the steps are two cells
  // at the coarsest key level.
  const int gx = std::max(1, g.baseWidth >> g.levelLimit);
  const int gy = std::max(1, g.baseHeight >> g.levelLimit);
  const int shift = std::max(0, g.levelLimit - 3);
  // For example, a 24-pixel window, baseWidth 64 and levelLimit 4 give gx 4 and shift 1, so stepX
  // = ((2*6)>>1)-1 = 5. With stepY also 5, the merge radius squared is 4*(25+25) = 200.
  p.stepX = std::max(1, ((2 * (p.width / gx)) >> shift) - 1);
  p.stepY = std::max(1, ((2 * (p.height / gy)) >> shift) - 1);
  p.mergeRadius2 = 4 * (p.stepX * p.stepX + p.stepY * p.stepY);
  *pass = p;
  return true;
}

float scanScaleStep(const Geometry& g, float scaleStep) {
  const int side = std::min(g.keyWidth, g.keyHeight);
  // A non-positive or NaN step is returned unchanged; forEachWindow then runs a single pass.
  if (!(scaleStep > 0) || side <= 0) return scaleStep;
  // For example, a smaller key side of 20 raises a step of 0.01 to 0.05.
  return std::max(scaleStep, 1.0f / static_cast<float>(side));
}

// ------------------------------------------------------------ window visit

namespace {

int32_t totalBases(const CvAssociativeMemory& m) { return m.created() ? m.active().basesTotal : 0; }

}  // namespace

template <size_t D>
bool visitWindow(Memory<D>& m, int x, int y, int w, int h, const Notifier& notify,
                 CandidateList<D>& candidates) {
  // The first failing condition decides the reported error: area, then creation, then source.
  const ErrorSite* failure = !m.rectInsideImage(x, y, w, h) ? &err::ReadArea
                             : !m.created()                 ? &err::ReadNotCreated
                             : !m.sourceSet                 ? &err::ReadNoSource
                                                            : nullptr;
  if (failure) {
    report(*failure);
    // A miss before any search carries zero similarity, no data and, without trees, zero bases.
    RecognitionResult missed{x, y, w, h, 0.0, totalBases(m), nullptr};
    notify(ZEB_EVENT_WINDOW_MISS, nullptr, &missed);
    return false;
  }
  Geometry& g = m.geometry;
  if (g.interestSizeDiffers(w, h)) g.setInterestSize(w, h);
  // The search adds the matched base's position correction to the rectangle
  // it returns: that rectangle is the window's vote.
  Rect voted{x, y, w, h};
  typename Memory<D>::ReadOutput out;
  // The search may move voted by the matched base's correction, so the reported rectangle can
  // differ from the scan window.
  const bool found = m.search(voted, out, true, false);
  TreeDesc& desc = m.active();
  // Counts one read per visited window, whether or not it was recognised.
  desc.wrRdCounter += 1;
  // The integer similarity is scaled by 2^31 into a double.
  const double similarity = out.similarity / 2147483648.0;
  BaseRecord<D>& matched = out.last->record;
  RecognitionResult result{voted.x,    voted.y,         voted.width, voted.height,
                           similarity, desc.basesTotal, nullptr};
  if (!found) {
    notify(ZEB_EVENT_WINDOW_MISS, matched.data, &result);
    return false;
  }
  // Taken before the callback, which may change the record it is shown.
  Hit hit;
  // The vote is the centre of the corrected rectangle; a 24-wide rectangle at x 100 votes for 112.
  hit.entry.x = voted.x + (voted.width >> 1);
  hit.entry.y = voted.y + (voted.height >> 1);
  // Without training rectangles the margins stay 0, and adaptCorrections then leaves this entry's
  // corrections unchanged.
  if (!g.trainingRects.empty()) {
    hit.entry.sx = g.trainingRects[0].x;
    hit.entry.sy = g.trainingRects[0].y;
  }
  hit.entry.useCount = matched.useCount;
  hit.entry.correctionX = &matched.correctionX;
  hit.entry.correctionY = &matched.correctionY;
  hit.windowWidth = w;
  hit.windowHeight = h;
  hit.similarity = similarity;
  uint8_t data[D];
  std::memcpy(data, matched.data, D);
  // Points at the local copy; start and merge only copy or compare it, so the pointer is never
  // kept past this call.
  hit.data = data;
  notify(ZEB_EVENT_WINDOW_HIT, matched.data, &result);
  // Uses the merge radius that forEachWindow stored in the active tree for the current pass.
  candidates.merge(hit, m.active().mergeRadius2);
  return true;
}

// ------------------------------------------------------------ adaptation

namespace {

// v + trunc(delta) in 16 bits, wrapping around.
int16_t addWrapped(int16_t v, double delta) {
  const double t = std::trunc(delta);
  // Clamps before converting so that the double-to-integer conversion stays in range; only the low
  // 16 bits are used after that.
  const int64_t step = t >= 9.2e18 ? INT64_MAX : t <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(t);
  return static_cast<int16_t>(
      static_cast<uint16_t>(static_cast<uint16_t>(v) + static_cast<uint16_t>(step & 0xFFFF)));
}

}  // namespace

void adaptCorrections(const CandidateEntry* entries, int count, int32_t a, int32_t b) {
  if (count <= 0) return;
  uint64_t uses = 0;
  for (int i = 0; i < count; ++i) uses += static_cast<uint64_t>(entries[i].useCount);
  // With more than four votes the consensus moves by the use-weighted mean
  // offset of the votes, divided once more by their number. Without any use
  // to weigh by there is nothing to move.
  if (count > 4 && uses > 0) {
    const double total = static_cast<double>(uses);
    double dx = 0, dy = 0;
    for (int i = 0; i < count; ++i) {
      const double weight = static_cast<double>(entries[i].useCount) / total;
      dx += weight * (entries[i].x - a);
      dy += weight * (entries[i].y - b);
    }
    // For example, five entries with a weighted mean offset of 10 move a by trunc(10/5) = 2.
    a += static_cast<int32_t>(std::trunc(dx / count));
    b += static_cast<int32_t>(std::trunc(dy / count));
  }
  for (int i = 0; i < count; ++i) {
    const CandidateEntry& e = entries[i];
    // Frequently used bases move more slowly.
    const double rate = std::exp(static_cast<double>(e.useCount) * (1.0 / 350) * (-0.3) - 1.4);
    // A zero margin gives the correction no effect on the vote; leave it.
    if (e.sx > 0) *e.correctionX = addWrapped(*e.correctionX, rate * (a - e.x) / e.sx * 32767);
    if (e.sy > 0) *e.correctionY = addWrapped(*e.correctionY, rate * (b - e.y) / e.sy * 32767);
  }
}

// ------------------------------------------------------------ reports

template <size_t D>
void reportCandidates(CvAssociativeMemory& m, CandidateList<D>& candidates,
                      const Notifier& notify) {
  for (ObjectCandidate<D>& c : candidates) {
    const int32_t mx = c.meanX(), my = c.meanY();
    // Runs before the object notification, so a callback already sees the adapted corrections.
    adaptCorrections(c.entries, c.entryCount, mx, my);
    const int32_t mw = c.meanWidth(), mh = c.meanHeight();
    const double similarity = c.meanSimilarity();
    // Each reported object halves the distance: a previous 0.8 and a candidate 0.6 give 0.7.
    m.smoothedSimilarity = (similarity + m.smoothedSimilarity) * 0.5;
    RecognitionResult result{mx - (mw >> 1), my - (mh >> 1), mw,     mh,
                             similarity,     totalBases(m),  nullptr};
    notify(ZEB_EVENT_OBJECT, c.data, &result);
    // A stop skips the remaining candidates and the reset to 0 for an empty list.
    if (m.stopScan) return;
  }
  if (candidates.empty()) m.smoothedSimilarity = 0;
}

void notifyEnd(CvAssociativeMemory& m, const Notifier& notify) {
  RecognitionResult end{0, 0, 0, 0, m.smoothedSimilarity, totalBases(m), nullptr};
  notify(ZEB_EVENT_END, nullptr, &end);
}

template <size_t D>
void recognise(Memory<D>& m, const Notifier& notify) {
  // The candidates point at bases; training from a callback must not prune.
  HeldOptimisation hold(m);
  notify(ZEB_EVENT_START, nullptr, nullptr);
  if (m.stopScan) return;
  CandidateList<D> candidates;
  // The candidate list then stays empty, so the steps that follow set the smoothed similarity to 0
  // and still send END.
  if (!m.created()) {
    // Without trees there is no key geometry to scan with.
    report(err::ReadNotCreated);
  } else {
    forEachWindow(
        m, [&](int x, int y, int w, int h) { visitWindow(m, x, y, w, h, notify, candidates); });
  }
  if (m.stopScan) return;
  reportCandidates(m, candidates, notify);
  if (m.stopScan) return;
  notifyEnd(m, notify);
}

#define ZEB_INSTANTIATE(D, S, T)                                                               \
  template struct ObjectCandidate<D>;                                                          \
  template class CandidateList<D>;                                                             \
  template bool visitWindow<D>(Memory<D>&, int, int, int, int, const Notifier&,                \
                               CandidateList<D>&);                                             \
  template void reportCandidates<D>(CvAssociativeMemory&, CandidateList<D>&, const Notifier&); \
  template void recognise<D>(Memory<D>&, const Notifier&);

ZEB_KEY_TYPES(ZEB_INSTANTIATE)
#undef ZEB_INSTANTIATE

}  // namespace zeb
