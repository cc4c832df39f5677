/*
 * Checks the registry calls against a real file in a fresh temporary directory and, for buffer
 * sizes and bad arguments, against an in-memory store. The fixture points
 * RECORDBRIDGE_REGISTRY_FILE at a path where nothing exists yet, so the file counts as missing
 * until a test calls Write. Lookup then runs one open, query and close in a row and hands back
 * both results with the value's type and bytes. The environment variable belongs to the whole
 * process, so the fixture sets it before a test and removes it afterwards.
 */
#include "port/registry/registry.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "gtest/gtest.h"
#include "port/registry/registry_testing.h"

namespace port {
namespace registry {
namespace {

using testing::DwordBytes;
using testing::StringBytes;

// Being a char array, it cannot be added to another literal directly; rows whose next piece is a
// literal wrap one side in std::string.
constexpr char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";

class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/registry_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    path_ = dir_ + "/registry.reg";
    setenv("RECORDBRIDGE_REGISTRY_FILE", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("RECORDBRIDGE_REGISTRY_FILE");
    // Gives back the mode that the unreadable-file test takes away. If there is no file the call
    // fails and the result is ignored.
    chmod(path_.c_str(), 0600);
    std::remove(path_.c_str());
    // rmdir removes only an empty directory, so the file has to go first.
    rmdir(dir_.c_str());
  }
  // Mode "wb" truncates, so a second call replaces the earlier content; the table loop relies on
  // this to reuse one path. The file is closed before returning, so the next open of the registry
  // finds the bytes on disk.
  void Write(const std::string& bytes) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // The defaults mark steps that never ran: after a failed open, query is still -1 and type still
  // 0xFFFF, which is what the table's failing rows list.
  struct Read {
    LONG open = -1;
    LONG query = -1;
    DWORD type = 0xFFFF;
    std::string bytes;
  };
  // Opens `key` under HKEY_LOCAL_MACHINE and reads `name` with a 64-byte
  // buffer.
  static Read Lookup(const char16_t* key, const char16_t* name) {
    Read r;
    HKEY h = nullptr;
    r.open = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0,
                           KEY_READ | KEY_WOW64_64KEY, &h);
    // A failed open gives no handle, so there is nothing to query or close.
    if (r.open != ERROR_SUCCESS) return r;
    BYTE buf[64];
    // Goes in as the buffer's capacity and comes back as the value's length, which bounds the copy
    // below. The longest value in the table is the escaped string: 9 characters and a terminator,
    // 10 * 2 = 20 bytes.
    DWORD size = sizeof buf;
    r.query = RegQueryValueExW(h, name, nullptr, &r.type, buf, &size);
    if (r.query == ERROR_SUCCESS) {
      r.bytes.assign(reinterpret_cast<char*>(buf), size);
    }
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    return r;
  }

