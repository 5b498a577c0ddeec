// Writing a file so that a failure or a crash midway never costs the file
// that was there: the bytes go to a new file beside it, which replaces the
// old one only once it is complete and on disk.
#pragma once

#include <cstddef>
#include <initializer_list>

namespace zeb::persist {

// One piece of the bytes to write.
struct Piece {
  const void* data;
  size_t size;
};

// Writes the pieces, one after the other, as the file `path` names.
//
// The name is followed through symbolic links to the file they lead to (a
// link is followed in a folder that others may write to, one with the sticky
// bit that all may write, only when it belongs to the caller or to the
// folder's owner). An existing regular file the caller may not write is
// refused; so is a folder. Otherwise, for a regular file or a name that does
// not exist yet: a temporary file is created exclusively beside the target,
// under a name nobody can guess (".NAME.save-" and ten random characters),
// written, given the mode (and, where the caller may, the owner and group)
// of the file it replaces, synced to disk, closed and renamed over the
// target, and the folder is synced. A new file gets the mode a plain create
// gives it (0666 less the umask). A target that exists but is no regular
// file (a device, a FIFO) is written in place: there is no file to keep.
//
// Returns true when everything was written and is on disk. On failure the
// target is as it was, or, when only syncing the folder failed, complete
// with the new bytes; the temporary is removed. A process that dies midway
// leaves the target as it was and may leave its temporary behind.
bool replaceFile(const char* path, std::initializer_list<Piece> pieces);

// The steps of replaceFile at which a test can make it fail.
enum class SaveStep { Create, Write, Mode, Sync, Close, Rename, SyncFolder };

// Test hook, called before every step of replaceFile in order; for a write,
// `bytes` is what is about to be written and may be lowered (to at least 1)
// to cut the write into several. Returning true makes the step fail as a
// failed system call would (EIO). nullptr removes it.
using SaveFaultHook = bool (*)(SaveStep step, size_t& bytes);
void setSaveFaultHookForTesting(SaveFaultHook hook);

}  // namespace zeb::persist
