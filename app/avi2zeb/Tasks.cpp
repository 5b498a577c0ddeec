/*
 * Decides a batch task's share of the work: its index from digits or from the batch engine's
 * environment, its shard's first film number, and a split of the videos by duration that every
 * task given the same list computes alike.
 */
#include "Tasks.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "Collection.h"

namespace avi2zeb {

bool ParseTaskNumber(const char* text, long& value) {
  // At most six digits, so the value stays at most 999999 and the sum below cannot overflow; null
  // or empty text is refused.
  if (!text || !*text || std::char_traits<char>::length(text) > 6) return false;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
  }
  value = v;
  return true;
}

long TaskFromEnvironment(std::string& error) {
  // The first variable that is set decides; an invalid one gives -2 without trying the next.
  for (const char* name : {"SLURM_ARRAY_TASK_ID", "JOB_COMPLETION_INDEX"}) {
    const char* set = std::getenv(name);
    if (!set) continue;
    long value = 0;
    if (!ParseTaskNumber(set, value)) {
      error = std::string(name) + " is not a task index: '" + set + "'";
      return -2;
    }
    return value;
  }
  return -1;
}

int TaskFirstFilm(long task) { return static_cast<int>(task) * kShardFilms; }

std::vector<std::vector<size_t>> SplitByDuration(size_t count, long parts,
                                                 const std::function<int64_t(size_t)>& durationMs) {
  std::vector<std::vector<size_t>> out(static_cast<size_t>(std::max(parts, 1L)));
  std::vector<int64_t> duration(count);
  for (size_t i = 0; i < count; ++i) duration[i] = std::max<int64_t>(durationMs(i), 0);
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  // Stable, so videos of equal duration keep their list order. Example: durations 5,3,3,1 into 2
  // parts: video 0 to part 0, 1 and 2 to part 1 (loads 3, then 6), 3 to part 0, giving {0,3} and
  // {1,2}.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return duration[a] > duration[b]; });
  std::vector<int64_t> load(out.size(), 0);
  std::vector<size_t> videos(out.size(), 0);
  for (const size_t i : order) {
    // The part that holds least, by duration, then by videos (so that videos
    // of unknown length spread too).
    size_t best = 0;
    for (size_t p = 1; p < out.size(); ++p)
      if (load[p] < load[best] || (load[p] == load[best] && videos[p] < videos[best])) best = p;
    load[best] += duration[i];
    ++videos[best];
    out[best].push_back(i);
  }
  for (std::vector<size_t>& part : out) std::sort(part.begin(), part.end());
  return out;
}

}  // namespace avi2zeb
