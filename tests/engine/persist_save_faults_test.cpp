// Saving a memory file when anything can fail or the process can die: every
// step of a save (creating the temporary, each write, setting the mode,
// syncing, closing, renaming, syncing the folder) made to fail in turn, and
// the saving process killed at each of them, at random points inside the
// writes, and from outside at random times. The previous file must load
// every time.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "memory_file_support.h"
#include "persist/FileReplace.h"

namespace {

using namespace memfile;
using zeb::persist::SaveStep;
using zeb::persist::setSaveFaultHookForTesting;

// Every call of the fault hook, in order.
struct Point {
  SaveStep step;
  size_t bytes;
};

// The hook of one faulty save: fails (or dies) at point `at`, cutting
// writes into `chunk` bytes; records the points it passes.
struct Fault {
  size_t at = SIZE_MAX;
  size_t chunk = SIZE_MAX;
  bool die = false;
};
Fault fault;
std::vector<Point> passed;

bool faultHook(SaveStep step, size_t& bytes) {
  if (step == SaveStep::Write && bytes > fault.chunk) bytes = fault.chunk;
  const size_t at = passed.size();
  passed.push_back({step, bytes});
  if (at != fault.at) return false;
  if (fault.die) ::kill(::getpid(), SIGKILL);
  return true;
}

class SaveFaults : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    // The old file: one picture; the new: two pictures, one with the
    // shifted block (many more bases).
    zebCreate(before_, 288, 216, 3, 1, 1);
    cv::Mat f = zebtest::sampleGray("building.jpg", {320, 240});
    zebSetImageAsArray(before_, f.cols, f.rows, f.ptr(), nullptr);
    zeb64S v = 5;
    zebWrite_64S(before_, 16, 12, 288, 216, &v, false);
    train64(after_);
    file_ = path("tree.am");
    ASSERT_TRUE(save(before_));
    beforeBytes_ = readFile(file_);
    ASSERT_TRUE(save(after_));
    afterBytes_ = readFile(file_);
    ASSERT_NE(beforeBytes_, afterBytes_);
  }
  void TearDown() override {
    setSaveFaultHookForTesting(nullptr);
    ScratchTest::TearDown();
  }

  bool save(unsigned short h) { return zebSave(h, file_.string().c_str(), true); }

  // The points of a save of the new memory over the old file.
  std::vector<Point> pointsOfASave(size_t chunk) {
    EXPECT_TRUE(save(before_));
    fault = Fault{SIZE_MAX, chunk, false};
    passed.clear();
    setSaveFaultHookForTesting(faultHook);
    EXPECT_TRUE(save(after_));
    setSaveFaultHookForTesting(nullptr);
    return passed;
  }

  // The file is the old one or the new one, whole, and loads as that memory.
  // Returns true for the new one.
  bool expectWholeFile() {
    const Bytes left = readFile(file_);
    const bool isNew = left == afterBytes_;
    EXPECT_TRUE(isNew || left == beforeBytes_) << left.size() << " bytes";
    Handle loaded(ZEB_KEY_64S);
    EXPECT_TRUE(zebLoad(loaded, file_.string().c_str()));
    EXPECT_EQ(state(loaded), state(isNew ? after_ : before_));
    return isNew;
  }

  // Removes the temporaries a dead save left; returns how many there were.
  size_t removeTemporaries() {
    size_t found = 0;
    for (const std::string& name : names(dir_)) {
      if (name == "tree.am") continue;
      EXPECT_EQ(name.rfind(".tree.am.save-", 0), 0u) << name;
      EXPECT_EQ(name.size(), std::string(".tree.am.save-").size() + 10) << name;
      fs::remove(path(name));
      ++found;
    }
    return found;
  }

  Handle before_{ZEB_KEY_64S}, after_{ZEB_KEY_64S};
  fs::path file_;
  Bytes beforeBytes_, afterBytes_;
};

