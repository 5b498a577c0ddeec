// The error convention: every report's exact fields, the handler that
// zebRedirectError installs, and the status that zebGetErrStatus keeps.
#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>

#include <functional>
#include <opencv2/core.hpp>
#include <string>

#include "TestSupport.h"
#include "zeb062/AssociativeMemory.h"

namespace {

using zebtest::ErrorCapture;

// Each test starts from a freshly opened 64S handle that is not created yet, plus a 320x240 grey
// frame held by the fixture; TearDown closes whatever h_ holds at the end, including a handle the
// test body reopened.
class ErrorReports : public ::testing::Test {
 public:
  void SetUp() override {
    frame_ = zebtest::sampleGray("baboon.jpg", cv::Size(320, 240));
    h_ = zebOpen(ZEB_KEY_64S);
    // A value below ZEB_NO_HANDLE means the open succeeded; failing here skips the test body.
    ASSERT_LT(h_, ZEB_NO_HANDLE);
  }
  void TearDown() override { zebClose(h_); }
  // Sets the 320x240 frame that every interest area below is checked against: x + width must stay
  // within 320 and y + height within 240.
  void setFrame() { zebSetImageAsArray(h_, frame_.cols, frame_.rows, frame_.ptr(), nullptr); }
  // Create has to come before the frame: the "read without frame" and "write without frame" cases
  // show that zebCreate after a frame leaves the image unset.
  void createAndSetFrame() {
    zebCreate(h_, 288, 216, 3, 1, 1);
    setFrame();
  }

