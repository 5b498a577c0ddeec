// White-box tests of the recognition scan: passes and windows, the window
// visit, the candidate merge, the adaptation of position corrections, the
// reports and the result collector.
#include <gtest/gtest.h>

#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "EventRecorder.h"
#include "TestSupport.h"
#include "frame/Errors.h"
#include "objects/Recognition.h"
#include "objects/Results.h"
#include "objects/Tracking.h"

using namespace zeb;

namespace {

using zebtest::Event;
using zebtest::Recorder;
using zebtest::recordEvent;

// A 64-bit memory created with the indexer's geometry, optionally with a frame.
struct TestMemory {
  std::unique_ptr<CvAssociativeMemory> owner{newMemory(8)};
  Memory<8>& m = static_cast<Memory<8>&>(*owner);
  // The defaults are the indexer's geometry: 288 x 216 key images, three levels and a scale step
  // of 0.04, the same values indexerMemory passes through the C interface.
  explicit TestMemory(float scaleStep = 0.04f, int kw = 288, int kh = 216) {
    m.create(kw, kh, 3, 1, true);
    m.setParam(ZEB_PARAM_SCALE_STEP, scaleStep);
  }
  // Passes img.step as the row stride, so the memory reads each row at its real spacing rather
  // than assuming cols bytes per row.
  void setFrame(const cv::Mat& img) { m.setFrame(img.ptr(), img.cols, img.rows, img.step); }
};

// Builds a hit whose entry point (x, y) is what the merge treats as its centre. The data field
// points at the caller's int64, so that value must outlive the hit and any list it is merged into.
Hit hitAt(int x, int y, const int64_t& data, double similarity = 0.75, int w = 100, int h = 80) {
  Hit hit;
  hit.entry.x = x;
  hit.entry.y = y;
  hit.windowWidth = w;
  hit.windowHeight = h;
  hit.similarity = similarity;
  // Candidates tell data values apart through these bytes, which is why the same place with 11 and
  // 12 gives two candidates.
  hit.data = reinterpret_cast<const uint8_t*>(&data);
  return hit;
}

}  // namespace

// ------------------------------------------------------------ passes

TEST(ScanPasses, IndexerGeometryHasTenPassesOverA320x240Frame) {
  TestMemory t;
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  t.setFrame(frame);
  std::vector<Rect> windows;
  // Collects every window the scan would visit, in visit order, without reading the memory.
  forEachWindow(t.m, [&](int x, int y, int w, int h) { windows.push_back(Rect{x, y, w, h}); });

  // Each pass grows the window by 0.04 of the key size, starting at 3/4 of it. Widths go 216,
  // 227.52, 239.04 and so on, truncated, and heights go 162, 170.64, 179.28 and so on. The tenth
  // pass is 319.68 x 239.76, which becomes 319 x 239.
  const std::vector<std::pair<int, int>> sizes = {{216, 162}, {227, 170}, {239, 179}, {250, 187},
                                                  {262, 196}, {273, 205}, {285, 213}, {296, 222},
                                                  {308, 231}, {319, 239}};
  // With steps of 20 and 15, the first pass fits x = 0..100 (6 places) and y = 0..75 (6 places),
  // which gives 36. The totals add up to 109.
  const std::vector<int> perPass = {36, 25, 16, 12, 9, 4, 4, 1, 1, 1};
  ASSERT_EQ(windows.size(), 109u);
  size_t at = 0;
  for (size_t p = 0; p < sizes.size(); ++p)
    for (int i = 0; i < perPass[p]; ++i, ++at) {
      EXPECT_EQ(windows[at].width, sizes[p].first) << "pass " << p;
      EXPECT_EQ(windows[at].height, sizes[p].second) << "pass " << p;
    }
  // First pass: 20 across, 15 down, rows top to bottom.
  for (int i = 0; i < 36; ++i) {
    EXPECT_EQ(windows[i].x, 20 * (i % 6));
    EXPECT_EQ(windows[i].y, 15 * (i / 6));
  }
  ScanPass first;
  // scanPass fills the step and merge radius for one pass index. The radius squared is 4 x
  // (stepX^2 + stepY^2), so 4 x (400 + 225) = 2500.
  ASSERT_TRUE(scanPass(t.m.geometry, 0.04f, 0, 320, 240, &first));
  EXPECT_EQ(first.stepX, 20);
  EXPECT_EQ(first.stepY, 15);
  EXPECT_EQ(first.mergeRadius2, 2500);
  // Pass 10 would be 331.2 x 248.4, which is larger than the 320 x 240 frame, so scanPass reports
  // that no pass is left.
  EXPECT_FALSE(scanPass(t.m.geometry, 0.04f, 10, 320, 240, &first));  // 331 x 248 ends the scan
  EXPECT_EQ(windows.back(), (Rect{0, 0, 319, 239}));
  // The descriptor keeps the last pass's values, the geometry its size.
  EXPECT_EQ(t.m.active().scanStepX, 30);
  EXPECT_EQ(t.m.active().scanStepY, 22);
  EXPECT_EQ(t.m.active().mergeRadius2, 4 * (30 * 30 + 22 * 22));
  // After the scan, level rectangle 0 holds the last window size visited, not the key size given
  // to create.
  EXPECT_EQ(t.m.geometry.levelRects[0].width, 319);
  EXPECT_EQ(t.m.geometry.levelRects[0].height, 239);
}

