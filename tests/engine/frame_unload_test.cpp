// Unloading the library closes every memory still open. The library is
// loaded here with dlopen only (this program links nothing of it), so that
// dlclose really unloads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "zeb062/AssociativeMemory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#define ZEB_TEST_HEAP_COUNT 1
#endif

namespace {

#ifdef ZEB_TEST_HEAP_COUNT
size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
#endif

bool libraryLoaded() {
  void* h = dlopen(ZEB_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// The exports this test calls, looked up in a freshly loaded library.
struct Library {
  void* handle = nullptr;
  decltype(&zebOpen) open = nullptr;
  decltype(&zebClose) close = nullptr;
  decltype(&zebCreate) create = nullptr;
  decltype(&zebSetImageAsArray) setImage = nullptr;
  decltype(&zebWrite_64S) write64 = nullptr;
  decltype(&zebWrite_32S) write32 = nullptr;
  decltype(&zebGetTotalABases) bases = nullptr;

  bool load() {
    handle = dlopen(ZEB_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    open = reinterpret_cast<decltype(open)>(dlsym(handle, "zebOpen"));
    close = reinterpret_cast<decltype(close)>(dlsym(handle, "zebClose"));
    create = reinterpret_cast<decltype(create)>(dlsym(handle, "zebCreate"));
    setImage = reinterpret_cast<decltype(setImage)>(dlsym(handle, "zebSetImageAsArray"));
    write64 = reinterpret_cast<decltype(write64)>(dlsym(handle, "zebWrite_64S"));
    write32 = reinterpret_cast<decltype(write32)>(dlsym(handle, "zebWrite_32S"));
    bases = reinterpret_cast<decltype(bases)>(dlsym(handle, "zebGetTotalABases"));
    return open && close && create && setImage && write64 && write32 && bases;
  }
  void unload() {
    dlclose(handle);
    handle = nullptr;
  }
};

cv::Mat sampleFrame() {
  cv::Mat img = cv::imread(std::string(ZEB_OPENCV_SAMPLES) + "/baboon.jpg", cv::IMREAD_GRAYSCALE);
  if (!img.empty()) cv::resize(img, img, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
  return img;
}

// Opens memories of two key types with trees and frames, leaving a free
// slot between them; returns how many are open.
int openSeveralMemories(Library& lib, const cv::Mat& frame) {
  int open = 0;
  for (int i = 0; i < 5; ++i) {
    const bool narrow = i % 2 == 1;
    unsigned short h = lib.open(narrow ? ZEB_KEY_32S : ZEB_KEY_64S);
    EXPECT_EQ(h, i);
    lib.create(h, 288, 216, 3, 2, 1);
    lib.setImage(h, frame.cols, frame.rows, frame.ptr(), nullptr);
    for (int x = 0; x <= 300; x += 100) {
      if (narrow) {
        zeb32S v = x;
        lib.write32(h, x, 100, 288, 216, &v, true);
      } else {
        zeb64S v = x;
        lib.write64(h, x, 100, 288, 216, &v, true);
      }
    }
    EXPECT_GT(lib.bases(h), 3);
    ++open;
  }
  lib.close(2);
  return open - 1;
}

TEST(LibraryUnload, ClosesEveryMemoryStillOpen) {
  ASSERT_FALSE(libraryLoaded()) << "the library must not be loaded before the test loads it";
  const cv::Mat frame = sampleFrame();
  ASSERT_FALSE(frame.empty());

  {  // A first round settles what loading and the image library allocate once.
    Library lib;
    ASSERT_TRUE(lib.load());
    openSeveralMemories(lib, frame);
    for (int h = 0; h < 5; ++h) lib.close(h);
    lib.unload();
  }
#ifdef ZEB_TEST_HEAP_COUNT
  const size_t before = heapInUse();
#endif
  Library lib;
  ASSERT_TRUE(lib.load());
  EXPECT_EQ(openSeveralMemories(lib, frame), 4);
#ifdef ZEB_TEST_HEAP_COUNT
  // Four 641 x 481 integral images at least.
  EXPECT_GT(heapInUse(), before + 4 * 641 * 481 * sizeof(int32_t));
#endif
  lib.unload();
  ASSERT_FALSE(libraryLoaded()) << "dlclose did not unload the library";
#ifdef ZEB_TEST_HEAP_COUNT
  const size_t after = heapInUse();
  EXPECT_LT(after, before + 64 * 1024) << "heap in use grew from " << before << " to " << after;
#else
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memories left open leaked at unload";
#endif

  // Loaded again, the table starts empty.
  ASSERT_TRUE(lib.load());
  EXPECT_EQ(lib.open(ZEB_KEY_64S), 0);
  EXPECT_EQ(lib.bases(1), 0);
  lib.unload();
}

}  // namespace