  cv::Mat frame_;
  unsigned short h_ = ZEB_NO_HANDLE;
};

// One row per provoked failure: provoke gets the fixture and the handle, and the other fields are
// the status, function, message and source line that the last report must carry.
struct ReportCase {
  const char* name;
  std::function<void(ErrorReports&, int)> provoke;
  int code;
  const char* function;
  const char* message;
  int line;
};

TEST_F(ErrorReports, EachFailureReportsExactlyItsTableEntry) {
  zeb64S value = 1;
  zeb64S* data = nullptr;
  int rect[4];
  // rect and data are real outputs, so only the area and state checks can fail these reads.
  auto read = [&](int h, int x, int y, int w, int hh) {
    zebRead_64S(h, x, y, w, hh, rect, &data, nullptr, nullptr, nullptr, false);
  };
  // A three-channel 8-bit image in a legacy CvMat header, which SetImage refuses as an unsupported
  // format.
  cv::Mat colour(240, 320, CV_8UC3, cv::Scalar(10, 20, 30));
  CvMat colourHeader = cvMat(colour);
  const ReportCase cases[] = {
      {"null image", [](ErrorReports&, int h) { zebSetImage(h, nullptr, 0); }, -1,
       "CvAssociativeMemory::SetImage", "Inner function failed.", 2254},
      {"null array",
       [](ErrorReports&, int h) { zebSetImageAsArray(h, 320, 240, nullptr, nullptr); }, -1,
       "CvAssociativeMemory::SetImage", "Inner function failed.", 2254},
      {"three channels", [&](ErrorReports&, int h) { zebSetImage(h, &colourHeader, 0); },
       zeb::kStsUnsupportedFormat, "CvAssociativeMemory::SetImage",
       "Source images must have 8uC1 type", 2257},
      {"read left of frame",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         read(h, -1, 0, 100, 100);
       },
       zeb::kStsBadSize, "CvAssociativeMemory::Read", "Incorrect size of interest area", 2296},
      {"read below frame",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         // y = 141 with height 100 ends at 241, one row past the 240-row frame.
         read(h, 0, 141, 100, 100);
       },
       zeb::kStsBadSize, "CvAssociativeMemory::Read", "Incorrect size of interest area", 2296},
      {"read of zero height",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         read(h, 10, 10, 100, 0);
       },
       zeb::kStsBadSize, "CvAssociativeMemory::Read", "Incorrect size of interest area", 2296},
      {"read of negative width",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         // x = 200 lies inside the frame, so the area is refused only because the width is
         // negative.
         read(h, 200, 10, -150, 100);
       },
       zeb::kStsBadSize, "CvAssociativeMemory::Read", "Incorrect size of interest area", 2296},
      {"read not created",
       [&](ErrorReports& t, int h) {
         t.setFrame();
         // The area fits the frame, so the check that fails is the one for a created memory.
         read(h, 0, 0, 100, 100);
       },
       zeb::kStsNullPtr, "CvAssociativeMemory::Read", "Associative memory is not created", 2298},
      {"read without frame",
       [&](ErrorReports& t, int h) {
         t.setFrame();
         // Creating after the frame drops the image, so the created check passes and the image
         // check fails.
         zebCreate(h, 288, 216, 3, 1, 1);
         read(h, 0, 0, 100, 100);
       },
       zeb::kStsNullPtr, "CvAssociativeMemory::Read", "Source image is not set", 2299},
      {"write right of frame",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         // x = 221 plus width 100 ends at 321, one column past the frame.
         zebWrite_64S(h, 221, 0, 100, 100, &value, false);
       },
       zeb::kStsBadSize, "CvAssociativeMemory::Write", "Incorrect size interest area", 2334},
      {"write of negative size",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         zebWrite_64S(h, 300, 200, -288, -216, &value, false);
       },
       zeb::kStsBadSize, "CvAssociativeMemory::Write", "Incorrect size interest area", 2334},
      {"write of zero width",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         zebWrite_64S(h, 300, 200, 0, 16, &value, false);
       },
       zeb::kStsBadSize, "CvAssociativeMemory::Write", "Incorrect size interest area", 2334},
      {"write with no frame ever",
       [&](ErrorReports&, int h) {
         zebCreate(h, 288, 216, 3, 1, 1);
         // With no frame ever set, the area is checked against an empty frame, so this write fails
         // on its area before the image check is reached.
         zebWrite_64S(h, 0, 0, 100, 100, &value, false);
       },
       zeb::kStsBadSize, "CvAssociativeMemory::Write", "Incorrect size interest area", 2334},
      {"write not created",
       [&](ErrorReports& t, int h) {
         t.setFrame();
         // 16 + 288 = 304 and 12 + 216 = 228 both fit the frame, so only the missing creation is
         // reported.
         zebWrite_64S(h, 16, 12, 288, 216, &value, false);
       },
       zeb::kStsNullPtr, "CvAssociativeMemory::Write", "Associative memory is not created", 2336},
      {"write after destroy",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         // Destroy leaves the handle open but uncreated, which gives the same report as never
         // creating.
         zebDestroy(h);
         zebWrite_64S(h, 16, 12, 288, 216, &value, false);
       },
       zeb::kStsNullPtr, "CvAssociativeMemory::Write", "Associative memory is not created", 2336},
      {"write without frame",
       [&](ErrorReports& t, int h) {
         t.setFrame();
         zebCreate(h, 288, 216, 3, 1, 1);
         zebWrite_64S(h, 16, 12, 288, 216, &value, false);
       },
       zeb::kStsNullPtr, "CvAssociativeMemory::Write", "Source image is not set", 2337},
      {"write after failed frame",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         // The refused frame drops the image, but the area 16..304 still passes, so the write
         // reports a missing image after the SetImage report; this is the one case with two
         // reports.
         zebSetImage(h, nullptr, 0);
         zebWrite_64S(h, 16, 12, 288, 216, &value, false);
       },
       zeb::kStsNullPtr, "CvAssociativeMemory::Write", "Source image is not set", 2337},
      {"write null data",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         // Null data is checked only after creation and image, which every other write case passes
         // first.
         zebWrite_64S(h, 16, 12, 288, 216, nullptr, false);
       },
       zeb::kStsNullPtr, "CvAssociativeMemory::Write", "NULL apData pointer ", 2338},
      {"remove not created", [&](ErrorReports&, int h) { zebRemoveWithId_64S(h, &value); },
       zeb::kStsNullPtr, "CvAssociativeMemory::RemoveWithId", "Associative memory is not created",
       2412},
      {"remove null data",
       [&](ErrorReports& t, int h) {
         t.createAndSetFrame();
         zebRemoveWithId_64S(h, nullptr);
       },
       zeb::kStsNullPtr, "CvAssociativeMemory::RemoveWithId", "NULL apData pointer ", 2413},
  };
  // Each case reopens the handle and zeroes the status, so no state or status left by an earlier
  // case can satisfy the checks.
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    zebClose(h_);
    h_ = zebOpen(ZEB_KEY_64S);
    zebSetErrStatus(0);
    ErrorCapture errors;
    c.provoke(*this, h_);
    // Earlier steps of a case may report too (a refused frame); the failure
    // under test is the last report.
    ASSERT_FALSE(errors.reports.empty());
    const zebtest::ErrorReport& r = errors.reports.back();
    EXPECT_EQ(r.status, c.code);
    EXPECT_EQ(r.function, c.function);
    EXPECT_EQ(r.message, c.message);
    // Every report carries the same file name, whichever function raised it.
    EXPECT_EQ(r.file, "AssociativeMemory");
    EXPECT_EQ(r.line, c.line);
    // The kept status equals the code of the last report.
    EXPECT_EQ(zebGetErrStatus(), c.code);
    // Every other case must produce exactly its one report.
    if (std::string(c.name) != "write after failed frame") {
      EXPECT_EQ(errors.reports.size(), 1u);
    }
  }
}

