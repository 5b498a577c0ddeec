// avi2zeb as a task of a batch engine (a Slurm job array, a Kubernetes
// Indexed Job): a task learns its index, takes its part of the work and
// writes only its own shard and its own result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace avi2zeb {

// A task index or count as given on the command line: digits only, at most
// 999999. False for anything else.
bool ParseTaskNumber(const char* text, long& value);

// The task index the batch engine gives: SLURM_ARRAY_TASK_ID, else
// JOB_COMPLETION_INDEX. -1 when neither is set; -2 (with `error`) when the
// one set is not a task index.
long TaskFromEnvironment(std::string& error);

// The films a shard made by task `task` numbers from (0-based): each task's
// shard has numbers of its own, whatever order the tasks run in.
int TaskFirstFilm(long task);

// Splits `count` videos into `parts` parts of about equal total duration
// (`durationMs(i)`, 0 when unknown; each video once, the longest placed
// first into the part that holds least so far, ties to the lower part). The
// videos of each part keep their order in the list. Every task of the same
// list computes the same split.
std::vector<std::vector<size_t>> SplitByDuration(size_t count, long parts,
                                                 const std::function<int64_t(size_t)>& durationMs);

}  // namespace avi2zeb
