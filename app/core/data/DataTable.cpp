/*
 * Reads and writes the shard section that places a data file in its collection, reads the fixed
 * figures of the engine block's head, and wraps readDataFileWithoutEngine so a caller can also get
 * those figures.
 */
#include "DataTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "SafeFile.h"

namespace avi2zeb {

bool ReadShardPlace(const DataSections& sections, ShardPlace& place) {
  // Reset first: a file with no SHRD section is shard 1 with first film 0, and counts as sound.
  place = ShardPlace{};
  const Section* s = sections.get(kShardTag);
  if (!s) return true;
  // Only an 8-byte payload of version kShardVersion is understood: shard, then first film, both
  // little-endian. On false, place may still hold the figures read.
  if (s->version != kShardVersion || s->payload.size() != 8) return false;
  place.shard = GetU32(s->payload.data());
  place.firstFilm = GetU32(s->payload.data() + 4);
  // Shard numbers start at 1; the bound keeps firstFilm + kMaxFilms within INT32_MAX.
  return place.shard >= 1 && place.firstFilm <= static_cast<uint32_t>(INT32_MAX - kMaxFilms);
}

void StoreShardPlace(DataSections& sections, const ShardPlace& place) {
  std::vector<uint8_t> payload;
  PutU32(payload, place.shard);
  PutU32(payload, place.firstFilm);
  sections.put(kShardTag, kWholeIndex, kShardVersion, std::move(payload));
}

PackedSummary ReadPackedSummary(const uint8_t* packed, size_t size) {
  PackedSummary s;
  // Null or shorter than 40 bytes gives valid false with every figure zero.
  if (!packed || size < 40) return s;
  s.deepestLevel = static_cast<int16_t>(packed[16] | packed[17] << 8);
  s.bases = static_cast<int32_t>(GetU32(packed + 20));
  s.curIndex = static_cast<int64_t>(GetU64(packed + 24));
  s.wrRdCounter = static_cast<int64_t>(GetU64(packed + 32));
  // A negative base count marks the head as unsound.
  s.valid = s.bases >= 0;
  return s;
}

ParsedDataFile readDataFileTable(const std::string& path, PackedSummary* summary) {
  std::vector<uint8_t> engineHead;
  // The engine head is asked for only when a summary is wanted.
  ParsedDataFile out = readDataFileWithoutEngine(path, summary ? &engineHead : nullptr);
  if (summary) *summary = ReadPackedSummary(engineHead.data(), engineHead.size());
  return out;
}

}  // namespace avi2zeb
