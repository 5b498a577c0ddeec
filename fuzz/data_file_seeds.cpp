// Writes a few sound data files into the folder given as the argument: the
// seeds of the data_file_load fuzz target.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DataHeader.h"

using namespace avi2zeb;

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
    std::ofstream out(folder + "/seed" + std::to_string(films) + ".dat", std::ios::binary);
    out.write(reinterpret_cast<const char*>(h.data()), DataHeader::size());
    out.write(reinterpret_cast<const char*>(packed.data()),
              static_cast<std::streamsize>(packed.size()));
    if (!out) return 1;
  }
  return 0;
}
