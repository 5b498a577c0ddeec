// Whole-frame object recognition through the shared library's C interface,
// on real pictures.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "TestSupport.h"
#include "train_key_types.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using zebtest::Event;
using zebtest::Recorder;
using zebtest::recordEvent;

int centreX(const RecognitionResult& r) { return r.x + (r.width >> 1); }
int centreY(const RecognitionResult& r) { return r.y + (r.height >> 1); }

void setFrame(int h, const cv::Mat& img) {
  ASSERT_TRUE(img.isContinuous());
  zebSetImageAsArray(h, img.cols, img.rows, img.ptr(), nullptr);
}

// The indexer's memory: key image 288 x 216, 3 levels, clusters, scale step 0.04.
unsigned short indexerMemory() {
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
  return h;
}

// A memory with 80 x 80 key images and a scale step of 0.1.
unsigned short smallKeyMemory(short keyType = ZEB_KEY_64S) {
  unsigned short h = zebOpen(keyType);
  zebCreate(h, 80, 80, 0, 1, 1);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.1);
  return h;
}

cv::Mat baboon320() { return zebtest::sampleGray("baboon.jpg", cv::Size(320, 320)); }

// The object every test trains: a patch of the baboon picture.
const cv::Rect kObject(120, 40, 80, 80);

// A picture of a building with the object pasted at (64, 64) and, scaled to
// 96 x 96, at (320, 200).
cv::Mat pastedFrame(const cv::Mat& source) {
  cv::Mat frame = zebtest::sampleGray("building.jpg", cv::Size(480, 360));
  source(kObject).copyTo(frame(cv::Rect(64, 64, 80, 80)));
  cv::Mat scaled;
  cv::resize(source(kObject), scaled, cv::Size(96, 96), 0, 0, cv::INTER_LINEAR);
  scaled.copyTo(frame(cv::Rect(320, 200, 96, 96)));
  return frame;
}

}  // namespace

TEST(ObjectRecognition, NullCallbackIsReportedWithItsFields) {
  unsigned short h = indexerMemory();
  zebtest::ErrorCapture capture;
  EXPECT_EQ(zebObjectRecognition_64S(h, nullptr, nullptr), 0);
  EXPECT_TRUE(
      zebtest::reportedOnly(capture, {zeb::kStsNullPtr, "CvAssociativeMemory::ObjectRecognition",
                                      "The pointer of RcgAMFunc is NULL", 2515}));
  zebClose(h);
}

TEST(ObjectRecognition, UnresolvedHandlesDoNothing) {
  unsigned short h = indexerMemory();
  unsigned short closed = indexerMemory();
  zebClose(closed);
  zebtest::ErrorCapture capture;
  Recorder rec;
  zebObjectRecognition_64S(ZEB_NO_HANDLE, recordEvent, &rec);
  zebObjectRecognition_64S(closed, recordEvent, &rec);
  zebObjectRecognition_32S(h, recordEvent, &rec);  // other key type
  zebObjectRecognition_192U(h, nullptr, nullptr);  // not even the NULL check
  int count = 5;
  EXPECT_EQ(zebObjectRecognition_sq_160U(h, &count), nullptr);
  EXPECT_EQ(zebObjectRecognition_sq_64S(ZEB_NO_HANDLE, &count), nullptr);
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(capture.reports.empty());
  zebClose(h);
}

TEST(ObjectRecognition, FrameBelowThreeQuartersOfTheKeyImageOnlyStartsAndEnds) {
  unsigned short h = indexerMemory();
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  setFrame(h, frame);
  zeb64S v = 3;
  zebWrite_64S(h, 16, 12, 288, 216, &v, true);
  Recorder seen;
  zebObjectRecognition_64S(h, recordEvent, &seen);
  ASSERT_FALSE(seen.ofType(ZEB_EVENT_OBJECT).empty());
  ASSERT_GT(seen.events.back().result.similarity, 0.0);  // SmoothedSimilarity is up

  for (cv::Size size : {cv::Size(215, 240), cv::Size(320, 161)}) {
    cv::Mat small = zebtest::sampleGray("baboon.jpg", size);
    setFrame(h, small);
    const int64_t before = zebGetWrRdCounter(h);
    Recorder rec;
    zebObjectRecognition_64S(h, recordEvent, &rec);
    ASSERT_EQ(rec.types(), (std::vector<int>{ZEB_EVENT_START, ZEB_EVENT_END})) << size;
    EXPECT_FALSE(rec.events[0].hasResult);
    EXPECT_TRUE(rec.events[0].data.empty());
    const RecognitionResult& end = rec.events[1].result;
    EXPECT_EQ(end.similarity, 0.0);
    EXPECT_EQ(end.x | end.y | end.width | end.height, 0);
    EXPECT_EQ(end.totalBases, zebGetTotalABases(h));
    EXPECT_EQ(end.trajectory, nullptr);
    EXPECT_EQ(zebGetWrRdCounter(h), before);
  }
  zebClose(h);
}

