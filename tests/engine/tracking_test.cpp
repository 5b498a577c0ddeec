// White-box tests of object tracking: the confidence of a filter sample,
// what a tracking call does with the
// candidates of its scan (aging, loss, slot reuse, matching, new objects),
// and the release of the followed objects with their lost notifications.
#include "objects/Tracking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EventRecorder.h"
#include "TestSupport.h"
#include "objects/Recognition.h"
#include "tree/Tree.h"

using namespace zeb;

namespace {

// ------------------------------------------------------------ confidence

TEST(SampleConfidence, IsExpMinusAQuarterAtOneRangeAndOneAtTheMeasurement) {
  const float r2 = 8.0f * 8.0f;
  EXPECT_FLOAT_EQ(sampleConfidence(8, 0, 0, 0, r2, r2), std::exp(-0.25f));
  EXPECT_NEAR(sampleConfidence(8, 0, 0, 0, r2, r2), 0.7788, 1e-4);
  EXPECT_FLOAT_EQ(sampleConfidence(0, -8, 0, 0, r2, r2), std::exp(-0.25f));
  EXPECT_FLOAT_EQ(sampleConfidence(3, 4, 3, 4, r2, r2), 1.0f);
  EXPECT_FLOAT_EQ(sampleConfidence(8, 8, 0, 0, r2, r2), std::exp(-0.5f));
  // A zero search range accepts only the exact measurement.
  EXPECT_EQ(sampleConfidence(1, 0, 1, 0, 0, 0), 1.0f);
  EXPECT_EQ(sampleConfidence(1, 0, 0, 0, 0, 0), 0.0f);
}

// ------------------------------------------------------------ following

using zebtest::Event;
using zebtest::Recorder;
using zebtest::recordEvent;

// A 64-bit memory with the smallest geometry: key image and base key 40 x 40,
// search range 8, tracking distance limit 2304.
struct TrackingMemory {
  unsigned short handle = zebOpen(ZEB_KEY_64S);
  Memory<8>& m = static_cast<Memory<8>&>(*resolve(handle));
  Recorder rec;
  TrackingOptions options;
  TrackingMemory() {
    zebCreate(handle, 10, 10, 0, 0, 0);
    cv::Mat frame(240, 320, CV_8UC1, cv::Scalar(90));
    zebSetImageAsArray(handle, frame.cols, frame.rows, frame.ptr(), nullptr);
    zebtest::released() = Recorder{};
  }
  ~TrackingMemory() {
    if (resolve(handle) == &m) zebClose(handle);
  }

