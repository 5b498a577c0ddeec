#include "IndexerCore.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgproc.hpp>

#include "Messages.h"
#include "Paths.h"
#include "PlayTime.h"

namespace avi2zeb {

namespace {

constexpr int W = kDisplayWidth;
constexpr int H = kDisplayHeight;
// Frames decoded ahead of the worker.
constexpr int kReadAheadFrames = 4;

// Positions on the picture are given from its bottom row upward, as it is
// shown; the images are stored top row first.
int fromBottom(int y, int height = H) { return height - y; }

const cv::Scalar kGrey(180, 180, 180);
const cv::Scalar kGreen(0, 255, 0);
const cv::Scalar kYellow(0, 255, 255);
const cv::Scalar kWindowColour(128, 0, 255);
const cv::Scalar kHintColour(255, 64, 0);

std::string format(const char* fmt, ...) {
  char buffer[4097];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

void putText(cv::Mat& img, const std::string& text, int x, int yFromBottom,
             const cv::Scalar& colour, double scale = 1.0, int lineType = cv::LINE_8) {
  cv::putText(img, text, cv::Point(x, fromBottom(yFromBottom, img.rows)), cv::FONT_HERSHEY_PLAIN,
              scale, colour, 1, lineType);
}

// The record handed to the engine's recognition: the picture to draw on and
// the best match reported so far.
struct BestMatch {
  cv::Mat* target = nullptr;
  double bestSimilarity = 0.0;
  MatchData best;
  int64_t startTicks = 0;
};

void RecognitionCallback(int event, void* data, RecognitionResult* info, void* user) {
  auto* match = static_cast<BestMatch*>(user);
  cv::Mat* img = match ? match->target : nullptr;
  switch (event) {
    case ZEB_EVENT_START:
      if (match) match->startTicks = cv::getTickCount();
      break;
    case ZEB_EVENT_WINDOW_HIT:
      if (img && info)
        cv::rectangle(*img, cv::Point(info->x, info->y),
                      cv::Point(info->x + info->width, info->y + info->height), kWindowColour, 1,
                      cv::LINE_8);
      break;
    case ZEB_EVENT_OBJECT:
    case 4:  // a tracking event, taken like an object
      if (match && info && data && match->bestSimilarity < info->similarity) {
        match->bestSimilarity = info->similarity;
        match->best = MatchData::fromBytes(data);
      }
      break;
    case ZEB_EVENT_END:
      if (img && info && match) {
        const double elapsed =
            (cv::getTickCount() - match->startTicks) * 1000.0 / cv::getTickFrequency();
        const std::string text =
            format("%5.1f ms  Total: %lu [%6.4f]", elapsed,
                   static_cast<unsigned long>(info->totalBases), info->similarity);
        cv::Mat band = (*img)(cv::Rect(0, 0, img->cols, std::min(36, img->rows)));
        cv::subtract(band, cv::Scalar(100, 100, 100), band);
        putText(*img, text, 0, img->rows - 32, kYellow);
      }
      break;
    default:
      break;
  }
}

bool isActive(WorkerMode m) { return m != WorkerMode::Idle && m != WorkerMode::EndOfVideo; }

}  // namespace

TrainingStep DecideTraining(int totalBases, const std::function<double()>& estimate) {
  if (totalBases <= 1) return TrainingStep::WriteAtOnce;
  return estimate() > 0.1 ? TrainingStep::ReadFirst : TrainingStep::WriteAtOnce;
}

IndexerCore::IndexerCore(Options options)
    : dataFolder_(std::move(options.dataFolder)),
      log_(std::move(options.log)),
      frameObserver_(std::move(options.frameObserver)) {
  std::error_code ignored;
  if (!dataFolder_.empty()) std::filesystem::create_directories(dataFolder_, ignored);

  frameImage_.create(H, W, CV_8UC3);
  frameImage_.setTo(kGrey);
  displayImage_.create(H, W, CV_8UC3);
  displayImage_.setTo(kGrey);
  halfImage_.create(H / 2, W / 2, CV_8UC3);
  halfImage_.setTo(kGrey);
  grayImage_.create(H, W, CV_8UC1);
  grayImage_.setTo(0);
  shown_ = displayImage_.clone();
  // The source is decoded a few frames ahead of the worker, on a thread of its
  // own, so that decoding and the engine run side by side.
  source_.setReadAhead(kReadAheadFrames, cv::Size(W, H));

  handle_ = zebOpen(ZEB_KEY_64S);
  if (handle_ != ZEB_NO_HANDLE) {
    zebCreate(handle_, kKeyWidth, kKeyHeight, 3, 1, 1);
    zebSetParam(handle_, 4, 20200.0);  // MatchThresholdBase
    zebSetParam(handle_, 9, 0.04);     // ScaleStep
    zebSetParam(handle_, 5, 20.0);     // OptimizationCountLimit
  }
  if (options.startWorker) worker_ = std::thread([this] { workerMain(); });
}

IndexerCore::~IndexerCore() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (demoWriter_.isOpened()) demoWriter_.release();
  }
  setMode(WorkerMode::Exit);
  // The worker checks the mode at the end of every iteration; it is joined
  // before anything it uses goes away.
  if (worker_.joinable()) worker_.join();
  if (handle_ != ZEB_NO_HANDLE) zebClose(handle_);
}

