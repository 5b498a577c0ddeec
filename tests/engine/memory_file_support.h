// Helpers of the memory file tests: handles, the state of a memory, files
// as bytes, and memory files built byte by byte as the format describes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "zeb062/AssociativeMemory.h"

namespace memfile {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct Handle {
  explicit Handle(short type) : h(zebOpen(type)) {}
  ~Handle() { zebClose(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator unsigned short() const { return h; }
  unsigned short h;
};

inline Bytes pack(unsigned short h) {
  Bytes out(static_cast<size_t>(zebGetPackedDataSize(h)));
  if (!out.empty()) zebWritePackedData(h, out.data());
  return out;
}

struct State {
  Bytes image;
  int bases;
  int64_t index, counter;
  bool operator==(const State&) const = default;
};
inline State state(unsigned short h) {
  return {pack(h), zebGetTotalABases(h), zebGetCurIndex(h), zebGetWrRdCounter(h)};
}

inline Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void putLittle(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The 11-byte header: the tag and a zero byte in 7 bytes, the size S.
inline Bytes headerOf(const char* tag, int32_t size) {
  Bytes f(7, 0);
  std::memcpy(f.data(), tag, std::min<size_t>(std::strlen(tag), 7));
  putLittle(f, static_cast<uint32_t>(size), 4);
  return f;
}

// A file as the format describes it, without anything after the image.
inline Bytes fileOf(const char* tag, const Bytes& image, int32_t size) {
  Bytes f = headerOf(tag, size);
  f.insert(f.end(), image.begin(), image.end());
  return f;
}
inline Bytes fileOf(const char* tag, const Bytes& image) {
  return fileOf(tag, image, static_cast<int32_t>(image.size()));
}

inline constexpr uint8_t kTrailerMagic[8] = {0x89, 'A', 'M', 's', 'u', 'm', '\r', '\n'};
inline constexpr size_t kTrailerBytes = 44;

// The checksum trailer of a header and an image: magic, length, version,
// XXH3-64 of the header, XXH3-64 of the image, `extra` (the fields of a
// later version), XXH3-64 of the bytes before it, length.
inline Bytes trailerOf(const Bytes& header, const Bytes& image, uint32_t version = 1,
                       const Bytes& extra = {}) {
  const uint32_t length = static_cast<uint32_t>(kTrailerBytes + extra.size());
  Bytes t(std::begin(kTrailerMagic), std::end(kTrailerMagic));
  putLittle(t, length, 4);
  putLittle(t, version, 4);
  putLittle(t, XXH3_64bits(header.data(), 11), 8);
  putLittle(t, XXH3_64bits(image.data(), image.size()), 8);
  t.insert(t.end(), extra.begin(), extra.end());
  putLittle(t, XXH3_64bits(t.data(), t.size()), 8);
  putLittle(t, length, 4);
  return t;
}

// A file as zebSave writes it: the format's file, then the trailer.
inline Bytes savedFileOf(const Bytes& image, const char* tag = "AMv0.6") {
  Bytes f = fileOf(tag, image);
  const Bytes t = trailerOf(headerOf(tag, static_cast<int32_t>(image.size())), image);
  f.insert(f.end(), t.begin(), t.end());
  return f;
}

// A file of version 7, written by the releases before the trailer: tag, S,
// XXH3-64 of the image, low 32 bits of the XXH3-64 of the 19 bytes before,
// image.
inline Bytes hashedFileOf(const Bytes& image) {
  Bytes f = {'A', 'M', 'v', '0', '.', '7', 0};
  putLittle(f, image.size(), 4);
  putLittle(f, XXH3_64bits(image.data(), image.size()), 8);
  putLittle(f, static_cast<uint32_t>(XXH3_64bits(f.data(), f.size())), 4);
  f.insert(f.end(), image.begin(), image.end());
  return f;
}

// Reads a memory file as any reader of the format does: the tag (a version
// of 6 or less), S, then S bytes of image; what follows is not looked at.
inline std::optional<Bytes> imageAsTheFormatReadsIt(const Bytes& file) {
  if (file.size() < 11) return std::nullopt;
  char tag[8] = {};
  std::memcpy(tag, file.data(), 7);
  unsigned version = 0;
  if (std::sscanf(tag, "AMv0.%u", &version) != 1 || static_cast<int32_t>(version) > 6)
    return std::nullopt;
  uint32_t size = 0;
  for (int i = 3; i >= 0; --i) size = (size << 8) | file[7 + i];
  if (static_cast<int32_t>(size) < 0 || file.size() - 11 < size) return std::nullopt;
  return Bytes(file.begin() + 11, file.begin() + 11 + size);
}

// A 64S memory trained on two pictures (the first with the shifted block).
inline void train64(unsigned short h) {
  zebCreate(h, 288, 216, 3, 1, 1);
  const char* names[] = {"baboon.jpg", "fruits.jpg"};
  for (int i = 0; i < 2; ++i) {
    cv::Mat f = zebtest::sampleGray(names[i], {320, 240});
    zebSetImageAsArray(h, f.cols, f.rows, f.ptr(), nullptr);
    zeb64S v = 1000 + i;
    zebWrite_64S(h, 16, 12, 288, 216, &v, i == 0);
  }
}

// A folder of its own per test, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zeb_memfile_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }
  // Names in the folder, sorted.
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
      found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path dir_;
};

}  // namespace memfile
