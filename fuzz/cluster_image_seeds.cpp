// Writes the genuine cluster image of the fuzz target's packed image, and a
// few cut versions of it, into a corpus directory.
#include <cstdio>
#include <string>
#include <vector>

#include "ClusterImageFixture.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::vector<uint8_t>& image = zebfuzz::fixtureImage();
  const std::vector<uint8_t> clusters =
      zeb::makeClusterImage<8>(image.data(), static_cast<int64_t>(image.size()));
  if (clusters.empty()) return 1;
  for (size_t cut : {clusters.size(), clusters.size() / 2, size_t{48}}) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(cut);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(clusters.data(), 1, cut, f);
    std::fclose(f);
  }
  return 0;
}