std::string IndexerCore::dataFilePath() const { return JoinPath(dataFolder_, kDataFileName); }
std::string IndexerCore::demoFilePath() const { return JoinPath(dataFolder_, kDemoFileName); }

void IndexerCore::log(const char* fmt, ...) const {
  if (!log_) return;
  char buffer[4097];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  log_(buffer);
}

// ---------------------------------------------------------------- source ---

bool IndexerCore::chooseVideo(const std::string& chosen) {
  const std::string path = WithDefaultExtension(chosen);
  std::lock_guard<std::mutex> guard(lock_);
  if (!source_.open(path)) {
    sourcePath_.clear();
    sourceTitle_.clear();
    sourceFolder_.clear();
    // A run that was going on has lost its video: it stops.
    if (isActive(mode()) && mode() != WorkerMode::LoadPacked && mode() != WorkerMode::SavePacked)
      setMode(WorkerMode::Idle);
    return false;
  }
  setMode(WorkerMode::Idle);
  if (source_.grab()) source_.retrieveResized(frameImage_, frameImage_.size());
  source_.rewind();
  sourcePath_ = path;
  sourceTitle_ = FileTitle(path);
  sourceFolder_ = FolderOf(path);
  resetStatsLocked();
  return true;
}

bool IndexerCore::hasSource() const {
  std::lock_guard<std::mutex> guard(lock_);
  return source_.isOpen();
}
std::string IndexerCore::sourcePath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sourcePath_;
}
std::string IndexerCore::sourceTitle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sourceTitle_;
}
std::string IndexerCore::sourceFolder() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sourceFolder_;
}
int32_t IndexerCore::sourceLengthMs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return source_.lengthMs();
}
int32_t IndexerCore::sourcePositionMs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return source_.isOpen() ? source_.positionMs() : 0;
}

bool IndexerCore::openFilmVideo(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  return film_.open(path);
}

void IndexerCore::resetStatsLocked() {
  for (FilmStats& s : stats_) s = FilmStats{};
}

// ------------------------------------------------------------------ runs ---

AddOutcome IndexerCore::addVideo() {
  if (!hasSource()) return AddOutcome::NoSource;
  selectedFilm_ = 0;
  navigationEnabled_ = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (header_.findTitle(sourceTitle_) >= 0) return AddOutcome::AlreadyAdded;
    const int n = header_.appendFilm(sourceTitle_, source_.lengthMs());
    if (n < 0) return AddOutcome::TableFull;
    currentFilm_ = n + 1;
    stats_.resize(static_cast<size_t>(n) + 1);
  }
  setMode(WorkerMode::StartAdding);
  return AddOutcome::Started;
}

SearchOutcome IndexerCore::startSearching() {
  if (!hasSource()) return SearchOutcome::NoSource;
  selectedFilm_ = 0;
  navigationEnabled_ = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    resetStatsLocked();
  }
  setMode(WorkerMode::StartSearching);
  return SearchOutcome::Started;
}

void IndexerCore::clear() {
  log("%s", text::kClearing);
  log("");
  {
    std::lock_guard<std::mutex> guard(lock_);
    setMode(WorkerMode::Idle);
    playbackIndex_ = 0;
    selectedFilm_ = 0;
    currentFilm_ = 0;
    frameCounter_ = 0;
    navigationEnabled_ = false;
    stats_.clear();
    header_.setCount(0);
    if (handle_ != ZEB_NO_HANDLE) zebClearTreeData(handle_);
  }
  log("%s", text::kCleared);
  log("");
}

