// Exports of the packed data image and of the memory file.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "frame/Export.h"
#include "persist/PackedFormat.h"
#include "tree/Tree.h"

using namespace zeb;

namespace {

int64_t lengthArgument(size_t length) {
  return length > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(length);
}

// Runs body(Memory<D>&) for the memory's key type.
template <class F>
void withKeyType(CvAssociativeMemory& m, F&& body) {
  switch (m.keyType) {
    case 4:
      body(static_cast<Memory<4>&>(m));
      break;
    case 8:
      body(static_cast<Memory<8>&>(m));
      break;
    case 20:
      body(static_cast<Memory<20>&>(m));
      break;
    case 24:
      body(static_cast<Memory<24>&>(m));
      break;
    default:
      break;
  }
}

// The optimisation before saving: the pruning pass over the active root for
// the three narrower types, the whole-tree pass for 192U.
template <size_t D>
void optimiseBeforeSave(Memory<D>& m) {
  if constexpr (D == 24) {
    m.optimizeTree();
  } else {
    int64_t counter = 0;
    m.optimise(m.activeRoot(), false, counter, m.active().basesTotal);
  }
}

class File {
 public:
  File(const char* name, const char* mode) : f_(std::fopen(name, mode)) {}
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  explicit operator bool() const { return f_ != nullptr; }
  std::FILE* get() const { return f_; }
  // Closes the stream; false when buffered bytes could not be written.
  bool close() {
    if (!f_) return true;
    const bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }

 private:
  std::FILE* f_;
};

// Bytes left from the current position to the end, or -1 when unknown.
int64_t bytesLeft(std::FILE* f) {
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  if (std::fseek(f, here, SEEK_SET) != 0) return -1;
  return end < here ? -1 : static_cast<int64_t>(end - here);
}

bool tagAccepted(const uint8_t* header) {
  char tag[packed::kFileTagBytes + 1] = {};
  std::memcpy(tag, header, packed::kFileTagBytes);
  unsigned version = 0;
  if (std::sscanf(tag, "AMv0.%u", &version) != 1) return false;
  return static_cast<int32_t>(version) <= static_cast<int32_t>(packed::kFileVersion);
}

}  // namespace

extern "C" {

ZEB_API int zebGetPackedDataSize(int handle) {
  return withMemory(handle, "CvAssociativeMemory::GetPackedDataSize", 0,
                    [&](CvAssociativeMemory& m) {
                      const int64_t size = m.packedSize();
                      return size > INT_MAX ? 0 : static_cast<int>(size);
                    });
}

ZEB_API void zebWritePackedData(int handle, void* data) {
  withMemory(handle, "CvAssociativeMemory::WritePackedData", 0, [&](CvAssociativeMemory& m) {
    if (!data) return report(err::WritePackedNull), 0;
    if (!m.created()) return report(err::WritePackedNotCreated), 0;
    m.writePacked(static_cast<uint8_t*>(data));
    return 0;
  });
}

ZEB_API void zebReadPackedData(int handle, const void* data) {
  withMemory(handle, "CvAssociativeMemory::ReadPackedData", 0, [&](CvAssociativeMemory& m) {
    if (refusedWhileBusy(m, "CvAssociativeMemory::ReadPackedData")) return 0;
    m.readPacked(static_cast<const uint8_t*>(data), -1);
    return 0;
  });
}

ZEB_API bool zebReadPackedDataSized(int handle, const void* data, size_t length) {
  return withMemory(
      handle, "CvAssociativeMemory::ReadPackedData", false, [&](CvAssociativeMemory& m) {
        if (refusedWhileBusy(m, "CvAssociativeMemory::ReadPackedData")) return false;
        return m.readPacked(static_cast<const uint8_t*>(data), lengthArgument(length));
      });
}

ZEB_API bool zebCheckPackedData(int handle, const void* data, size_t length) {
  return withMemory(
      handle, "CvAssociativeMemory::CheckPackedData", false, [&](CvAssociativeMemory& m) {
        return m.checkPacked(static_cast<const uint8_t*>(data), lengthArgument(length), false);
      });
}

ZEB_API bool zebSave(int handle, const char* fileName, bool skipOptimization) {
  return withMemory(handle, "CvAssociativeMemory::Save", false, [&](CvAssociativeMemory& m) {
    if (!fileName) return false;
    if (refusedWhileBusy(m, "CvAssociativeMemory::Save")) return false;
    if (!m.created()) return report(err::WritePackedNotCreated), false;
    if (!skipOptimization) withKeyType(m, [](auto& typed) { optimiseBeforeSave(typed); });
    const int64_t size = m.packedSize();
    if (size > INT32_MAX) return false;
    std::vector<uint8_t> image(static_cast<size_t>(size));
    m.writePacked(image.data());

    uint8_t header[packed::kFileHeaderBytes] = {};
    std::snprintf(reinterpret_cast<char*>(header), packed::kFileTagBytes, "AMv0.%u",
                  packed::kFileVersion);
    packed::put32(header + packed::kFileTagBytes, static_cast<uint32_t>(size));

    File file(fileName, "wb");
    if (!file) return false;
    bool complete = std::fwrite(header, 1, sizeof header, file.get()) == sizeof header;
    complete = std::fwrite(image.data(), 1, image.size(), file.get()) == image.size() && complete;
    return file.close() && complete;
  });
}

ZEB_API bool zebLoad(int handle, const char* fileName) {
  return withMemory(handle, "CvAssociativeMemory::Load", false, [&](CvAssociativeMemory& m) {
    if (!fileName) return false;
    if (refusedWhileBusy(m, "CvAssociativeMemory::Load")) return false;
    File file(fileName, "rb");
    if (!file) return false;
    uint8_t header[packed::kFileHeaderBytes];
    if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) return false;
    if (!tagAccepted(header)) return false;
    const int32_t size = static_cast<int32_t>(packed::get32(header + packed::kFileTagBytes));
    if (size < 0) return false;
    // A damaged size must not make us allocate more than the file holds.
    const int64_t left = bytesLeft(file.get());
    if (left >= 0 && left < size) return false;
    std::vector<uint8_t> image(std::max<size_t>(static_cast<size_t>(size), 1));
    if (std::fread(image.data(), 1, static_cast<size_t>(size), file.get()) !=
        static_cast<size_t>(size))
      return false;
    m.readPacked(image.data(), size);
    return true;
  });
}

}  // extern "C"
