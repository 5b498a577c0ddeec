/*
 * Lists the films of the index from the shards' tables, without building an engine, either in
 * columns or as JSON. Engine figures are summed from the heads of the sound shards, except the
 * level, which takes the deepest shard. With -v each sound shard is also restored from its file in
 * turn, to gather health counts and decide whether to suggest compact. Damaged shards are reported
 * first and make the status failed, while the films of the sound shards are still listed.
 * healthNote words what removed films left behind for that suggestion.
 */
#include <algorithm>
#include <cstdio>

#include "Commands.h"
#include "Console.h"
#include "DataHeader.h"
#include "PlayTime.h"
#include "SearchReport.h"

namespace avi2zeb::cli {

std::string healthNote(const IndexHealth& h) {
  std::string note;
  if (h.oldRows > 0)
    note = std::to_string(h.oldRows) +
           (h.oldRows == 1 ? " row of a removed film is" : " rows of removed films are") + " kept";
  if (h.deadBases > 0) {
    char share[64];
    // The share is of all bases: 150 dead of 3000 gives "5.0 %". With no bases it is 0.0 rather
    // than a division by zero.
    std::snprintf(share, sizeof share, "%.1f %%",
                  h.bases > 0 ? h.deadBases * 100.0 / h.bases : 0.0);
    // The two parts are joined with " and " only when rows were kept as well.
    note += (note.empty() ? "" : " and ") + std::to_string(h.deadBases) + " associative bases (" +
            share + ") belong to no stored film";
  }
  return note;
}

int commandList(Index& index, const Arguments& args) {
  // The shards' tables only: no engine is built.
  const bool sound = reportDamagedShards(index);
  const std::vector<CollectionFilm>& films = index.collection.films();
  // The figures of the engine blocks' heads; of an empty memory without them.
  EngineStats engine = index.worker->withIndex([](const FilmIndex& i) { return i.engineStats(); });
  if (!index.collection.shards().empty()) {
    // With any shard, the worker's own figures are dropped and rebuilt from the shard heads; with
    // none, the empty memory's figures stand.
    engine.totalLevels = engine.totalBases = 0;
    engine.curIndex = engine.wrRdCounter = 0;
  }
  for (const Shard& s : index.collection.shards()) {
    // Damaged shards, and heads without valid engine figures, add nothing.
    if (!s.ok() || !s.engine.valid) continue;
    // Levels take the deepest shard, while bases and counters add up.
    engine.totalLevels = std::max<int>(engine.totalLevels, s.engine.deepestLevel);
    engine.totalBases += s.engine.bases;
    engine.curIndex += s.engine.curIndex;
    engine.wrRdCounter += s.engine.wrRdCounter;
  }
  const std::vector<Shard>& shards = index.collection.shards();
  // With -v the health of the index: each shard's engine loaded in turn.
  IndexHealth health;
  uint64_t fileBytes = 0, engineBytes = 0;
  bool suggest = false;
  if (args.verbose) {
    for (const Shard& s : shards) {
      if (!s.ok()) continue;
      // Bytes are counted before the restore, so a shard that then fails to restore still counts
      // toward the sizes.
      fileBytes += s.bytes;
      engineBytes += static_cast<uint64_t>(s.table.header.packedSize());
      FilmIndex loaded;
      const ParsedDataFile file = readDataFile(s.path);
      // A shard whose file cannot be read or restored is left out of the health counts without a
      // message.
      if (file.status != DataFileStatus::Ok || loaded.restore(file) != DataFileStatus::Ok) continue;
      const IndexHealth h = loaded.health();
      health.bases += h.bases;
      health.clusters += h.clusters;
      health.deadBases += h.deadBases;
      health.freeSlots += h.freeSlots;
      health.oldRows += h.oldRows;
      // One shard that needs compacting is enough to suggest it for the whole index.
      suggest = suggest || CompactSuggested(h);
    }
    if (suggest)
      console.note("avi2zeb: note: " + healthNote(health) + "; avi2zeb compact gives them back");
  }
  if (args.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const CollectionFilm& f : films) {
      // Removed films stay in the table but are left out of the listing.
      if (f.identity.removed) continue;
      list.push_back({{"number", f.number},
                      {"title", DisplayTitle(f.identity)},
                      {"path", f.identity.path},
                      {"size", f.identity.size},
                      {"length_ms", f.lengthMs},
                      {"length", FormatPlayTime(static_cast<uint32_t>(f.lengthMs))}});
    }
    nlohmann::json shardList = nlohmann::json::array();
    for (const Shard& s : shards)
      shardList.push_back({{"number", s.number},
                           {"path", s.number == 1 ? index.path : s.path},
                           {"films", s.count()},
                           {"bases", s.engine.bases},
                           {"bytes", s.bytes},
                           {"packed_bytes", s.ok() ? s.table.header.packedSize() : 0},
                           {"sound", s.ok()}});
    nlohmann::json out = {{"data", index.path},
                          {"films", list},
                          {"shards", shardList},
                          {"engine",
                           {{"base_key_width", engine.baseKeySize.width},
                            {"base_key_height", engine.baseKeySize.height},
                            {"levels", engine.totalLevels},
                            {"bases", engine.totalBases},
                            {"current_base_index", engine.curIndex},
                            {"wr_rd_counter", engine.wrRdCounter}}}};
    if (args.verbose)
      out["health"] = {{"bases", health.bases},
                       {"clusters", health.clusters},
                       {"engine_bytes", engineBytes},
                       {"file_bytes", fileBytes},
                       {"bases_of_no_film", health.deadBases},
                       {"free_numbers", health.freeSlots},
                       {"rows_of_removed_films", health.oldRows},
                       {"compact_suggested", suggest}};
    std::printf("%s\n", DumpJson(out).c_str());
    // The JSON is printed even when a shard is damaged; only the exit status tells.
    return sound ? kOk : kFailed;
  }
  int width = 20;
  size_t count = 0;
  for (const CollectionFilm& f : films)
    if (!f.identity.removed) {
      // The title column is as wide as the widest shown title, at least 20 and at most 48 display
      // columns.
      width = std::max(width, DisplayWidth(shown(DisplayTitle(f.identity))));
      ++count;
    }
  width = std::min(width, 48);
  if (count == 0) {
    // An index that cannot be read has been named as such, not as empty.
    if (sound) std::printf("No films are stored in %s.\n", inQuotes(index.path).c_str());
  } else {
    std::printf("%4s  %s  %10s  %s\n", "#", FitToWidth("Title", width).c_str(), "Length",
                "Added from");
    for (const CollectionFilm& f : films) {
      if (f.identity.removed) continue;
      std::printf("%4d  %s  %10s  %s\n", f.number,
                  FitToWidth(shown(DisplayTitle(f.identity)), width).c_str(),
                  FormatPlayTime(static_cast<uint32_t>(f.lengthMs)).c_str(),
                  f.identity.path.empty() ? "-" : shown(f.identity.path).c_str());
    }
    std::printf("\n%zu %s in %s", count, count == 1 ? "film" : "films",
                inQuotes(index.path).c_str());
    // The shard count is printed only when the index has more than one shard.
    if (shards.size() > 1) std::printf(" (%zu shards)", shards.size());
    std::printf("\n");
  }
  if (args.verbose) {
    std::printf("\nBase key size ............. %ux%u\n",
                static_cast<unsigned>(engine.baseKeySize.width),
                static_cast<unsigned>(engine.baseKeySize.height));
    std::printf("Associative Levels ........ %u\n", static_cast<unsigned>(engine.totalLevels));
    std::printf("Associative bases ......... %d\n", engine.totalBases);
    std::printf("Current base index ........ %lld\n", static_cast<long long>(engine.curIndex));
    std::printf("Wr/Rd counter ............. %lld\n", static_cast<long long>(engine.wrRdCounter));
    std::printf("Clusters .................. %d\n", health.clusters);
    std::printf("Recognition data .......... %llu bytes\n",
                static_cast<unsigned long long>(engineBytes));
    std::printf("Data file ................. %llu bytes\n",
                static_cast<unsigned long long>(fileBytes));
    std::printf("Bases of no stored film ... %d (%.1f %%)\n", health.deadBases,
                health.bases > 0 ? health.deadBases * 100.0 / health.bases : 0.0);
    std::printf("Free film numbers ......... %d\n", health.freeSlots);
    // Per-shard lines appear only for a sharded index, with damaged shards marked.
    if (shards.size() > 1)
      for (const Shard& s : shards)
        std::printf("Shard %d: %s, %d films, %d bases, %llu bytes%s\n", s.number,
                    inQuotes(s.path).c_str(), s.count(), s.engine.bases,
                    static_cast<unsigned long long>(s.bytes), s.ok() ? "" : " (damaged)");
  }
  // Films of sound shards were listed, but any damaged shard still fails the command.
  return sound ? kOk : kFailed;
}

}  // namespace avi2zeb::cli