bool IndexerCore::finishRun() {
  int32_t expected = static_cast<int32_t>(WorkerMode::EndOfVideo);
  if (!mode_.compare_exchange_strong(expected, static_cast<int32_t>(WorkerMode::Idle)))
    return false;
  std::lock_guard<std::mutex> guard(lock_);
  const int n = std::min<int>(header_.count(), static_cast<int>(stats_.size()));
  for (int i = 0; i < n; ++i) {
    if (stats_[i].matchedFrames > 0) {
      navigationEnabled_ = true;
      selectedFilm_ = 0;
      break;
    }
  }
  return true;
}

// ------------------------------------------------------------- data file ---

void IndexerCore::waitForTransfer(WorkerMode transfer) {
  while (mode() == transfer) {
    if (worker_.joinable())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    else
      runIteration();
  }
}

bool IndexerCore::save(const std::string& path) {
  log("%s", text::kSaving);
  log("");
  if (handle_ == ZEB_NO_HANDLE) return false;
  std::vector<uint8_t> packed;
  DataHeader header;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const int size = zebGetPackedDataSize(handle_);
    header_.setPackedSize(size);
    header = header_;
    packed.assign(static_cast<size_t>(std::max(size, 0)), 0);
    packedBuffer_ = &packed;
    transferOk_ = false;
  }
  setMode(WorkerMode::SavePacked);
  waitForTransfer(WorkerMode::SavePacked);
  bool written = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    packedBuffer_ = nullptr;
    written = transferOk_ && !packed.empty() && writeDataFile(path, header, packed);
  }
  log(written ? text::kSaved : text::kNotSaved, path.c_str());
  log("");
  return written;
}

bool IndexerCore::load(const std::string& path, bool verbose, DataFileStatus* statusOut) {
  if (verbose) {
    log("%s", text::kLoading);
    log("");
  }
  ParsedDataFile file = readDataFile(path);
  bool loaded = false;
  if (file.status == DataFileStatus::Ok && handle_ != ZEB_NO_HANDLE) {
    std::unique_lock<std::mutex> guard(lock_);
    // The tree is cleared only for an image the engine will take.
    if (!zebCheckPackedData(handle_, file.packed.data(), file.packed.size())) {
      file.status = DataFileStatus::EngineBlockTruncated;
    } else {
      zebClearTreeData(handle_);
      packedBuffer_ = &file.packed;
      transferOk_ = false;
      guard.unlock();
      setMode(WorkerMode::LoadPacked);
      waitForTransfer(WorkerMode::LoadPacked);
      guard.lock();
      packedBuffer_ = nullptr;
      loaded = transferOk_;
      if (loaded) {
        header_ = file.header;
        stats_.resize(static_cast<size_t>(header_.count()));
        const int count = header_.count();
        if (currentFilm_ > count) currentFilm_ = 0;
        if (selectedFilm_ > count) selectedFilm_ = 0;
      } else {
        // The engine refused the image after all: both halves start empty
        // together, so no film number points at a title that is gone.
        zebClearTreeData(handle_);
        header_.reset();
        stats_.clear();
        currentFilm_ = 0;
        selectedFilm_ = 0;
        file.status = DataFileStatus::EngineBlockTruncated;
      }
    }
  }
  if (statusOut) *statusOut = file.status;
  if (!loaded && verbose) {
    log(text::kNotLoaded, path.c_str());
    log("");
  }
  if (loaded) {
    const EngineStats s = engineStats();
    log("Recognition data is loaded:");
    log("Load associative bases from file: %s", path.c_str());
    log("");
    log("Base key size ............. %ux%u", static_cast<unsigned>(s.baseKeySize.width),
        static_cast<unsigned>(s.baseKeySize.height));
    log("Associative Levels ........ %-7u", static_cast<unsigned>(s.totalLevels));
    log("Associative bases ......... %-7lu", static_cast<unsigned long>(s.totalBases));
    log("Current base index ........ %-7llu", static_cast<unsigned long long>(s.curIndex));
    log("Wr/Rd counter ............. %-7llu", static_cast<unsigned long long>(s.wrRdCounter));
    log("");
  }
  return loaded;
}

bool IndexerCore::firstLoad() {
  const bool loaded = load(dataFilePath(), false);
  if (!loaded) {
    std::lock_guard<std::mutex> guard(lock_);
    putText(frameImage_, text::kOpenVideoHint, 40, 120, kHintColour, 1.2, cv::LINE_AA);
  }
  return loaded;
}

