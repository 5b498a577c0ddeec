// Object tracking through the shared library's C interface, on real
// pictures and a real video: notification order, training while tracking,
// trajectories of the array form, release notifications, every key type,
// and callbacks that pull the memory from under a running call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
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

// Key images of 80 x 80, scale step 0.1.
unsigned short smallKeyMemory(short keyType = ZEB_KEY_64S) {
  unsigned short h = zebOpen(keyType);
  zebCreate(h, 80, 80, 0, 1, 1);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.1);
  return h;
}

const cv::Mat& baboon() {
  static cv::Mat b = zebtest::sampleGray("baboon.jpg", cv::Size(320, 320));
  return b;
}
const cv::Mat& home() {
  static cv::Mat f = zebtest::sampleGray("home.jpg", cv::Size(320, 320));
  return f;
}
const cv::Rect kObject(120, 40, 80, 80);

struct Placed {
  const cv::Mat* source;
  int x, y;
};
// The building picture with 80 x 80 objects pasted at their places.
cv::Mat scene(const std::vector<Placed>& objects) {
  cv::Mat frame = zebtest::sampleGray("building.jpg", cv::Size(480, 360));
  for (const Placed& p : objects) (*p.source)(kObject).copyTo(frame(cv::Rect(p.x, p.y, 80, 80)));
  return frame;
}

// A memory that knows the baboon patch as 77 (and the same patch of the home picture as 78).
unsigned short trainedMemory(short keyType = ZEB_KEY_64S) {
  unsigned short h = smallKeyMemory(keyType);
  zeb64S v = 77, w = 78;
  setFrame(h, baboon());
  zebWrite_64S(h, kObject.x, kObject.y, 80, 80, &v, true);
  setFrame(h, home());
  zebWrite_64S(h, kObject.x, kObject.y, 80, 80, &w, true);
  return h;
}

}  // namespace

TEST(ObjectTracking, NullCallbackIsReportedAndBadHandlesDoNothing) {
  unsigned short h = trainedMemory();
  setFrame(h, scene({{&baboon(), 100, 100}}));
  {
    zebtest::ErrorCapture capture;
    EXPECT_EQ(zebObjectTracking_64S(h, nullptr, nullptr, 1, 1.0, 1.0), 0);
    EXPECT_TRUE(
        zebtest::reportedOnly(capture, {zeb::kStsNullPtr, "CvAssociativeMemory::ObjectTracking",
                                        "The pointer of RcgAMFunc is NULL", 2705}));
  }
  unsigned short closed = smallKeyMemory();
  zebClose(closed);
  zebtest::ErrorCapture capture;
  Recorder rec;
  const int64_t counter = zebGetWrRdCounter(h);
  zebObjectTracking_64S(ZEB_NO_HANDLE, recordEvent, &rec, 0, 0, 0);
  zebObjectTracking_64S(closed, recordEvent, &rec, 0, 0, 0);
  zebObjectTracking_32S(h, recordEvent, &rec, 0, 0, 0);  // other key type
  zebObjectTracking_160U(h, nullptr, nullptr, 0, 0, 0);  // not even the NULL check
  int count = 5;
  EXPECT_EQ(zebObjectTracking_sq_192U(h, &count, 0, 0, 0), nullptr);
  EXPECT_EQ(zebObjectTracking_sq_64S(ZEB_NO_HANDLE, &count, 0, 0, 0), nullptr);
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(capture.reports.empty());
  EXPECT_EQ(zebGetWrRdCounter(h), counter);
  zebClose(h);
}

