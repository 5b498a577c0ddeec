// Calls into a memory from inside the callbacks of a call running on it,
// through the shared library's C interface: every export that changes the
// tree, from every kind of callback, with pruning due at every write. Each
// is deferred to the end of the running call, refused with a report, or
// (searching and training from recognition and tracking notifications)
// allowed without pruning; nothing is freed under a running walk or search
// (the AddressSanitizer stage runs this test).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "zeb062/AssociativeMemory.h"

namespace {

const cv::Mat& baboon() {
  static cv::Mat b = zebtest::sampleGray("baboon.jpg", cv::Size(320, 320));
  return b;
}
const cv::Mat& home() {
  static cv::Mat f = zebtest::sampleGray("home.jpg", cv::Size(320, 320));
  return f;
}
const cv::Rect kObject(120, 40, 80, 80);

// The building picture with the baboon patch at (100, 100).
const cv::Mat& scene() {
  static cv::Mat frame = [] {
    cv::Mat f = zebtest::sampleGray("building.jpg", cv::Size(480, 360));
    baboon()(kObject).copyTo(f(cv::Rect(100, 100, 80, 80)));
    return f;
  }();
  return frame;
}

void setFrame(int h, const cv::Mat& img) {
  ASSERT_TRUE(img.isContinuous());
  zebSetImageAsArray(h, img.cols, img.rows, img.ptr(), nullptr);
}

std::string memoryFile() { return ::testing::TempDir() + "callback_containment.am"; }
std::vector<unsigned char> g_packed;  // a packed image of the memory of setUp

// A memory of two trees that knows the baboon patch as 77 and the home
// patch as 78, with no base spared any more and every write due to prune
// every base (no base is used 250000 times).
unsigned short prunedOnEveryWrite() {
  unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 80, 80, 0, 2, 1);
  zebSetParam(h, ZEB_PARAM_SCALE_STEP, 0.1);
  zeb64S v = 77, w = 78, x = 79;
  setFrame(h, baboon());
  zebWrite_64S(h, kObject.x, kObject.y, 80, 80, &v, true);
  setFrame(h, home());
  zebWrite_64S(h, kObject.x, kObject.y, 80, 80, &w, true);
  g_packed.resize(static_cast<size_t>(zebGetPackedDataSize(h)));
  zebWritePackedData(h, g_packed.data());
  EXPECT_TRUE(zebSave(h, memoryFile().c_str(), true));
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_INTERVAL, 0.0);
  zebSetParam(h, ZEB_PARAM_OPTIMIZATION_COUNT_LIMIT, 1.0e6);
  // This write's pruning spares the fresh bases once; the next one would
  // free them all.
  zebWrite_64S(h, 10, 10, 80, 80, &x, false);
  return h;
}

enum class Outcome { Refused, Deferred, Allowed };
enum class After { Same, Closed, Destroyed, Cleared };

struct Action {
  const char* name;
  const char* function;  // the name a refusal reports
  std::function<void(unsigned short)> run;
  Outcome fromNotification;  // from a recognition or tracking notification
  Outcome fromHeld;          // from a visitor or the threshold callback
  After after = After::Same;
};

void noNotification(int, void*, RecognitionResult*, void*) {}
bool noVisit(int, int, const short*, void*, int, int, int, int, int, short, int) { return true; }
int sameThreshold(int, int, const short*, void*, int distance, int*) { return distance + 1; }

