// The file layer: limits, errno kept for the caller, atomic replacement,
// folders, and loops that survive signals.
#include "port/crashpad/base/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace crashpad {
namespace file_io {
namespace {

namespace fs = std::filesystem;

// Gives each test its own new directory under /tmp and removes the whole tree afterwards.
class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/fio-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal without throwing from the teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static mode_t Mode(const std::string& path) {
    // Keeps the permission and set-id bits and drops the file type. A failed stat gives 0, which
    // matches none of the modes expected below.
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string dir_;
};

TEST_F(FileIoTest, ReadWholeFileKeepsLimitsAndErrno) {
  Put(dir_ + "/ten", "0123456789");
  ASSERT_EQ(symlink((dir_ + "/ten").c_str(), (dir_ + "/link").c_str()), 0);
  struct {
    const char* name;
    size_t limit;
    bool ok;
    int error;
    const char* text;
  } cases[] = {
      {"ten", 10, true, 0, "0123456789"},      // exactly at the limit
      {"ten", 4, false, EFBIG, "0123"},        // cut at the limit
      {"ten", 0, false, EFBIG, ""},
      {"missing", 100, false, ENOENT, ""},
      {"link", 100, false, ELOOP, ""},         // links are not followed
  };
  for (const auto& c : cases) {
    // Old content shows that the output is replaced even when the open fails, as for "missing" and
    // "link".
    std::string out = "stale";
    errno = 0;
    EXPECT_EQ(ReadWholeFile(dir_ + "/" + c.name, c.limit, &out), c.ok)
        << c.name;
    if (!c.ok) {
      EXPECT_EQ(errno, c.error) << c.name << " " << c.limit;
    }
    EXPECT_EQ(out, c.text) << c.name << " " << c.limit;
  }
}

TEST_F(FileIoTest, ReadAllAtLeavesTheOffset) {
  // Longer than three 64 KiB chunks (196608 bytes), so at least four reads are needed. The 'y' at
  // 150000 falls beyond the second chunk, so a position that failed to advance would give
  // different text.
  std::string big(200000, 'x');
  big[150000] = 'y';
  Put(dir_ + "/big", big);
  int fd = Open(dir_ + "/big", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
  std::string out;
  EXPECT_TRUE(ReadAllAt(fd, 0, big.size(), &out));
  EXPECT_EQ(out, big);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
  // Starts at offset 7, left alone by ReadAllAt, and so returns the last 199993 bytes.
  EXPECT_TRUE(ReadAll(fd, big.size(), &out));
  EXPECT_EQ(out, big.substr(7));
  EXPECT_TRUE(Close(fd));
}

TEST_F(FileIoTest, WriteFileAtomicallyReplacesWholeOrNothing) {
  const std::string temp = dir_ + "/new";
  ASSERT_TRUE(MakeDirectory(temp, 0700));
  const std::string path = dir_ + "/settings";
  Put(path, "old");
  ASSERT_TRUE(WriteFileAtomically(temp, path, "new text"));
  std::string out;
  ASSERT_TRUE(ReadWholeFile(path, 100, &out));
  EXPECT_EQ(out, "new text");
  // The mode comes from the temporary file, since the rename replaces the old file and does not
  // write into it.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_TRUE(fs::is_empty(temp));  // no temporary file left

  // No temporary folder, or a folder in the target's place: the old file
  // stays, errno tells why, nothing is left behind.
  errno = 0;
  // Fails while creating the temporary file, before the target is touched.
  EXPECT_FALSE(WriteFileAtomically(dir_ + "/absent", path, "lost"));
  EXPECT_EQ(errno, ENOENT);
  ASSERT_TRUE(MakeDirectory(dir_ + "/folder", 0700));
  Put(dir_ + "/folder/x", "x");
  errno = 0;
  // Fails only at the rename, when the temporary file is already written, so this case covers its
  // removal.
  EXPECT_FALSE(WriteFileAtomically(temp, dir_ + "/folder", "lost"));
  EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
      << errno;
  EXPECT_TRUE(fs::is_empty(temp));
  ASSERT_TRUE(ReadWholeFile(path, 100, &out));
  EXPECT_EQ(out, "new text");
}

TEST_F(FileIoTest, MakeDirectoriesMakesParentsAndRefusesFiles) {
  const std::string deep = dir_ + "/a/b//c/";
  ASSERT_TRUE(MakeDirectories(deep, 0700));
  EXPECT_TRUE(IsDirectory(dir_ + "/a/b/c"));
  EXPECT_EQ(Mode(dir_ + "/a"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/a/b/c"), 0700u);
  EXPECT_TRUE(MakeDirectories(deep, 0700));  // exists: fine

  Put(dir_ + "/file", "x");
  errno = 0;
  // Here the file stands where a parent is needed, which gives ENOTDIR. Below it is the last
  // component, which gives EEXIST.
  EXPECT_FALSE(MakeDirectories(dir_ + "/file/sub", 0700));
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_FALSE(MakeDirectories(dir_ + "/file", 0700));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(MakeDirectories("", 0700));
}

// An empty handler is needed because a signal set to SIG_IGN would not interrupt a blocked call.
void Ignore(int) {}

TEST_F(FileIoTest, LoopsSurviveInterruptingSignals) {
  // A handler without SA_RESTART makes every blocked read and write fail
  // with EINTR while a timer fires every millisecond.
  struct sigaction action, old_action;
  // Zeroed flags leave SA_RESTART off.
  memset(&action, 0, sizeof(action));
  action.sa_handler = Ignore;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
  // The pairs are the repeat interval and the first delay, each 1000 microseconds.
  struct itimerval timer = {{0, 1000}, {0, 1000}};
  struct itimerval off = {};
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // More than a pipe holds, written in pieces by a slow writer.
  const std::string text(1 << 20, 'p');
  std::thread writer([&] {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    // The timer signal goes to the process, and any thread that does not block it may receive it.
    // Blocking it here steers it to the reading thread and keeps the pauses below whole.
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    usleep(20 * 1000);
    // Gives ReadFully half of the 2000 bytes it wants, so it must wait through a second pause for
    // the rest.
    WriteAll(fds[1], text.substr(0, 1000));
    usleep(20 * 1000);
    WriteAll(fds[1], text.substr(1000));
    // ReadAll sees the end of file only once the write end is closed.
    close(fds[1]);
  });
  char first[2000];
  size_t got = 0;
  bool full = ReadFully(fds[0], first, sizeof(first), &got);
  std::string rest;
  bool all = ReadAll(fds[0], text.size(), &rest);
  writer.join();
  // The timer stops before the old action returns, as a late SIGALRM under the default action
  // would end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  close(fds[0]);
  EXPECT_TRUE(full);
  EXPECT_EQ(got, sizeof(first));
  EXPECT_TRUE(all);
  EXPECT_EQ(std::string(first, got) + rest, text);
}

}  // namespace
}  // namespace file_io
}  // namespace crashpad
