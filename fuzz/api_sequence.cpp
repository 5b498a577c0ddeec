// Fuzz target of the library's interface as a whole: each input is a program
// of random calls of the exports on random handles (open, closed, never
// opened, out of range), with random rectangles, frames, parameters, packed
// images and memory files, image headers with hostile steps, regions of
// interest and sizes, and creation with extreme sizes. Recognition and
// tracking notifications, walk visitors and the threshold callback make
// random calls back into the library, closing or rebuilding the memory whose
// call is running among them. Run under AddressSanitizer and UBSan. Checked
// properties besides "no crash, leak or undefined behaviour": statistics stay
// sane; a walk's tree does not change while its visitors run; a packed image written by a memory is
// accepted by a fresh memory of its type and reads back to the same bytes; a memory file saved
// without optimisation loads into a fresh memory as the same tree.
#include <fuzzer/FuzzedDataProvider.h>
#include <opencv2/core/core_c.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "frame/KeyTypes.h"
#include "zeb062/AssociativeMemory.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "api_sequence: property failed: %s\n", what);
    std::abort();
  }
}

int quiet(int, const char*, const char*, const char*, int, void*) { return 0; }

std::string scratchFile;  // one memory file per process, in a private folder

// Handles a program works on: a few slots that open and close, plus raw
// values that never resolve.
constexpr int kSlots = 3;
std::array<unsigned short, kSlots> slots;

FuzzedDataProvider* in = nullptr;
bool trace = false;  // ZEB_API_TRACE set: each call is printed (to replay a crash)
int depth = 0;       // nesting of callbacks that call back into the library
// The handle of the last typed call or walk: what the threshold callback and
// the visitors call back into.
int inner = ZEB_NO_HANDLE;
// The bases of the memory of the innermost walk when it started.
int walkBases = -1;

int anyHandle() {
  switch (in->ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return -1;
    case 1:
      return ZEB_NO_HANDLE;
    case 2:
      return 0x10000 | slots[0];  // only the low 16 bits count
    case 3:
      return in->ConsumeIntegral<int>();
    default:
      return slots[static_cast<size_t>(in->ConsumeIntegralInRange<int>(0, kSlots - 1))];
  }
}

short anyKeyType() {
  if (in->ConsumeIntegralInRange<int>(0, 15) == 0) return in->ConsumeIntegral<short>();
  return static_cast<short>(
      zeb::kKeyTypeCodes[in->ConsumeIntegralInRange<size_t>(0, std::size(zeb::kKeyTypeCodes) - 1)]);
}

double anyValue() {
  switch (in->ConsumeIntegralInRange<int>(0, 11)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return std::numeric_limits<double>::infinity();
    case 2:
      return -std::numeric_limits<double>::infinity();
    case 3:
      return 1e-7;
    case 4:
      return 3e9;
    case 5:
      return -3e9;
    case 6:
      return 1e300;
    case 7:
      return std::numeric_limits<double>::denorm_min();
    case 8:
      return in->ConsumeIntegralInRange<int>(-5, 100000);
    default:
      return in->ConsumeFloatingPointInRange<double>(-10.0, 10.0);
  }
}

// A rectangle near the frames' sizes, sometimes anywhere.
void anyRect(int& x, int& y, int& w, int& h) {
  if (in->ConsumeIntegralInRange<int>(0, 15) == 0) {
    x = in->ConsumeIntegral<int>();
    y = in->ConsumeIntegral<int>();
    w = in->ConsumeIntegral<int>();
    h = in->ConsumeIntegral<int>();
    return;
  }
  x = in->ConsumeIntegralInRange<int>(-10, 100);
  y = in->ConsumeIntegralInRange<int>(-10, 80);
  w = in->ConsumeIntegralInRange<int>(-5, 140);
  h = in->ConsumeIntegralInRange<int>(-5, 110);
}

// A textured frame; its size and texture come from the input.
std::vector<uint8_t> anyFrame(int& w, int& h) {
  w = in->ConsumeIntegralInRange<int>(0, 128);
  h = in->ConsumeIntegralInRange<int>(0, 96);
  const uint32_t seed = in->ConsumeIntegral<uint32_t>();
  std::vector<uint8_t> p(static_cast<size_t>(w) * static_cast<size_t>(h) + 1);
  uint32_t state = seed;
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      state = state * 1664525u + 1013904223u;
      p[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(
          (c * (2 + seed % 5) + r * (3 + seed % 3) + ((c / 9 + r / 7) % 2) * 90 + (state >> 27)) &
          0xFF);
    }
  return p;
}

