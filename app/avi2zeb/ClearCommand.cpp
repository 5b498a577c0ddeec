#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "Console.h"

namespace avi2zeb::cli {

int commandClear(Index& index, const Arguments& args) {
  int count = 0;
  for (const CollectionFilm& f : index.collection.films()) count += f.identity.removed ? 0 : 1;
  if (!args.yes) {
    if (!isatty(STDIN_FILENO)) {
      console.error("clear empties the index; give --yes to do it without a terminal");
      std::fprintf(stderr, "Try 'avi2zeb help clear' for more information.\n");
      return kUsage;
    }
    std::fprintf(stderr, "Remove all %d films from %s? [y/N] ", count,
                 inQuotes(index.path).c_str());
    std::fflush(stderr);
    char answer[16] = "";
    // Nothing is changed yet: a stop signal may end the question at once.
    catchStopSignals(false);
    const bool read = std::fgets(answer, sizeof answer, stdin) != nullptr;
    catchStopSignals(true);
    if (stopSignal) return kOk;
    if (!read || (answer[0] != 'y' && answer[0] != 'Y')) {
      std::fprintf(stderr, "Nothing was changed.\n");
      return kOk;
    }
  }
  // The last shards go first: a clear cut short leaves the first shards of
  // the collection, whole.
  const std::vector<Shard> shards = index.collection.shards();
  for (auto s = shards.rbegin(); s != shards.rend(); ++s) {
    if (s->number == 1) continue;
    if (::unlink(s->path.c_str()) != 0 && errno != ENOENT) {
      console.error(shown(s->path) + ": the shard cannot be removed: " + std::strerror(errno));
      return kFailed;
    }
  }
  index.resolved = index.first;
  index.place = ShardPlace{};
  index.worker->withIndex([](FilmIndex& i) { i.clear(); });
  if (!saveIndex(index)) return kFailed;
  std::printf("The index %s is empty.\n", inQuotes(index.path).c_str());
  return kOk;
}

}  // namespace avi2zeb::cli