// After one good write the counts are recorded; two refused writes and a refused read must then
// leave bases, index, read-write counter and rect as they were.
TEST_F(ErrorReports, FailedCallsChangeNothing) {
  createAndSetFrame();
  zeb64S value = 3;
  zebWrite_64S(h_, 16, 12, 288, 216, &value, false);
  const int bases = zebGetTotalABases(h_);
  const int64_t counter = zebGetWrRdCounter(h_);
  const int64_t index = zebGetCurIndex(h_);
  ErrorCapture errors;
  int rect[4] = {-5, -5, -5, -5};
  // Refused for null data.
  zebWrite_64S(h_, 16, 12, 288, 216, nullptr, true);
  // 100 + 288 = 388 runs past the 320-column frame.
  zebWrite_64S(h_, 100, 100, 288, 216, &value, true);
  EXPECT_TRUE(zebRead_64S(h_, 16, 12, 288, 216, rect, nullptr, nullptr, nullptr, nullptr, false));
  const int64_t afterRead = zebGetWrRdCounter(h_);
  // A successful read advances the read-write counter by one.
  EXPECT_EQ(afterRead, counter + 1);
  rect[0] = rect[1] = rect[2] = rect[3] = -5;
  // A failed Read returns the found flag the previous Read left.
  EXPECT_TRUE(zebRead_64S(h_, 100, 100, 288, 216, rect, nullptr, nullptr, nullptr, nullptr, false));
  // The two refused writes and the refused read each report; the good read reports nothing.
  EXPECT_EQ(errors.reports.size(), 3u);
  EXPECT_EQ(zebGetTotalABases(h_), bases);
  EXPECT_EQ(zebGetCurIndex(h_), index);
  EXPECT_EQ(zebGetWrRdCounter(h_), afterRead);
  // The refused read wrote no rectangle.
  EXPECT_EQ(rect[0], -5);
  EXPECT_EQ(rect[3], -5);
}

// Handles that name no open memory of the call's key type are ignored silently, with no report and
// no change of status.
TEST_F(ErrorReports, UnresolvedHandlesAreNeverReported) {
  createAndSetFrame();
  zeb32S narrow = 1;
  zeb64S value = 1;
  int rect[4];
  ErrorCapture errors;
  zebSetErrStatus(0);
  // None of these values names the handle opened in SetUp.
  for (int h : {1000, 65535, 999, -1}) {
    zebSetImage(h, nullptr, 0);
    zebSetImageAsArray(h, 0, 0, nullptr, nullptr);
    zebWrite_64S(h, -1, -1, 0, 0, nullptr, false);
    // A read on an unresolved handle returns false.
    EXPECT_FALSE(zebRead_64S(h, -1, -1, 0, 0, rect, nullptr, nullptr, nullptr, nullptr, false));
    zebRemoveWithId_64S(h, nullptr);
  }
  // A per-type export of the wrong family does not resolve either.
  zebWrite_32S(h_, -1, -1, 0, 0, &narrow, false);
  zebWrite_32S(h_, 16, 12, 288, 216, nullptr, false);
  zebRemoveWithId_160U(h_, nullptr);
  EXPECT_FALSE(zebRead_192U(h_, -1, 0, 0, 0, rect, nullptr, nullptr, nullptr, nullptr, false));
  EXPECT_TRUE(errors.reports.empty());
  EXPECT_EQ(zebGetErrStatus(), 0);
  // A created memory with no successful write keeps its single base, so none of these calls
  // reached the tree.
  EXPECT_EQ(zebGetTotalABases(h_), 1);
  (void)value;
}