// First call: the start, the windows, the end; the object starts silently.
// Second call: the windows, then ZEB_EVENT_FOLLOWED for the object with its similarity halved.
TEST(ObjectTracking, FirstCallStartsSilentlyAndTheSecondReportsTheObject) {
  unsigned short h = trainedMemory();
  setFrame(h, scene({{&baboon(), 100, 100}}));
  Recorder first;
  zebObjectTracking_64S(h, recordEvent, &first, 0, 1.0, 1.0);
  std::vector<int> types = first.types();
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), ZEB_EVENT_START);
  EXPECT_EQ(types.back(), ZEB_EVENT_END);
  for (size_t i = 1; i + 1 < types.size(); ++i)
    EXPECT_TRUE(types[i] == ZEB_EVENT_WINDOW_MISS || types[i] == ZEB_EVENT_WINDOW_HIT) << i;
  const std::vector<Event> hits = first.ofType(ZEB_EVENT_WINDOW_HIT);
  ASSERT_FALSE(hits.empty());
  double sum = 0;
  for (const Event& e : hits) sum += e.result.similarity;
  EXPECT_EQ(first.events.back().result.trajectory, nullptr);

  setFrame(h, scene({{&baboon(), 104, 102}}));
  Recorder second;
  zebObjectTracking_64S(h, recordEvent, &second, 0, 1.0, 1.0);
  types = second.types();
  const std::vector<Event> followed = second.ofType(ZEB_EVENT_FOLLOWED);
  ASSERT_EQ(followed.size(), 1u);
  // The object comes after every window and right before the end.
  EXPECT_EQ(types[types.size() - 2], ZEB_EVENT_FOLLOWED);
  const Event& e = followed[0];
  EXPECT_EQ(e.data64(), 77);
  EXPECT_NEAR(centreX(e.result), 140, 8);
  EXPECT_NEAR(centreY(e.result), 140, 8);
  EXPECT_NEAR(e.result.width, 80, 16);
  // The mean similarity of the first call's hits, halved (all hits merged
  // into the one object).
  EXPECT_NEAR(e.result.similarity, sum / hits.size() / 2, 1e-9);
  EXPECT_NE(e.result.trajectory, nullptr);
  EXPECT_EQ(e.result.totalBases, zebGetTotalABases(h));
  zebClose(h);
}

// Without autoTrain the memory is never written; with it (and limits that
// let it), a tracked object is trained where it is and ZEB_EVENT_TRAINED says so.
TEST(ObjectTracking, TrainsOnlyWhenAutoTrainIsSet) {
  for (int autoTrain : {0, 0x100, 1}) {  // only the low byte counts
    unsigned short h = trainedMemory();
    zebSetParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 0);  // any use count is enough
    const int bases = zebGetTotalABases(h);
    const int64_t index = zebGetCurIndex(h), counter = zebGetWrRdCounter(h);
    Recorder rec;
    for (int i = 0; i < 6; ++i) {
      setFrame(h, scene({{&baboon(), 100 + 3 * i, 100 + 2 * i}}));
      zebObjectTracking_64S(h, recordEvent, &rec, autoTrain, 1.0, 1.0);
    }
    const std::vector<Event> trained = rec.ofType(ZEB_EVENT_TRAINED);
    // The counter counts the scan's windows, every write and every read of
    // a re-acquisition.
    const int64_t windows = static_cast<int64_t>(rec.ofType(ZEB_EVENT_WINDOW_MISS).size() +
                                                 rec.ofType(ZEB_EVENT_WINDOW_HIT).size());
    if (!(autoTrain & 0xFF)) {
      EXPECT_EQ(zebGetWrRdCounter(h), counter + windows);
      EXPECT_TRUE(trained.empty()) << autoTrain;
      EXPECT_EQ(zebGetTotalABases(h), bases) << autoTrain;
      EXPECT_EQ(zebGetCurIndex(h), index) << autoTrain;
    } else {
      ASSERT_FALSE(trained.empty());
      EXPECT_GE(zebGetWrRdCounter(h), counter + windows + static_cast<int64_t>(trained.size()));
      for (const Event& e : trained) {
        EXPECT_EQ(e.data64(), 77);
        EXPECT_GE(e.result.width, 80);
        EXPECT_NE(e.result.trajectory, nullptr);
        EXPECT_GE(e.result.x, 0);
        EXPECT_LE(e.result.x + e.result.width, 480);
      }
    }
    zebClose(h);
  }
}