TEST(ObjectRecognition, NothingRecognisedGivesAMissForEveryWindow) {
  unsigned short h = indexerMemory();
  setFrame(h, zebtest::sampleGray("baboon.jpg", cv::Size(320, 240)));
  zeb64S v = 3;
  zebWrite_64S(h, 16, 12, 288, 216, &v, true);
  cv::Mat flat(240, 320, CV_8UC1, cv::Scalar(128));
  setFrame(h, flat);
  const int64_t before = zebGetWrRdCounter(h);
  Recorder rec;
  zebObjectRecognition_64S(h, recordEvent, &rec);
  // The indexer's ten passes visit 109 windows of a 320 x 240 frame.
  std::vector<int> expected(1, ZEB_EVENT_START);
  expected.insert(expected.end(), 109, ZEB_EVENT_WINDOW_MISS);
  expected.push_back(ZEB_EVENT_END);
  EXPECT_EQ(rec.types(), expected);
  EXPECT_EQ(zebGetWrRdCounter(h), before + 109);
  EXPECT_EQ(rec.events.back().result.similarity, 0.0);
  for (size_t i = 1; i + 1 < rec.events.size(); ++i) {
    EXPECT_FALSE(rec.events[i].data.empty());  // the data pointer the search left
    EXPECT_LT(rec.events[i].result.similarity, 0.5);
  }
  int count = 12;
  EXPECT_EQ(zebObjectRecognition_sq_64S(h, &count), nullptr);
  EXPECT_EQ(count, 12);
  zebClose(h);
}

// An object cut from one picture is pasted into another, once at its own
// size and once scaled by 1.2. Each place is reported once, with the trained
// data value, its centre within 8 pixels and its size within 20 %.
TEST(ObjectRecognition, PastedObjectIsFoundAtItsPlaceAndScaled) {
  unsigned short h = smallKeyMemory();
  cv::Mat source = baboon320();
  setFrame(h, source);
  zeb64S v = 77;
  zebWrite_64S(h, kObject.x, kObject.y, kObject.width, kObject.height, &v, true);
  setFrame(h, pastedFrame(source));

  Recorder rec;
  zebObjectRecognition_64S(h, recordEvent, &rec);
  const std::vector<Event> objects = rec.ofType(ZEB_EVENT_OBJECT);
  ASSERT_EQ(objects.size(), 2u);
  struct Place {
    int cx, cy, size;
  } places[] = {{104, 104, 80}, {368, 248, 96}};
  for (const Place& p : places) {
    bool found = false;
    for (const Event& e : objects) {
      const RecognitionResult& r = e.result;
      if (std::abs(centreX(r) - p.cx) > 8 || std::abs(centreY(r) - p.cy) > 8) continue;
      found = true;
      EXPECT_EQ(e.data64(), 77);
      EXPECT_NEAR(r.width, p.size, p.size * 0.2);
      EXPECT_NEAR(r.height, p.size, p.size * 0.2);
      EXPECT_GT(r.similarity, 0.5);
      EXPECT_EQ(r.trajectory, nullptr);
    }
    EXPECT_TRUE(found) << "no object near (" << p.cx << ", " << p.cy << ")";
  }
  // The recognised windows come before the objects, which come before the end.
  const std::vector<int> types = rec.types();
  EXPECT_EQ(types.front(), ZEB_EVENT_START);
  EXPECT_EQ(types.back(), ZEB_EVENT_END);
  EXPECT_TRUE(std::is_sorted(types.begin() + 1, types.end() - 1, [](int a, int b) {
    return (a == ZEB_EVENT_OBJECT) < (b == ZEB_EVENT_OBJECT);
  }));
  zebClose(h);
}