TEST(ScanPasses, FrameSizesAndScaleStepsDecideWhatIsVisited) {
  struct Case {
    int frameW, frameH;
    float scaleStep;
    int windows;
  } cases[] = {
      {320, 240, 0.04f, 109},
      {216, 240, 0.04f, 0},  // the first window is as wide as the frame: nothing to visit
      {215, 240, 0.04f, 0},  // smaller than 0.75 x the key image: no pass at all
      {320, 161, 0.04f, 0},
      {320, 240, 0.0f, 36},  // a step that never grows the window runs the first pass once
      {320, 240, -1.0f, 36},
      {320, 240, 0.25f, 36 + 2 * 2},  // 216x162, then 288x216 steps 27 and 20, then 360 ends
  };
  for (const Case& c : cases) {
    TestMemory t(c.scaleStep);
    // The pixel values do not matter here, because only windows are counted and nothing is read.
    cv::Mat frame(c.frameH, c.frameW, CV_8UC1, cv::Scalar(90));
    t.setFrame(frame);
    int windows = 0;
    forEachWindow(t.m, [&](int, int, int, int) { ++windows; });
    EXPECT_EQ(windows, c.windows) << c.frameW << "x" << c.frameH << " step " << c.scaleStep;
  }
}

// ------------------------------------------------------------ merge

TEST(CandidateMerge, DataValueAndStrictRadiusDecide) {
  // The merge compares squared distance strictly below 2500. (130, 139) is 900 + 1521 = 2421 away
  // and joins, while (130, 140) is exactly 2500 away and starts a new candidate.
  const int64_t a = 11, b = 12;
  struct Case {
    const char* name;
    std::vector<std::pair<Hit, int>> hits;  // hit, expected candidate index
    size_t candidates;
  } cases[] = {
      {"same data close", {{hitAt(100, 100, a), 0}, {hitAt(130, 139, a), 0}}, 1},
      {"same data on the radius", {{hitAt(100, 100, a), 0}, {hitAt(130, 140, a), 1}}, 2},
      {"same data far apart", {{hitAt(10, 10, a), 0}, {hitAt(250, 200, a), 1}}, 2},
      {"other data same place", {{hitAt(100, 100, a), 0}, {hitAt(100, 100, b), 1}}, 2},
      {"first candidate wins",
       {{hitAt(100, 100, a), 0}, {hitAt(160, 100, a), 1}, {hitAt(130, 100, a), 0}},
       2},
      // The mean of the first two (115) is what the third is compared with.
      {"mean centre moves",
       {{hitAt(100, 100, a), 0}, {hitAt(130, 100, a), 0}, {hitAt(164, 100, a), 0}},
       1},
  };
  for (const Case& c : cases) {
    // Four counters are enough because no case makes more than two candidates.
    CandidateList<8> list;
    std::vector<int> counts(4, 0);
    for (const auto& [hit, index] : c.hits) {
      // In "first candidate wins", (130, 100) is 900 from both 100 and 160 and joins the earlier
      // candidate. In "mean centre moves", 164 - 115 = 49 gives 2401, which is below 2500,
      // although 64 from the first hit alone would give 4096.
      list.merge(hit, 2500);
      ASSERT_LT(static_cast<size_t>(index), list.size()) << c.name;
      EXPECT_EQ(list[index].hitCount, ++counts[index]) << c.name;
    }
    EXPECT_EQ(list.size(), c.candidates) << c.name;
  }
}