// An object that no candidate continued in the last call is looked for
// around its place; found there better than similarityLimit while the
// smoothed similarity is below it, it is trained (ZEB_EVENT_TRAINED while aging).
TEST(ObjectTracking, ReacquiresAnObjectMissedInTheLastCall) {
  unsigned short h = trainedMemory();
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 0);
  const cv::Mat with = scene({{&baboon(), 100, 100}});
  const cv::Mat without = scene({});
  // candidateSimilarityLimit 0: a continued object never trains.
  const double candidateLimit = 0.0, limit = 0.5;
  Recorder rec;
  setFrame(h, with);
  zebObjectTracking_64S(h, recordEvent, &rec, 1, candidateLimit, limit);
  setFrame(h, without);
  zebObjectTracking_64S(h, recordEvent, &rec, 1, candidateLimit, limit);
  ASSERT_EQ(rec.ofType(ZEB_EVENT_FOLLOWED).size(), 1u);
  EXPECT_TRUE(rec.ofType(ZEB_EVENT_TRAINED).empty());
  EXPECT_LT(rec.events.back().result.similarity, limit);  // SmoothedSimilarity

  rec.events.clear();
  setFrame(h, with);
  const int64_t writes = zebGetWrRdCounter(h);
  zebObjectTracking_64S(h, recordEvent, &rec, 1, candidateLimit, limit);
  const std::vector<int> types = rec.types();
  const std::vector<Event> trained = rec.ofType(ZEB_EVENT_TRAINED);
  ASSERT_EQ(trained.size(), 1u);
  // The training of re-acquisition comes right after the object's ZEB_EVENT_FOLLOWED.
  auto followed = std::find(types.begin(), types.end(), ZEB_EVENT_FOLLOWED);
  ASSERT_NE(followed, types.end());
  EXPECT_EQ(*(followed + 1), ZEB_EVENT_TRAINED);
  EXPECT_EQ(trained[0].data64(), 77);
  EXPECT_GT(trained[0].result.similarity, limit);
  EXPECT_NEAR(centreX(trained[0].result), 140, 10);
  EXPECT_NEAR(centreY(trained[0].result), 140, 10);
  // The scan's windows, four reads around the object and one write.
  const int windows = static_cast<int>(rec.ofType(ZEB_EVENT_WINDOW_MISS).size() +
                                       rec.ofType(ZEB_EVENT_WINDOW_HIT).size());
  EXPECT_EQ(zebGetWrRdCounter(h), writes + windows + 4 + 1);
  zebClose(h);
}