TEST(ObjectRecognition, SameDataFarApartGivesTwoObjects) {
  unsigned short h = smallKeyMemory();
  cv::Mat source = baboon320();
  setFrame(h, source);
  zeb64S v = 5;
  zebWrite_64S(h, kObject.x, kObject.y, 80, 80, &v, true);
  cv::Mat frame = zebtest::sampleGray("building.jpg", cv::Size(480, 360));
  source(kObject).copyTo(frame(cv::Rect(40, 40, 80, 80)));
  source(kObject).copyTo(frame(cv::Rect(340, 240, 80, 80)));
  setFrame(h, frame);
  Recorder rec;
  zebObjectRecognition_64S(h, recordEvent, &rec);
  const std::vector<Event> objects = rec.ofType(ZEB_EVENT_OBJECT);
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].data64(), 5);
  EXPECT_EQ(objects[1].data64(), 5);
  EXPECT_NEAR(centreX(objects[0].result), 80, 8);
  EXPECT_NEAR(centreY(objects[0].result), 80, 8);
  EXPECT_NEAR(centreX(objects[1].result), 380, 8);
  EXPECT_NEAR(centreY(objects[1].result), 280, 8);
  zebClose(h);
}

// A whole object (data 1) and a detail of it seen closer (data 2) share
// their centre: the scan reports both there.
TEST(ObjectRecognition, TwoDataValuesAtOnePlaceGiveTwoObjects) {
  unsigned short h = smallKeyMemory();
  cv::Mat source = baboon320();
  cv::Mat object = source(cv::Rect(120, 120, 80, 80)).clone();
  cv::Mat closer;
  cv::resize(object, closer, cv::Size(160, 160), 0, 0, cv::INTER_LINEAR);
  cv::Mat frame = zebtest::sampleGray("building.jpg", cv::Size(480, 360));
  closer.copyTo(frame(cv::Rect(100, 60, 160, 160)));

  zeb64S whole = 1, detail = 2;
  setFrame(h, source);
  zebWrite_64S(h, 120, 120, 80, 80, &whole, true);
  setFrame(h, frame);
  zebWrite_64S(h, 140, 100, 80, 80, &detail, true);

  Recorder rec;
  zebObjectRecognition_64S(h, recordEvent, &rec);
  const std::vector<Event> objects = rec.ofType(ZEB_EVENT_OBJECT);
  ASSERT_EQ(objects.size(), 2u);
  std::vector<int64_t> values;
  for (const Event& e : objects) {
    values.push_back(e.data64());
    EXPECT_NEAR(centreX(e.result), 180, 10);
    EXPECT_NEAR(centreY(e.result), 140, 10);
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int64_t>{1, 2}));
  zebClose(h);
}

// Two memories trained alike: the array form holds exactly the records of
// the callback form's notifications 2 and 3, in their order.
TEST(ObjectRecognitionArray, RecordsFollowTheNotificationOrder) {
  cv::Mat source = baboon320();
  cv::Mat frame = pastedFrame(source);
  unsigned short hs[2];
  for (unsigned short& h : hs) {
    h = smallKeyMemory();
    setFrame(h, source);
    zeb64S v = 21;
    zebWrite_64S(h, 120, 40, 80, 80, &v, true);
    setFrame(h, frame);
  }
  Recorder rec;
  zebObjectRecognition_64S(hs[0], recordEvent, &rec);
  std::vector<Event> expected;
  for (const Event& e : rec.events)
    if (e.type == ZEB_EVENT_WINDOW_HIT || e.type == ZEB_EVENT_OBJECT) expected.push_back(e);
  ASSERT_GE(expected.size(), 3u);

  int count = -1;
  ZebResultRecord_64S* records = zebObjectRecognition_sq_64S(hs[1], &count);
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(count, static_cast<int>(expected.size()));
  for (int i = 0; i < count; ++i) {
    const ZebResultRecord_64S& r = records[i];
    const Event& e = expected[i];
    EXPECT_EQ(r.type, e.type) << i;
    EXPECT_EQ(r.x, e.result.x) << i;
    EXPECT_EQ(r.y, e.result.y) << i;
    EXPECT_EQ(r.width, e.result.width) << i;
    EXPECT_EQ(r.height, e.result.height) << i;
    EXPECT_EQ(r.similarity, static_cast<float>(e.result.similarity)) << i;
    EXPECT_EQ(r.data, e.data64()) << i;
    EXPECT_EQ(r.trajectory.count, 0) << i;
  }
  // The array stays readable until the next _sq call on that handle.
  Recorder other;
  zebObjectRecognition_64S(hs[1], recordEvent, &other);
  EXPECT_EQ(records[count - 1].type, ZEB_EVENT_OBJECT);
  for (unsigned short h : hs) zebClose(h);
}

