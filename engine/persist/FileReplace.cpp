#include "persist/FileReplace.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace zeb::persist {

namespace {

std::atomic<SaveFaultHook> faultHook{nullptr};

bool failing(SaveStep step, size_t& bytes) {
  const SaveFaultHook hook = faultHook.load(std::memory_order_relaxed);
  if (!hook || !hook(step, bytes)) return false;
  errno = EIO;
  return true;
}
bool failing(SaveStep step) {
  size_t unused = 0;
  return failing(step, unused);
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

struct Target {
  std::string path;  // with every link followed
  bool exists = false;
  struct stat st {};
};

// Follows `path` through its links, as opening it would. Like the kernel's
// protection of shared folders, a link in a sticky folder that all may
// write is followed only when it belongs to the caller or to the folder's
// owner. False when the path cannot be followed.
bool resolve(const std::string& path, Target& target) {
  std::string current = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      target.path = current;
      target.exists = false;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      target.path = current;
      target.exists = true;
      target.st = st;
      return true;
    }
    struct stat folder {};
    if (::stat(folderOf(current).c_str(), &folder) != 0) return false;
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    if (shared && st.st_uid != ::geteuid() && st.st_uid != folder.st_uid) {
      errno = EACCES;
      return false;
    }
    char next[PATH_MAX];
    const ssize_t n = ::readlink(current.c_str(), next, sizeof next);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof next) return false;
    const std::string link(next, static_cast<size_t>(n));
    current = link.front() == '/' ? link : folderOf(current) + "/" + link;
  }
  errno = ELOOP;
  return false;
}

// Ten characters nobody can guess; the exclusive create keeps the name safe
// even when the system's randomness is not available yet.
std::string randomName() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t bytes[10];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> counter{0};
    uint64_t x =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
    for (uint8_t& b : bytes) {
      x ^= x >> 33;
      x *= 0xFF51AFD7ED558CCDull;
      x ^= x >> 29;
      b = static_cast<uint8_t>(x >> 56);
    }
  }
  std::string name;
  for (uint8_t b : bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
  return name;
}

bool writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    size_t chunk = size;
    if (failing(SaveStep::Write, chunk)) return false;
    const ssize_t n = ::write(fd, p, std::clamp<size_t>(chunk, 1, size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The mode of the file replaced, and its owner and group as far as the
// caller may give them (root may; others may keep a group they belong to).
bool keepOwnerAndMode(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid)
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0;
}

// A device or a FIFO: written as it is, there is no file to keep.
bool writeInPlace(const std::string& path, std::initializer_list<Piece> pieces) {
  Descriptor out(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (out.get() < 0) return false;
  for (const Piece& piece : pieces)
    if (!writeAll(out.get(), piece.data, piece.size)) return false;
  const int fd = out.release();
  if (failing(SaveStep::Close)) {
    ::close(fd);
    return false;
  }
  return ::close(fd) == 0;
}

}  // namespace

bool replaceFile(const char* path, std::initializer_list<Piece> pieces) {
  Target target;
  if (!path || !*path || !resolve(path, target)) return false;
  if (target.exists && S_ISDIR(target.st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (target.exists && !S_ISREG(target.st.st_mode)) return writeInPlace(target.path, pieces);
  const std::string name = nameOf(target.path);
  if (name.empty()) {
    errno = EISDIR;
    return false;
  }
  // A file the caller may not write stays as it is, as it would when opened
  // for writing.
  if (target.exists && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0)
    return false;
  const std::string folder = folderOf(target.path);
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;

  // Room for the additions within the longest name a folder takes.
  const std::string prefix =
      folder + "/." + name.substr(0, std::min<size_t>(name.size(), NAME_MAX - 20)) + ".save-";
  std::string temporary;
  Descriptor out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    if (failing(SaveStep::Create)) return false;
    temporary = prefix + randomName();
    // A new file is created with the mode a plain create would give it; a
    // replacement is the owner's alone until it has the old file's mode.
    out.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     target.exists ? 0600 : 0666));
    if (out.get() < 0 && errno != EEXIST) return false;
  }
  if (out.get() < 0) return false;
  auto fail = [&] {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  };
  for (const Piece& piece : pieces)
    if (!writeAll(out.get(), piece.data, piece.size)) return fail();
  if (target.exists && (failing(SaveStep::Mode) || !keepOwnerAndMode(out.get(), target.st)))
    return fail();
  if (failing(SaveStep::Sync) || ::fsync(out.get()) != 0) return fail();
  const int fd = out.release();
  if (failing(SaveStep::Close)) {
    ::close(fd);
    return fail();
  }
  if (::close(fd) != 0) return fail();
  if (failing(SaveStep::Rename) || ::rename(temporary.c_str(), target.path.c_str()) != 0)
    return fail();
  // The file is whole from here on; the rename lasts once the folder is on disk.
  return !failing(SaveStep::SyncFolder) && ::fsync(dir.get()) == 0;
}

void setSaveFaultHookForTesting(SaveFaultHook hook) { faultHook.store(hook); }

}  // namespace zeb::persist