// A steady object in the array form: its k-th ZEB_EVENT_FOLLOWED record carries
// min(k - 1, 100) points, the newest (the record's own centre) at index 99.
// Lost and seen again, it starts a new, empty trajectory.
TEST(ObjectTrackingArray, TrajectoriesGrowWithEveryFollowedRecord) {
  unsigned short h = trainedMemory();
  const cv::Mat with = scene({{&baboon(), 100, 100}});
  setFrame(h, with);
  int count = 0;
  ASSERT_NE(zebObjectTracking_sq_64S(h, &count, 0, 1.0, 1.0), nullptr);  // windows only
  std::vector<std::pair<int, int>> centres;
  for (int k = 1; k <= 5; ++k) {
    count = 0;
    ZebResultRecord_64S* records = zebObjectTracking_sq_64S(h, &count, 0, 1.0, 1.0);
    ASSERT_NE(records, nullptr);
    std::vector<const ZebResultRecord_64S*> followed;
    for (int i = 0; i < count; ++i) {
      if (records[i].type == ZEB_EVENT_FOLLOWED) {
        followed.push_back(&records[i]);
      } else {
        EXPECT_EQ(records[i].type, ZEB_EVENT_WINDOW_HIT);
        EXPECT_EQ(records[i].trajectory.count, 0);
        EXPECT_TRUE(followed.empty()) << "windows come before the objects";
      }
    }
    ASSERT_EQ(followed.size(), 1u) << k;
    const ZebResultRecord_64S& r = *followed[0];
    EXPECT_EQ(r.data, 77);
    ASSERT_EQ(r.trajectory.count, k - 1) << k;
    if (k > 1) {
      centres.emplace_back(r.x + (r.width >> 1), r.y + (r.height >> 1));
      EXPECT_EQ(r.trajectory.points[99][0], centres.back().first);
      EXPECT_EQ(r.trajectory.points[99][1], centres.back().second);
      for (int j = 0; j < k - 1; ++j) {
        EXPECT_EQ(r.trajectory.points[100 - (k - 1) + j][0], centres[j].first) << k << " " << j;
        EXPECT_EQ(r.trajectory.points[100 - (k - 1) + j][1], centres[j].second) << k << " " << j;
      }
    }
    EXPECT_EQ(r.trajectory.points[0][0], 0);  // room left at the start
  }

  // Lost after one unseen call, then seen again: a new trajectory.
  zebSetParam(h, ZEB_PARAM_LOST_FRAME_LIMIT, 0);
  setFrame(h, scene({}));
  count = 0;
  ZebResultRecord_64S* records = zebObjectTracking_sq_64S(h, &count, 0, 1.0, 1.0);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records[count - 1].type, ZEB_EVENT_FOLLOWED);
  EXPECT_EQ(records[count - 1].trajectory.count, 5);
  int before = count;
  records = zebObjectTracking_sq_64S(h, &before, 0, 1.0, 1.0);  // lost: nothing recorded
  for (int i = 0; records && i < before; ++i) EXPECT_NE(records[i].type, ZEB_EVENT_FOLLOWED);
  setFrame(h, with);
  zebObjectTracking_sq_64S(h, &count, 0, 1.0, 1.0);  // starts anew
  records = zebObjectTracking_sq_64S(h, &count, 0, 1.0, 1.0);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records[count - 1].type, ZEB_EVENT_FOLLOWED);
  EXPECT_EQ(records[count - 1].trajectory.count, 0);
  zebClose(h);
}

// Closing a memory tells the last tracking callback of every active object,
// with userParam NULL; objects already lost are not told again.
TEST(ObjectTracking, CloseSendsLostForEveryActiveObject) {
  unsigned short h = trainedMemory();
  zebSetParam(h, ZEB_PARAM_LOST_FRAME_LIMIT, 1);
  Recorder rec;
  setFrame(h, scene({{&baboon(), 40, 40}, {&home(), 300, 200}, {&baboon(), 330, 40}}));
  zebObjectTracking_64S(h, recordEvent, &rec, 0, 1.0, 1.0);
  setFrame(h, scene({{&baboon(), 40, 40}, {&home(), 300, 200}}));
  for (int i = 0; i < 3; ++i) zebObjectTracking_64S(h, recordEvent, &rec, 0, 1.0, 1.0);
  // The third object is lost in the third call.
  const std::vector<Event> lost = rec.ofType(ZEB_EVENT_LOST);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].data64(), 77);
  EXPECT_NEAR(centreX(lost[0].result), 370, 8);

  zebtest::released() = Recorder{};
  zebClose(h);
  std::vector<int64_t> released;
  for (const Event& e : zebtest::released().events) {
    EXPECT_EQ(e.type, ZEB_EVENT_LOST);
    EXPECT_EQ(e.user, nullptr);
    EXPECT_NE(e.result.trajectory, nullptr);
    released.push_back(e.data64());
  }
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<int64_t>{77, 78}));
  EXPECT_EQ(zebGetTotalABases(h), 0);
}