// Every key type's pair of exports: the object comes back with the whole
// data value the memory stores for it.
TEST(ObjectRecognitionArray, EveryKeyTypeReturnsItsDataValue) {
  cv::Mat source = baboon320();
  cv::Mat frame = pastedFrame(source);
  auto check = [&](auto key) {
    using K = decltype(key);
    const short keyType = K::kCode;
    unsigned char value[sizeof(typename K::Value)];
    for (size_t i = 0; i < sizeof value; ++i) value[i] = static_cast<unsigned char>(0xA0 + i);
    unsigned short h = smallKeyMemory(keyType);
    Recorder rec;
    rec.dataBytes = static_cast<size_t>(keyType);
    setFrame(h, source);
    K::write(h, 120, 40, 80, 80, reinterpret_cast<const typename K::Value*>(value), true);
    setFrame(h, frame);
    K::recognise(h, recordEvent, &rec);
    int count = 0;
    auto* records = K::recogniseArray(h, &count);
    ASSERT_NE(records, nullptr) << "key type " << keyType;
    const void* lastData = &records[count - 1].data;
    const int lastType = records[count - 1].type;
    const std::vector<Event> objects = rec.ofType(ZEB_EVENT_OBJECT);
    ASSERT_FALSE(objects.empty()) << "key type " << keyType;
    EXPECT_EQ(std::memcmp(objects[0].data.data(), value, keyType), 0) << keyType;
    EXPECT_EQ(lastType, ZEB_EVENT_OBJECT);
    EXPECT_EQ(std::memcmp(lastData, value, keyType), 0) << keyType;
    zebClose(h);
  };
  zebtest::forEachKeyType(check);
}

namespace {

struct ThresholdCalls {
  int calls = 0;
  int keyWidth = 0, keyHeight = 0;
  int64_t data = 0;
  int result = 1;
} g_threshold;

int thresholdOf(int kw, int kh, const short* key, void* data, int distance, int* rect) {
  g_threshold.calls += 1;
  g_threshold.keyWidth = kw;
  g_threshold.keyHeight = kh;
  std::memcpy(&g_threshold.data, data, sizeof g_threshold.data);
  return g_threshold.result;
}

}  // namespace

// The threshold callback decides the leaves' thresholds during the scan; a
// threshold of 1 leaves nothing recognised, and the leaves keep it after the
// callback is removed.
TEST(ObjectRecognition, ThresholdCallbackOfTheActiveTreeDecidesLeafMatches) {
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 80, 80, 0, 2, 1);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.1);
  cv::Mat source = baboon320();
  const cv::Mat frame = pastedFrame(source);
  for (int tree : {0, 1}) {
    zebSetActiveTree(h, tree);
    zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.1);
    setFrame(h, source);
    zeb64S v = 77;
    zebWrite_64S(h, kObject.x, kObject.y, kObject.width, kObject.height, &v, true);
  }
  setFrame(h, frame);
  zebSetActiveTree(h, 0);
  zebSetRcgTrdFunc_64S(h, thresholdOf);
  zebSetRcgTrdFunc_32S(h, nullptr);  // other key type: ignored

  g_threshold = ThresholdCalls{};
  Recorder withCallback;
  zebObjectRecognition_64S(h, recordEvent, &withCallback);
  EXPECT_GT(g_threshold.calls, 0);
  EXPECT_EQ(g_threshold.keyWidth, 15);  // finest key of 80 x 80 key images, 3 levels
  EXPECT_EQ(g_threshold.keyHeight, 15);
  EXPECT_EQ(g_threshold.data, 77);
  EXPECT_TRUE(withCallback.ofType(ZEB_EVENT_OBJECT).empty());

  // Tree 1 has no callback and still finds both places.
  zebSetActiveTree(h, 1);
  g_threshold.calls = 0;
  Recorder otherTree;
  zebObjectRecognition_64S(h, recordEvent, &otherTree);
  EXPECT_EQ(g_threshold.calls, 0);
  EXPECT_EQ(otherTree.ofType(ZEB_EVENT_OBJECT).size(), 2u);

  zebSetActiveTree(h, 0);
  zebSetRcgTrdFunc_64S(h, nullptr);
  Recorder removed;
  zebObjectRecognition_64S(h, recordEvent, &removed);
  EXPECT_EQ(g_threshold.calls, 0);
  EXPECT_TRUE(removed.ofType(ZEB_EVENT_OBJECT).empty());
  zebClose(h);
}
