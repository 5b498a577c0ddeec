// Saving the index when anything can fail or the process can die: every
// step of a save (creating the temporary, each write, flushing to disk,
// setting the mode, closing, renaming, flushing the folder) made to fail in
// turn, and the saving process killed at each of them and at random points
// inside the writes. The previous index must load every time, and a later
// run must neither trip over what a dead save left nor keep it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "DataHeader.h"
#include "SafeFile.h"
#include "zeb062/AssociativeMemory.h"

using namespace avi2zeb;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

std::vector<std::string> folderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The temporaries of saves of current.dat in `folder`.
std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : folderNames(folder))
    if (name.rfind(TemporaryPrefix("current.dat"), 0) == 0) found.push_back(name);
  return found;
}

// An index of real recognition data: `films` slide films trained into a
// 64S memory as the indexer does, packed, with the film table.
struct Index {
  DataHeader header;
  std::vector<uint8_t> packed;
  DataSections sections;
};

Index makeIndex(int films) {
  Index index;
  const unsigned short h = zebOpen(ZEB_KEY_64S);
  zebCreate(h, 288, 216, 3, 1, 1);
  const char* pictures[] = {"baboon.jpg", "fruits.jpg", "butterfly.jpg", "building.jpg"};
  for (int f = 0; f < films; ++f) {
    cv::Mat grey;
    cv::cvtColor(apptest::samplePicture(pictures[f % 4], {320, 240}), grey, cv::COLOR_BGR2GRAY);
    zebSetImageAsArray(h, grey.cols, grey.rows, grey.ptr(), nullptr);
    zeb64S value = (int64_t{f} << 32) | 1000;
    zebWrite_64S(h, 16, 12, 288, 216, &value, f == 0);
    index.header.appendFilm("film " + std::to_string(f), 4000 + f);
  }
  index.header.setPackedSize(zebGetPackedDataSize(h));
  index.packed.resize(static_cast<size_t>(zebGetPackedDataSize(h)));
  zebWritePackedData(h, index.packed.data());
  zebClose(h);
  return index;
}

bool save(const std::string& path, const Index& index, std::string* error = nullptr) {
  return writeDataFile(path, index.header, index.packed, index.sections, error);
}

// The file at `path` is the whole of `index`, and the engine takes its block.
void expectLoads(const std::string& path, const Index& index) {
  const ParsedDataFile parsed = readDataFile(path);
  ASSERT_EQ(parsed.status, DataFileStatus::Ok) << describe(parsed);
  EXPECT_EQ(parsed.header.count(), index.header.count());
  EXPECT_EQ(parsed.packed, index.packed);
  const unsigned short h = zebOpen(ZEB_KEY_64S);
  EXPECT_TRUE(zebReadPackedDataSized(h, parsed.packed.data(), parsed.packed.size()));
  EXPECT_GT(zebGetTotalABases(h), 1);
  zebClose(h);
}

// Every call of the fault hook, in order.
struct Point {
  SaveStep step;
  size_t bytes;
};

// Records the points of one save; writes are cut into pieces of at most
// `chunk` bytes so that there are many of them.
std::vector<Point> pointsOfASave(const std::string& path, const Index& index, size_t chunk) {
  static std::vector<Point>* seen;
  static size_t limit;
  std::vector<Point> points;
  seen = &points;
  limit = chunk;
  SetSaveFaultHookForTesting([](SaveStep step, size_t& bytes) {
    if (step == SaveStep::Write && bytes > limit) bytes = limit;
    seen->push_back({step, bytes});
    return false;
  });
  const bool saved = save(path, index);
  SetSaveFaultHookForTesting(nullptr);
  EXPECT_TRUE(saved);
  return points;
}

// The hook of one faulty save: fails (or, in a child, dies) at point
// `at`, cutting writes into `chunk` bytes.
struct Fault {
  size_t at = 0;
  size_t chunk = SIZE_MAX;
  bool die = false;
};
Fault fault;
size_t reached;

