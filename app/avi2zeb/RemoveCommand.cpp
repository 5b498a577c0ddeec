#include <algorithm>
#include <cstdio>
#include <vector>

#include "Commands.h"
#include "Console.h"

namespace avi2zeb::cli {

int commandRemove(Index& index, const Arguments& args) {
  if (!reportDamagedShards(index)) return kFailed;
  Worker& worker = *index.worker;
  // Every name must name a stored film before anything is removed.
  std::vector<int> numbers;
  for (const std::string& name : args.operands) {
    const int found = index.collection.find(name);
    if (!found) {
      console.error(inQuotes(name) + ": no such film in the index (see avi2zeb list)");
      return kFailed;
    }
    if (std::find(numbers.begin(), numbers.end(), found) == numbers.end()) numbers.push_back(found);
  }
  int removed = 0;
  for (const int number : numbers) {
    if (stopSignal) {
      keptWhenStopped = std::to_string(removed) + " of the " + std::to_string(numbers.size()) +
                        " films were removed";
      break;
    }
    const CollectionFilm c = *index.collection.film(number);
    const Shard& shard = index.collection.shards()[c.shard];
    if (shard.number != index.loaded && !openShard(index, shard.number, shard.firstFilm))
      return kFailed;
    const int film = c.film;
    worker.withIndex([&](FilmIndex& i) { i.removeFilm(film); });
    if (!saveIndex(index)) return kFailed;
    std::printf("Removed film %d %s.\n", number, inQuotes(DisplayTitle(c.identity)).c_str());
    ++removed;
  }
  const IndexHealth health = worker.withIndex([](const FilmIndex& i) { return i.health(); });
  if (CompactSuggested(health))
    console.note("avi2zeb: note: " + healthNote(health) + "; avi2zeb compact gives them back");
  return kOk;
}

}  // namespace avi2zeb::cli