TEST(CandidateMerge, FullCandidateKeepsTrueMeansOfEveryHit) {
  const int64_t a = 3;
  CandidateList<8> list;
  int64_t sumX = 0;
  double sumSim = 0;
  for (int i = 0; i < 35; ++i) {
    // Hit i has x = 100 + i % 7, width 100 + i and similarity 0.5 + 0.01 i, so every hit stays
    // within the radius of one candidate.
    Hit hit = hitAt(100 + i % 7, 50, a, 0.5 + i * 0.01, 100 + i, 80);
    hit.entry.useCount = i;
    list.merge(hit, 2500);
    sumX += 100 + i % 7;
    sumSim += 0.5 + i * 0.01;
  }
  ASSERT_EQ(list.size(), 1u);
  const ObjectCandidate<8>& c = list[0];
  EXPECT_EQ(c.hitCount, 35);
  // The entry array is capped at kCandidateEntries, while hitCount keeps counting past it.
  EXPECT_EQ(c.entryCount, kCandidateEntries);
  // The position means cover all 35 hits. For x this is (3500 + 5 x 21) / 35 = 103, and for width
  // it is 4095 / 35 = 117.
  EXPECT_EQ(c.meanX(), sumX / 35);
  EXPECT_EQ(c.meanWidth(), (35 * 100 + 34 * 35 / 2) / 35);
  EXPECT_DOUBLE_EQ(c.meanSimilarity(), sumSim / 35);
  // The kept entries are the first thirty, oldest first.
  EXPECT_EQ(c.entries[0].useCount, 0);
  EXPECT_EQ(c.entries[29].useCount, 29);
  // The mean use count covers only the kept entries: (0 + ... + 29) / 30 = 435 / 30, which is 14
  // in integer arithmetic.
  EXPECT_EQ(c.meanUseCount(), static_cast<uint64_t>(29 * 30 / 2 / 30));
}

// ------------------------------------------------------------ adaptation

TEST(PositionCorrections, AdaptTowardTheConsensusWithSixteenBitWrap) {
  struct Input {
    int x, y, sx, sy;
    int64_t use;
    int16_t ox, oy;
  };
  // Fields are centre x, y, margins sx and sy, use count and starting corrections. The corrections
  // near plus or minus 32000 exercise the 16-bit wrap.
  const std::vector<Input> four = {{100, 50, 20, 15, 0, 0, 0},
                                   {110, 54, 20, 15, 350, 100, -100},
                                   {104, 46, 20, 15, 700, 32000, 0},
                                   {90, 60, 25, 10, 35, 0, -32000}};
  std::vector<Input> five = four;
  five.push_back({120, 40, 20, 15, 1400, 0, 0});
  struct Case {
    const char* name;
    std::vector<Input> in;
    int a, b;
    std::vector<std::pair<int16_t, int16_t>> expected;
  } cases[] = {
      // Four entries: the mean centre itself is the target.
      {"four", four, 101, 52, {{404, 1077}, {-2593, -898}, {31335, 1773}, {3450, 27263}}},
      // Five: the target moves by the use-weighted offset / 5, to (105, 49).
      {"five",
       five,
       104,
       50,
       {{2020, -538}, {-1396, -2095}, {32221, 886}, {4704, 24911}, {-1825, 1460}}},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> ox, oy;
    for (const Input& i : c.in) ox.push_back(i.ox), oy.push_back(i.oy);
    std::vector<CandidateEntry> entries;
    for (size_t k = 0; k < c.in.size(); ++k) {
      const Input& i = c.in[k];
      // The entries point into ox and oy, so adaptCorrections writes the new corrections back into
      // these vectors.
      entries.push_back({i.x, i.y, i.sx, i.sy, i.use, &ox[k], &oy[k]});
    }
    // For entry 0 of "four" with use 0, the x step is exp(-1.4) x 1 pixel / 20 x 32767, or about
    // 404. The step grows smaller as use counts rise: use 700 moves entry 2 by only -665 for 3
    // pixels. Entry 3's y goes from -32000 by about -6273, past -32768, and wraps to 27263.
    adaptCorrections(entries.data(), static_cast<int>(entries.size()), c.a, c.b);
    for (size_t k = 0; k < c.in.size(); ++k) {
      EXPECT_EQ(ox[k], c.expected[k].first) << c.name << " entry " << k;
      EXPECT_EQ(oy[k], c.expected[k].second) << c.name << " entry " << k;
    }
  }
}