bool faultHook(SaveStep step, size_t& bytes) {
  if (step == SaveStep::Write && bytes > fault.chunk) bytes = fault.chunk;
  if (reached++ != fault.at) return false;
  if (fault.die) ::_exit(0);  // no clean-up at all, as after kill -9
  return true;
}

size_t countOf(const std::vector<Point>& points, SaveStep step) {
  return static_cast<size_t>(
      std::count_if(points.begin(), points.end(), [&](const Point& p) { return p.step == step; }));
}

// The child run of a save that dies: given by the environment, it saves the
// index in ZEB_DYING_SAVE_FROM over ZEB_DYING_SAVE_TO and dies at point
// ZEB_DYING_SAVE_AT with writes cut into ZEB_DYING_SAVE_CHUNK bytes.
// Run as a separate process (a fresh program, without the threads the
// engine's image library may have started) by the tests below; skipped
// otherwise.
TEST(SaveFaults, DISABLED_DyingSaveChild) {
  const char* from = std::getenv("ZEB_DYING_SAVE_FROM");
  if (!from) GTEST_SKIP() << "runs only as the child of a dying-save test";
  const ParsedDataFile parsed = readDataFile(from);
  ASSERT_EQ(parsed.status, DataFileStatus::Ok);
  fault.at = std::strtoull(std::getenv("ZEB_DYING_SAVE_AT"), nullptr, 10);
  fault.chunk = std::strtoull(std::getenv("ZEB_DYING_SAVE_CHUNK"), nullptr, 10);
  fault.die = true;
  reached = 0;
  SetSaveFaultHookForTesting(faultHook);
  writeDataFile(std::getenv("ZEB_DYING_SAVE_TO"), parsed.header, parsed.packed, parsed.sections);
  ::_exit(3);  // the point was never reached
}

// Runs a child that saves `from` over `to` and dies at point `at`. Returns
// its exit status: 0 when it died at the point, 3 when it finished the save.
int dieWhileSaving(const std::string& from, const std::string& to, size_t at, size_t chunk) {
  const std::string command = "ZEB_DYING_SAVE_FROM=" + apptest::shellQuoted(from) +
                              " ZEB_DYING_SAVE_TO=" + apptest::shellQuoted(to) +
                              " ZEB_DYING_SAVE_AT=" + std::to_string(at) +
                              " ZEB_DYING_SAVE_CHUNK=" + std::to_string(chunk) + " " +
                              apptest::shellQuoted(fs::read_symlink("/proc/self/exe").string()) +
                              " --gtest_also_run_disabled_tests "
                              "--gtest_filter=SaveFaults.DISABLED_DyingSaveChild >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Fails the save at each of its points in turn. Before the rename the
// previous index stays whole and loads; from the rename on the new one
// does. Never is a temporary left, and the next save succeeds.
TEST(SaveFaults, AFailureAtAnyStepKeepsALoadableIndexAndLeavesNoTemporary) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("current.dat");
  const Index before = makeIndex(2), after = makeIndex(3);
  ASSERT_TRUE(save(path, before));
  const std::vector<uint8_t> beforeBytes = fileBytes(path);

  const size_t chunk = 4096;
  const std::vector<Point> points = pointsOfASave(dir.file("probe.dat"), after, chunk);
  fs::remove(dir.file("probe.dat"));
  // Create, the writes, sync, mode, close, rename, folder sync.
  ASSERT_EQ(points.front().step, SaveStep::Create);
  ASSERT_EQ(points.back().step, SaveStep::SyncFolder);
  EXPECT_GE(countOf(points, SaveStep::Write), (DataHeader::size() + after.packed.size()) / chunk);
  for (SaveStep step : {SaveStep::Sync, SaveStep::Mode, SaveStep::Close, SaveStep::Rename})
    EXPECT_EQ(countOf(points, step), 1u) << static_cast<int>(step);

  bool renamed = false;
  for (size_t at = 0; at < points.size(); ++at) {
    SCOPED_TRACE(testing::Message() << "failure at point " << at << " (step "
                                    << static_cast<int>(points[at].step) << ")");
    ASSERT_TRUE(save(path, before));
    fault = Fault{at, chunk, false};
    reached = 0;
    SetSaveFaultHookForTesting(faultHook);
    std::string error;
    const bool saved = save(path, after, &error);
    SetSaveFaultHookForTesting(nullptr);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(error.empty());
    renamed = points[at].step == SaveStep::SyncFolder;
    if (renamed) {
      expectLoads(path, after);  // the rename happened: the new index is whole
    } else {
      EXPECT_EQ(fileBytes(path), beforeBytes);
      expectLoads(path, before);
    }
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"current.dat"});
    ASSERT_TRUE(save(path, after));
    expectLoads(path, after);
  }
  EXPECT_TRUE(renamed);
}

