// Writes a few sound data files into the folder given as the argument: the
// seeds of the data_file_load fuzz target. Files of the layout without the
// versioned part, and files with it holding sections of the index (a cluster
// section among them) and of single films.
#include <cstdio>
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

bool writeSeed(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: data_file_seeds FOLDER\n");
    return 1;
  }
  const std::string folder = argv[1];
  for (int films = 0; films <= 3; ++films) {
    DataHeader h;
    for (int i = 0; i < films; ++i) h.appendFilm("film " + std::to_string(i), 1000 * (i + 1));
    const std::vector<uint8_t> packed(static_cast<size_t>(films * 8 + 4),
                                      static_cast<uint8_t>(films));
    h.setPackedSize(static_cast<int32_t>(packed.size()));
    std::vector<uint8_t> old(h.data(), h.data() + DataHeader::size());
    old.insert(old.end(), packed.begin(), packed.end());
    if (!writeSeed(folder + "/old" + std::to_string(films) + ".dat", old)) return 1;

    DataSections sections;
    for (int i = 0; i < films; ++i) {
      sections.put("FILM", static_cast<uint32_t>(i), 1,
                   std::vector<uint8_t>(static_cast<size_t>(10 + i), static_cast<uint8_t>(i)));
      if (i % 2 == 0) sections.put("SIGN", static_cast<uint32_t>(i), 1, {1, 2, 3, 4});
      // A film's signature track, as the indexer stores it.
      SignatureTrack track;
      FrameSignature signature;
      for (int k = 0; k < 3 + i; ++k) {
        signature.cells[k] = static_cast<int8_t>(k * 17 - 40);
        track.append(k * 40, signature);
      }
      std::vector<uint8_t> payload;
      track.appendBytes(payload);
      sections.put("TRAK", static_cast<uint32_t>(i), 1, std::move(payload));
      // Where its positions count from: its first frame, with a lead for a
      // converted film of an earlier program.
      sections.put(kTimesTag, static_cast<uint32_t>(i), kTimesVersion, EncodeFilmTimes(40 * i));
    }
    if (films > 1) sections.put("NOTE", kWholeIndex, 2, {'n', 'o', 't', 'e'});
    if (films > 0) {
      // A cluster section tied to this engine block (the image itself is
      // the engine's to check).
      std::vector<uint8_t> payload(kClusterSectionHeadSize + 24, static_cast<uint8_t>(films));
      PutClusterSectionHead(payload.data(), Crc32c(packed.data(), packed.size()), packed.size());
      sections.put(kClusterTag, kWholeIndex, kClusterSectionVersion, std::move(payload));
    }
    if (!writeSeed(folder + "/seed" + std::to_string(films) + ".dat",
                   encodeDataFile(h, packed, sections)))
      return 1;
  }
  return 0;
}