size_t countOf(const std::vector<Point>& points, SaveStep step) {
  return static_cast<size_t>(
      std::count_if(points.begin(), points.end(), [&](const Point& p) { return p.step == step; }));
}

// Fails the save at each of its points in turn. Before the rename the old
// file stays whole and loads; once renamed the new one does. No temporary
// is ever left, and the next save succeeds.
TEST_F(SaveFaults, AFailureAtAnyStepKeepsAWholeFileAndNoTemporary) {
  const size_t chunk = 4096;
  const std::vector<Point> points = pointsOfASave(chunk);
  ASSERT_EQ(points.front().step, SaveStep::Create);
  ASSERT_EQ(points.back().step, SaveStep::SyncFolder);
  EXPECT_GE(countOf(points, SaveStep::Write), afterBytes_.size() / chunk);
  for (SaveStep step : {SaveStep::Mode, SaveStep::Sync, SaveStep::Close, SaveStep::Rename})
    EXPECT_EQ(countOf(points, step), 1u) << static_cast<int>(step);

  for (size_t at = 0; at < points.size(); ++at) {
    SCOPED_TRACE(testing::Message() << "failure at point " << at << " (step "
                                    << static_cast<int>(points[at].step) << ")");
    ASSERT_TRUE(save(before_));
    fault = Fault{at, chunk, false};
    passed.clear();
    setSaveFaultHookForTesting(faultHook);
    const bool saved = save(after_);
    setSaveFaultHookForTesting(nullptr);
    EXPECT_FALSE(saved);
    EXPECT_EQ(expectWholeFile(), points[at].step == SaveStep::SyncFolder);
    EXPECT_EQ(names(dir_), std::vector<std::string>{"tree.am"});
    ASSERT_TRUE(save(after_));
    EXPECT_TRUE(expectWholeFile());
  }
}

// Kills the saving process (a child, SIGKILL) at every point of a save and
// at random points inside its writes. The file is the old one or, once
// renamed, the new one, whole; at most the dead save's temporary is left.
TEST_F(SaveFaults, KilledAtAnyPointKeepsAWholeFile) {
  const std::vector<Point> points = pointsOfASave(SIZE_MAX);
  std::mt19937 random(20261213);
  struct Run {
    Fault fault;
    int renamed;  // 1: the new file is in place, 0: the old, -1: either
  };
  std::vector<Run> runs;
  for (size_t at = 0; at < points.size(); ++at)
    runs.push_back({{at, SIZE_MAX, true}, points[at].step == SaveStep::SyncFolder ? 1 : 0});
  for (int i = 0; i < 12; ++i) {
    const size_t chunk = 1 + random() % 20000;
    const size_t pieces = (afterBytes_.size() + chunk - 1) / chunk;
    runs.push_back({{random() % (pieces + 8), chunk, true}, -1});
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(testing::Message()
                 << "death at point " << run.fault.at << ", writes of " << run.fault.chunk);
    ASSERT_TRUE(save(before_));
    const pid_t child = ::fork();
    if (child == 0) {
      fault = run.fault;
      passed.clear();
      setSaveFaultHookForTesting(faultHook);
      save(after_);
      ::_exit(3);  // the point was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const bool isNew = expectWholeFile();
    if (run.renamed >= 0) {
      EXPECT_EQ(isNew, run.renamed == 1);
    }
    EXPECT_LE(removeTemporaries(), 1u);
  }
}

// Kills a process that saves the two memories in turn, over and over, at
// random moments. Whenever it dies the file is one of them, whole.
TEST_F(SaveFaults, KilledFromOutsideKeepsAWholeFile) {
  std::mt19937 random(777);
  int midSave = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) {
        save(after_);
        save(before_);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    expectWholeFile();
    const size_t left = removeTemporaries();
    EXPECT_LE(left, 1u);
    midSave += static_cast<int>(left);
  }
  std::printf("killed in the middle of a save %d times of 25\n", midSave);
}

}  // namespace
