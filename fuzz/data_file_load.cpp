// Fuzz target of the indexer's data file parser. Checked properties: an
// accepted file has a sound film count, titles of at most 63 characters and
// an engine block of exactly the announced size; writing the parsed parts
// back gives bytes that parse to the same result; a refused file yields no
// engine block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DataHeader.h"

using namespace avi2zeb;

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ParsedDataFile parsed = parseDataFile(data, size);
  if (parsed.status != DataFileStatus::Ok) {
    require(parsed.packed.empty());
    return 0;
  }
  const DataHeader& h = parsed.header;
  require(h.count() >= 0 && h.count() <= kMaxFilms);
  require(h.packedSize() > 0 && parsed.packed.size() == static_cast<size_t>(h.packedSize()));
  for (int i = 0; i < h.count(); ++i) {
    require(h.title(i).size() < kTitleSlotSize);
    require(h.findTitle(h.title(i)) <= i);
  }
  std::vector<uint8_t> again(h.data(), h.data() + DataHeader::size());
  again.insert(again.end(), parsed.packed.begin(), parsed.packed.end());
  const ParsedDataFile reparsed = parseDataFile(again.data(), again.size());
  require(reparsed.status == DataFileStatus::Ok);
  require(reparsed.packed == parsed.packed);
  require(std::memcmp(reparsed.header.data(), h.data(), DataHeader::size()) == 0);
  DataHeader grown = h;
  const int added = grown.appendFilm("fuzz", 1);
  require(added == (h.count() < kMaxFilms ? h.count() : -1));
  return 0;
}
