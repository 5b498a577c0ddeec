// Locks of one data file, so that many readers and one writer share it.
//
// Beside the data file NAME lies NAME.lock (never replaced, never read). Two
// bytes of it are locked with open-file-description locks:
//  - byte 0, the writer's byte: held exclusively by a command that changes
//    the index for as long as it runs, so two writers never load the same
//    index and lose each other's films;
//  - byte 1, the file's byte: held shared while a command reads the data
//    file, exclusively while a writer replaces it. Replacing is an atomic
//    rename, so readers wait only for that moment, never for a whole run.
// Readers of an index in a folder they cannot write (no lock file there and
// none can be made) read without a lock: no writer of theirs can be at work.
#pragma once

#include <string>

namespace avi2zeb {

class DataLock {
 public:
  enum class Role { Reader, Writer };

  // Opens (a writer creates) the lock file of the data file `path`; a
  // writer also takes the writer's byte without waiting. ok() says whether
  // that worked; error() says why not and busy() whether another writer
  // holds the index.
  DataLock(const std::string& path, Role role);
  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

  bool ok() const { return ok_; }
  bool busy() const { return busy_; }
  const std::string& error() const { return error_; }
  const std::string& lockPath() const { return lockPath_; }

  // Holds the file's byte (shared for reading, exclusive for replacing)
  // while it lives; waits for it.
  class FileHold {
   public:
    FileHold(const DataLock& lock, bool exclusive);
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

   private:
    int fd_;
  };

 private:
  std::string lockPath_;
  std::string error_;
  int fd_ = -1;
  bool ok_ = false;
  bool busy_ = false;
};

// NAME.lock beside the data file `path`.
std::string LockPathFor(const std::string& path);

}  // namespace avi2zeb