const std::vector<Action>& actions() {
  static const std::vector<Action> list = {
      {"write", "CvAssociativeMemory::Write",
       [](unsigned short h) {
         zeb64S v = 90;
         zebWrite_64S(h, kObject.x, kObject.y, 80, 80, &v, true);
       },
       Outcome::Allowed, Outcome::Refused},
      {"read", "CvAssociativeMemory::Read",
       [](unsigned short h) {
         double similarity = 0;
         zebRead_64S(h, kObject.x, kObject.y, 80, 80, nullptr, nullptr, nullptr, nullptr,
                     &similarity, false);
       },
       Outcome::Allowed, Outcome::Refused},
      {"recognise", "CvAssociativeMemory::ObjectRecognition",
       [](unsigned short h) { zebObjectRecognition_64S(h, noNotification, nullptr); },
       Outcome::Allowed, Outcome::Refused},
      {"track", "CvAssociativeMemory::ObjectTracking",
       [](unsigned short h) { zebObjectTracking_64S(h, noNotification, nullptr, 1, 1.0, 1.0); },
       Outcome::Allowed, Outcome::Refused},
      {"walk bases", "CvAssociativeMemory::DoForEach",
       [](unsigned short h) { zebDoForEach_64S(h, noVisit, 0); }, Outcome::Allowed,
       Outcome::Refused},
      {"write packed", "CvAssociativeMemory::WritePackedData",
       [](unsigned short h) {
         std::vector<unsigned char> out(static_cast<size_t>(zebGetPackedDataSize(h)));
         zebWritePackedData(h, out.data());
       },
       Outcome::Allowed, Outcome::Refused},
      {"estimate", "CvAssociativeMemory::EstimateOpportunityForTraining",
       [](unsigned short h) {
         zebEstimateOpportunityForTraining(h, ZebRect{120, 40, 80, 80});
       },
       Outcome::Allowed, Outcome::Refused},
      {"remove", "CvAssociativeMemory::RemoveWithId",
       [](unsigned short h) {
         zeb64S v = 77;
         zebRemoveWithId_64S(h, &v);
       },
       Outcome::Refused, Outcome::Refused},
      {"remove with mask", "CvAssociativeMemory::RemoveWithMask",
       [](unsigned short h) {
         zeb64S v = 77, mask = 0xFF;
         zebRemoveWithMask_64S(h, &v, &mask);
       },
       Outcome::Refused, Outcome::Refused},
      {"optimise", "CvAssociativeMemory::OptimizeAssociativeTree",
       [](unsigned short h) { zebOptimizeAssociativeTree(h); }, Outcome::Refused, Outcome::Refused},
      {"set parameter", "CvAssociativeMemory::SetParam",
       [](unsigned short h) { zebSetParam(h, ZEB_PARAM_MATCH_THRESHOLD_BASE, 1.0); },
       Outcome::Refused, Outcome::Refused},
      {"set active tree", "CvAssociativeMemory::SetActiveTree",
       [](unsigned short h) { zebSetActiveTree(h, 1); }, Outcome::Refused, Outcome::Refused},
      {"read packed", "CvAssociativeMemory::ReadPackedData",
       [](unsigned short h) { zebReadPackedData(h, g_packed.data()); }, Outcome::Refused,
       Outcome::Refused},
      {"load", "CvAssociativeMemory::Load",
       [](unsigned short h) { zebLoad(h, memoryFile().c_str()); }, Outcome::Refused,
       Outcome::Refused},
      {"save", "CvAssociativeMemory::Save",
       [](unsigned short h) { zebSave(h, memoryFile().c_str(), false); }, Outcome::Refused,
       Outcome::Refused},
      {"create", "CvAssociativeMemory::Create",
       [](unsigned short h) { zebCreate(h, 40, 40, 0, 1, 1); }, Outcome::Refused, Outcome::Refused},
      {"set image", "CvAssociativeMemory::SetImage", [](unsigned short h) { setFrame(h, home()); },
       Outcome::Refused, Outcome::Refused},
      {"close", "", [](unsigned short h) { zebClose(h); }, Outcome::Deferred, Outcome::Deferred,
       After::Closed},
      {"destroy", "", [](unsigned short h) { zebDestroy(h); }, Outcome::Deferred, Outcome::Deferred,
       After::Destroyed},
      {"clear", "", [](unsigned short h) { zebClearTreeData(h); }, Outcome::Deferred,
       Outcome::Deferred, After::Cleared},
  };
  return list;
}

// The action run from inside the first callback of the running call.
struct Inside {
  unsigned short handle = ZEB_NO_HANDLE;
  const Action* action = nullptr;
  int callbacks = 0;
  void once() {
    if (++callbacks == 1) action->run(handle);
  }
} g_inside;