TEST(PositionCorrections, UnusedBasesAndZeroMarginsAreSafe) {
  // Five entries that all have use count 0 give no weights: the target stays
  // the mean centre. A zero margin leaves its correction alone.
  int16_t ox[5] = {}, oy[5] = {};
  std::vector<CandidateEntry> entries;
  entries.reserve(5);
  for (int k = 0; k < 5; ++k)
    entries.push_back({100 + k, 50, k == 4 ? 0 : 20, 15, 0, &ox[k], &oy[k]});
  // Entries 1 to 3 move 1 pixel, 0 pixels and -1 pixel toward x = 102, which gives +404, 0 and
  // -404 after entry 0's 808. Entry 4 has a zero margin.
  adaptCorrections(entries.data(), 5, 102, 50);
  EXPECT_EQ(ox[0], 808);  // rate exp(-1.4) x 2 pixels / 20 x 32767
  EXPECT_EQ(ox[1], 404);
  EXPECT_EQ(ox[2], 0);
  EXPECT_EQ(ox[3], -404);
  EXPECT_EQ(ox[4], 0);
  EXPECT_EQ(oy[0], 0);
}

// ------------------------------------------------------------ reports

TEST(Reports, SmoothedSimilarityFollowsTheObjectsOfEachScan) {
  TestMemory t;
  Recorder rec;
  std::vector<Event>& events = rec.events;
  // The notifier bundles the callback with the recorder it writes into.
  const Notifier notify{&recordEvent, &rec};
  const int64_t data = 9;
  int16_t ox[2] = {}, oy[2] = {};
  for (double expected : {0.4, 0.6}) {
    CandidateList<8> list;
    Hit first = hitAt(100, 80, data, 0.7, 216, 162);
    // Each entry has margins 40 x 30, use count 0, and its own correction slots, so the report's
    // adaptation can be observed.
    first.entry = {100, 80, 40, 30, 0, &ox[0], &oy[0]};
    Hit second = hitAt(110, 90, data, 0.9, 227, 170);
    second.entry = {110, 90, 40, 30, 0, &ox[1], &oy[1]};
    list.merge(first, 2500);
    list.merge(second, 2500);
    events.clear();
    reportCandidates(t.m, list, notify);
    notifyEnd(t.m, notify);
    ASSERT_EQ(rec.types(), (std::vector<int>{ZEB_EVENT_OBJECT, ZEB_EVENT_END}));
    const RecognitionResult& r = events[0].result;
    // The object is the mean of the two hits. The centre (105, 85) and size ((216 + 227) / 2, (162
    // + 170) / 2) = (221, 166) give x = 105 - 110 = -5.
    EXPECT_EQ(r.x, 105 - 221 / 2);
    EXPECT_EQ(r.y, 85 - 166 / 2);
    EXPECT_EQ(r.width, 221);
    EXPECT_EQ(r.height, 166);
    EXPECT_DOUBLE_EQ(r.similarity, 0.8);
    EXPECT_EQ(r.totalBases, 1);
    EXPECT_EQ(r.trajectory, nullptr);
    EXPECT_EQ(events[0].data64(), 9);
    // The end event's smoothed similarity moves halfway toward the scan's object similarity of
    // 0.8: from 0 to 0.4, then from 0.4 to 0.6.
    EXPECT_DOUBLE_EQ(events[1].result.similarity, expected);
    EXPECT_EQ(events[1].result.width, 0);
    EXPECT_FALSE(events[1].hasData());
  }
  // The report adapted both votes toward their mean (105, 85).
  EXPECT_GT(ox[0], 0);
  EXPECT_LT(ox[1], 0);
  // A scan without objects resets it.
  CandidateList<8> none;
  events.clear();
  reportCandidates(t.m, none, notify);
  notifyEnd(t.m, notify);
  ASSERT_EQ(rec.types(), (std::vector<int>{ZEB_EVENT_END}));
  EXPECT_EQ(events[0].result.similarity, 0.0);
}