// Kills the saving process at every point of a save, and at random points
// inside its writes. Whatever it died at, the data file is the previous
// index or the new one, whole; the real program lists it; and a later save
// succeeds and, with the stale temporaries removed as the program does
// under its lock, leaves nothing behind.
TEST(SaveFaults, DyingAtAnyPointKeepsALoadableIndex) {
  apptest::ScratchFolder dir;
  const std::string path = dir.file("current.dat");
  const std::string next = dir.file("next.dat");
  const Index before = makeIndex(2), after = makeIndex(3);
  ASSERT_TRUE(save(path, before));
  ASSERT_TRUE(save(next, after));
  const std::vector<uint8_t> beforeBytes = fileBytes(path), afterBytes = fileBytes(next);
  fs::create_directory(dir.file("work"));
  const std::string target = dir.file("work/current.dat");

  std::mt19937 random(20261213);
  struct Run {
    size_t at, chunk;
  };
  std::vector<Run> runs;
  const size_t wholeChunk = SIZE_MAX / 2;
  const size_t points = pointsOfASave(dir.file("probe.dat"), after, wholeChunk).size();
  fs::remove(dir.file("probe.dat"));
  for (size_t at = 0; at < points; ++at) runs.push_back({at, wholeChunk});
  for (int i = 0; i < 12; ++i) {
    // Writes cut at random sizes, and death at a random one of the points.
    const size_t chunk = 1 + random() % 30000;
    const size_t pieces = (afterBytes.size() + chunk - 1) / chunk;
    runs.push_back({random() % (pieces + 6), chunk});
  }
  for (const Run& run : runs) {
    SCOPED_TRACE(testing::Message() << "death at point " << run.at << ", writes of " << run.chunk);
    fs::copy_file(path, target, fs::copy_options::overwrite_existing);
    ASSERT_EQ(dieWhileSaving(next, target, run.at, run.chunk), 0);
    const std::vector<uint8_t> left = fileBytes(target);
    EXPECT_TRUE(left == beforeBytes || left == afterBytes);
    expectLoads(target, left == beforeBytes ? before : after);
    const apptest::ProgramOutcome listed = apptest::runCommand(
        std::string(AVI2ZEB_PROGRAM) + " list --data " + apptest::shellQuoted(target));
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_TRUE(listed.has(left == beforeBytes ? "film 1" : "film 2")) << listed.output;

    // The later run: its save is not disturbed by what was left, and the
    // clean-up takes exactly the dead save's temporary.
    const size_t stale = temporaries(dir.file("work")).size();
    EXPECT_LE(stale, 1u);
    ASSERT_TRUE(save(target, before));
    EXPECT_EQ(RemoveStaleTemporaries(target), static_cast<int>(stale));
    EXPECT_TRUE(temporaries(dir.file("work")).empty());
    expectLoads(target, before);
  }
}