  struct Found {
    int x, y;
    int64_t data;
    int size = 40;
    double similarity = 0.8;
  };
  // One tracking call whose scan found `found`, one candidate each.
  void call(const std::vector<Found>& found) {
    CandidateList<8> candidates;
    for (const Found& f : found) {
      Hit hit;
      hit.entry.x = f.x;
      hit.entry.y = f.y;
      hit.windowWidth = hit.windowHeight = f.size;
      hit.similarity = f.similarity;
      hit.data = reinterpret_cast<const uint8_t*>(&f.data);
      candidates.merge(hit, 1);  // merge radius 1: every hit its own candidate
    }
    m.trackingCallback = recordEvent;
    followCandidates(m, candidates, Notifier{recordEvent, &rec}, options);
  }
  size_t slots() const { return m.trackedObjects.size(); }
  const TrackedObject& object(size_t i) const { return *m.trackedObjects[i]; }
};

TEST(Following, FirstCallStartsSilentlyAndTheSecondAgesWithHalvedSimilarity) {
  TrackingMemory t;
  ASSERT_EQ(t.m.rangeX, 8);
  ASSERT_EQ(t.m.trackingDistanceLimit, 2304);
  t.call({{100, 120, 7, 40, 0.8}});
  EXPECT_TRUE(t.rec.events.empty());
  ASSERT_EQ(t.slots(), 1u);
  const TrackedObject& o = t.object(0);
  EXPECT_TRUE(o.active);
  EXPECT_EQ(o.centerX, 100);
  EXPECT_EQ(o.centerY, 120);
  EXPECT_EQ(o.similarity, 0.8);
  EXPECT_EQ(o.lastFrame, 1u);
  EXPECT_EQ(t.m.trackingFrameCounter, 1u);

  t.m.smoothedSimilarity = 0.2;
  t.call({});
  ASSERT_EQ(t.rec.events.size(), 1u);
  const Event& e = t.rec.events[0];
  EXPECT_EQ(e.type, ZEB_EVENT_FOLLOWED);
  EXPECT_EQ(e.data64(), 7);
  EXPECT_EQ(e.result.x, 80);
  EXPECT_EQ(e.result.y, 100);
  EXPECT_EQ(e.result.width, 40);
  EXPECT_EQ(e.result.height, 40);
  EXPECT_EQ(e.result.similarity, 0.4);
  EXPECT_EQ(e.result.totalBases, 1);
  EXPECT_EQ(e.result.trajectory, &t.object(0).trajectory.pointer);
  EXPECT_DOUBLE_EQ(t.m.smoothedSimilarity, (0.4 + 0.2) * 0.5);
}

// An object last continued in call k is aged in calls k+1 .. k+limit+1 and
// lost in call k+limit+2; its slot then takes the next new object.
TEST(Following, ObjectIsLostAfterTheLimitAndItsSlotIsReused) {
  for (int64_t limit : {40, 0, 3}) {
    TrackingMemory t;
    if (limit != 40) zebSetParam(t.handle, ZEB_PARAM_LOST_FRAME_LIMIT, static_cast<double>(limit));
    t.call({{100, 100, 1}});
    int alive = 0, call = 1;
    for (;;) {
      t.rec.events.clear();
      t.call({});
      ++call;
      ASSERT_EQ(t.rec.events.size(), 1u) << "limit " << limit << " call " << call;
      if (t.rec.events[0].type == ZEB_EVENT_LOST) break;
      ASSERT_EQ(t.rec.events[0].type, ZEB_EVENT_FOLLOWED);
      ++alive;
    }
    EXPECT_EQ(alive, limit + 1) << "limit " << limit;
    EXPECT_EQ(call, limit + 3) << "limit " << limit;
    EXPECT_EQ(t.rec.events[0].data64(), 1);
    EXPECT_FALSE(t.object(0).active);
    EXPECT_EQ(t.object(0).trajectory.pointer, nullptr);

    t.rec.events.clear();
    t.call({});  // nothing left to age
    EXPECT_TRUE(t.rec.events.empty());
    t.call({{200, 150, 2}});
    ASSERT_EQ(t.slots(), 1u);
    EXPECT_TRUE(t.object(0).active);
    EXPECT_EQ(t.object(0).centerX, 200);
    EXPECT_EQ(t.object(0).data[0], 2);
  }
}

TEST(Following, OfTwoCandidatesNearOneObjectTheFirstContinuesItTheSecondStartsAnother) {
  TrackingMemory t;
  t.call({{100, 100, 3}});
  t.call({{110, 100, 3}, {100, 110, 3}});
  ASSERT_EQ(t.slots(), 2u);
  EXPECT_EQ(t.object(0).centerX, 110);
  EXPECT_EQ(t.object(0).centerY, 100);
  EXPECT_EQ(t.object(0).lastFrame, 2u);
  EXPECT_DOUBLE_EQ(t.object(0).similarity, 0.4 + 0.8);
  EXPECT_EQ(t.object(1).centerX, 100);
  EXPECT_EQ(t.object(1).centerY, 110);
  EXPECT_EQ(t.object(1).similarity, 0.8);
}

TEST(Following, CandidatesOfAnotherDataValueStartNewObjects) {
  TrackingMemory t;
  t.call({{100, 100, 3}});
  t.call({{100, 100, 4}, {101, 100, 5}});
  ASSERT_EQ(t.slots(), 3u);
  EXPECT_EQ(t.object(0).lastFrame, 1u);  // not continued
  EXPECT_EQ(t.object(1).data[0], 4);
  EXPECT_EQ(t.object(2).data[0], 5);
}

// Base key 40 x 40 and the default limit 2304: a square candidate continues
// a square object whose predicted centre lies less than 48 pixels away,
// whatever the object's size.
TEST(Following, SquareObjectsContinueWithinFortyEightPixelsAtAnySize) {
  struct Case {
    int size, dx, dy;
    bool continues;
  } cases[] = {{40, 47, 0, true},   {40, 48, 0, false},   {40, 0, -47, true}, {40, 0, -48, false},
               {80, 47, 0, true},   {80, 48, 0, false},   {100, 0, 47, true}, {100, 0, 48, false},
               {120, -47, 0, true}, {120, -48, 0, false}, {40, 33, 33, true}, {40, 34, 34, false}};
  for (const Case& c : cases) {
    TrackingMemory t;
    t.call({{150, 120, 9, c.size}});
    t.call({{150 + c.dx, 120 + c.dy, 9, c.size}});
    EXPECT_EQ(t.slots(), c.continues ? 1u : 2u)
        << "size " << c.size << " offset (" << c.dx << ", " << c.dy << ")";
  }
}

// The prediction is the last centre plus the filter's estimate of the
// movement: an object moving steadily is continued beyond the plain limit.
TEST(Following, PredictionFollowsASteadilyMovingObject) {
  TrackingMemory t;
  int x = 40;
  t.call({{x, 120, 9}});
  for (int i = 0; i < 8; ++i) {
    x += 6;
    t.call({{x, 120, 9}});
  }
  ASSERT_EQ(t.slots(), 1u);
  EXPECT_GT(t.object(0).stateX, 2.0f);  // movement per update in base-key units
  EXPECT_NEAR(t.object(0).stateY, 0.0f, 2.0f);
  EXPECT_EQ(t.object(0).centerX, x);
}

// ------------------------------------------------------------ release

// Every release of the tracking data tells the last tracking callback of
// each active object, with a NULL userParam, and leaves no object behind.
TEST(Release, EveryReleaseSendsLostForEachActiveObject) {
  const std::string file = ::testing::TempDir() + "tracking_release.am";
  struct Operation {
    const char* name;
    std::function<void(unsigned short)> run;
    bool handleStays;
  } operations[] = {
      {"close", [](unsigned short h) { zebClose(h); }, false},
      {"destroy", [](unsigned short h) { zebDestroy(h); }, true},
      {"clear", [](unsigned short h) { zebClearTreeData(h); }, true},
      {"create", [](unsigned short h) { zebCreate(h, 40, 40, 0, 1, 0); }, true},
      {"read packed",
       [](unsigned short h) {
         std::vector<unsigned char> image(static_cast<size_t>(zebGetPackedDataSize(h)));
         zebWritePackedData(h, image.data());
         zebReadPackedData(h, image.data());
       },
       true},
      {"load",
       [&](unsigned short h) {
         ASSERT_TRUE(zebSave(h, file.c_str(), true));
         ASSERT_TRUE(zebLoad(h, file.c_str()));
       },
       true},
  };
  for (const Operation& op : operations) {
    TrackingMemory t;
    t.call({{60, 60, 1}, {200, 60, 2}, {60, 180, 3}});
    zebSetParam(t.handle, ZEB_PARAM_LOST_FRAME_LIMIT, 0);
    t.call({{200, 60, 2}, {60, 180, 3}});  // 1 is aged
    t.call({{60, 180, 3}});                // 1 is lost, 2 aged
    ASSERT_EQ(t.slots(), 3u);
    ASSERT_FALSE(t.object(0).active);
    zebtest::released() = Recorder{};
    op.run(t.handle);
    std::vector<int64_t> lost;
    for (const Event& e : zebtest::released().events) {
      EXPECT_EQ(e.type, ZEB_EVENT_LOST) << op.name;
      EXPECT_EQ(e.user, nullptr) << op.name;
      EXPECT_NE(e.result.trajectory, nullptr) << op.name;
      lost.push_back(e.data64());
    }
    EXPECT_EQ(lost, (std::vector<int64_t>{2, 3})) << op.name;
    if (op.handleStays) {
      ASSERT_EQ(resolve(t.handle), &t.m) << op.name;
      EXPECT_EQ(t.slots(), 0u) << op.name;
    } else {
      EXPECT_EQ(resolve(t.handle), nullptr);
    }
  }
  std::remove(file.c_str());
}

// The array form keeps a trajectory in the slot; released through another
// callback, the library frees it (no leak under the address sanitizer).
TEST(Release, TrajectoryOfTheArrayFormIsFreedWhenAnotherCallbackWasTold) {
  TrackingMemory t;
  t.call({{60, 60, 1}});
  TrackedObject& o = *t.m.trackedObjects[0];
  o.trajectory.pointer = std::calloc(1, sizeof(ZebTrajectory));
  o.trajectory.collectorOwned = true;
  zebClose(t.handle);
  ASSERT_EQ(zebtest::released().events.size(), 1u);
}

}  // namespace