// ------------------------------------------------------------ window visit

TEST(WindowVisit, FailuresCountAsUnrecognisedWindows) {
  zebtest::ErrorCapture capture;
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  struct Case {
    const char* name;
    bool create, setFrame;
    Rect window;
    ErrorSite expected;
  } cases[] = {
      {"outside", true, true, {200, 100, 216, 162}, err::ReadArea},
      {"negative origin", true, true, {-1, 0, 216, 162}, err::ReadArea},
      {"no source", true, false, {0, 0, 216, 162}, err::ReadNoSource},
  };
  for (const Case& c : cases) {
    TestMemory t;
    if (c.setFrame) t.setFrame(frame);
    // Setting only the dimensions lets the window fit inside the frame while there are no pixels
    // to read.
    if (!c.setFrame) t.m.imageWidth = 320, t.m.imageHeight = 240;  // a frame that was released
    capture.clear();
    Recorder rec;
    std::vector<Event>& events = rec.events;
    CandidateList<8> list;
    // The read fails before it is counted, so the counter must stay where it was.
    const int64_t before = t.m.active().wrRdCounter;
    EXPECT_FALSE(visitWindow(t.m, c.window.x, c.window.y, c.window.width, c.window.height,
                             Notifier{&recordEvent, &rec}, list));
    EXPECT_TRUE(zebtest::reportedOnly(capture, c.expected)) << c.name;
    EXPECT_STREQ(c.expected.function, "CvAssociativeMemory::Read") << c.name;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, ZEB_EVENT_WINDOW_MISS);
    EXPECT_EQ(events[0].result.x, c.window.x);
    EXPECT_EQ(events[0].result.width, c.window.width);
    EXPECT_EQ(events[0].result.similarity, 0.0);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(t.m.active().wrRdCounter, before);
  }
}

TEST(WindowVisit, MemoryWithoutTreesReportsOnceAndEnds) {
  zebtest::ErrorCapture capture;
  std::unique_ptr<CvAssociativeMemory> owner{newMemory(8)};
  Recorder rec;
  // Even without trees, recognise sends START and END around its single error report.
  recognise(static_cast<Memory<8>&>(*owner), Notifier{&recordEvent, &rec});
  EXPECT_EQ(rec.types(), (std::vector<int>{ZEB_EVENT_START, ZEB_EVENT_END}));
  ASSERT_EQ(capture.reports.size(), 1u);
  EXPECT_EQ(capture.reports[0].message, "Associative memory is not created");
}

TEST(WindowVisit, RecognisedWindowVotesAndMerges) {
  TestMemory t;
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  t.setFrame(frame);
  const int64_t data = 42;
  // Writes value 42 for exactly the window that is visited next, so the read should find it.
  t.m.write(16, 12, 288, 216, reinterpret_cast<const uint8_t*>(&data), true);
  t.m.geometry.setInterestSize(288, 216);
  // Outside forEachWindow nothing sets the interest size or merge radius, so both are set here by
  // hand.
  t.m.active().mergeRadius2 = 2500;
  Recorder rec;
  std::vector<Event>& events = rec.events;
  CandidateList<8> list;
  const int64_t before = t.m.active().wrRdCounter;
  ASSERT_TRUE(visitWindow(t.m, 16, 12, 288, 216, Notifier{&recordEvent, &rec}, list));
  // Each successful visit adds one to the active tree's read/write counter.
  EXPECT_EQ(t.m.active().wrRdCounter, before + 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, ZEB_EVENT_WINDOW_HIT);
  EXPECT_EQ(events[0].data64(), 42);
  EXPECT_GT(events[0].result.similarity, 0.5);
  ASSERT_EQ(list.size(), 1u);
  const RecognitionResult& r = events[0].result;
  EXPECT_EQ(list[0].meanX(), r.x + (r.width >> 1));
  EXPECT_EQ(list[0].meanY(), r.y + (r.height >> 1));
  EXPECT_EQ(list[0].meanWidth(), 288);  // the window's size, not the matched rectangle's
  // The entry's margin comes from the geometry's first training rectangle.
  EXPECT_EQ(list[0].entries[0].sx, t.m.geometry.trainingRects[0].x);
  EXPECT_GE(list[0].entries[0].useCount, 1);
}

