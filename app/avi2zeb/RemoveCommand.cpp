/*
 * Removes stored films named by number, title or unique title prefix. Every operand is resolved by
 * findFilm before anything changes, so one bad name removes nothing. Duplicates are dropped. Each
 * film is then removed from its own shard, opening that shard when it is not the open one, and the
 * index is saved after each removal. A stop signal between films leaves the earlier removals
 * saved. Afterwards the worker's index health may prompt a note about compacting.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "Collection.h"
#include "Commands.h"
#include "Console.h"

namespace avi2zeb::cli {

namespace {

// The number of the film `name` names: by its number, its title, or the
// start of one film's title only (a name of digits only is a number or a
// whole title). 0 (said) when it names none or begins several titles.
int findFilm(const Collection& collection, const std::string& name) {
  // An exact match by number or whole title through the collection wins before any prefix search.
  if (const int found = collection.find(name)) return found;
  // An all-digit name never prefix-matches. For example, "19" does not select a film titled
  // "1984"; it must be a number or a whole title.
  const bool digits =
      std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  std::vector<const CollectionFilm*> candidates;
  if (!digits)
    for (const CollectionFilm& f : collection.films())
      if (!f.identity.removed &&
          (DisplayTitle(f.identity).rfind(name, 0) == 0 || f.identity.title.rfind(name, 0) == 0))
        candidates.push_back(&f);
  if (candidates.size() == 1) return candidates[0]->number;
  if (candidates.empty()) {
    console.error(inQuotes(name) + ": no such film in the index (see avi2zeb list)");
    return 0;
  }
  // At most 10 candidates are named. With 13 matches the message names 10 and ends "and 3 more".
  constexpr size_t kNamed = 10;
  std::string named;
  for (size_t k = 0; k < std::min(candidates.size(), kNamed); ++k)
    named += (k ? ", " : "") + std::to_string(candidates[k]->number) + " " +
             inQuotes(DisplayTitle(candidates[k]->identity));
  if (candidates.size() > kNamed)
    named += " and " + std::to_string(candidates.size() - kNamed) + " more";
  console.error(inQuotes(name) + ": the titles of " + std::to_string(candidates.size()) +
                " films begin so: " + named + "; give more of the title, or the number");
  return 0;
}

}  // namespace

int commandRemove(Index& index, const Arguments& args) {
  // Damaged shards stop the command before any name is resolved.
  if (!reportDamagedShards(index)) return kFailed;
  Worker& worker = *index.worker;
  // Every name must name a stored film before anything is removed.
  std::vector<int> numbers;
  for (const std::string& name : args.operands) {
    const int found = findFilm(index.collection, name);
    // The first name that resolves to no film, or to several, ends the command with nothing
    // removed.
    if (!found) return kFailed;
    // Two names for the same film, such as its number and its title, remove it only once.
    if (std::find(numbers.begin(), numbers.end(), found) == numbers.end()) numbers.push_back(found);
  }
  int removed = 0;
  for (const int number : numbers) {
    // The stop signal is checked before each film, so a film already begun is finished and saved.
    // The message records how many of the films were removed.
    if (stopSignal) {
      keptWhenStopped = std::to_string(removed) + " of the " + std::to_string(numbers.size()) +
                        " films were removed";
      break;
    }
    // The entry is copied, so its number, title and shard stay at hand for the message after
    // removeFilm and saveIndex.
    const CollectionFilm c = *index.collection.film(number);
    const Shard& shard = index.collection.shards()[c.shard];
    if (shard.number != index.session->openShardNumber() &&
        !openShard(index, shard.number, shard.firstFilm))
      return kFailed;
    // c.film is the film's place within its shard, which is distinct from the collection number
    // printed below.
    const int film = c.film;
    index.session->removeFilm(film);
    // The save happens after every single removal, so an error or a stop later keeps those already
    // done.
    if (!saveIndex(index)) return kFailed;
    std::printf("Removed film %d %s.\n", number, inQuotes(DisplayTitle(c.identity)).c_str());
    ++removed;
  }
  // Health is read through the worker once all removals are done, only to suggest compacting.
  const IndexHealth health = worker.withIndex([](const FilmIndex& i) { return i.health(); });
  if (CompactSuggested(health))
    console.note("avi2zeb: note: " + healthNote(health) + "; avi2zeb compact gives them back");
  return kOk;
}

}  // namespace avi2zeb::cli
