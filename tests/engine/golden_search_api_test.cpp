// Guards the search and the packed data against changes of result: an index
// built from real video frames and a series of Reads and Writes on other
// frames must give exactly the recorded outcomes (ids, data, use counts,
// similarities, rectangles, counters, packed bytes). Regenerate the record
// only for an intended change of behaviour:
//   ZEB_WRITE_GOLDEN=tests/engine/data/golden_search.txt ./golden_search_api_test
//   ZEB_WRITE_GOLDEN_SCAN=tests/engine/data/golden_scan.txt ./golden_search_api_test
//   ZEB_WRITE_GOLDEN_PACKED=tests/engine/data/golden_packed.txt ./golden_search_api_test
// The frames come from tests/engine/data/frames/CLIP/NNNN.webp: grey frames
// of three opencv-doc clips, decoded once and stored losslessly, so that no
// decoder, resize or colour conversion of the system enters the records.
// golden_frames.txt holds a 64-bit hash of each stored frame. To store the
// frames anew from the clips (after which every record must stay as it is):
//   ZEB_WRITE_STORED_FRAMES=tests/engine/data/frames ./golden_search_api_test
#include <gtest/gtest.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "train_key_types.h"
#include "zeb062/AssociativeMemory.h"

namespace {

// Compares an outcome with its record line by line, one line being one
// record: a difference names the first record that differs (its line
// number, what was recorded and what came out) and how many differ.
// `writeVariable` names the environment variable that writes the record
// instead, for an intended change of behaviour.
void expectRecorded(const std::string& got, const std::string& recordName,
                    const char* writeVariable) {
  if (const char* out = std::getenv(writeVariable)) {
    std::ofstream(out) << got;
    GTEST_SKIP() << "record written to " << out;
  }
  std::ifstream in(std::string(ZEB_TEST_DATA) + "/" + recordName);
  ASSERT_TRUE(in) << "missing record " << recordName;
  std::vector<std::string> want;
  for (std::string line; std::getline(in, line);) want.push_back(line);
  std::vector<std::string> lines;
  std::istringstream gotIn(got);
  for (std::string line; std::getline(gotIn, line);) lines.push_back(line);
  size_t first = 0, differing = 0;
  const size_t common = std::min(want.size(), lines.size());
  for (size_t i = common; i-- > 0;)
    if (want[i] != lines[i]) ++differing, first = i;
  if (differing == 0 && want.size() == lines.size()) return;
  if (differing == 0) first = common;
  ADD_FAILURE() << recordName << ": record " << first + 1 << " of " << want.size() << " differs ("
                << differing << " of the first " << common << " differ; " << lines.size()
                << " records came out)\n  recorded: "
                << (first < want.size() ? want[first] : "(none)")
                << "\n  came out: " << (first < lines.size() ? lines[first] : "(none)");
}

// Where frame `number` of `clip` is stored: lossless WebP, the grey value in
// all three channels (what every WebP decoder gives back bit for bit).
std::string storedFramePath(const std::string& folder, const std::string& clip, int number) {
  char name[16];
  std::snprintf(name, sizeof name, "%04d.webp", number);
  return folder + "/" + clip.substr(0, clip.rfind('.')) + "/" + name;
}

// Frames 0, stride, 2 stride ... of a clip (at most `limit`), as 320x240
// grey pictures, read from their stored files up to the last one stored (the
// clip's end). A file that is missing before it, or that cannot be read as a
// 320x240 picture, fails the test by name.
std::vector<cv::Mat> frames(const std::string& clip, int stride, int limit) {
  const std::string folder = ZEB_TEST_DATA "/frames";
  int last = -1;
  const std::filesystem::path clipFolder =
      std::filesystem::path(storedFramePath(folder, clip, 0)).parent_path();
  if (std::filesystem::is_directory(clipFolder))
    for (const auto& entry : std::filesystem::directory_iterator(clipFolder))
      last = std::max(last, std::atoi(entry.path().stem().c_str()));
  std::vector<cv::Mat> out;
  for (int n = 0; n <= last && static_cast<int>(out.size()) < limit; n += stride) {
    const std::string path = storedFramePath(folder, clip, n);
    cv::Mat grey = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (grey.cols != 320 || grey.rows != 240) {
      ADD_FAILURE() << "stored frame " << path << " is missing or not a readable 320x240 picture";
      break;
    }
    out.push_back(grey);
  }
  EXPECT_FALSE(out.empty()) << "no stored frames of " << clip << " in " << clipFolder;
  return out;
}

// The frames the records are made from: frames 0, stride, 2 stride ... of a
// clip, at most `limit`.
struct FrameSet {
  const char* clip;
  int stride, limit;
};
constexpr FrameSet kFrameSets[] = {{"Megamind.avi", 2, 135},     {"Megamind.avi", 3, 90},
                                   {"Megamind.avi", 4, 40},      {"Megamind_bugy.avi", 5, 40},
                                   {"Megamind_bugy.avi", 7, 40}, {"tree.avi", 5, 40}};

// Decodes the clips with OpenCV's capture (through the system's decoder),
// reduces each frame to 320x240 grey, and stores the frames of kFrameSets
// under `folder`.
void storeDecodedFrames(const std::string& folder) {
  for (const char* clip : {"Megamind.avi", "Megamind_bugy.avi", "tree.avi"}) {
    std::set<int> wanted;
    for (const FrameSet& set : kFrameSets)
      if (std::strcmp(set.clip, clip) == 0)
        for (int i = 0; i < set.limit; ++i) wanted.insert(i * set.stride);
    cv::VideoCapture cap(zebtest::samplePath(clip));
    ASSERT_TRUE(cap.isOpened()) << clip;
    std::filesystem::create_directories(
        std::filesystem::path(storedFramePath(folder, clip, 0)).parent_path());
    cv::Mat f, small, grey, bgr;
    for (int n = 0; cap.read(f); ++n) {
      if (wanted.count(n) == 0) continue;
      cv::resize(f, small, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
      cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
      cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
      const std::string path = storedFramePath(folder, clip, n);
      ASSERT_TRUE(cv::imwrite(path, bgr, {cv::IMWRITE_WEBP_QUALITY, 101})) << path;
      ASSERT_EQ(cv::norm(cv::imread(path, cv::IMREAD_GRAYSCALE), grey, cv::NORM_INF), 0) << path;
    }
  }
}

std::string runSession() {
  std::ostringstream log;
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  zebSetParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 20.0);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_INTERVAL,
              1e12);  // no automatic optimisation in this record
  int64_t n = 0;
  for (const cv::Mat& f : frames("Megamind.avi", 3, 90)) {
    zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
    int64_t data = n++;
    int rect[4];
    bool known = zebRead_64S(h, 16, 12, 288, 216, rect, nullptr, nullptr, nullptr, nullptr, false);
    if (!known || n % 5 == 0) zebWrite_64S(h, 16, 12, 288, 216, &data, true);
  }
  log << "bases " << zebGetTotalABases(h) << " clusters " << zebGetClustersTotal(h) << " index "
      << zebGetCurIndex(h) << "\n";
  for (const cv::Mat& f : frames("Megamind_bugy.avi", 7, 40)) {
    zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
    for (int dy = 0; dy <= 24; dy += 12)
      for (int dx = 0; dx <= 32; dx += 16)
        for (int past = 0; past < 2; ++past) {
          int rect[4];
          zeb64S* data = nullptr;
          int64_t id = 0, use = 0;
          double sim = -1;
          bool found = zebRead_64S(h, dx, dy, 288, 216, rect, &data, &id, &use, &sim, past != 0);
          log << found << ' ' << id << ' ' << (data ? *data : -1) << ' ' << use << ' '
              << static_cast<int64_t>(sim * 2147483648.0) << ' ' << rect[0] << ' ' << rect[1] << ' '
              << rect[2] << ' ' << rect[3] << "\n";
        }
    ZebRect r{16, 12, 288, 216};
    log << "estimate " << static_cast<int64_t>(zebEstimateOpportunityForTraining(h, r) * 1e9)
        << "\n";
  }
  log << "counter " << zebGetWrRdCounter(h) << "\n";
  zebClose(h);
  return log.str();
}

}  // namespace

