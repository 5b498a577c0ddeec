// Fuzz target of the indexer's data file parser. Checked properties: an
// accepted file has a sound film count, titles of at most 63 characters, an
// engine block of exactly the announced size and sections of valid tags that
// belong to stored films; a file read without a versioned part says nothing
// of having had one; writing the parsed parts back gives bytes that parse to
// the same result, and that are refused when cut after the engine block; a
// film's signature track section is read whole or refused, and writes back
// to its own bytes, and one saying where a film's positions count from is
// read whole or refused; a cluster image is offered only from a section tied to
// the file's own engine block, and lies inside it; an accepted file notes
// only derived sections it left out; a refused file yields no engine block
// and no sections, and says what is damaged; read from a file, the bytes
// give what parsing them gives.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ClusterSection.h"
#include "Crc32c.h"
#include "DataHeader.h"
#include "FilmTimes.h"
#include "FrameSignature.h"

using namespace avi2zeb;

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}

// The file through which the input is also read as a data file, removed
// when the fuzzer ends.
struct InputFile {
  InputFile() {
    const char* folder = std::getenv("TMPDIR");
    path = std::string(folder && *folder ? folder : "/tmp") + "/data_file_load-XXXXXX";
    const int fd = ::mkstemp(path.data());
    require(fd >= 0);
    ::close(fd);
  }
  ~InputFile() { ::unlink(path.c_str()); }
  std::string path;
};

const std::string& inputFile() {
  static const InputFile file;
  return file.path;
}

bool sameResult(const ParsedDataFile& a, const ParsedDataFile& b) {
  if (a.status != b.status || a.damage != b.damage || a.versioned != b.versioned ||
      a.engineCrc != b.engineCrc || a.notes != b.notes || a.packed != b.packed ||
      a.sections.size() != b.sections.size() ||
      std::memcmp(a.header.data(), b.header.data(), DataHeader::size()) != 0)
    return false;
  for (const Section& s : a.sections.all()) {
    const Section* t = b.sections.get(s.tag, s.film);
    if (!t || t->version != s.version || t->payload != s.payload) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ParsedDataFile parsed = parseDataFile(data, size);
  // Read from a file, piece by piece, the bytes give the same result.
  {
    std::ofstream out(inputFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(static_cast<bool>(out));
  }
  require(sameResult(readDataFile(inputFile()), parsed));
  if (parsed.status != DataFileStatus::Ok) {
    require(parsed.packed.empty());
    require(parsed.sections.empty());
    require(parsed.notes.empty());
    require(ClusterImageOf(parsed).data == nullptr);
    require(!describe(parsed).empty());
    return 0;
  }
  const DataHeader& h = parsed.header;
  require(h.count() >= 0 && h.count() <= kMaxFilms);
  require(h.packedSize() > 0 && parsed.packed.size() == static_cast<size_t>(h.packedSize()));
  for (int i = 0; i < h.count(); ++i) {
    require(h.title(i).size() < kTitleSlotSize);
    require(h.findTitle(h.title(i)) <= i);
  }
  for (const Section& s : parsed.sections.all()) {
    require(DataSections::validTag(s.tag));
    require(s.film == kWholeIndex || s.film < static_cast<uint32_t>(h.count()));
    require(parsed.sections.get(s.tag, s.film) == &s);
  }
  require(parsed.sections.get(kChecksumTag) == nullptr);
  require(parsed.versioned || parsed.sections.empty());
  for (const std::string& note : parsed.notes)
    require(note.rfind("section CLUS of ", 0) == 0 && note.size() > 12 &&
            note.compare(note.size() - 12, 12, " is left out") == 0);
  for (const Section& s : parsed.sections.all())
    if (IsDerivedTag(s.tag)) require(s.film == kWholeIndex);

  // The cluster image: offered only for this engine block, inside its section.
  const ClusterImageBytes image = ClusterImageOf(parsed);
  if (image.data) {
    const Section* s = parsed.sections.get(kClusterTag);
    require(s && s->version == kClusterSectionVersion);
    require(image.data == s->payload.data() + kClusterSectionHeadSize);
    require(image.size + kClusterSectionHeadSize == s->payload.size() && image.size > 0);
    require(GetU64(s->payload.data() + 4) == parsed.packed.size());
    require(GetU32(s->payload.data()) == Crc32c(parsed.packed.data(), parsed.packed.size()));
  }

  // A file that ends with its engine block has nothing that says it had a
  // versioned part; one whose film table gives that part's length has it.
  const uint32_t announced = GetU32(data + DataHeaderLayout::kVersionedSize);
  require(parsed.versioned || announced == 0);
  require(parsed.versioned == (size > DataHeader::size() + parsed.packed.size()));
  require(h.versionedSize() == 0);

  // Written again, the defined start is the same but for the length of the
  // versioned part, which the film table now gives.
  const std::vector<uint8_t> again = encodeDataFile(h, parsed.packed, parsed.sections);
  require(!again.empty());
  const size_t k = DataHeaderLayout::kVersionedSize;
  require(std::memcmp(again.data(), data, k) == 0);
  require(std::memcmp(again.data() + k + 4, data + k + 4,
                      DataHeader::size() + parsed.packed.size() - k - 4) == 0);
  const ParsedDataFile reparsed = parseDataFile(again.data(), again.size());
  require(reparsed.status == DataFileStatus::Ok);
  require(reparsed.versioned);
  require(GetU32(again.data() + k) == again.size() - DataHeader::size() - parsed.packed.size());
  require(reparsed.packed == parsed.packed);
  require(std::memcmp(reparsed.header.data(), h.data(), DataHeader::size()) == 0);
  // Cut after its engine block, what was written is refused.
  require(parseDataFile(again.data(), DataHeader::size() + parsed.packed.size()).status ==
          DataFileStatus::SectionsDamaged);
  require(reparsed.sections.size() == parsed.sections.size());
  for (const Section& s : parsed.sections.all()) {
    const Section* r = reparsed.sections.get(s.tag, s.film);
    require(r && r->version == s.version && r->payload == s.payload);
  }
  // Writing is deterministic: what was written reads back to the same bytes.
  require(encodeDataFile(reparsed.header, reparsed.packed, reparsed.sections) == again);

  // A film's signature track ("TRAK"): read whole or refused; what is read
  // is in time order and writes back to the same bytes.
  for (const Section& s : parsed.sections.all()) {
    if (s.tag != "TRAK") continue;
    SignatureTrack track;
    const size_t used = track.readBytes(s.payload.data(), s.payload.size());
    if (used == 0) {
      require(track.empty());
      continue;
    }
    for (size_t i = 1; i < track.size(); ++i) require(track.timeAt(i - 1) <= track.timeAt(i));
    std::vector<uint8_t> written;
    track.appendBytes(written);
    require(written.size() == used && std::memcmp(written.data(), s.payload.data(), used) == 0);
  }

  // Where a film's positions count from ("TIME"): sound or refused; a sound
  // one has a lead of 0 or more and writes back to its own bytes.
  for (const Section& s : parsed.sections.all()) {
    if (s.tag != kTimesTag) continue;
    int32_t lead = -1;
    if (!DecodeFilmTimes(s, lead)) continue;
    require(lead >= 0 && s.version == kTimesVersion);
    require(EncodeFilmTimes(lead) == s.payload);
    require(FilmTimeOrigin(parsed.sections, static_cast<int>(s.film)) == TimeOrigin::FirstFrame);
  }

  DataHeader grown = h;
  const int added = grown.appendFilm("fuzz", 1);
  require(added == (h.count() < kMaxFilms ? h.count() : -1));
  return 0;
}