// Every key type's pair of tracking exports follows the object with the
// whole data value the memory stores for it.
template <class K>
class TrackingKeyTypes : public ::testing::Test {};
TYPED_TEST_SUITE(TrackingKeyTypes, zebtest::AllKeyTypes, zebtest::KeyTypeNames);

TYPED_TEST(TrackingKeyTypes, FollowsTheObjectWithItsDataValue) {
  using K = TypeParam;
  const typename K::Value value = K::value(5);
  unsigned short h = smallKeyMemory(K::kCode);
  setFrame(h, baboon());
  K::write(h, kObject.x, kObject.y, 80, 80, &value, true);
  Recorder rec;
  rec.dataBytes = static_cast<size_t>(K::kCode);
  for (int i = 0; i < 2; ++i) {
    setFrame(h, scene({{&baboon(), 100 + 4 * i, 100}}));
    K::track(h, recordEvent, &rec, 0, 1.0, 1.0);
  }
  const std::vector<Event> followed = rec.ofType(ZEB_EVENT_FOLLOWED);
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_TRUE(K::same(followed[0].data.data(), value));
  EXPECT_NEAR(centreX(followed[0].result), 144, 8);

  int count = 0;
  auto* records = K::trackArray(h, &count, 0, 1.0, 1.0);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records[count - 1].type, ZEB_EVENT_FOLLOWED);
  EXPECT_TRUE(K::same(&records[count - 1].data, value));
  // Other key types' exports ignore the handle.
  if (K::kCode != ZEB_KEY_32S) {
    EXPECT_EQ(zebObjectTracking_sq_32S(h, &count, 0, 1, 1), nullptr);
  }
  zebClose(h);
}

// ------------------------------------------------------------ misuse

namespace {

// A callback that, at its n-th notification of a given type, runs an action
// on the memory; it records everything it is told.
struct Saboteur {
  unsigned short handle;
  int type;
  int at;
  std::function<void(unsigned short)> action;
  Recorder rec;
  int seen = 0;
};

void sabotage(int type, void* data, RecognitionResult* r, void* user) {
  auto* s = static_cast<Saboteur*>(user);
  recordEvent(type, data, r, user ? &s->rec : nullptr);
  if (!user || type != s->type || ++s->seen != s->at) return;
  s->action(s->handle);
}

}  // namespace

// zebClose, zebDestroy and zebClearTreeData from inside a callback stop the
// running scan (no notification follows) and take effect when it returns.
TEST(CallbackMisuse, ReleasingTheMemoryFromACallbackStopsTheCallSafely) {
  struct Case {
    const char* name;
    int type, at;
    std::function<void(unsigned short)> action;
    bool closed, created;
  } cases[] = {
      {"close at a window", ZEB_EVENT_WINDOW_HIT, 2, [](unsigned short h) { zebClose(h); }, true,
       false},
      {"close at the start", ZEB_EVENT_START, 1, [](unsigned short h) { zebClose(h); }, true,
       false},
      {"destroy at a window", ZEB_EVENT_WINDOW_MISS, 3, [](unsigned short h) { zebDestroy(h); },
       false, false},
      {"clear at a window", ZEB_EVENT_WINDOW_HIT, 1, [](unsigned short h) { zebClearTreeData(h); },
       false, true},
      {"close twice", ZEB_EVENT_WINDOW_HIT, 1,
       [](unsigned short h) {
         zebClose(h);
         zebClose(h);
         zebDestroy(h);
       },
       true, false},
  };
  for (bool tracking : {false, true})
    for (const Case& c : cases) {
      const std::string what = std::string(tracking ? "tracking, " : "recognition, ") + c.name;
      unsigned short h = trainedMemory();
      setFrame(h, scene({{&baboon(), 100, 100}}));
      if (tracking) {  // one object followed, so that the release has work
        Recorder warmUp;
        zebObjectTracking_64S(h, recordEvent, &warmUp, 0, 1, 1);
      }
      Saboteur s{h, c.type, c.at, c.action, {}, 0};
      zebtest::released() = Recorder{};
      if (tracking) {
        zebObjectTracking_64S(h, sabotage, &s, 0, 1, 1);
      } else {
        zebObjectRecognition_64S(h, sabotage, &s);
      }
      ASSERT_FALSE(s.rec.events.empty()) << what;
      EXPECT_EQ(s.rec.events.back().type, c.type) << what << ": nothing after the action";
      EXPECT_EQ(s.seen, c.at) << what;
      if (tracking && !c.created) {
        ASSERT_EQ(zebtest::released().events.size(), 1u) << what;
        EXPECT_EQ(zebtest::released().events[0].type, ZEB_EVENT_LOST) << what;
      }
      if (c.closed) {
        EXPECT_EQ(zebGetProgress(h) | zebGetTotalABases(h), 0) << what;
        EXPECT_EQ(zebOpen(ZEB_KEY_64S), h) << what << ": the slot is free again";
      } else {
        EXPECT_EQ(zebGetTotalABases(h) > 0, c.created) << what;
        if (c.created) {
          EXPECT_EQ(zebGetTotalABases(h), 1) << what;
        }
      }
      zebClose(h);
    }
}