// The stored grey frames the records are made from: one record per frame
// (clip, frame number, 64-bit hash of its pixels). A difference names the
// clip and the frame, and so the file.
TEST(GoldenSearch, StoredFramesAreTheRecordedOnes) {
  if (const char* folder = std::getenv("ZEB_WRITE_STORED_FRAMES")) {
    storeDecodedFrames(folder);
    GTEST_SKIP() << "frames stored under " << folder;
  }
  std::ostringstream log;
  for (const FrameSet& set : kFrameSets) {
    int n = 0;
    for (const cv::Mat& f : frames(set.clip, set.stride, set.limit))
      log << set.clip << ' ' << n++ * set.stride << ' '
          << static_cast<unsigned long long>(XXH3_64bits(f.ptr(), f.total())) << "\n";
  }
  expectRecorded(log.str(), "golden_frames.txt", "ZEB_WRITE_GOLDEN_FRAMES");
}

TEST(GoldenSearch, ReadsAndWritesOnRealFramesGiveTheRecordedOutcomes) {
  expectRecorded(runSession(), "golden_search.txt", "ZEB_WRITE_GOLDEN");
}

namespace {

struct ScanLog {
  std::ostringstream out;
};

void logEvent(int type, void* data, RecognitionResult* r, void* user) {
  auto* log = static_cast<ScanLog*>(user);
  log->out << type;
  if (data && type != ZEB_EVENT_WINDOW_MISS) log->out << " d" << *static_cast<zeb64S*>(data);
  if (r)
    log->out << ' ' << r->x << ' ' << r->y << ' ' << r->width << ' ' << r->height << ' '
             << static_cast<int64_t>(r->similarity * 1e12) << ' ' << r->totalBases;
  log->out << "\n";
}

// Every notification of the whole-frame scan on real frames against an
// index of another clip, including the adapted position corrections'
// effect on later frames.
std::string runScans() {
  ScanLog log;
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  zebSetParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 20.0);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_INTERVAL, 1e12);
  int64_t n = 0;
  for (const cv::Mat& f : frames("Megamind.avi", 2, 135)) {
    zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
    int64_t data = (n++ / 10);
    int rect[4];
    if (zebGetTotalABases(h) <= 1 ||
        !zebRead_64S(h, 16, 12, 288, 216, rect, nullptr, nullptr, nullptr, nullptr, false))
      zebWrite_64S(h, 16, 12, 288, 216, &data, true);
  }
  for (const char* clip : {"Megamind_bugy.avi", "tree.avi"})
    for (const cv::Mat& f : frames(clip, 5, 40)) {
      zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
      zebObjectRecognition_64S(h, logEvent, &log);
    }
  log.out << "counter " << zebGetWrRdCounter(h) << "\n";
  zebClose(h);
  return log.out.str();
}

}  // namespace