IndexerCore::EngineStats IndexerCore::engineStats() const {
  EngineStats s;
  if (handle_ == ZEB_NO_HANDLE) return s;
  std::lock_guard<std::mutex> guard(lock_);
  s.baseKeySize = zebGetBaseKeySize(handle_);
  s.totalLevels = static_cast<uint16_t>(zebGetTotalLevels(handle_));
  s.totalBases = zebGetTotalABases(handle_);
  s.curIndex = zebGetCurIndex(handle_);
  s.wrRdCounter = zebGetWrRdCounter(handle_);
  s.packedSize = zebGetPackedDataSize(handle_);
  return s;
}

// ------------------------------------------------- results and navigation ---

std::vector<GridRow> IndexerCore::gridRows() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<GridRow> rows;
  const int n = header_.count();
  for (int i = 0; i < n; ++i) {
    GridRow row;
    row.number = i + 1;
    row.title = header_.title(i);
    row.length = FormatPlayTime(static_cast<uint32_t>(header_.length(i)));
    const uint32_t matched = i < static_cast<int>(stats_.size()) ? stats_[i].matchedFrames : 0;
    row.sharePercent = frameCounter_ ? matched * 100.0 / frameCounter_ : 0.0;
    row.share = format("%5.2f %%", row.sharePercent);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string IndexerCore::intersectionText() const {
  const int s = selectedFilm_;
  if (s == 0) return {};
  std::lock_guard<std::mutex> guard(lock_);
  if (s < 1 || s > static_cast<int>(stats_.size())) return {};
  const FilmStats& f = stats_[s - 1];
  if (f.filmPositions.empty()) return {};
  const int index = playbackIndex_;
  int32_t p = 0;
  std::string t;
  if (index >= 0 && index < static_cast<int>(f.filmPositions.size())) {
    p = f.filmPositions[index];
    t = header_.title(s - 1);
  }
  return format(text::kIntersectionText, sourceTitle_.c_str(), t.c_str(),
                FormatPlayTime(static_cast<uint32_t>(p)).c_str());
}

ShowOutcome IndexerCore::showFilm(int r, std::string* triedPath) {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (r < 1 || r > header_.count()) return ShowOutcome::NotFound;
    path = JoinPath(sourceFolder_, header_.title(r - 1) + ".avi");
  }
  selectedFilm_ = r;
  currentFilm_ = r;
  playbackIndex_ = 0;
  if (triedPath) *triedPath = path;
  if (!openFilmVideo(path)) return ShowOutcome::CannotOpen;
  setMode(WorkerMode::Playing);
  return ShowOutcome::Playing;
}

ShowOutcome IndexerCore::selectFilm(int r, std::string* triedPath) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (r < 1 || r > static_cast<int>(stats_.size()) || r > header_.count())
      return ShowOutcome::NotFound;
    if (stats_[r - 1].matchedFrames == 0) return ShowOutcome::NoIntersections;
  }
  return showFilm(r, triedPath);
}

int IndexerCore::showFound(int film, ShowOutcome* outcome) {
  if (film) {
    const ShowOutcome o = showFilm(film);
    if (outcome) *outcome = o;
  }
  return film;
}

int IndexerCore::next(ShowOutcome* outcome) {
  int found = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const int n = std::min<int>(header_.count(), static_cast<int>(stats_.size()));
    for (int i = std::max(selectedFilm_.load(), 0); i < n; ++i)
      if (stats_[i].matchedFrames > 0) {
        found = i + 1;
        break;
      }
  }
  return showFound(found, outcome);
}

int IndexerCore::previous(ShowOutcome* outcome) {
  const int selected = selectedFilm_;
  if (selected < 2) return 0;
  int found = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const int last = std::min<int>(selected - 2, static_cast<int>(stats_.size()) - 1);
    for (int i = last; i >= 0; --i)
      if (stats_[i].matchedFrames > 0) {
        found = i + 1;
        break;
      }
  }
  return showFound(found, outcome);
}

void IndexerCore::playOrStop() {
  if (mode() == WorkerMode::Playing) {
    setMode(WorkerMode::Idle);
  } else if (selectedFilm_ == 0) {
    next();
  } else {
    setMode(WorkerMode::Playing);
  }
}

// ------------------------------------------------------------ demo video ---