// ---------------------------------------------------------------- handlers

struct Counter {
  // Number of reports this handler received.
  int calls = 0;
  // Status of the most recent report.
  int lastStatus = 0;
};

// Counts the report in the Counter passed as userdata and keeps its status; these tests never
// check the return value.
int countingHandler(int status, const char*, const char*, const char*, int, void* userdata) {
  auto* c = static_cast<Counter*>(userdata);
  ++c->calls;
  c->lastStatus = status;
  return 0;
}

// Behaves like countingHandler but has its own address, so the pointer zebRedirectError returns
// shows which handler was installed.
int otherHandler(int status, const char* f, const char* m, const char* file, int line, void* u) {
  return countingHandler(status, f, m, file, line, u);
}

TEST_F(ErrorReports, RedirectReturnsThePreviousHandlerAndNullRestoresTheDefault) {
  Counter a, b;
  // A non-null placeholder, so the check below sees the redirect overwrite it with the default
  // handler's null userdata.
  void* previousData = reinterpret_cast<void*>(0x1);
  ZebErrorCallback original = zebRedirectError(countingHandler, &a, &previousData);
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(previousData, nullptr);

  zebSetImage(h_, nullptr, 0);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(a.lastStatus, -1);

  // Each redirect returns the handler and userdata it replaces.
  EXPECT_EQ(zebRedirectError(otherHandler, &b, &previousData), countingHandler);
  EXPECT_EQ(previousData, &a);
  zebSetImage(h_, nullptr, 0);
  // Only the installed handler receives reports.
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);

  // The previous userdata is optional.
  EXPECT_EQ(zebRedirectError(countingHandler, &a, nullptr), otherHandler);

  // NULL goes back to the default handler: one line on standard error.
  EXPECT_EQ(zebRedirectError(nullptr, &b, &previousData), countingHandler);
  // The redirect that passed no previous-userdata pointer still installed &a along with
  // countingHandler.
  EXPECT_EQ(previousData, &a);
  ::testing::internal::CaptureStderr();
  cv::Mat colour(8, 8, CV_8UC3, cv::Scalar::all(0));
  CvMat header = cvMat(colour);
  // The default handler prints this unsupported-format report, and neither counter may change.
  zebSetImage(h_, &header, 0);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_NE(line.find("Source images must have 8uC1 type"), std::string::npos) << line;
  EXPECT_NE(line.find("CvAssociativeMemory::SetImage"), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(zeb::kStsUnsupportedFormat)), std::string::npos) << line;
  EXPECT_NE(line.find("2257"), std::string::npos) << line;
  // The only newline is the last character, so the report is a single line.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;

  // The default handler is what the first redirect returned, with no userdata.
  EXPECT_EQ(zebRedirectError(original, nullptr, &previousData), original);
  // Restoring the original handler hands back the default's null userdata.
  EXPECT_EQ(previousData, nullptr);
}

// The status holds the code of the last report, and only zebSetErrStatus changes it otherwise.
TEST_F(ErrorReports, StatusKeepsTheLastReportUntilSet) {
  ErrorCapture errors;
  zebSetErrStatus(0);
  EXPECT_EQ(zebGetErrStatus(), 0);
  zebSetImage(h_, nullptr, 0);
  // The null-image report's code, the -1 that the table above expects for that case.
  EXPECT_EQ(zebGetErrStatus(), zeb::kStsBackTrace);
  zeb64S value = 1;
  // On a handle that was never created or given a frame, the area check fails first, so the status
  // is a bad size rather than a null pointer.
  zebWrite_64S(h_, 16, 12, 288, 216, &value, false);  // no frame: area
  EXPECT_EQ(zebGetErrStatus(), zeb::kStsBadSize);
  // A good call does not clear it.
  setFrame();
  EXPECT_EQ(zebGetErrStatus(), zeb::kStsBadSize);
  zebSetErrStatus(zeb::kStsBadArg);
  EXPECT_EQ(zebGetErrStatus(), zeb::kStsBadArg);
  zebSetErrStatus(0);
  EXPECT_EQ(zebGetErrStatus(), 0);
  // Only the null image and the write reported; setting the status reports nothing.
  EXPECT_EQ(errors.reports.size(), 2u);
}

}  // namespace