// Calls that would free or replace what the running call uses are refused
// with a report; the call goes on to its end.
TEST(CallbackMisuse, ReplacingTheMemoryFromACallbackIsRefused) {
  const std::string file = ::testing::TempDir() + "tracking_misuse.am";
  std::vector<unsigned char> image;
  struct Case {
    const char* name;
    std::function<void(unsigned short)> action;
    const char* function;
  } cases[] = {
      {"create", [](unsigned short h) { zebCreate(h, 40, 40, 0, 1, 1); },
       "CvAssociativeMemory::Create"},
      {"set image",
       [](unsigned short h) {
         unsigned char px[64 * 64] = {};
         zebSetImageAsArray(h, 64, 64, px, nullptr);
       },
       "CvAssociativeMemory::SetImage"},
      {"read packed", [&](unsigned short h) { zebReadPackedData(h, image.data()); },
       "CvAssociativeMemory::ReadPackedData"},
      {"load", [&](unsigned short h) { zebLoad(h, file.c_str()); }, "CvAssociativeMemory::Load"},
      {"remove",
       [](unsigned short h) {
         zeb64S v = 77;
         zebRemoveWithId_64S(h, &v);
       },
       "CvAssociativeMemory::RemoveWithId"},
      {"optimise", [](unsigned short h) { zebOptimizeAssociativeTree(h); },
       "CvAssociativeMemory::OptimizeAssociativeTree"},
  };
  for (bool tracking : {false, true})
    for (const Case& c : cases) {
      unsigned short h = trainedMemory();
      image.resize(static_cast<size_t>(zebGetPackedDataSize(h)));
      zebWritePackedData(h, image.data());
      ASSERT_TRUE(zebSave(h, file.c_str(), true));
      setFrame(h, scene({{&baboon(), 100, 100}}));
      const int bases = zebGetTotalABases(h);
      Saboteur s{h, ZEB_EVENT_WINDOW_HIT, 1, c.action, {}, 0};
      zebtest::ErrorCapture capture;
      if (tracking) {
        zebObjectTracking_64S(h, sabotage, &s, 0, 1, 1);
      } else {
        zebObjectRecognition_64S(h, sabotage, &s);
      }
      ASSERT_EQ(capture.reports.size(), 1u) << c.name;
      EXPECT_EQ(capture.reports[0].function, c.function);
      EXPECT_EQ(capture.reports[0].message,
                "Memory is in use by the running call of this callback");
      EXPECT_EQ(s.rec.events.back().type, ZEB_EVENT_END) << c.name;
      EXPECT_EQ(zebGetTotalABases(h), bases) << c.name;
      // Afterwards the same call works.
      capture.clear();
      c.action(h);
      EXPECT_TRUE(capture.reports.empty()) << c.name;
      zebClose(h);
    }
  std::remove(file.c_str());
}

