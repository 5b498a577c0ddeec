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

// Why the existing file at `path` must not be replaced by the caller, as
// editors and `rm -i` judge it: it is read-only for the caller (for root: it
// has no write permission at all). Empty when it may be replaced or is not
// there; else "it is read-only (mode 0444)", or "it is read-only for this
// user (mode 0644)" when the caller is not its owner.
std::string WriteProtection(const std::string& path);

// Whether two paths name the same file: the same device and inode when both
// exist (so hard links and links are caught), else the same name in the same
// folder.
bool SameFile(const std::string& a, const std::string& b);

// A new version of a file, written whole or not at all. open() creates a
// temporary file exclusively, owner-only, with an unpredictable name beside
// the target; write() appends to it; commit() flushes and syncs it, gives it
// the mode of the file it replaces (a new file: 0666 less the umask), renames
// it over the target and syncs the folder. Failing, discarded or destroyed
// before commit(), it removes the temporary and leaves the target untouched.
class PendingFile {
 public:
  // Whether commit() may replace a target that changed since open().
  enum class Target {
    Any,        // the data file: its writers are serialised by its lock
    Unchanged,  // an output: only the file seen at open(), or a name still free
  };

  PendingFile() = default;
  ~PendingFile() { discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // `path` is already resolved (CheckDataPath). A target that exists and is
  // write-protected for the caller is refused.
  bool open(const std::string& path, Target target, std::string& error);
  bool write(const void* data, size_t size, std::string& error);
  bool commit(std::string& error);
  void discard();
  bool isOpen() const { return fd_ >= 0; }
  const std::string& temporaryPath() const { return temporary_; }

 private:
  bool fail(const std::string& what, std::string& error);
  bool syncFolder(std::string& error);

  std::string path_, temporary_;
  int fd_ = -1, dirFd_ = -1;
  Target target_ = Target::Any;
  bool existed_ = false;
  unsigned long long dev_ = 0, ino_ = 0;
};

// Replaces the file at `path` (already resolved by CheckDataPath) with the
// concatenated pieces through a PendingFile. A write-protected file is not
// replaced. On failure the target is untouched, no temporary is left and
// `error` says what failed.
bool ReplaceFile(const std::string& path, const std::vector<Bytes>& pieces, std::string& error);

// Removes the temporaries that crashed saves of `path` left beside it: only
// regular files of the caller named like ReplaceFile's temporaries of this
// path. Call it only while no other save of `path` can run (under the
// index's exclusive lock). Returns how many were removed.
int RemoveStaleTemporaries(const std::string& path);

// The name pattern of the temporaries of the file `name`: "." + name +
// ".tmp-" and six random characters.
std::string TemporaryPrefix(const std::string& name);

// Creates, exclusively and never through a link, the first free name of
// `folder`/`stem` + `extension`, `stem` + " (2)" + `extension`, " (3)"...
// (up to 999) and returns its path; empty with `error` when none can be made.
// The file is empty and the caller's; nothing that exists is ever replaced.
std::string CreateFreeFile(const std::string& folder, const std::string& stem,
                           const std::string& extension, std::string& error);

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
