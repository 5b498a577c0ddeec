/*
 * Compacts each shard of the collection in turn. A shard is loaded into the worker, its engine is
 * rebuilt without the rows of removed films, and the shard is saved. Its size on disk is then set
 * against the size the table recorded before. Damaged shards stop the command before any change,
 * and a stop signal between shards keeps those already saved.
 */
#include <sys/stat.h>

#include <cstdio>

#include "Commands.h"
#include "Console.h"

namespace avi2zeb::cli {

int commandCompact(Index& index) {
  if (!reportDamagedShards(index)) return kFailed;
  const std::vector<Shard> shards = index.collection.shards();
  if (shards.empty()) {
    std::printf("No films are stored in %s.\n", inQuotes(index.path).c_str());
    return kOk;
  }
  for (const Shard& s : shards) {
    if (stopSignal) {
      keptWhenStopped = "the shards compacted so far are saved";
      break;
    }
    if (!openShard(index, s.number, s.firstFilm)) return kFailed;
    const CompactOutcome out = index.worker->withIndex([](FilmIndex& i) { return i.compact(); });
    const std::string name = s.number == 1 ? index.path : s.path;
    if (!out.rebuilt) {
      console.error(shown(name) +
                    ": the recognition data cannot be rebuilt; the file is left as it is");
      return kFailed;
    }
    const uint64_t before = s.bytes;
    if (!saveIndex(index)) return kFailed;
    struct stat st {};
    // A stat that fails shows 0 bytes after, rather than failing a compact whose save already went
    // through.
    const uint64_t after = ::stat(index.session->shardPath().c_str(), &st) == 0 ? st.st_size : 0;
    std::printf(
        "Compacted %s: %d %s of removed films cleaned; associative bases %d -> %d, "
        "clusters %d -> %d, %llu -> %llu bytes.\n",
        inQuotes(name).c_str(), out.rowsCleaned, out.rowsCleaned == 1 ? "row" : "rows",
        out.before.bases, out.after.bases, out.before.clusters, out.after.clusters,
        static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
  }
  return kOk;
}

}  // namespace avi2zeb::cli