// ------------------------------------------------------------ results

TEST(ResultCollector, KeepsHitsObjectsAndTrajectories) {
  ResultCollector<8> collector;
  const Notifier notify = collector.notifier();
  int64_t data = 77;
  RecognitionResult r{10, 20, 30, 40, 0.75, 5, nullptr};
  // None of these types is collected: START, MISS, END, values outside the known range and
  // negative values all leave the records empty.
  for (int type : {ZEB_EVENT_START, ZEB_EVENT_WINDOW_MISS, ZEB_EVENT_END, ZEB_EVENT_LOST + 1, -1})
    notify(type, &data, type == ZEB_EVENT_START ? nullptr : &r);
  EXPECT_TRUE(collector.records().empty());
  notify(ZEB_EVENT_WINDOW_HIT, &data, &r);
  TrajectorySlot slot;  // as the tracker hands it out
  RecognitionResult tracked{100, 50, 20, 10, 0.5, 5, &slot.pointer};
  // The first FOLLOWED event on an empty slot allocates the trajectory and stores it in the slot,
  // without any point.
  notify(ZEB_EVENT_FOLLOWED, &data, &tracked);  // creates the trajectory, empty
  ASSERT_NE(slot.pointer, nullptr);
  tracked.x = 120;
  // The centre is x + width / 2 and y + height / 2: (120 + 10, 50 + 5). The newest point is stored
  // at index 99.
  notify(ZEB_EVENT_FOLLOWED, &data, &tracked);  // adds the centre (130, 55)
  notify(ZEB_EVENT_OBJECT, &data, &r);          // no slot: zero trajectory
  ASSERT_EQ(collector.records().size(), 4u);
  const auto& recs = collector.records();
  EXPECT_EQ(recs[0].type, ZEB_EVENT_WINDOW_HIT);
  EXPECT_EQ(recs[0].x, 10);
  EXPECT_EQ(recs[0].height, 40);
  EXPECT_EQ(recs[0].similarity, 0.75f);
  EXPECT_EQ(recs[0].data, 77);
  EXPECT_EQ(recs[1].trajectory.count, 0);
  EXPECT_EQ(recs[2].trajectory.count, 1);
  EXPECT_EQ(recs[2].trajectory.points[99][0], 130);
  EXPECT_EQ(recs[2].trajectory.points[99][1], 55);
  EXPECT_EQ(recs[3].trajectory.count, 0);
  // ZEB_EVENT_LOST frees the trajectory, even without a collector.
  ResultCollector<8>::collect(ZEB_EVENT_LOST, &data, &tracked, nullptr);
  EXPECT_EQ(slot.pointer, nullptr);
  EXPECT_EQ(collector.records().size(), 4u);
}

TEST(ResultCollector, TrajectoryKeepsTheLastHundredCentres) {
  ResultCollector<8> collector;
  int64_t data = 1;
  TrajectorySlot slot;
  RecognitionResult r{0, 0, 2, 2, 0.5, 1, &slot.pointer};
  for (int i = 0; i < 105; ++i) {
    r.x = i;
    // Width 2 puts each centre at i + 1. The first event only allocates, so events 1 to 104 add
    // centres 2 to 105, and the last hundred, 6 to 105, are kept.
    collector.notifier()(ZEB_EVENT_FOLLOWED, &data, &r);
  }
  const auto& last = collector.records().back().trajectory;
  EXPECT_EQ(last.count, 100);
  EXPECT_EQ(last.points[99][0], 104 + 1);
  EXPECT_EQ(last.points[0][0], 5 + 1);
  // Frees the trajectory so that the slot does not keep it past the test.
  ResultCollector<8>::collect(ZEB_EVENT_LOST, &data, &r, nullptr);
}

// ------------------------------------------------------------ array export

