// Fuzz target of the data file's table reader (the film table and the
// versioned part read without the engine block) and of what is read from a
// table without building: a shard's place and the engine block's summary.
// Checked properties: the table reader accepts every file the whole reader
// accepts, with the same film table and sections but the derived ones, which
// it skips; it refuses nothing but
// what the whole reader refuses too, and accepts only files whose sole fault
// is in the engine block's bytes; a refused table yields no sections and
// says what is damaged.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DataHeader.h"
#include "DataTable.h"

using namespace avi2zeb;

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parts a table reader reads: the film table, and what follows the
  // engine block whose length the table gives.
  const uint8_t* tail = nullptr;
  if (size >= DataHeader::size()) {
    DataHeader header;
    std::memcpy(header.data(), data, DataHeader::size());
    const int64_t packed = header.packedSize();
    if (packed > 0 && size - DataHeader::size() > static_cast<uint64_t>(packed))
      tail = data + DataHeader::size() + packed;
    if (packed > 0) ReadPackedSummary(data + DataHeader::size(), size - DataHeader::size());
  }
  const ParsedDataFile table = parseDataFileTable(data, size, tail);
  const ParsedDataFile whole = parseDataFile(data, size);
  require(table.packed.empty());
  if (whole.status == DataFileStatus::Ok) {
    require(table.status == DataFileStatus::Ok);
    require(std::memcmp(table.header.data(), whole.header.data(), DataHeader::size()) == 0);
    // The same sections but the derived ones, which the table reader skips.
    size_t derived = 0;
    for (const Section& s : whole.sections.all()) derived += IsDerivedTag(s.tag) ? 1 : 0;
    require(table.sections.size() + derived == whole.sections.size());
    for (const Section& s : table.sections.all()) {
      require(!IsDerivedTag(s.tag));
      const Section* w = whole.sections.get(s.tag, s.film);
      require(w && w->payload == s.payload && w->version == s.version);
    }
  }
  if (table.status != DataFileStatus::Ok) {
    require(whole.status == table.status);
    require(table.sections.empty());
    require(!describe(table).empty());
    return 0;
  }
  require(whole.status == DataFileStatus::Ok || whole.status == DataFileStatus::EngineBlockDamaged);
  ShardPlace place;
  if (ReadShardPlace(table.sections, place)) require(place.shard >= 1);
  return 0;
}
