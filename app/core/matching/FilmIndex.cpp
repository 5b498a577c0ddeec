#include "FilmIndex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>

#include "ClusterSection.h"
#include "Crc32c.h"
#include "FilmIdentity.h"
#include "FilmTimes.h"
#include "PlayTime.h"

namespace avi2zeb {

namespace {

// The record handed to the engine's recognition: the best match reported so
// far, the best of each of the first films reported (the candidates a
// search chooses from by picture, see FilmIndex::processFrame), and what
// the overlay will show.
struct BestMatch {
  struct Candidate {
    double similarity = 0.0;
    MatchData data;
  };
  static constexpr int kCandidates = 4;

  double bestSimilarity = 0.0;
  MatchData best;
  std::array<Candidate, kCandidates> candidates{};
  int candidateCount = 0;
  int64_t startTicks = 0;
  RecognitionOverlay* overlay = nullptr;

  // Keeps `data` as its film's candidate when it is that film's best so far;
  // a film not seen yet takes the place of the weakest candidate when all
  // are taken and it is stronger. Ties keep the earlier match.
  void offer(double similarity, const MatchData& data) {
    int weakest = 0;
    for (int i = 0; i < candidateCount; ++i) {
      Candidate& c = candidates[static_cast<size_t>(i)];
      if (c.data.film == data.film) {
        if (c.similarity < similarity) c = Candidate{similarity, data};
        return;
      }
      if (c.similarity < candidates[static_cast<size_t>(weakest)].similarity) weakest = i;
    }
    if (candidateCount < kCandidates) {
      candidates[static_cast<size_t>(candidateCount++)] = Candidate{similarity, data};
    } else if (candidates[static_cast<size_t>(weakest)].similarity < similarity) {
      candidates[static_cast<size_t>(weakest)] = Candidate{similarity, data};
    }
  }
};

void RecognitionCallback(int event, void* data, RecognitionResult* info, void* user) {
  auto* match = static_cast<BestMatch*>(user);
  if (!match) return;
  switch (event) {
    case ZEB_EVENT_START:
      match->startTicks = cv::getTickCount();
      break;
    case ZEB_EVENT_WINDOW_HIT:
      if (match->overlay && info)
        match->overlay->windows.push_back({info->x, info->y, info->width, info->height});
      break;
    case ZEB_EVENT_OBJECT:
    case ZEB_EVENT_FOLLOWED:  // a tracking event, taken like an object
      // Ties keep the earlier match.
      if (info && data) {
        const MatchData found = MatchData::fromBytes(data);
        if (match->bestSimilarity < info->similarity) {
          match->bestSimilarity = info->similarity;
          match->best = found;
        }
        match->offer(info->similarity, found);
      }
      break;
    case ZEB_EVENT_END:
      if (match->overlay && info) {
        match->overlay->elapsedMs =
            (cv::getTickCount() - match->startTicks) * 1000.0 / cv::getTickFrequency();
        match->overlay->totalBases = static_cast<unsigned long>(info->totalBases);
        match->overlay->endSimilarity = info->similarity;
      }
      break;
    default:
      break;
  }
}

}  // namespace

TrainingStep DecideTraining(int totalBases, const std::function<double()>& estimate) {
  if (totalBases <= 1) return TrainingStep::WriteAtOnce;
  return estimate() > 0.1 ? TrainingStep::ReadFirst : TrainingStep::WriteAtOnce;
}

FilmIndex::FilmIndex() {
  handle_ = zebOpen(ZEB_KEY_64S);
  if (handle_ != ZEB_NO_HANDLE) {
    zebCreate(handle_, kKeyWidth, kKeyHeight, 3, 1, 1);
    zebSetParam(handle_, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
    zebSetParam(handle_, ZEB_PARAM_SCALE_STEP, 0.04);
    zebSetParam(handle_, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 20.0);
  }
}

FilmIndex::~FilmIndex() {
  if (handle_ != ZEB_NO_HANDLE) zebClose(handle_);
}

// ------------------------------------------------------------------ runs ---

AddOutcome FilmIndex::beginAdd(const std::string& title, int32_t lengthMs) {
  if (header_.findTitle(title) >= 0) return AddOutcome::AlreadyAdded;
  int n = 0;
  while (n < header_.count() && !isFree(n)) ++n;
  if (n < header_.count()) {
    releaseSlot(n);
    header_.storeFilm(n, title, lengthMs);
  } else {
    n = header_.appendFilm(title, lengthMs);
    if (n < 0) return AddOutcome::TableFull;
  }
  currentFilm_ = n + 1;
  const size_t count = static_cast<size_t>(header_.count());
  if (stats_.size() < count) stats_.resize(count);
  if (tracks_.size() < count) tracks_.resize(count);
  stats_[n] = FilmStats{};
  tracks_[n].clear();
  // Its positions count from its first frame.
  sections_.put(kTimesTag, static_cast<uint32_t>(n), kTimesVersion, EncodeFilmTimes(0));
  if (keyLeadMs_.size() < count) keyLeadMs_.resize(count, 0);
  keyLeadMs_[n] = 0;
  return AddOutcome::Started;
}

bool FilmIndex::isFree(int film) const {
  if (film < 0 || film >= header_.count()) return false;
  if (header_.title(film).empty()) return true;
  // Programs before free slots marked a removed film in its identity and
  // kept its slot.
  const Section* s = sections_.get(kIdentityTag, static_cast<uint32_t>(film));
  FilmIdentity identity;
  return s && DecodeIdentity(s->payload, identity, s->version) && identity.removed;
}

void FilmIndex::releaseSlot(int film) {
  RemoveFilmKeys(*this, film);
  sections_.eraseFilm(static_cast<uint32_t>(film));
  if (film < static_cast<int>(tracks_.size())) tracks_[film].clear();
  if (film < static_cast<int>(stats_.size())) stats_[film] = FilmStats{};
  if (film < static_cast<int>(keyLeadMs_.size())) keyLeadMs_[film] = 0;
  header_.freeFilm(film);
  if (currentFilm_ == film + 1) currentFilm_ = 0;
}

int FilmIndex::removeFilm(int film) {
  if (film < 0 || film >= header_.count() || isFree(film)) return -1;
  const int before = zebGetTotalABases(handle_);
  releaseSlot(film);
  dropFreeTail();
  return before - zebGetTotalABases(handle_);
}

namespace {

// The film numbers (0-based) of the bases of a walk.
thread_local std::vector<int32_t>* walkedFilms = nullptr;
bool collectFilm(int, int, const short*, void* data, int, int, int, int, int, short, int) {
  walkedFilms->push_back(MatchData::fromBytes(data).film);
  return true;
}

}  // namespace

bool CompactSuggested(const IndexHealth& h) {
  return h.oldRows > 0 || static_cast<int64_t>(h.deadBases) * 100 >
                              static_cast<int64_t>(h.bases) * kCompactDeadPercent;
}

IndexHealth FilmIndex::health() const {
  IndexHealth h;
  if (handle_ == ZEB_NO_HANDLE) return h;
  h.bases = zebGetTotalABases(handle_);
  h.clusters = zebGetClustersTotal(handle_);
  const int count = header_.count();
  std::vector<char> stored(static_cast<size_t>(std::max(count, 0)), 0);
  for (int f = 0; f < count; ++f) {
    stored[f] = !isFree(f);
    if (stored[f]) continue;
    ++h.freeSlots;
    if (!header_.title(f).empty() || sections_.get(kIdentityTag, static_cast<uint32_t>(f)))
      ++h.oldRows;
  }
  std::vector<int32_t> films;
  films.reserve(static_cast<size_t>(std::max(h.bases, 0)));
  walkedFilms = &films;
  zebDoForEach_64S(handle_, collectFilm, 0);
  walkedFilms = nullptr;
  for (const int32_t f : films)
    if (f < 0 || f >= count || !stored[f]) ++h.deadBases;
  return h;
}

CompactOutcome FilmIndex::compact() {
  CompactOutcome out;
  out.before = health();
  if (handle_ == ZEB_NO_HANDLE) return out;
  for (int f = 0; f < header_.count(); ++f) {
    if (!isFree(f)) continue;
    if (!header_.title(f).empty() || sections_.get(kIdentityTag, static_cast<uint32_t>(f)))
      ++out.rowsCleaned;
    releaseSlot(f);
  }
  dropFreeTail();
  // Bases of numbers beyond the table (none but in damaged files) go too.
  std::vector<int32_t> films;
  walkedFilms = &films;
  zebDoForEach_64S(handle_, collectFilm, 0);
  walkedFilms = nullptr;
  std::sort(films.begin(), films.end());
  films.erase(std::unique(films.begin(), films.end()), films.end());
  for (const int32_t f : films)
    if (f < 0 || f >= header_.count()) RemoveFilmKeys(*this, f);
  // The tree again from its packed image: every base filed afresh into new
  // storage, no cluster made for a removed key image left.
  const int size = zebGetPackedDataSize(handle_);
  std::vector<uint8_t> packed(static_cast<size_t>(std::max(size, 0)));
  zebSetErrStatus(0);
  if (size > 0) zebWritePackedData(handle_, packed.data());
  if (size <= 0 || zebGetErrStatus() != 0 ||
      !zebCheckPackedData(handle_, packed.data(), packed.size())) {
    out.after = health();
    return out;
  }
  zebClearTreeData(handle_);
  out.rebuilt = zebReadPackedDataSized(handle_, packed.data(), packed.size());
  out.after = health();
  return out;
}

int FilmIndex::dropFreeTail() {
  int dropped = 0;
  while (header_.count() > 0 && isFree(header_.count() - 1)) {
    const int last = header_.count() - 1;
    releaseSlot(last);
    header_.setCount(last);
    ++dropped;
  }
  const size_t count = static_cast<size_t>(header_.count());
  if (stats_.size() > count) stats_.resize(count);
  if (tracks_.size() > count) tracks_.resize(count);
  return dropped;
}

void FilmIndex::restartCount(RunKind kind) {
  frameCounter_ = 0;
  matcher_.startRun();
  mirrorMatcher_.startRun();
  reshaped_.startRun();
  mirrorRun_ = false;
  mirrorCountdown_ = 1;
  placer_.reset();
  runFrames_.clear();
  runSignatures_.clear();
  if (kind == RunKind::Add && currentFilm_ > 0 && currentFilm_ <= static_cast<int>(tracks_.size()))
    tracks_[currentFilm_ - 1].clear();
}

const SignatureTrack& FilmIndex::track(int film) const {
  static const SignatureTrack none;
  return film >= 0 && film < static_cast<int>(tracks_.size()) ? tracks_[film] : none;
}

namespace {

// The engine's similarity compares contrast keys, and another film's key of
// a similar picture (a still of the same photo, a plain wall) can score
// above the right film's. Of the films the engine reported for a searched
// frame, the one whose own frames near its key show this picture (by
// `signature`) is taken; equal pictures keep the engine's order.
void ChooseByPicture(BestMatch& best, const FrameSignature& signature, const FilmIndex& index,
                     int films) {
  if (IsBlankSignature(signature)) return;
  int chosen = -1;
  int chosenDistance = 0;
  double chosenSimilarity = 0.0;
  for (int i = 0; i < best.candidateCount; ++i) {
    const BestMatch::Candidate& c = best.candidates[static_cast<size_t>(i)];
    const int film = c.data.film;
    if (film < 0 || film >= films) continue;
    const SignatureTrack& t = index.track(film);
    if (t.empty()) return;  // a film without a track cannot be compared
    const int32_t keyMs = std::max(c.data.ms - index.keyLead(film), 0);
    const SignatureTrack::Hit hit = t.nearest(signature, keyMs - FilmPlacer::kKeyWindowMs,
                                              keyMs + FilmPlacer::kKeyWindowMs, keyMs);
    if (hit.index < 0) continue;
    if (chosen < 0 || hit.distance < chosenDistance ||
        (hit.distance == chosenDistance && c.similarity > chosenSimilarity)) {
      chosen = i;
      chosenDistance = hit.distance;
      chosenSimilarity = c.similarity;
    }
  }
  if (chosen < 0) return;
  const BestMatch::Candidate& c = best.candidates[static_cast<size_t>(chosen)];
  best.best = c.data;
  best.bestSimilarity = c.similarity;
}

}  // namespace

FrameRecord FilmIndex::processFrame(RunKind kind, const cv::Mat& grey, int32_t sourceMs,
                                    RecognitionOverlay* overlay) {
  FrameRecord record;
  record.kind = kind;
  record.sourceMs = sourceMs;
  if (overlay) {
    overlay->ran = false;
    overlay->windows.clear();
    overlay->sourceMs = sourceMs;
  }
  if (handle_ == ZEB_NO_HANDLE) return record;
  const int index = currentFilm_ > 0 ? currentFilm_ - 1 : 0;

  // Searching, a frame that stays unmatched is now and then tried mirrored;
  // once that matches, every unmatched frame is, until a frame matches as
  // it is. Frames are always tried as they are first: a copy that is not
  // mirrored is never taken for the mirror image of another film. The
  // mirror images have a matcher of their own, so that its border tracking
  // and learnt geometry follow pictures of one orientation.
  const bool search = kind == RunKind::Search;
  bool mirrored = false;
  auto input = [&](bool flip) -> const cv::Mat& {
    if (!flip) return grey;
    cv::flip(grey, flipped_, 1);
    return flipped_;
  };
  FrameMatcher* matcher = mirrored ? &mirrorMatcher_ : &matcher_;
  const FrameMatcher::View* view = &matcher->prepare(input(mirrored));
  record.flat = view->flat;
  FrameMatch match;
  FrameSignature signature;
  bool placed = false;
  match.sourceMs = sourceMs;
  match.flat = view->flat;
  const bool trees = zebGetTotalABases(handle_) > 1;
  BestMatch best;
  auto show = [&](const FrameMatcher& m) {
    const cv::Mat& picture = m.picture();
    zebSetImageAsArray(handle_, picture.cols, picture.rows, picture.ptr<uint8_t>(), nullptr);
  };
  auto recognise = [&] {
    best = BestMatch{};
    best.overlay = overlay;
    if (overlay) overlay->windows.clear();
    zebObjectRecognition_64S(handle_, RecognitionCallback, &best);
  };
  auto matched = [&] {
    return best.bestSimilarity != 0.0 && best.best.film >= 0 &&
           best.best.film < static_cast<int>(stats_.size());
  };
  if (!view->flat) show(*matcher);
  if (!view->flat && trees) {
    recognise();
    if (matched()) mirrorRun_ = false;
    if (search && mirrorSearch_ && !matched() && (mirrorRun_ || --mirrorCountdown_ <= 0)) {
      mirrorCountdown_ = kMirrorTrialEvery;
      FrameMatcher& other = mirrorMatcher_;
      const FrameMatcher::View& otherView = other.prepare(input(true));
      if (!otherView.flat) {
        show(other);
        const BestMatch first = best;
        std::vector<ZebRect> firstWindows;
        if (overlay) firstWindows = overlay->windows;
        recognise();
        if (matched()) {
          matcher = &other;
          view = &otherView;
          mirrored = true;
          mirrorRun_ = true;
        } else {
          best = first;
          if (overlay) overlay->windows = std::move(firstWindows);
        }
      }
    }
    // Still unmatched: perhaps a part of a film's picture.
    ReshapedCopySearch::Placement part;
    if (search && reshapedSearch_ && !matched())
      part = reshaped_.tryFrame(grey, matcher_.view().signatureArea, sourceMs,
                                static_cast<int>(runFrames_.size()), tracks_);
    const cv::Mat& picture = matcher->picture();
    record.recognised = true;
    record.similarity = best.bestSimilarity;
    if (overlay) {
      overlay->ran = true;
      // The share shown is that of the current film before this frame counts.
      overlay->sharePercent = 0.0;
      if (frameCounter_ != 0 && index < static_cast<int>(stats_.size()))
        overlay->sharePercent = stats_[index].matchedFrames * 100.0 / frameCounter_;
      // Windows of the picture inside borders, drawn on the whole frame.
      for (ZebRect& w : overlay->windows) {
        if (view->bordered) {
          w.x = view->area.x + w.x * view->area.width / picture.cols;
          w.y = view->area.y + w.y * view->area.height / picture.rows;
          w.width = w.width * view->area.width / picture.cols;
          w.height = w.height * view->area.height / picture.rows;
        }
        if (mirrored) w.x = grey.cols - (w.x + w.width);
      }
    }
    if (search && matched() && best.candidateCount > 1)
      ChooseByPicture(best, matcher->placedSignature(), *this, static_cast<int>(stats_.size()));
    const int film = best.best.film;
    if (matched()) {
      // Key images of an earlier program's film place their frames late by
      // the film's lead.
      best.best.ms = std::max(best.best.ms - keyLead(film), 0);
      if (search) matcher->learnGeometry(track(film), best.best.ms);
      signature = matcher->placedSignature();
      placed = true;
      const int32_t filmMs =
          placer_.place(film, track(film), signature, sourceMs, best.best.ms, search);
      FilmStats& f = stats_[film];
      ++f.matchedFrames;
      f.sourcePositions.push_back(sourceMs);
      f.filmPositions.push_back(filmMs);
      record.film = film + 1;
      record.filmMs = filmMs;
      record.mirrored = mirrored;
      match.film = film;
      match.filmMs = filmMs;
      match.similarity = best.bestSimilarity;
    } else if (part.placed && part.film < static_cast<int>(stats_.size())) {
      FilmStats& f = stats_[part.film];
      ++f.matchedFrames;
      f.sourcePositions.push_back(sourceMs);
      f.filmPositions.push_back(part.filmMs);
      record.film = part.film + 1;
      record.filmMs = part.filmMs;
      record.reshaped = true;
      match.film = part.film;
      match.filmMs = part.filmMs;
      match.similarity = ReshapedSimilarity(part.distance);
    }
    if (part.haveSignature) {
      signature = part.signature;
      placed = true;
    }
    // Frames before the one that found a part of a film's picture, placed
    // now under the same view.
    for (const ReshapedCopySearch::Backfilled& b : reshaped_.backfilled()) {
      if (b.frame < 0 || b.frame >= static_cast<int>(runFrames_.size())) continue;
      FrameMatch& earlier = runFrames_[static_cast<size_t>(b.frame)];
      if (earlier.film >= 0) continue;
      if (static_cast<size_t>(b.frame) < runSignatures_.size())
        runSignatures_[static_cast<size_t>(b.frame)] = b.placement.signature;
      if (!b.placement.placed || b.placement.film >= static_cast<int>(stats_.size())) continue;
      earlier.film = b.placement.film;
      earlier.filmMs = b.placement.filmMs;
      earlier.similarity = ReshapedSimilarity(b.placement.distance);
      FilmStats& f = stats_[b.placement.film];
      ++f.matchedFrames;
      f.sourcePositions.push_back(earlier.sourceMs);
      f.filmPositions.push_back(b.placement.filmMs);
    }
  }
  match.mirrored = mirrored;
  if (kind == RunKind::Search) {
    // Kept to check frames the engine missed against a confirmed range.
    if (!view->flat && !placed) signature = matcher->placedSignature();
    runSignatures_.push_back(signature);
  }
  runFrames_.push_back(match);
  ++frameCounter_;

  if (kind == RunKind::Add) {
    if (static_cast<int>(tracks_.size()) <= index) tracks_.resize(static_cast<size_t>(index) + 1);
    // A frame stamped before the one ahead of it (a damaged stream) keeps
    // the track in order by being left out of it.
    tracks_[index].append(sourceMs, matcher->signature());
    if (view->flat) return record;
    const zeb64S value = MatchData{index, sourceMs}.toValue();
    bool write = true;
    const TrainingStep step = DecideTraining(zebGetTotalABases(handle_), [&] {
      return zebEstimateOpportunityForTraining(handle_, kKeyRect);
    });
    if (step == TrainingStep::ReadFirst) {
      int rect[4] = {0, 0, 0, 0};
      zeb64S* found = nullptr;
      write = !zebRead_64S(handle_, kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height, rect,
                           &found, nullptr, nullptr, nullptr, false);
    }
    if (write)
      zebWrite_64S(handle_, kKeyRect.x, kKeyRect.y, kKeyRect.width, kKeyRect.height, &value, true);
    record.trained = write;
  }
  return record;
}

void FilmIndex::finishRun() {
  ResolvedMatches resolved = ResolveMatches(runFrames_, tracks_, RangeRules{}, runSignatures_);
  resolvedFrames_ = std::move(resolved.frames);
  ranges_ = std::move(resolved.ranges);
  resetStats();
  // Frames of ranges that are only possible matches do not count.
  const std::vector<bool> counted = CountedFrames(resolvedFrames_, ranges_);
  for (size_t k = 0; k < resolvedFrames_.size(); ++k) {
    const FrameMatch& f = resolvedFrames_[k];
    if (!counted[k] || f.film >= static_cast<int>(stats_.size())) continue;
    FilmStats& s = stats_[f.film];
    ++s.matchedFrames;
    s.sourcePositions.push_back(f.sourceMs);
    s.filmPositions.push_back(f.filmMs);
  }
}

void FilmIndex::resetStats() {
  for (FilmStats& s : stats_) s = FilmStats{};
}

void FilmIndex::clear() {
  frameCounter_ = 0;
  currentFilm_ = 0;
  stats_.clear();
  tracks_.clear();
  keyLeadMs_.clear();
  runFrames_.clear();
  runSignatures_.clear();
  resolvedFrames_.clear();
  ranges_.clear();
  header_.setCount(0);
  sections_.clear();
  if (handle_ != ZEB_NO_HANDLE) zebClearTreeData(handle_);
}

// --------------------------------------------------------------- results ---

std::vector<GridRow> FilmIndex::gridRows() const {
  std::vector<GridRow> rows;
  const int n = header_.count();
  rows.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    if (isFree(i)) continue;
    const uint32_t matched = i < static_cast<int>(stats_.size()) ? stats_[i].matchedFrames : 0;
    rows.push_back(MakeGridRow(i + 1, header_.title(i), header_.length(i), matched, frameCounter_));
  }
  return rows;
}

GridRow MakeGridRow(int number, const std::string& title, int32_t lengthMs, uint32_t matched,
                    int32_t frames) {
  GridRow row;
  row.number = number;
  row.title = title;
  row.length = FormatPlayTime(static_cast<uint32_t>(lengthMs));
  row.sharePercent = frames ? matched * 100.0 / frames : 0.0;
  char share[32];
  std::snprintf(share, sizeof share, "%5.2f %%", row.sharePercent);
  row.share = share;
  return row;
}

bool FilmIndex::anyIntersections() const { return nextWithIntersections(0) != 0; }

int FilmIndex::nextWithIntersections(int after) const {
  const int n = std::min<int>(header_.count(), static_cast<int>(stats_.size()));
  for (int i = std::max(after, 0); i < n; ++i)
    if (stats_[i].matchedFrames > 0) return i + 1;
  return 0;
}

int FilmIndex::previousWithIntersections(int before) const {
  const int last = std::min<int>(before - 2, static_cast<int>(stats_.size()) - 1);
  for (int i = last; i >= 0; --i)
    if (stats_[i].matchedFrames > 0) return i + 1;
  return 0;
}

int32_t FilmIndex::matchedFrames(int film) const {
  if (film < 1 || film > static_cast<int>(stats_.size()) || film > header_.count()) return 0;
  return static_cast<int32_t>(stats_[film - 1].matchedFrames);
}

// ------------------------------------------------------------------ data ---

EngineStats FilmIndex::engineStats() const {
  EngineStats s;
  if (handle_ == ZEB_NO_HANDLE) return s;
  s.baseKeySize = zebGetBaseKeySize(handle_);
  s.totalLevels = static_cast<uint16_t>(zebGetTotalLevels(handle_));
  s.totalBases = zebGetTotalABases(handle_);
  s.curIndex = zebGetCurIndex(handle_);
  s.wrRdCounter = zebGetWrRdCounter(handle_);
  s.packedSize = zebGetPackedDataSize(handle_);
  return s;
}

bool FilmIndex::pack(DataHeader& header, std::vector<uint8_t>& packed, DataSections* sections,
                     bool clusters) const {
  if (handle_ == ZEB_NO_HANDLE) return false;
  const int size = zebGetPackedDataSize(handle_);
  if (size <= 0) return false;
  header = header_;
  header.setPackedSize(size);
  packed.assign(static_cast<size_t>(size), 0);
  zebSetErrStatus(0);
  zebWritePackedData(handle_, packed.data());
  if (sections) {
    *sections = sections_;
    sections->eraseTag(kTrackTag);
    const int count = header_.count();
    for (int f = 0; f < count && f < static_cast<int>(tracks_.size()); ++f) {
      if (tracks_[f].empty()) continue;
      std::vector<uint8_t> payload;
      tracks_[f].appendBytes(payload);
      sections->put(kTrackTag, static_cast<uint32_t>(f), kTrackSectionVersion, std::move(payload));
    }
    sections->erase(kClusterTag);
    if (clusters && zebGetErrStatus() == 0) putClusterSection(packed, *sections);
  }
  return zebGetErrStatus() == 0;
}

bool FilmIndex::packAndClear(DataHeader& header, std::vector<uint8_t>& packed,
                             DataSections& sections) {
  const bool packedOk = pack(header, packed, &sections, false);
  clear();
  if (packedOk) putClusterSection(packed, sections);
  return packedOk;
}

void FilmIndex::putClusterSection(const std::vector<uint8_t>& packed,
                                  DataSections& sections) const {
  const int64_t size = zebGetClusterDataSize(handle_, packed.data(), packed.size());
  if (size <= 0 || static_cast<uint64_t>(size) > SIZE_MAX - kClusterSectionHeadSize) {
    zebSetErrStatus(0);  // the index is saved without it
    return;
  }
  std::vector<uint8_t> payload(kClusterSectionHeadSize + static_cast<size_t>(size));
  PutClusterSectionHead(payload.data(), Crc32c(packed.data(), packed.size()), packed.size());
  if (!zebWriteClusterData(handle_, packed.data(), packed.size(),
                           payload.data() + kClusterSectionHeadSize,
                           payload.size() - kClusterSectionHeadSize)) {
    zebSetErrStatus(0);
    return;
  }
  sections.put(kClusterTag, kWholeIndex, kClusterSectionVersion, std::move(payload));
}

DataFileStatus FilmIndex::restore(const ParsedDataFile& file) {
  if (file.status != DataFileStatus::Ok) return file.status;
  if (handle_ == ZEB_NO_HANDLE) return DataFileStatus::CannotOpen;
  // The tracks are read before anything changes.
  const int count = file.header.count();
  std::vector<SignatureTrack> tracks(static_cast<size_t>(std::max(count, 0)));
  for (const Section& s : file.sections.all()) {
    if (s.tag != kTrackTag) continue;
    if (s.version != kTrackSectionVersion || s.film >= static_cast<uint32_t>(count) ||
        tracks[s.film].readBytes(s.payload.data(), s.payload.size()) != s.payload.size())
      return DataFileStatus::SectionsDamaged;
  }
  // Where the films' positions count from (FilmTimes.h): films of earlier
  // programs are converted to their first frame where their track tells by
  // how much.
  std::vector<int32_t> leads(tracks.size(), 0);
  std::vector<bool> known(tracks.size(), false);
  for (const Section& s : file.sections.all()) {
    if (s.tag != kTimesTag) continue;
    if (s.film >= static_cast<uint32_t>(count) || !DecodeFilmTimes(s, leads[s.film]))
      return DataFileStatus::SectionsDamaged;
    known[s.film] = true;
  }
  std::vector<int> converted;
  for (size_t f = 0; f < tracks.size(); ++f) {
    if (known[f] || tracks[f].empty()) continue;
    leads[f] = tracks[f].timeAt(0);
    if (leads[f] > 0) tracks[f] = LeadRemoved(tracks[f], leads[f]);
    converted.push_back(static_cast<int>(f));
  }
  // The tree is cleared only for an image the engine will take.
  if (!zebCheckPackedData(handle_, file.packed.data(), file.packed.size()))
    return DataFileStatus::EngineBlockTruncated;
  zebClearTreeData(handle_);
  const ClusterImageBytes clusters = ClusterImageOf(file);
  if (!zebReadPackedDataClustered(handle_, file.packed.data(), file.packed.size(), clusters.data,
                                  clusters.size)) {
    // The engine refused the image after all: both halves start empty
    // together, so no film number points at a title that is gone.
    zebClearTreeData(handle_);
    header_.reset();
    sections_.clear();
    stats_.clear();
    keyLeadMs_.clear();
    currentFilm_ = 0;
    return DataFileStatus::EngineBlockTruncated;
  }
  header_ = file.header;
  // The tracks are kept as tracks_, the cluster image is made again by
  // pack(): neither is copied.
  sections_.clear();
  for (const Section& s : file.sections.all())
    if (s.tag != kTrackTag && !IsDerivedTag(s.tag))
      sections_.put(s.tag, s.film, s.version, s.payload);
  for (const int f : converted)
    sections_.put(kTimesTag, static_cast<uint32_t>(f), kTimesVersion, EncodeFilmTimes(leads[f]));
  tracks_ = std::move(tracks);
  keyLeadMs_ = std::move(leads);
  resolvedFrames_.clear();
  ranges_.clear();
  stats_.resize(static_cast<size_t>(count));
  if (currentFilm_ > count) currentFilm_ = 0;
  return DataFileStatus::Ok;
}

int FilmIndex::transferProgress() const {
  return handle_ == ZEB_NO_HANDLE ? 0 : zebGetProgress(handle_);
}

}  // namespace avi2zeb