  std::string dir_;
  std::string path_;
};

// Works for ASCII only: a byte followed by a zero byte is that character in UTF-16LE, so "["
// becomes 5B 00. A multi-byte UTF-8 character would come out as several wrong ones.
std::string Utf16File(const std::string& ascii) {
  // FF FE is the byte-order mark of little-endian UTF-16.
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST_F(RegistryFileTest, FileTable) {
  const std::string ludra =
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mervant\\Ludra Games]\r\n";
  // One file text, one lookup in it and the expected outcome. A syntax error shows up in open,
  // since the file is parsed there; a missing value shows up in query.
  struct Case {
    const char* name;
    std::string file;
    const char16_t* key;
    const char16_t* value;
    LONG open;
    LONG query;
    DWORD type;
    std::string bytes;
  };
  // Numbers in the file are hexadecimal: dword:000005ee is 5 * 256 + 238 = 1518. Binary
  // expectations pass an explicit length to std::string, because a plain literal would stop at the
  // first zero byte. The bad dword row has nine digits where eight fill 32 bits, and C0 AF is an
  // overlong form that UTF-8 forbids.
  const Case cases[] = {
      {"dword", kHeader + ludra + "\"LogSource\"=dword:000005ee\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"LogSource", 0, 0, REG_DWORD,
       DwordBytes(1518)},
      {"utf-16 file with BOM",
       Utf16File(kHeader + ludra + "\"LogSource\"=dword:000005ee\r\n"),
       u"SOFTWARE\\Mervant\\Ludra Games", u"LogSource", 0, 0, REG_DWORD,
       DwordBytes(1518)},
      {"utf-8 BOM, names in other case",
       "\xEF\xBB\xBF" + std::string(kHeader) +
           "[hkey_local_machine\\software\\MERVANT\\ludra games]\n"
           "\"logsource\"=DWORD:FFFFFFFF\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"LOGSOURCE", 0, 0, REG_DWORD,
       DwordBytes(0xFFFFFFFF)},
      {"string with escapes",
       kHeader + ludra + "\"S\"=\"a\\\\b \\\"q\\\" \xC3\xA9\"\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"S", 0, 0, REG_SZ,
       StringBytes(u"a\\b \"q\" \u00E9")},
      {"default value", kHeader + ludra + "@=\"x\"\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", nullptr, 0, 0, REG_SZ,
       StringBytes(u"x")},
      {"hex continued over lines, comments between sections",
       kHeader + std::string("; a comment\r\n") + ludra +
           "\"B\"=hex:01,02,\\\r\n  03,ff\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"B", 0, 0, REG_BINARY,
       std::string("\x01\x02\x03\xff", 4)},
      {"hex continued after a name ending in '='",
       kHeader + ludra + "\"B=\"=hex:01,\\\r\n  02\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"B=", 0, 0, REG_BINARY,
       std::string("\x01\x02", 2)},
      {"hex of a type (big-endian dword)",
       kHeader + ludra + "\"LogSource\"=hex(5):00,00,05,ee\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"LogSource", 0, 0,
       REG_DWORD_BIG_ENDIAN, std::string("\x00\x00\x05\xee", 4)},
      {"parent key exists implicitly", kHeader + ludra,
       u"SOFTWARE\\Mervant", u"x", 0, ERROR_FILE_NOT_FOUND, 0, ""},
      {"value deleted",
       kHeader + ludra + "\"LogSource\"=dword:1\r\n\"LogSource\"=-\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"LogSource", 0,
       ERROR_FILE_NOT_FOUND, 0, ""},
      {"key tree deleted",
       kHeader + ludra + "\"LogSource\"=dword:1\r\n"
           "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Mervant]\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"LogSource", ERROR_FILE_NOT_FOUND,
       -1, 0xFFFF, ""},
      {"a root always opens", kHeader, u"", u"x", 0, ERROR_FILE_NOT_FOUND, 0,
       ""},
      {"missing key", kHeader + ludra, u"SOFTWARE\\Other", u"x",
       ERROR_FILE_NOT_FOUND, -1, 0xFFFF, ""},
      {"hex item not hex", kHeader + ludra + "\"B\"=hex:01,xy\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"B", ERROR_BADDB, -1, 0xFFFF, ""},
      {"wrong header", "REGEDIT4\r\n\r\n" + ludra,
       u"SOFTWARE\\Mervant\\Ludra Games", u"x", ERROR_BADDB, -1, 0xFFFF, ""},
      {"unknown escape", kHeader + ludra + "\"S\"=\"a\\n\"\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"S", ERROR_BADDB, -1, 0xFFFF, ""},
      {"bad dword", kHeader + ludra + "\"D\"=dword:123456789\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"D", ERROR_BADDB, -1, 0xFFFF, ""},
      {"value outside a key", kHeader + std::string("\"D\"=dword:1\r\n"),
       u"SOFTWARE", u"D", ERROR_BADDB, -1, 0xFFFF, ""},
      {"unknown root", kHeader + std::string("[HKEY_NOWHERE\\A]\r\n"),
       u"A", u"D", ERROR_BADDB, -1, 0xFFFF, ""},
      {"broken utf-8", kHeader + ludra + "\"S\"=\"\xC0\xAF\"\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"S", ERROR_BADDB, -1, 0xFFFF, ""},
      {"unterminated continuation", kHeader + ludra + "\"B\"=hex:01,\\\r\n",
       u"SOFTWARE\\Mervant\\Ludra Games", u"B", ERROR_BADDB, -1, 0xFFFF, ""},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, which would otherwise all point at the same lines.
    SCOPED_TRACE(c.name);
    Write(c.file);
    Read r = Lookup(c.key, c.value);
    EXPECT_EQ(r.open, c.open);
    EXPECT_EQ(r.query, c.query);
    // After a failed query the type and bytes mean nothing, so those columns are not compared in
    // failing rows.
    if (c.query == ERROR_SUCCESS) {
      EXPECT_EQ(r.type, c.type);
      EXPECT_EQ(r.bytes, c.bytes);
    }
  }
}

TEST_F(RegistryFileTest, MissingAndUnreadableFiles) {
  // Nothing has been written yet, so this lookup meets a missing file.
  Read r = Lookup(u"SOFTWARE", u"x");
  EXPECT_EQ(r.open, ERROR_FILE_NOT_FOUND);

  // A directory in the file's place cannot be read.
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(Lookup(u"SOFTWARE", u"x").open, ERROR_ACCESS_DENIED);
  // The directory must be gone before Write can create a regular file under the same name.
  rmdir(path_.c_str());

  // Root may read a file whatever its mode bits say, so the mode 0 check holds only for other
  // users.
  if (geteuid() != 0) {
    Write(kHeader);
    chmod(path_.c_str(), 0);
    EXPECT_EQ(Lookup(u"SOFTWARE", u"x").open, ERROR_ACCESS_DENIED);
  }
}

// Overwrites the file while a handle is open. The old handle must still answer 1, and a new open
// must see 2.
TEST_F(RegistryFileTest, FileIsReadAtEachOpenAndHandlesKeepTheirSnapshot) {
  const std::string key = "[HKEY_LOCAL_MACHINE\\K]\r\n";
  Write(kHeader + key + "\"V\"=dword:1\r\n");
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_READ, &h), 0);
  Write(kHeader + key + "\"V\"=dword:2\r\n");
  BYTE buf[4];
  DWORD size = sizeof buf;
  ASSERT_EQ(RegQueryValueExW(h, u"V", nullptr, nullptr, buf, &size), 0);
  // The dword is stored little-endian, so its low byte comes first and is enough to tell 1 from 2.
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(RegCloseKey(h), 0);
  EXPECT_EQ(Lookup(u"K", u"V").bytes, DwordBytes(2));
}

TEST(RegistryQueryTest, BufferSizesAndBadArguments) {
  // Takes the place of the registry file until the end of the test, so no fixture or environment
  // variable is needed here.
  testing::ScopedInMemoryRegistry store;
  // Two characters and the terminator make 3 units of 2 bytes, the 6 bytes that the sizes below
  // are measured against.
  store.PutValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Mervant\\Ludra Games",
                 u"LogSource", REG_SZ, StringBytes(u"ab"));  // 6 bytes
  HKEY h = nullptr;
  // The path is in lower case, unlike the stored one, so this also covers case-insensitive
  // matching in the in-memory store.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\mervant\\ludra games",
                          0, KEY_READ | KEY_WOW64_64KEY, &h),
            ERROR_SUCCESS);