bool visitBase(int, int, const short*, void*, int, int, int, int, int, short, int) {
  g_inside.once();
  return true;
}
bool visitNode(int, int, const short*, int, int, int64_t*, int, short, int) {
  g_inside.once();
  return true;
}
int threshold(int, int, const short*, void*, int distance, int*) {
  g_inside.once();
  return distance + 1;
}
void notification(int type, void*, RecognitionResult*, void*) {
  if (type == ZEB_EVENT_WINDOW_HIT) g_inside.once();
}

struct Kind {
  const char* name;
  bool held;  // a walk or search holds the tree while the callback runs
  std::function<void(unsigned short)> run;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = {
      {"base visitor", true, [](unsigned short h) { zebDoForEach_64S(h, visitBase, 0); }},
      {"cluster visitor", true, [](unsigned short h) { zebDoForEachNode(h, visitNode, 0); }},
      {"threshold callback of a read", true,
       [](unsigned short h) {
         zebSetRcgTrdFunc_64S(h, threshold);
         setFrame(h, baboon());
         zebRead_64S(h, kObject.x, kObject.y, 80, 80, nullptr, nullptr, nullptr, nullptr, nullptr,
                     false);
       }},
      {"threshold callback of a scan", true,
       [](unsigned short h) {
         zebSetRcgTrdFunc_64S(h, threshold);
         zebObjectRecognition_64S(h, noNotification, nullptr);
       }},
      {"recognition notification", false,
       [](unsigned short h) { zebObjectRecognition_64S(h, notification, nullptr); }},
      {"tracking notification", false,
       [](unsigned short h) { zebObjectTracking_64S(h, notification, nullptr, 0, 1.0, 1.0); }},
  };
  return list;
}

bool isBusyReport(const zebtest::ErrorReport& r) {
  return r.message == "Memory is in use by the running call of this callback";
}

}  // namespace

TEST(CallbackContainment, EveryTreeChangeFromEveryCallbackIsDeferredRefusedOrSafe) {
  for (const Kind& kind : kinds())
    for (const Action& action : actions()) {
      const std::string what = std::string(kind.name) + ", " + action.name;
      SCOPED_TRACE(what);
      const unsigned short h = prunedOnEveryWrite();
      setFrame(h, scene());
      const int bases = zebGetTotalABases(h);
      const int64_t index = zebGetCurIndex(h);
      ASSERT_GT(bases, 10);
      g_inside = Inside{h, &action, 0};
      zebtest::ErrorCapture capture;
      kind.run(h);
      ASSERT_GE(g_inside.callbacks, 1) << "the callback ran";

      std::vector<zebtest::ErrorReport> busy;
      for (const zebtest::ErrorReport& r : capture.reports)
        if (isBusyReport(r)) busy.push_back(r);
      switch (kind.held ? action.fromHeld : action.fromNotification) {
        case Outcome::Refused:
          ASSERT_EQ(busy.size(), 1u);
          EXPECT_EQ(busy[0].status, zeb::kStsBadArg);
          EXPECT_EQ(busy[0].function, action.function);
          EXPECT_EQ(busy[0].line, 2239);
          EXPECT_EQ(zebGetTotalABases(h), bases);
          EXPECT_EQ(zebGetCurIndex(h), index);
          break;
        case Outcome::Allowed:
          EXPECT_TRUE(busy.empty());
          // Nothing was pruned while the scan ran.
          EXPECT_GE(zebGetTotalABases(h), bases);
          break;
        case Outcome::Deferred:
          EXPECT_TRUE(busy.empty());
          break;
      }
      switch (action.after) {
        case After::Same:
          EXPECT_EQ(zebGetBaseNodeLevel(h, 3), 12) << "still open";
          break;
        case After::Closed:
          EXPECT_EQ(zebGetBaseNodeLevel(h, 3), 0) << "closed";
          break;
        case After::Destroyed:
          EXPECT_EQ(zebGetBaseNodeLevel(h, 3), 12) << "still open";
          EXPECT_EQ(zebGetTotalABases(h), 0) << "destroyed";
          break;
        case After::Cleared:
          EXPECT_EQ(zebGetTotalABases(h), 1) << "cleared";
          break;
      }
      zebClose(h);
    }
  std::remove(memoryFile().c_str());
}