void call(int handle);  // one random call; also what callbacks do

// From inside a callback, now and then: one random call on the memory whose
// call runs the callback.
void callBack() {
  if (depth >= 2 || in->remaining_bytes() == 0) return;
  if (in->ConsumeIntegralInRange<int>(0, 3) != 0) return;
  ++depth;
  call(inner);
  --depth;
}

// The per-type exports as one table.
template <class T>
struct Family {
  void (*write)(int, int, int, int, int, const T*, bool);
  bool (*read)(int, int, int, int, int, int*, T**, int64_t*, int64_t*, double*, bool);
  void (*remove)(int, const T*);
  int (*removeMasked)(int, const T*, const T*);
  bool (*forEach)(int, ZebBaseVisitor, int);
  int (*recognise)(int, RcgAMFunc, void*);
  void* (*recogniseArray)(int, int*);
  int (*track)(int, RcgAMFunc, void*, int, double, double);
  void* (*trackArray)(int, int*, int, double, double);
  void (*setThreshold)(int, RcgTrdFunc);
};

#define ZEB_FAMILY(S, T)                                                                     \
  Family<T> {                                                                                \
    zebWrite_##S, zebRead_##S, zebRemoveWithId_##S, zebRemoveWithMask_##S, zebDoForEach_##S, \
        zebObjectRecognition_##S,                                                            \
        [](int h, int* n) -> void* { return zebObjectRecognition_sq_##S(h, n); },            \
        zebObjectTracking_##S,                                                               \
        [](int h, int* n, int a, double c, double s) -> void* {                              \
          return zebObjectTracking_sq_##S(h, n, a, c, s);                                    \
        },                                                                                   \
        zebSetRcgTrdFunc_##S                                                                 \
  }
const Family<zeb64S> k64S = ZEB_FAMILY(64S, zeb64S);

// Callbacks: they look at what they are given and sometimes call back.
void notify(int type, void* data, RecognitionResult* result, void* userParam) {
  if (result) {
    require(std::isfinite(result->similarity), "a reported similarity is finite");
    require(result->totalBases >= 0, "a reported base count is not negative");
  }
  if (data) {
    volatile uint8_t first = *static_cast<uint8_t*>(data);
    (void)first;
  }
  if (!userParam || depth >= 2 || in->remaining_bytes() == 0) return;
  if (in->ConsumeIntegralInRange<int>(0, 3) != 0) return;
  ++depth;
  call(*static_cast<int*>(userParam));
  --depth;
  (void)type;
}

int thresholdOf(int keyWidth, int keyHeight, const short* key, void* data, int distance,
                int* rect) {
  if (key && keyWidth > 0 && keyHeight > 0) {
    volatile short last = key[keyWidth * keyHeight - 1];
    (void)last;
  }
  (void)data;
  (void)rect;
  callBack();
  return distance + 1;
}

// The walk's memory keeps its bases while the walk runs: what a visitor
// asks for is refused or deferred.
void checkWalkUnchanged(int walked) {
  require(zebGetTotalABases(walked) == walkBases, "a walk's tree does not change under it");
}

bool visitBase(int keyWidth, int keyHeight, const short* key, void*, int, int, int, int, int, short,
               int stopAfter) {
  static int seen = 0;
  if (key && keyWidth > 0 && keyHeight > 0) {
    volatile short last = key[keyWidth * keyHeight - 1];
    (void)last;
  }
  const int walked = inner;
  callBack();
  checkWalkUnchanged(walked);
  return stopAfter == 0 || ++seen % stopAfter != 0;
}

bool visitNode(int keyWidth, int keyHeight, const short* key, int, int, int64_t* useTotal, int,
               short, int stopAfter) {
  static int seen = 0;
  if (key && keyWidth > 0 && keyHeight > 0) {
    volatile short last = key[keyWidth * keyHeight - 1];
    (void)last;
  }
  if (useTotal) {
    volatile int64_t total = *useTotal;
    (void)total;
  }
  const int walked = inner;
  callBack();
  checkWalkUnchanged(walked);
  return stopAfter == 0 || ++seen % stopAfter != 0;
}

// Runs a walk on `handle` with the visitors' bookkeeping set, and restores
// it for the walk around it.
template <class Walk>
void walk(int handle, Walk&& run) {
  const int outerHandle = inner, outerBases = walkBases;
  inner = handle;
  walkBases = zebGetTotalABases(handle);
  run();
  inner = outerHandle;
  walkBases = outerBases;
}

// Reads every record of a result array; `count` is -7 when the call was
// given no count.
template <class Record>
void touchRecords(const void* records, int count) {
  if (!records || count == -7) return;
  require(count > 0 && count < 1000000, "a result array has a sane count");
  const auto* r = static_cast<const Record*>(records);
  volatile int sum = 0;
  for (int i = 0; i < count; ++i) sum = sum + r[i].type + r[i].trajectory.count;
}

template <class T, class Record>
void typedCall(const Family<T>& f, int handle, int op) {
  T value{};
  std::memset(&value, in->ConsumeIntegralInRange<int>(0, 3), sizeof value);
  int x, y, w, h;
  anyRect(x, y, w, h);
  static int held = 0;  // the handle a callback gets
  held = handle;
  inner = handle;
  switch (op) {
    case 0:
      f.write(handle, x, y, w, h, in->ConsumeBool() ? &value : nullptr, in->ConsumeBool());
      break;
    case 1: {
      int rect[4] = {};
      T* found = nullptr;
      int64_t id = 0, uses = 0;
      double similarity = 0;
      const bool optional = in->ConsumeBool();
      f.read(handle, x, y, w, h, in->ConsumeIntegralInRange<int>(0, 7) ? rect : nullptr,
             optional ? &found : nullptr, optional ? &id : nullptr, optional ? &uses : nullptr,
             optional ? &similarity : nullptr, in->ConsumeBool());
      if (found) {
        volatile uint8_t first = *reinterpret_cast<uint8_t*>(found);
        (void)first;
      }
      if (optional) require(std::isfinite(similarity), "a read's similarity is finite");
      break;
    }
    case 2:
      if (in->ConsumeBool()) {
        f.remove(handle, in->ConsumeBool() ? &value : nullptr);
      } else {
        T mask;
        std::memset(&mask, in->ConsumeIntegral<uint8_t>(), sizeof mask);
        const int before = zebGetTotalABases(handle);
        const int removed = f.removeMasked(handle, in->ConsumeBool() ? &value : nullptr,
                                           in->ConsumeBool() ? &mask : nullptr);
        require(removed >= 0 && removed == before - zebGetTotalABases(handle),
                "a masked removal counts the bases it removed");
      }
      break;
    case 3: {
      const bool visit = in->ConsumeBool();
      const int stopAfter = in->ConsumeIntegralInRange<int>(0, 5);
      walk(handle, [&] { f.forEach(handle, visit ? visitBase : nullptr, stopAfter); });
      break;
    }
    case 4:
      f.recognise(handle, in->ConsumeIntegralInRange<int>(0, 7) ? notify : nullptr,
                  in->ConsumeBool() ? &held : nullptr);
      break;
    case 5: {
      int count = -7;
      touchRecords<Record>(f.recogniseArray(handle, in->ConsumeBool() ? &count : nullptr), count);
      break;
    }
    case 6:
      f.track(handle, in->ConsumeIntegralInRange<int>(0, 7) ? notify : nullptr,
              in->ConsumeBool() ? &held : nullptr, in->ConsumeIntegral<int>(), anyValue(),
              anyValue());
      break;
    case 7: {
      int count = -7;
      touchRecords<Record>(f.trackArray(handle, in->ConsumeBool() ? &count : nullptr,
                                        in->ConsumeIntegral<int>(), anyValue(), anyValue()),
                           count);
      break;
    }
    default:
      f.setThreshold(handle, in->ConsumeBool() ? thresholdOf : nullptr);
      break;
  }
}

// typedCall of the family of the key type at `index` of the key-type table.
void typedCallOf(size_t index, int handle, int op) {
  size_t at = 0;
#define ZEB_TYPED_CALL_(CODE, S, T) \
  if (at++ == index) return typedCall<T, ZebResultRecord_##S>(ZEB_FAMILY(S, T), handle, op);
  ZEB_KEY_TYPES(ZEB_TYPED_CALL_)
#undef ZEB_TYPED_CALL_
}

// Offset of the deepest level (16-bit) in a packed image's header.
constexpr size_t kDeepestLevelOffset = 16;

// Whether a packed image written after reading `image` describes the same
// tree. The deepest level is the deepest any base ever reached, removed ones
// included; a reader recounts it from the bases it reads, so it may come back
// lower. Every other byte reads back unchanged.
bool sameTree(const std::vector<uint8_t>& image, std::vector<uint8_t> again) {
  if (again.size() != image.size() || image.size() < kDeepestLevelOffset + 2) return again == image;
  const auto level = [](const std::vector<uint8_t>& b) {
    return static_cast<int16_t>(b[kDeepestLevelOffset] | (b[kDeepestLevelOffset + 1] << 8));
  };
  if (level(again) > level(image)) return false;
  std::copy_n(image.begin() + kDeepestLevelOffset, 2, again.begin() + kDeepestLevelOffset);
  return again == image;
}

// A packed image of the memory, read back into a fresh memory of its type.
void packedRoundTrip(int handle) {
  const int size = zebGetPackedDataSize(handle);
  require(size >= 0, "a packed size is not negative");
  if (size == 0) return;
  std::vector<uint8_t> image(static_cast<size_t>(size));
  zebWritePackedData(handle, image.data());
  for (const size_t type : zeb::kKeyTypeCodes) {
    const unsigned short copy = zebOpen(static_cast<short>(type));
    if (copy == ZEB_NO_HANDLE) return;
    if (zebCheckPackedData(copy, image.data(), image.size())) {
      require(zebReadPackedDataSized(copy, image.data(), image.size()), "a sound image is read");
      std::vector<uint8_t> again(static_cast<size_t>(zebGetPackedDataSize(copy)));
      zebWritePackedData(copy, again.data());
      require(sameTree(image, again), "a packed image reads back to the same bytes");
    }
    zebClose(copy);
  }
}

// Saves without optimisation and loads into a fresh memory of each type; the
// memory's own type must give the same tree.
void fileRoundTrip(int handle) {
  if (!zebSave(handle, scratchFile.c_str(), true)) return;
  const int size = zebGetPackedDataSize(handle);
  std::vector<uint8_t> image(static_cast<size_t>(size));
  zebWritePackedData(handle, image.data());
  for (const size_t type : zeb::kKeyTypeCodes) {
    const unsigned short copy = zebOpen(static_cast<short>(type));
    if (copy == ZEB_NO_HANDLE) return;
    require(zebLoad(copy, scratchFile.c_str()), "a saved file is read");
    std::vector<uint8_t> again(static_cast<size_t>(zebGetPackedDataSize(copy)));
    if (!again.empty()) zebWritePackedData(copy, again.data());
    if (zebCheckPackedData(copy, image.data(), image.size()) && again.size() == image.size())
      require(sameTree(image, again), "a saved file loads as the same tree");
    zebClose(copy);
  }
}

void writeScratch(const std::vector<uint8_t>& bytes) {
  if (std::FILE* f = std::fopen(scratchFile.c_str(), "wb")) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

void checkStatistics(int handle) {
  require(zebGetTotalABases(handle) >= 0, "bases are not negative");
  require(zebGetClustersTotal(handle) >= 0, "clusters are not negative");
  require(zebGetCurIndex(handle) >= 0, "the current index is not negative");
  const int progress = zebGetProgress(handle);
  require(progress >= 0 && progress <= 100, "progress is 0 to 100");
  const ZebSize key = zebGetKeyImageSize(handle);
  const ZebSize base = zebGetBaseKeySize(handle);
  require(key.width >= 0 && key.height >= 0 && base.width >= 0 && base.height >= 0,
          "sizes are not negative");
  (void)zebGetTotalLevels(handle);
  (void)zebGetNodeTotalLevels(handle);
  (void)zebGetBaseNodeLevel(handle, in->ConsumeIntegral<short>());
  (void)zebGetWrRdCounter(handle);
}

// A step, offset or size: near the sound value, or anything.
int fieldNear(int sound) {
  switch (in->ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return in->ConsumeIntegral<int>();
    case 1:
      return -sound;
    case 2:
      return sound + in->ConsumeIntegralInRange<int>(-3, 3);
    case 3:
      return in->ConsumeIntegralInRange<int>(-2, 2) + (in->ConsumeBool() ? 100000 : INT_MAX - 2);
    default:
      return sound;
  }
}

// Rows of `rowBytes` bytes `step` apart lie inside `size` bytes.
bool rowsInside(int64_t rows, int64_t rowBytes, int64_t step, int64_t size) {
  return rows > 0 && rowBytes > 0 && step >= rowBytes &&
         (rows - 1) * static_cast<double>(step) + rowBytes <= static_cast<double>(size);
}

// zebSetImage with an IplImage or CvMat over a real frame, its fields often
// hostile. The library trusts what a header does not contradict (a CvMat
// says nothing of its buffer's length), so a header that is consistent but
// claims bytes past the frame is not passed, unless it is larger than a
// frame may be and refused before any pixel is read.
void hostileHeader(int handle) {
  int w, h;
  std::vector<uint8_t> frame = anyFrame(w, h);
  const int64_t size = static_cast<int64_t>(frame.size()) - 1;
  static constexpr int kTypes[] = {CV_8UC1, CV_8UC3, CV_16UC1, CV_8SC1};
  const int type = kTypes[in->ConsumeIntegralInRange<int>(0, 3)];
  const int elem = CV_ELEM_SIZE(type);
  if (in->ConsumeBool()) {
    CvMat mat = cvMat(std::max(h, 1), std::max(w / elem, 1), type, frame.data());
    mat.rows = fieldNear(mat.rows);
    mat.cols = fieldNear(mat.cols);
    mat.step = fieldNear(mat.step);
    const int64_t rowBytes = static_cast<int64_t>(mat.cols) * elem;
    const int64_t step = mat.step == 0 ? rowBytes : mat.step;
    const bool consistent = mat.rows > 0 && mat.cols > 0 && step >= rowBytes;
    const bool refusedBySize =
        type == CV_8UC1 && static_cast<int64_t>(mat.rows) * mat.cols > ZEB_MAX_FRAME_PIXELS;
    if (consistent && !refusedBySize && !rowsInside(mat.rows, rowBytes, step, size)) return;
    zebSetImage(handle, in->ConsumeIntegralInRange<int>(0, 15) ? &mat : nullptr, 0);
    return;
  }
  static constexpr int kDepths[] = {IPL_DEPTH_8U, IPL_DEPTH_16U, static_cast<int>(IPL_DEPTH_8S),
                                    12345};
  IplImage img;
  cvInitImageHeader(&img, cvSize(std::max(w, 1), std::max(h, 1)), IPL_DEPTH_8U, 1);
  cvSetData(&img, frame.data(), std::max(w, 1));
  img.imageSize = static_cast<int>(std::min<int64_t>(fieldNear(img.imageSize), size));
  img.width = fieldNear(img.width);
  img.height = fieldNear(img.height);
  img.widthStep = fieldNear(img.widthStep);
  if (in->ConsumeIntegralInRange<int>(0, 3) == 0) {
    img.depth = kDepths[in->ConsumeIntegralInRange<int>(0, 3)];
    img.nChannels = in->ConsumeIntegralInRange<int>(-1, 5);
  }
  IplROI roi{};
  if (in->ConsumeBool()) {
    roi.coi = in->ConsumeIntegralInRange<int>(0, 15) == 0 ? 1 : 0;
    roi.xOffset = fieldNear(in->ConsumeIntegralInRange<int>(0, std::max(w - 1, 0)));
    roi.yOffset = fieldNear(in->ConsumeIntegralInRange<int>(0, std::max(h - 1, 0)));
    roi.width = fieldNear(in->ConsumeIntegralInRange<int>(1, std::max(w, 1)));
    roi.height = fieldNear(in->ConsumeIntegralInRange<int>(1, std::max(h, 1)));
    img.roi = &roi;
  }
  zebSetImage(handle, &img, 0);
}

// zebSetImageAsArray with sizes beyond the frame bound over a small buffer:
// refused before a pixel is read or anything allocated.
void oversizedArray(int handle) {
  std::vector<uint8_t> small(64);
  static constexpr int kSides[] = {65535, INT_MAX, ZEB_MAX_FRAME_PIXELS, ZEB_MAX_FRAME_PIXELS + 1,
                                   2902,  4097};
  const int w = kSides[in->ConsumeIntegralInRange<int>(0, 5)];
  const int h = in->ConsumeBool() ? kSides[in->ConsumeIntegralInRange<int>(0, 5)]
                                  : in->ConsumeIntegralInRange<int>(1, 3000);
  if (static_cast<int64_t>(w) * h <= ZEB_MAX_FRAME_PIXELS) return;
  zebSetImageAsArray(handle, w, h, small.data(), nullptr);
}

void call(int handle) {
  const int op = in->ConsumeIntegralInRange<int>(0, 28);
  if (trace) std::fprintf(stderr, "%*scall %d on handle %d\n", 2 * depth, "", op, handle);
  switch (op) {
    case 0: {
      // Inside a callback this may close the memory whose call is running.
      const size_t slot = static_cast<size_t>(in->ConsumeIntegralInRange<int>(0, kSlots - 1));
      zebClose(slots[slot]);
      slots[slot] = zebOpen(anyKeyType());
      break;
    }
    case 1:
      zebClose(handle);
      break;
    case 2: {
      int w = in->ConsumeIntegralInRange<int>(-2, 130);
      int h = in->ConsumeIntegralInRange<int>(-2, 100);
      int levels = in->ConsumeIntegralInRange<int>(-2, 6);
      int trees = in->ConsumeIntegralInRange<int>(-1, 4);
      // Extreme sizes: what does not fit the bounds is refused before
      // anything is allocated, what fits stays small.
      switch (in->ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
          w = in->ConsumeIntegral<int>();
          break;
        case 1:
          h = in->ConsumeIntegral<int>();
          levels = in->ConsumeIntegral<int>();
          break;
        case 2:
          w = in->ConsumeIntegralInRange<int>(ZEB_MAX_KEY_IMAGE_SIDE - 2,
                                              ZEB_MAX_KEY_IMAGE_SIDE + 2);
          // A key image of the largest side is accepted, so its other side
          // stays a few rows: a square one would take gigabytes per tree.
          h = in->ConsumeBool() ? in->ConsumeIntegralInRange<int>(-2, 8)
                                : in->ConsumeIntegralInRange<int>(ZEB_MAX_KEY_IMAGE_SIDE - 2,
                                                                  ZEB_MAX_KEY_IMAGE_SIDE + 2);
          if (h > 8 && w <= ZEB_MAX_KEY_IMAGE_SIDE) w = ZEB_MAX_KEY_IMAGE_SIDE + 1;
          levels = in->ConsumeIntegralInRange<int>(-1, 16);
          break;
        case 3:
          trees = in->ConsumeBool()
                      ? in->ConsumeIntegral<int>()
                      : in->ConsumeIntegralInRange<int>(ZEB_MAX_TREES - 1, ZEB_MAX_TREES + 1);
          break;
        default:
          break;
      }
      if (trace) std::fprintf(stderr, "create %d %d %d %d\n", w, h, levels, trees);
      zebCreate(handle, w, h, levels, trees, in->ConsumeIntegral<int>());
      break;
    }
    case 3:
      zebDestroy(handle);
      break;
    case 4:
      zebSetActiveTree(handle, in->ConsumeIntegral<int>());
      break;
    case 5:
      zebClearTreeData(handle);
      break;
    case 6:
      zebSetParam(handle, in->ConsumeIntegralInRange<unsigned>(0, 12), anyValue());
      break;
    case 7: {
      int w, h;
      const std::vector<uint8_t> frame = anyFrame(w, h);
      zebSetImageAsArray(handle, w, h,
                         in->ConsumeIntegralInRange<int>(0, 15) ? frame.data() : nullptr, nullptr);
      break;
    }
    case 8:
      hostileHeader(handle);
      break;
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14: {
      const int typedOp = in->ConsumeIntegralInRange<int>(0, 8);
      typedCallOf(in->ConsumeIntegralInRange<size_t>(0, std::size(zeb::kKeyTypeCodes) - 1), handle,
                  typedOp);
      break;
    }
    case 15: {
      const bool visit = in->ConsumeBool();
      const int stopAfter = in->ConsumeIntegralInRange<int>(0, 5);
      walk(handle, [&] { zebDoForEachNode(handle, visit ? visitNode : nullptr, stopAfter); });
      break;
    }
    case 16:
      zebOptimizeAssociativeTree(handle);
      break;
    case 17: {
      int x, y, w, h;
      anyRect(x, y, w, h);
      const double e = zebEstimateOpportunityForTraining(handle, ZebRect{x, y, w, h});
      require(std::isfinite(e) && e >= 0 && e <= 1, "an estimate is within 0 to 1");
      break;
    }
    case 18:
      checkStatistics(handle);
      break;
    case 19:
      if (depth == 0) packedRoundTrip(handle);
      break;
    case 20: {
      // A packed image of the memory with some bytes changed, read sized.
      const int size = zebGetPackedDataSize(handle);
      if (size <= 0) break;
      std::vector<uint8_t> image(static_cast<size_t>(size));
      zebWritePackedData(handle, image.data());
      for (int n = in->ConsumeIntegralInRange<int>(0, 3); n > 0; --n)
        image[in->ConsumeIntegralInRange<size_t>(0, image.size() - 1)] ^=
            in->ConsumeIntegral<uint8_t>();
      const size_t length = in->ConsumeIntegralInRange<size_t>(0, image.size());
      zebReadPackedDataSized(anyHandle(), image.data(), length);
      break;
    }
    case 21: {
      const std::vector<uint8_t> bytes =
          in->ConsumeBytes<uint8_t>(in->ConsumeIntegralInRange<size_t>(0, 4096));
      zebCheckPackedData(handle, bytes.data(), bytes.size());
      if (in->ConsumeBool()) zebReadPackedDataSized(handle, bytes.data(), bytes.size());
      break;
    }
    case 22:
      if (depth == 0)
        fileRoundTrip(handle);
      else
        zebSave(handle, scratchFile.c_str(), in->ConsumeBool());
      break;
    case 23: {
      // A saved file with some bytes changed, or cut.
      if (!zebSave(handle, scratchFile.c_str(), in->ConsumeBool())) break;
      std::vector<uint8_t> bytes;
      if (std::FILE* f = std::fopen(scratchFile.c_str(), "rb")) {
        uint8_t buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
          bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
      }
      if (bytes.empty()) break;
      for (int n = in->ConsumeIntegralInRange<int>(0, 2); n > 0; --n)
        bytes[in->ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] ^=
            in->ConsumeIntegral<uint8_t>();
      bytes.resize(in->ConsumeIntegralInRange<size_t>(0, bytes.size()));
      writeScratch(bytes);
      zebLoad(anyHandle(), scratchFile.c_str());
      break;
    }
    case 24: {
      writeScratch(in->ConsumeBytes<uint8_t>(in->ConsumeIntegralInRange<size_t>(0, 4096)));
      zebLoad(handle, scratchFile.c_str());
      break;
    }
    case 25:
      zebRestartTimeForOptimization(handle);
      break;
    case 26: {
      // Write and read on a frame of their own: the commonest pair.
      int w, h;
      const std::vector<uint8_t> frame = anyFrame(w, h);
      zebSetImageAsArray(handle, w, h, frame.data(), nullptr);
      typedCall<zeb64S, ZebResultRecord_64S>(k64S, handle, 0);
      typedCall<zeb64S, ZebResultRecord_64S>(k64S, handle, 1);
      break;
    }
    case 27:
      oversizedArray(handle);
      break;
    default:
      zebSave(handle, nullptr, false);
      zebLoad(handle, nullptr);
      zebWritePackedData(handle, nullptr);
      zebReadPackedData(handle, nullptr);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zebRedirectError(quiet, nullptr, nullptr);
  trace = std::getenv("ZEB_API_TRACE") != nullptr;
  char folder[] = "/tmp/zeb-api-fuzz-XXXXXX";
  if (!::mkdtemp(folder)) std::abort();
  scratchFile = std::string(folder) + "/memory.am";
  static const std::string remove = folder;
  std::atexit([] {
    ::unlink(scratchFile.c_str());
    ::rmdir(remove.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  in = &provider;
  slots.fill(ZEB_NO_HANDLE);
  // Most programs start from a created memory with a frame.
  if (provider.ConsumeBool()) {
    slots[0] = zebOpen(anyKeyType());
    if (trace) std::fprintf(stderr, "start with a created memory\n");
    zebCreate(slots[0], provider.ConsumeIntegralInRange<int>(40, 96),
              provider.ConsumeIntegralInRange<int>(40, 72),
              provider.ConsumeIntegralInRange<int>(0, 3),
              provider.ConsumeIntegralInRange<int>(1, 2), provider.ConsumeBool());
    int w, h;
    const std::vector<uint8_t> frame = anyFrame(w, h);
    zebSetImageAsArray(slots[0], w, h, frame.data(), nullptr);
  }
  for (int calls = 0; calls < 64 && provider.remaining_bytes() > 0; ++calls) call(anyHandle());
  for (unsigned short& h : slots) {
    zebClose(h);
    h = ZEB_NO_HANDLE;
  }
  in = nullptr;
  return 0;
}