TEST(ResultArray, NextCallReleasesThePreviousArrayEvenWhenItReturnsNull) {
  unsigned short h = zebOpen(ZEB_KEY_64S);
  // A handle below ZEB_NO_HANDLE means the open succeeded.
  ASSERT_LT(h, ZEB_NO_HANDLE);
  zebCreate(h, 288, 216, 3, 1, 1);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.04);
  cv::Mat frame = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
  zebSetImageAsArray(h, frame.cols, frame.rows, frame.ptr(), nullptr);
  zeb64S v = 5;
  zebWrite_64S(h, 16, 12, 288, 216, &v, true);
  int count = -1;
  ZebResultRecord_64S* first = zebObjectRecognition_sq_64S(h, &count);
  ASSERT_NE(first, nullptr);
  EXPECT_GT(count, 1);
  // The handle's slot keeps the array it returned, and the next _sq call on that handle releases
  // it.
  EXPECT_EQ(slotOf(h)->lastResults, first);
  EXPECT_EQ(first[count - 1].type, ZEB_EVENT_OBJECT);

  cv::Mat flat(240, 320, CV_8UC1, cv::Scalar(128));
  zebSetImageAsArray(h, flat.cols, flat.rows, flat.ptr(), nullptr);
  int unchanged = -7;
  // On a flat frame nothing is recognised, so the call returns null, leaves the count untouched
  // and clears lastResults.
  EXPECT_EQ(zebObjectRecognition_sq_64S(h, &unchanged), nullptr);
  EXPECT_EQ(unchanged, -7);
  EXPECT_EQ(slotOf(h)->lastResults, nullptr);
  // A NULL count is accepted.
  zebSetImageAsArray(h, frame.cols, frame.rows, frame.ptr(), nullptr);
  EXPECT_NE(zebObjectRecognition_sq_64S(h, nullptr), nullptr);
  zebClose(h);
}

// ------------------------------------------------------------ scale step bound

// A tiny scale step would repeat each window size thousands of times; the
// scan's step is at least one pixel of growth per pass.
TEST(ScaleStepBound, PassCountStaysBoundedByTheFrameHeight) {
  struct Case {
    int keyW, keyH;
    float step;
    int frameW, frameH;
  } cases[] = {{288, 216, 1e-7f, 320, 240},
               {40, 40, 1e-7f, 320, 240},
               {80, 40, 1e-9f, 640, 480},
               {288, 216, 0.004f, 320, 240}};
  for (const Case& c : cases) {
    std::unique_ptr<CvAssociativeMemory> owner(newMemory(8));
    auto& m = static_cast<Memory<8>&>(*owner);
    // Zero levels are used here, and the last argument differs from the fixture's.
    m.create(c.keyW, c.keyH, 0, 1, false);
    m.setParam(ZEB_PARAM_SCALE_STEP, c.step);
    cv::Mat frame(c.frameH, c.frameW, CV_8UC1, cv::Scalar(0));
    m.setFrame(frame.ptr(), frame.cols, frame.rows, frame.step);
    // Every pass that visits anything starts at (0, 0).
    int passes = 0;
    // Counts passes by their origin windows, since each pass that visits anything starts at (0,
    // 0).
    forEachWindow(m, [&](int x, int y, int, int) { passes += (x == 0 && y == 0); });
    // Windows grow from 3/4 of the key to the frame, one pixel at least per pass.
    const int bound = c.frameH - (3 * std::min(c.keyW, c.keyH)) / 4 + 1;
    EXPECT_GT(passes, 1) << c.keyW << "x" << c.keyH;
    EXPECT_LE(passes, bound) << c.keyW << "x" << c.keyH;
  }
  // The indexer's own step is untouched: ten passes.
  std::unique_ptr<CvAssociativeMemory> owner(newMemory(8));
  auto& m = static_cast<Memory<8>&>(*owner);
  m.create(288, 216, 3, 1, true);
  EXPECT_EQ(scanScaleStep(m.geometry, 0.04f), 0.04f);
  // The step is raised to one pixel on the key's smaller side: 1/216 of 216 rows.
  EXPECT_FLOAT_EQ(scanScaleStep(m.geometry, 1e-7f), 1.0f / 216);
  // A zero step is left unchanged, and it runs the first pass only once.
  EXPECT_EQ(scanScaleStep(m.geometry, 0.0f), 0.0f);
}