// What a refusal leaves: the same export works once the running call is
// over, and a write then prunes as due.
TEST(CallbackContainment, RefusedWritesWorkAfterTheWalkAndPruneThen) {
  const unsigned short h = prunedOnEveryWrite();
  setFrame(h, baboon());
  const Action& write = actions()[0];
  g_inside = Inside{h, &write, 0};
  zebtest::ErrorCapture capture;
  zebDoForEach_64S(h, visitBase, 0);
  ASSERT_EQ(capture.reports.size(), 1u);
  const int bases = zebGetTotalABases(h);
  capture.clear();
  setFrame(h, scene());
  zeb64S v = 91;
  zebWrite_64S(h, 300, 200, 80, 80, &v, false);  // new bases: pruning is due
  EXPECT_TRUE(capture.reports.empty());
  // Every older base failed the use-count test and went.
  EXPECT_LT(zebGetTotalABases(h), bases);
  zebClose(h);
}

// Looking is allowed from anywhere: the getters answer inside a visitor and
// the threshold callback, and the threshold callback's result is the leaf's.
TEST(CallbackContainment, GettersAnswerInsideHeldCallbacks) {
  const unsigned short h = prunedOnEveryWrite();
  const int bases = zebGetTotalABases(h);
  static int s_bases, s_handle;
  s_handle = h;
  s_bases = -1;
  zebDoForEach_64S(
      h,
      [](int, int, const short*, void*, int, int, int, int, int, short, int) {
        s_bases = zebGetTotalABases(s_handle);
        return false;
      },
      0);
  EXPECT_EQ(s_bases, bases);
  s_bases = -1;
  zebSetRcgTrdFunc_64S(h, [](int, int, const short*, void*, int, int*) {
    s_bases = zebGetPackedDataSize(s_handle) > 0 ? zebGetTotalABases(s_handle) : -2;
    zebSetRcgTrdFunc_64S(s_handle, sameThreshold);  // installing another is allowed
    return -1;                                      // no distance is within it
  });
  setFrame(h, baboon());
  zebtest::ErrorCapture capture;
  EXPECT_FALSE(zebRead_64S(h, kObject.x, kObject.y, 80, 80, nullptr, nullptr, nullptr, nullptr,
                           nullptr, false));
  EXPECT_EQ(s_bases, bases);
  EXPECT_TRUE(capture.reports.empty());
  // The function installed from inside is the one the next search calls.
  EXPECT_TRUE(zebRead_64S(h, kObject.x, kObject.y, 80, 80, nullptr, nullptr, nullptr, nullptr,
                          nullptr, false));
  zebClose(h);
}

// A release asked for from a visitor stops the walk: no visit follows, the
// walk reports that it did not complete, and the release happens as it
// returns.
TEST(CallbackContainment, ReleasingFromAVisitorStopsTheWalk) {
  static unsigned short s_handle;
  static int s_visits;
  static bool s_destroy;
  for (bool nodes : {false, true})
    for (bool destroy : {false, true}) {
      SCOPED_TRACE(std::string(nodes ? "cluster walk, " : "base walk, ") +
                   (destroy ? "destroy" : "close"));
      s_handle = prunedOnEveryWrite();
      s_visits = 0;
      s_destroy = destroy;
      auto release = [] {
        ++s_visits;
        if (s_destroy)
          zebDestroy(s_handle);
        else
          zebClose(s_handle);
        return true;
      };
      static std::function<bool()> s_release;
      s_release = release;
      const bool complete = nodes ? zebDoForEachNode(
                                        s_handle,
                                        [](int, int, const short*, int, int, int64_t*, int, short,
                                           int) { return s_release(); },
                                        0)
                                  : zebDoForEach_64S(
                                        s_handle,
                                        [](int, int, const short*, void*, int, int, int, int, int,
                                           short, int) { return s_release(); },
                                        0);
      EXPECT_FALSE(complete);
      EXPECT_EQ(s_visits, 1);
      EXPECT_EQ(zebGetTotalABases(s_handle), 0);
      EXPECT_EQ(zebGetBaseNodeLevel(s_handle, 3), destroy ? 12 : 0);
      zebClose(s_handle);
    }
}
