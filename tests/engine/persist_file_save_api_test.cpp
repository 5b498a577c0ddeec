// Where zebSave writes and what it leaves: through links to the file they
// lead to, with the mode and owner of the file it replaces, never over a
// file the caller may not write or through a link planted in a shared
// folder, in place on a device, and without a temporary left behind.
#include <sys/stat.h>
#include <sys/wait.h>

#include "memory_file_support.h"

namespace {

using namespace memfile;

constexpr uid_t kOtherUser = 65534;

struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class SaveTarget : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    train64(memory_);
    image_ = pack(memory_);
  }
  bool save(const fs::path& p) { return zebSave(memory_, p.string().c_str(), true); }
  // The file at `p` is what the memory saves.
  void expectSaved(const fs::path& p) { EXPECT_EQ(readFile(p), savedFileOf(image_)) << p; }

  Handle memory_{ZEB_KEY_64S};
  Bytes image_;
};

TEST_F(SaveTarget, ReplacesAFileKeepingItsModeAndLeavesNothingElse) {
  const fs::path file = path("tree.am");
  writeFile(file, {1, 2, 3});
  for (mode_t mode : {0640u, 0604u, 0600u, 0664u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    ASSERT_TRUE(save(file));
    expectSaved(file);
    EXPECT_EQ(statOf(file).st_mode & 07777, mode);
    EXPECT_EQ(names(dir_), std::vector<std::string>{"tree.am"});
  }
  // A new file gets the mode a plain create gives it: 0666 less the umask.
  for (mode_t mask : {022u, 027u, 077u}) {
    SCOPED_TRACE(mask);
    fs::remove(file);
    const mode_t previous = ::umask(mask);
    const bool saved = save(file);
    ::umask(previous);
    ASSERT_TRUE(saved);
    expectSaved(file);
    EXPECT_EQ(statOf(file).st_mode & 07777, 0666u & ~mask);
  }
  // A relative name, in the current folder.
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  EXPECT_TRUE(zebSave(memory_, "relative.am", true));
  fs::current_path(previous);
  expectSaved(path("relative.am"));
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"relative.am", "tree.am"}));
}

TEST_F(SaveTarget, LinksAreFollowedToTheFileTheyLeadTo) {
  fs::create_directory(path("elsewhere"));
  const fs::path target = path("elsewhere/tree.am");
  writeFile(target, {1, 2, 3});
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  // A relative link, and a link to that link.
  fs::create_symlink("elsewhere/tree.am", path("link.am"));
  fs::create_symlink(path("link.am"), path("second.am"));
  for (const char* name : {"link.am", "second.am"}) {
    SCOPED_TRACE(name);
    writeFile(target, {1, 2, 3});
    ASSERT_TRUE(save(path(name)));
    EXPECT_TRUE(fs::is_symlink(path(name)));
    expectSaved(target);
    EXPECT_EQ(statOf(target).st_mode & 07777, 0640u);
  }
  // A link to a file that does not exist yet creates it where it leads.
  fs::create_symlink("elsewhere/new.am", path("dangling.am"));
  ASSERT_TRUE(save(path("dangling.am")));
  EXPECT_TRUE(fs::is_symlink(path("dangling.am")));
  expectSaved(path("elsewhere/new.am"));
  EXPECT_EQ(names(path("elsewhere")), (std::vector<std::string>{"new.am", "tree.am"}));
  // Links in a loop lead nowhere.
  fs::create_symlink("loop-b", path("loop-a"));
  fs::create_symlink("loop-a", path("loop-b"));
  EXPECT_FALSE(save(path("loop-a")));
  EXPECT_TRUE(fs::is_symlink(path("loop-a")));
}

// Targets that must not be replaced: a folder, a path through a file, a
// missing folder. A device is written in place (there is no file to keep),
// and a full one makes the save fail.
TEST_F(SaveTarget, FoldersMissingFoldersAndDevices) {
  fs::create_directory(path("folder"));
  writeFile(path("plain"), {1});
  EXPECT_FALSE(save(path("folder")));
  EXPECT_FALSE(save(fs::path(path("folder").string() + "/")));
  EXPECT_FALSE(save(path("plain/x.am")));
  EXPECT_FALSE(save(path("no/such/folder/x.am")));
  EXPECT_TRUE(fs::is_directory(path("folder")));
  EXPECT_TRUE(fs::is_empty(path("folder")));
  EXPECT_EQ(readFile(path("plain")), Bytes{1});
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"folder", "plain"}));
  if (fs::exists("/dev/full")) {
    EXPECT_FALSE(save("/dev/full"));
    EXPECT_TRUE(S_ISCHR(statOf("/dev/full").st_mode));  // still the device
  }
  if (fs::exists("/dev/null")) {
    EXPECT_TRUE(save("/dev/null"));
    EXPECT_TRUE(S_ISCHR(statOf("/dev/null").st_mode));
  }
}

// Runs `body` in a child process as another user; returns its exit status.
template <class F>
int asOtherUser(F body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file the caller may not write is not replaced, though its folder would
// let the caller rename over it.
TEST_F(SaveTarget, AFileTheCallerMayNotWriteIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const fs::path file = path("read-only.am");
  writeFile(file, {1, 2, 3});
  ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  const fs::path writable = path("writable.am");
  writeFile(writable, {4});
  ASSERT_EQ(::chown(writable.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(writable.c_str(), 0644), 0);
  const int refused = asOtherUser([&] { return save(file) ? 1 : 0; });
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(readFile(file), (Bytes{1, 2, 3}));
  EXPECT_EQ(statOf(file).st_mode & 07777, 0444u);
  // The same user may replace a file of its own that it may write.
  EXPECT_EQ(asOtherUser([&] { return save(writable) ? 0 : 1; }), 0);
  expectSaved(writable);
  EXPECT_EQ(statOf(writable).st_uid, kOtherUser);
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"read-only.am", "writable.am"}));
}

// Saved by root, a file of another user stays that user's.
TEST_F(SaveTarget, RootKeepsTheOwnerOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const fs::path file = path("theirs.am");
  writeFile(file, {1});
  ASSERT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
  ASSERT_TRUE(save(file));
  expectSaved(file);
  const struct stat st = statOf(file);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_gid, kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// In a sticky folder that all may write, a link of another user is not
// followed (someone may have planted it there to make us overwrite what it
// leads to); a link of the folder's owner is.
TEST_F(SaveTarget, PlantedLinkInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link of another user";
  const fs::path shared = path("shared");
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path victim = path("victim");
  writeFile(victim, {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'});
  const fs::path link = shared / "tree.am";
  fs::create_symlink(victim, link);
  ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_FALSE(save(link));
  EXPECT_EQ(readFile(victim), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(names(shared), std::vector<std::string>{"tree.am"});
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  EXPECT_TRUE(save(link));
  expectSaved(victim);
}

}  // namespace