TEST(GoldenSearch, WholeFrameScansOfRealFramesGiveTheRecordedNotifications) {
  expectRecorded(runScans(), "golden_scan.txt", "ZEB_WRITE_GOLDEN_SCAN");
}

namespace {

// Trains a memory of each key type on real frames and records its packed
// image, the image after pruning and the saved file (which prunes first), as
// sizes and 64-bit hashes: any change of a packed byte shows.
template <class K>
void logPackedImages(std::ostringstream& log) {
  using T = typename K::Value;
  const char* name = K::kSuffix;
  unsigned short h = zebOpen(K::kCode);
  zebCreate(h, 288, 216, 3, 1, 1);
  zebSetParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, 20200.0);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 20.0);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_INTERVAL, 1e12);  // no automatic optimisation
  int n = 0;
  for (const cv::Mat& f : frames("Megamind.avi", 4, 40)) {
    zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
    T data;
    std::memset(&data, 0, sizeof data);
    std::memset(&data, n++ / 4 + 1, sizeof data - 1);
    K::write(h, 16, 12, 288, 216, &data, true);
  }
  auto packed = [&] {
    std::vector<uint8_t> image(static_cast<size_t>(zebGetPackedDataSize(h)));
    zebWritePackedData(h, image.data());
    return image;
  };
  auto hashOf = [](const std::vector<uint8_t>& bytes) {
    return static_cast<unsigned long long>(XXH3_64bits(bytes.data(), bytes.size()));
  };
  std::vector<uint8_t> trained = packed();
  log << name << " bases " << zebGetTotalABases(h) << " packed " << trained.size() << ' '
      << hashOf(trained) << "\n";
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("zeb_golden_packed_" + std::to_string(::getpid()) + "_" + name))
                               .string();
  zebSave(h, file.c_str(), false);
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  std::remove(file.c_str());
  std::vector<uint8_t> pruned = packed();
  log << name << " saved " << saved.size() << ' ' << hashOf(saved) << " pruned " << pruned.size()
      << ' ' << hashOf(pruned) << "\n";
  zebClose(h);
}

std::string packTrainedMemories() {
  std::ostringstream log;
  zebtest::forEachKeyType([&](auto key) { logPackedImages<decltype(key)>(log); });
  return log.str();
}

}  // namespace

TEST(GoldenSearch, TrainedMemoriesPackToTheRecordedBytes) {
  expectRecorded(packTrainedMemories(), "golden_packed.txt", "ZEB_WRITE_GOLDEN_PACKED");
}