bool IndexerCore::setDemoVideo(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  if (on) {
    const std::string path = demoFilePath();
    if (demoWriter_.isOpened()) demoWriter_.release();
    std::remove(path.c_str());
    const cv::Size size(W, H);
    // Xvid (spelt as the FFmpeg writer knows it), else Motion JPEG.
    if (!demoWriter_.open(path, cv::VideoWriter::fourcc('X', 'V', 'I', 'D'), 25.0, size, true))
      demoWriter_.open(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, size, true);
    log("%s", text::kDemoActive);
    log(text::kDemoFile, path.c_str());
    log("");
  } else if (demoWriter_.isOpened()) {
    demoWriter_.release();
  }
  return demoWriter_.isOpened();
}

bool IndexerCore::demoVideoOpen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return demoWriter_.isOpened();
}

// ----------------------------------------------------------------- state ---

int32_t IndexerCore::frameCounter() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frameCounter_;
}
std::vector<FilmStats> IndexerCore::filmStats() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stats_;
}
DataHeader IndexerCore::filmTable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return header_;
}
cv::Mat IndexerCore::displaySnapshot() const {
  std::lock_guard<std::mutex> guard(shownLock_);
  return shown_.clone();
}
cv::Mat IndexerCore::frameSnapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frameImage_.clone();
}

// ---------------------------------------------------------------- worker ---

void IndexerCore::workerMain() {
  rewindStep();
  for (;;) {
    switch (runIteration()) {
      case Next::Iterate:
        break;
      case Next::Rewind:
        rewindStep();
        break;
      case Next::Exit:
        return;
    }
  }
}

void IndexerCore::rewindStep() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!source_.isOpen()) return;
  frameCounter_ = 0;
  source_.rewind();
  int32_t expected = static_cast<int32_t>(WorkerMode::StartAdding);
  mode_.compare_exchange_strong(expected, static_cast<int32_t>(WorkerMode::Adding));
  expected = static_cast<int32_t>(WorkerMode::StartSearching);
  mode_.compare_exchange_strong(expected, static_cast<int32_t>(WorkerMode::Searching));
}

void IndexerCore::uploadDisplay() {
  std::lock_guard<std::mutex> guard(shownLock_);
  displayImage_.copyTo(shown_);
}

IndexerCore::Next IndexerCore::runIteration() {
  const WorkerMode start = mode();
  bool idle = false;
  bool skipUpload = false;
  if (!isActive(start)) {
    idle = true;
    std::lock_guard<std::mutex> guard(lock_);
    frameImage_.copyTo(displayImage_);
  } else {
    std::unique_lock<std::mutex> guard(lock_);
    const WorkerMode m = mode();
    bool haveFrame = true;
    if (source_.isOpen()) {
      if (m == WorkerMode::Playing && selectedFilm_ != 0) {
        if (!composePlaybackFrame()) return Next::Iterate;
      } else if (!source_.grab()) {
        switch (m) {
          case WorkerMode::LoadPacked:
          case WorkerMode::SavePacked:
          case WorkerMode::StartAdding:
          case WorkerMode::StartSearching:
          case WorkerMode::Exit:
            haveFrame = false;
            skipUpload = true;
            break;
          default: {
            int32_t expected = static_cast<int32_t>(m);
            mode_.compare_exchange_strong(expected, static_cast<int32_t>(WorkerMode::EndOfVideo));
            return Next::Iterate;
          }
        }
      } else {
        source_.retrieveResized(frameImage_, frameImage_.size());
        frameImage_.copyTo(displayImage_);
      }
    }
    if (haveFrame) {
      cv::cvtColor(frameImage_, grayImage_, cv::COLOR_BGR2GRAY);
      processFrame(m);
      if (demoWriter_.isOpened()) demoWriter_.write(displayImage_);
    }
  }
  if (!skipUpload) uploadDisplay();
  if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  switch (mode()) {
    case WorkerMode::StartAdding:
    case WorkerMode::StartSearching:
      return Next::Rewind;
    case WorkerMode::LoadPacked: {
      transferOk_ = packedBuffer_ &&
                    zebReadPackedDataSized(handle_, packedBuffer_->data(), packedBuffer_->size());
      setMode(WorkerMode::Idle);
      return Next::Iterate;
    }
    case WorkerMode::SavePacked: {
      if (packedBuffer_ && !packedBuffer_->empty()) {
        zebSetErrStatus(0);
        zebWritePackedData(handle_, packedBuffer_->data());
        transferOk_ = zebGetErrStatus() == 0;
      }
      setMode(WorkerMode::Idle);
      return Next::Iterate;
    }
    case WorkerMode::Exit:
      return Next::Exit;
    default:
      return Next::Iterate;
  }
}

