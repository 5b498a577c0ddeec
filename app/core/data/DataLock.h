// The lock that keeps two writers of one data file apart.
//
// Readers take no lock and create nothing: a data file is only ever replaced
// by an atomic rename, so a reader reads either the old file or the new one,
// whole. Nothing another user puts beside the data file can make a reader
// wait or fail.
//
// A writer (a command that changes the index, or the dialog, for as long as
// it runs) takes, without waiting, an exclusive lock on byte 0 of two files
// that only writers can open:
//  - its private lock, in the user's runtime folder (a folder of the user's
//    own), named after the data file's folder (device and inode) and name:
//    every writer of one user finds it, and no other user can open it;
//  - NAME.lock beside the data file, which keeps writers of different users
//    (a team sharing a group-writable folder, or root) apart. A writer creates
//    it owner-only (also group-writable when the data file is) and never
//    follows a link there. It is used only when it is a regular file of the
//    writer, of the data file's owner or, in a shared folder (sticky or
//    writable by all), of the folder's owner; elsewhere, of anyone who could
//    have replaced the data file as well. A lock file planted by anyone else
//    is left alone, and its lock cannot block the index.
// Another user can pre-empt neither: a lock needs the file open, and they
// cannot open a file they may not read or write.
#pragma once

#include <string>

namespace avi2zeb {

class DataLock {
 public:
  enum class Role { Reader, Writer };

  // A reader does nothing. A writer opens (creates) its lock files and locks
  // them without waiting; ok() says whether that worked, error() says why not
  // and busy() whether another writer holds the index.
  DataLock(const std::string& path, Role role);
  ~DataLock();
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

  bool ok() const { return ok_; }
  bool busy() const { return busy_; }
  const std::string& error() const { return error_; }
  // NAME.lock beside the data file.
  const std::string& lockPath() const { return lockPath_; }
  // The writer's private lock file; empty when the user has no private folder.
  const std::string& privatePath() const { return privatePath_; }
  // Why NAME.lock is not used (planted by another user, a link...); empty
  // when it is used or when this is a reader.
  const std::string& ignored() const { return ignored_; }

 private:
  std::string lockPath_, privatePath_, error_, ignored_;
  int fd_ = -1, privateFd_ = -1;
  bool ok_ = false;
  bool busy_ = false;
};

// NAME.lock beside the data file `path`.
std::string LockPathFor(const std::string& path);
// The private lock file of the writers of the data file `path` in the user's
// runtime folder `runtimeFolder`; empty when the data file's folder is not
// there.
std::string PrivateLockPathFor(const std::string& path, const std::string& runtimeFolder);

}  // namespace avi2zeb
