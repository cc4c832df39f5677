/*
 * Runs the shell calls against real folders and a controlled environment. ScopedEnv changes a
 * variable for one scope and puts the old state back. The fixture makes a scratch directory and
 * replaces the passwd lookup with LookupHome, which returns whatever g_lookup_home holds, so
 * results do not depend on the account running the tests.
 */
#include "port/shell/shell.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "port/utf16/utf16.h"

namespace {

namespace fs = std::filesystem;
using port::utf16::Utf16ToUtf8;
using port::utf16::Utf8ToUtf16;

// Sets or (nullptr) unsets a variable for one test.
class ScopedEnv {
 public:
  // Keeps the name pointer, so the name must outlive the object; the tests pass literals. The old
  // value is copied, because setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    // Kept apart from the text so that a variable set to "" is restored as empty and not removed.
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// The lookup hook is a plain function pointer and cannot capture anything, so a test passes its
// value through this global.
std::string g_lookup_home;
std::string LookupHome() { return g_lookup_home; }

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/shell-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    port::shell::SetHomeLookupForTesting(&LookupHome);
  }
  void TearDown() override {
    port::shell::SetHomeLookupForTesting(nullptr);
    std::error_code ignored;
    // The error_code overload reports failures without throwing out of TearDown.
    fs::remove_all(dir_, ignored);
  }
  std::string dir_;
};

std::string KnownFolder(HRESULT* hr) {
  // Starts as a non-null junk pointer, so a failure shows "(null)" only if the call itself cleared
  // it.
  PWSTR path = reinterpret_cast<PWSTR>(1);
  *hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
  std::string out = path ? Utf16ToUtf8(path) : "(null)";
  CoTaskMemFree(path);
  return out;
}

TEST_F(ShellTest, LocalAppDataFollowsTheEnvironment) {
  // A relative or empty variable counts as unset: "relative/x" falls through to $HOME, and a
  // relative $HOME to the passwd home. A home that is not absolute ends in E_FAIL.
  struct Case {
    const char* xdg;
    const char* home;
    const char* passwd_home;
    HRESULT hr;
    const char* path;
  } cases[] = {
      {"/data/x", "/home/a", "/home/p", S_OK, "/data/x"},
      {"relative/x", "/home/a", "/home/p", S_OK, "/home/a/.local/share"},
      {"", "/home/a", "", S_OK, "/home/a/.local/share"},
      {nullptr, nullptr, "/home/p", S_OK, "/home/p/.local/share"},
      {nullptr, "relative", "/home/p", S_OK, "/home/p/.local/share"},
      {nullptr, nullptr, "", E_FAIL, "(null)"},
      {nullptr, nullptr, "not-absolute", E_FAIL, "(null)"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    g_lookup_home = c.passwd_home;
    HRESULT hr = 0;
    EXPECT_EQ(KnownFolder(&hr), c.path) << (c.xdg ? c.xdg : "-");
    EXPECT_EQ(hr, c.hr);
  }
  KNOWNFOLDERID other = FOLDERID_LocalAppData;
  // Flipping one bit is enough to make an unknown folder id.
  other.Data1 ^= 1;
  PWSTR path = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(other, 0, nullptr, &path), E_FAIL);
  EXPECT_EQ(path, nullptr);
}

TEST_F(ShellTest, TempPathEndsWithASeparatorAndReportsTheSizeItNeeds) {
  struct Case {
    const char* tmpdir;
    const char* path;
  } cases[] = {{"/var/tmp", "/var/tmp/"},
               {"/var/tmp/", "/var/tmp/"},
               {"rel", "/tmp/"},
               {"/var/\xff", "/tmp/"},
               {nullptr, "/tmp/"}};
  for (const Case& c : cases) {
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    char16_t buffer[261];
    DWORD n = GetTempPathW(261, buffer);
    EXPECT_EQ(Utf16ToUtf8(std::u16string(buffer, n)), c.path);
    EXPECT_EQ(buffer[n], u'\0');
  }
  ScopedEnv tmp("TMPDIR", "/var/tmp");
  // "/var/tmp/" needs 9 units and a NUL, so 4 units are too few: the call returns 10 and the
  // filler stays.
  char16_t small[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(GetTempPathW(4, small), 10u);
  EXPECT_EQ(small[0], u'x');
}

TEST_F(ShellTest, CreateDirectoryResults) {
  std::ofstream(dir_ + "/file") << "x";
  ASSERT_EQ(mkdir((dir_ + "/exists").c_str(), 0755), 0);
  // Row order matters: the first row creates the folders that the second finds existing. The third
  // has a doubled and a trailing slash.
  struct Case {
    std::string path;
    int result;
  } cases[] = {
      {dir_ + "/a/b/c", ERROR_SUCCESS},
      {dir_ + "/a/b/c", ERROR_ALREADY_EXISTS},
      {dir_ + "/a//d/", ERROR_SUCCESS},
      {dir_ + "/exists", ERROR_ALREADY_EXISTS},
      {dir_ + "/file", ERROR_FILE_EXISTS},
      {dir_ + "/file/sub", ENOTDIR},
      {"", EINVAL},
  };
  for (const Case& c : cases) {
    std::u16string wide = Utf8ToUtf16(c.path);
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, wide.c_str(), nullptr), c.result)
        << c.path;
  }
  for (const char* made : {"/a", "/a/b", "/a/b/c", "/a/d"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ + made).c_str(), &st), 0) << made;
    // Parents made on the way must have mode 0700 too, not just the last folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  // A high surrogate with no partner is not valid UTF-16, so the path cannot be converted.
  const char16_t lone_surrogate[] = {u'/', 0xD800, u'\0'};
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, lone_surrogate, nullptr), EINVAL);
  EXPECT_EQ(SHCreateDirectoryExW(nullptr, nullptr, nullptr), EINVAL);
  // Root ignores the missing write bit, so the refusal can be seen only as another user.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((dir_ + "/exists").c_str(), 0500), 0);
    std::u16string denied = Utf8ToUtf16(dir_ + "/exists/x");
    EXPECT_EQ(SHCreateDirectoryExW(nullptr, denied.c_str(), nullptr), EACCES);
  }
}

TEST_F(ShellTest, TaskMemoryGivesABlockForZeroBytes) {
  void* block = CoTaskMemAlloc(0);
  EXPECT_NE(block, nullptr);
  CoTaskMemFree(block);
  // Freeing null must do nothing; KnownFolder relies on that after a failed call.
  CoTaskMemFree(nullptr);
}

}  // namespace