// Lock held. Recognition, statistics and (while adding) training of the
// grey frame.
void IndexerCore::processFrame(WorkerMode m) {
  const int current = currentFilm_;
  const int index = current > 0 ? current - 1 : 0;
  if (handle_ == ZEB_NO_HANDLE) return;
  if (m == WorkerMode::Adding || m == WorkerMode::Searching) {
    zebSetImageAsArray(handle_, grayImage_.cols, grayImage_.rows, grayImage_.ptr<uint8_t>(),
                       nullptr);
    FrameRecord record;
    record.mode = m;
    record.sourceMs = source_.positionMs();
    if (zebGetTotalABases(handle_) > 1) {
      BestMatch best;
      best.target = &displayImage_;
      zebObjectRecognition_64S(handle_, RecognitionCallback, &best);
      record.recognised = true;
      record.similarity = best.bestSimilarity;
      double share = 0.0;
      if (frameCounter_ != 0 && index < static_cast<int>(stats_.size()))
        share = stats_[index].matchedFrames * 100.0 / frameCounter_;
      putText(displayImage_,
              format("> %s  Intersection %5.2f %%",
                     FormatPlayTime(static_cast<uint32_t>(record.sourceMs)).c_str(), share),
              10, H - 16, kGreen);
      if (best.bestSimilarity != 0.0 && best.best.film >= 0 &&
          best.best.film < static_cast<int>(stats_.size())) {
        FilmStats& f = stats_[best.best.film];
        ++f.matchedFrames;
        f.sourcePositions.push_back(record.sourceMs);
        f.filmPositions.push_back(best.best.ms);
        record.film = best.best.film + 1;
        record.filmMs = best.best.ms;
      }
    }
    ++frameCounter_;
    if (frameObserver_) frameObserver_(record);
  }
  if (m == WorkerMode::Adding) {
    const MatchData data{index, source_.positionMs()};
    const zeb64S value = data.toValue();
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
  }
}

// Lock held. The source's and the film's matched frames side by side; false
// when either video has no frame to give.
bool IndexerCore::composePlaybackFrame() {
  const int s = selectedFilm_;
  int32_t sourceMs = 0, filmMs = 0;
  if (s >= 1 && s <= static_cast<int>(stats_.size())) {
    const FilmStats& f = stats_[s - 1];
    const int n = static_cast<int>(f.filmPositions.size());
    if (n > 0) {
      int i = playbackIndex_;
      if (i < 0 || i >= n) i = 0;
      sourceMs = f.sourcePositions[i];
      source_.seekMs(sourceMs);
      filmMs = f.filmPositions[i];
      film_.seekMs(filmMs);
      playbackIndex_ = (i + 1) % n;
    }
  }
  if (!source_.grab() || !film_.grab()) return false;
  cv::Mat frame;
  const bool haveSource = source_.retrieve(frame);
  if (haveSource) cv::resize(frame, halfImage_, halfImage_.size(), 0, 0, cv::INTER_LINEAR);
  displayImage_.setTo(kGrey);
  cv::rectangle(displayImage_, cv::Point(0, 0), cv::Point(W / 2, H / 2), kYellow, 8, cv::LINE_8);
  cv::rectangle(displayImage_, cv::Point(W / 2, H / 2), cv::Point(W, H), kGreen, 8, cv::LINE_8);
  putText(displayImage_, sourceTitle_, 167, 224, kYellow);
  putText(displayImage_, FormatPlayTime(static_cast<uint32_t>(sourceMs)), 167, 204, kYellow);
  const std::string filmTitle = s >= 1 && s <= header_.count() ? header_.title(s - 1) : "";
  putText(displayImage_, filmTitle, 0, 30, kGreen);
  putText(displayImage_, FormatPlayTime(static_cast<uint32_t>(filmMs)), 0, 10, kGreen);
  if (haveSource) halfImage_.copyTo(displayImage_(cv::Rect(0, 0, W / 2, H / 2)));
  if (film_.retrieve(frame)) {
    cv::resize(frame, halfImage_, halfImage_.size(), 0, 0, cv::INTER_LINEAR);
    halfImage_.copyTo(displayImage_(cv::Rect(W / 2, H / 2, W / 2, H / 2)));
  }
  displayImage_.copyTo(frameImage_);
  return true;
}

}  // namespace avi2zeb