namespace {
unsigned short g_thresholdHandle = ZEB_NO_HANDLE;
int closingThreshold(int, int, const short*, void*, int distance, int*) {
  zebClose(g_thresholdHandle);
  return distance + 1;
}
}  // namespace

// The threshold callback runs inside the search of an array call: closing
// the memory there leaves no array behind.
TEST(CallbackMisuse, ClosingFromTheThresholdCallbackOfAnArrayCallReturnsNoArray) {
  for (bool tracking : {false, true}) {
    unsigned short h = trainedMemory();
    setFrame(h, scene({{&baboon(), 100, 100}}));
    zebSetRcgTrdFunc_64S(h, closingThreshold);
    g_thresholdHandle = h;
    int count = -1;
    ZebResultRecord_64S* records = tracking ? zebObjectTracking_sq_64S(h, &count, 0, 1, 1)
                                            : zebObjectRecognition_sq_64S(h, &count);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(zebGetTotalABases(h), 0);  // closed
  }
}

// A release notification that closes its memory (zebDestroy tells the
// followed objects): the close happens once the destroy is done.
TEST(CallbackMisuse, ClosingFromAReleaseNotificationClosesAfterTheRelease) {
  unsigned short h = trainedMemory();
  setFrame(h, scene({{&baboon(), 100, 100}}));
  Recorder rec;
  zebObjectTracking_64S(h, recordEvent, &rec, 0, 1, 1);
  static unsigned short s_handle;
  static int s_calls;
  s_handle = h;
  s_calls = 0;
  zebObjectTracking_64S(
      h,
      [](int type, void*, RecognitionResult*, void* user) {
        if (type == ZEB_EVENT_LOST && !user) {
          ++s_calls;
          zebClose(s_handle);
        }
      },
      &rec, 0, 1, 1);
  zebDestroy(h);
  EXPECT_EQ(s_calls, 1);
  EXPECT_EQ(zebGetTotalABases(h), 0);
  EXPECT_EQ(zebOpen(ZEB_KEY_64S), h);
  zebClose(h);
}

// ------------------------------------------------------------ real video