  DWORD type = 0;
  // With no data buffer the incoming size does not matter: 0 still gives success, not
  // ERROR_MORE_DATA.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(h, u"LogSource", nullptr, &type, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);

  // The 0xAA filler shows which bytes a call has touched.
  BYTE buf[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  size = 4;
  EXPECT_EQ(RegQueryValueExW(h, u"LogSource", nullptr, &type, buf, &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  // The first byte is still filler, so a short buffer does not receive even part of the value.
  EXPECT_EQ(buf[0], 0xAA);

  // Exactly the needed size is enough; there is no off-by-one in the comparison.
  size = 6;
  EXPECT_EQ(RegQueryValueExW(h, u"LogSource", nullptr, &type, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), StringBytes(u"ab"));
  // The byte just past the value is untouched, so the call wrote 6 bytes although the array has
  // room for 8.
  EXPECT_EQ(buf[6], 0xAA);

  // A data buffer without a size is refused, since the call could not know how much fits.
  EXPECT_EQ(RegQueryValueExW(h, u"LogSource", nullptr, &type, buf, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(h, u"Other", nullptr, &type, buf, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);

  // A null handle is reported as a bad handle by both calls, while a null result pointer is a bad
  // parameter.
  EXPECT_EQ(RegQueryValueExW(nullptr, u"LogSource", nullptr, &type, buf, &size),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(nullptr, u"SOFTWARE", 0, KEY_READ, &h),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace registry
}  // namespace port
