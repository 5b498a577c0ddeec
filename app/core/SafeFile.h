// Careful file access for the index: which paths may name a data file, how
// it is read without trusting what the path names, and how it is replaced
// without ever leaving a half-written file or writing through someone
// else's link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace avi2zeb {

// What a data path names once its links are followed.
struct PathCheck {
  bool ok = false;
  bool exists = false;   // a regular file is there (else it is created on saving)
  std::string resolved;  // the path with every link followed; the file a save replaces
  std::string error;     // why the path is refused: one line, without the path
};

// A data path is a regular file, or a missing file in an existing folder.
// Refused: an empty path, a path ending in '/', a name longer than the
// system allows, folders, devices, FIFOs, sockets, link loops, and a link in
// a folder that others may write to (sticky or world-writable) whose owner
// is neither the caller nor the folder's owner.
PathCheck CheckDataPath(const std::string& path);

// Reads the whole regular file at `path` (which must not be a link) into
// `bytes`. The size is taken from the open file before anything is
// allocated and nothing beyond it is read; a file larger than `maxSize` is
// refused. Never blocks on a FIFO. On failure returns false with `error`.
bool ReadRegularFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
                     uint64_t maxSize);

// One piece of the bytes to write.
struct Bytes {
  const void* data;
  size_t size;
};

// Replaces the file at `path` (already resolved by CheckDataPath) with the
// concatenated pieces: a temporary file is created exclusively, owner-only,
// with an unpredictable name beside the target; written, flushed and synced;
// given the mode of the file it replaces (a new file: 0666 less the umask);
// renamed over the target; and the folder is synced. On failure the target
// is untouched, the temporary is removed and `error` says what failed.
bool ReplaceFile(const std::string& path, const std::vector<Bytes>& pieces, std::string& error);

// Removes the temporaries that crashed saves of `path` left beside it: only
// regular files of the caller named like ReplaceFile's temporaries of this
// path. Call it only while no other save of `path` can run (under the
// index's exclusive lock). Returns how many were removed.
int RemoveStaleTemporaries(const std::string& path);

// The name pattern of the temporaries of the file `name`: "." + name +
// ".tmp-" and six random characters.
std::string TemporaryPrefix(const std::string& name);

// A step of ReplaceFile at which a test can make it fail: creating the
// temporary, each write, syncing it, giving it its mode, closing it, the
// rename, syncing the folder.
enum class SaveStep { None, Create, Write, Sync, Rename, SyncFolder, Mode, Close };
// Test hook: the next saves fail at `step` (None: no failure).
void FailSavesAtForTesting(SaveStep step);
// Test hook called before every step of ReplaceFile, in order; for a write,
// `bytes` is what is about to be written and may be lowered (to at least 1)
// to cut the write into several. Returning true makes the step fail as a
// failed system call would (EIO). nullptr removes the hook.
using SaveFaultHook = bool (*)(SaveStep step, size_t& bytes);
void SetSaveFaultHookForTesting(SaveFaultHook hook);

}  // namespace avi2zeb