// The woman walking right to left in vtest.avi (768 x 576, 10 fps), trained
// from frame 0 as an 80 x 160 rectangle around her and followed through the
// 20 frames after it with training while tracking. Her centre (middle of
// her bounding box), measured by hand on the frames: 0 (662, 280),
// 5 (617, 283), 10 (566, 282), 15 (513, 279), 20 (459, 276); in between she
// walks steadily. The tracker places an object at the start of each call
// where its last update put it, so the records of the call on frame n show
// frame n - 1. Every place it reports lies within 40 pixels of her (it
// stays put in frames where the memory does not recognise her); the places
// of the frames in which it found her again, within 25 pixels.
TEST(ObjectTrackingVideo, WalkerOfVtestIsFollowedThroughTwentyFrames) {
  cv::VideoCapture video(zebtest::samplePath("vtest.avi"));
  ASSERT_TRUE(video.isOpened());
  struct Measured {
    int frame, x, y;
  } const measured[] = {
      {0, 662, 280}, {5, 617, 283}, {10, 566, 282}, {15, 513, 279}, {20, 459, 276}};
  auto truth = [&](int frame) {
    for (size_t i = 0; i + 1 < std::size(measured); ++i) {
      const Measured &a = measured[i], &b = measured[i + 1];
      if (frame < a.frame || frame > b.frame) continue;
      const double t = static_cast<double>(frame - a.frame) / (b.frame - a.frame);
      return cv::Point2d(a.x + t * (b.x - a.x), a.y + t * (b.y - a.y));
    }
    return cv::Point2d(measured[4].x, measured[4].y);
  };

  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 80, 160, 0, 1, 1);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT,
              0);  // training while tracking needs no history of uses
  cv::Mat frame, grey;
  ASSERT_TRUE(video.read(frame));
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  setFrame(h, grey);
  zeb64S woman = 2;
  zebWrite_64S(h, 662 - 40, 280 - 80, 80, 160, &woman, true);

  int count = 0, updates = 0, reports = 0;
  cv::Point last(-1, -1);
  double worst = 0, worstUpdate = 0;
  int trajectoryCount = 0;
  for (int n = 0; n <= 20; ++n) {
    if (n > 0) {
      ASSERT_TRUE(video.read(frame));
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
      setFrame(h, grey);
    }
    const ZebResultRecord_64S* records = zebObjectTracking_sq_64S(h, &count, 1, 0.9, 0.5);
    for (int i = 0; records && i < count; ++i) {
      const ZebResultRecord_64S& r = records[i];
      if (r.type != ZEB_EVENT_FOLLOWED) continue;
      ASSERT_EQ(r.data, woman);
      const cv::Point centre(r.x + (r.width >> 1), r.y + (r.height >> 1));
      const cv::Point2d real = truth(n - 1);
      const double off = std::max(std::abs(centre.x - real.x), std::abs(centre.y - real.y));
      worst = std::max(worst, off);
      if (centre != last) {
        ++updates;
        worstUpdate = std::max(worstUpdate, off);
      }
      last = centre;
      ++reports;
      trajectoryCount = r.trajectory.count;
      if (r.trajectory.count > 0) {
        EXPECT_EQ(r.trajectory.points[99][0], centre.x);
        EXPECT_EQ(r.trajectory.points[99][1], centre.y);
      }
    }
  }
  std::printf(
      "[ figures ] %d reports, %d with a new place; worst offset %.1f px, %.1f px at "
      "new places\n",
      reports, updates, worst, worstUpdate);
  EXPECT_EQ(reports, 20);  // one per call from the second on: never lost
  EXPECT_GE(updates, 7);
  EXPECT_LE(worstUpdate, 25.0);
  EXPECT_LE(worst, 40.0);
  EXPECT_EQ(trajectoryCount, 19);
  zebClose(h);
}

namespace {
int g_callerMarker = 0;
void keepOwnPointer(int type, void*, RecognitionResult* r, void*) {
  if (type == ZEB_EVENT_FOLLOWED && r && r->trajectory)
    *static_cast<void**>(r->trajectory) = &g_callerMarker;
}
}  // namespace

// A caller's own callback may keep a pointer of its own in the trajectory
// slot: a later array call leaves it alone (no trajectory in its records)
// and never frees it.
TEST(ObjectTrackingArray, CallersOwnPointerInTheSlotIsLeftAlone) {
  unsigned short h = trainedMemory();
  setFrame(h, scene({{&baboon(), 100, 100}}));
  zebObjectTracking_64S(h, keepOwnPointer, nullptr, 0, 1, 1);
  zebObjectTracking_64S(h, keepOwnPointer, nullptr, 0, 1, 1);  // the slot now holds the marker
  int count = 0;
  ZebResultRecord_64S* records = zebObjectTracking_sq_64S(h, &count, 0, 1, 1);
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records[count - 1].type, ZEB_EVENT_FOLLOWED);
  EXPECT_EQ(records[count - 1].trajectory.count, 0);
  zebSetParam(h, ZEB_PARAM_LOST_FRAME_LIMIT, 0);
  setFrame(h, scene({}));
  zebObjectTracking_sq_64S(h, &count, 0, 1, 1);
  zebObjectTracking_sq_64S(h, &count, 0, 1, 1);  // lost: the collector is told
  EXPECT_EQ(g_callerMarker, 0);
  zebClose(h);
}
