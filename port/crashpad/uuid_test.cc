// Identifiers and paths.
#include "port/crashpad/uuid.h"

#include <string>

#include "gtest/gtest.h"
#include "port/crashpad/base/file_path.h"

namespace crashpad {
namespace {

// Covers the zero default, a mixed-case parse that prints in lower case, and rejected inputs.
TEST(UUIDTest, TextFormRoundTripsAndParsingIsStrict) {
  UUID uuid;
  EXPECT_TRUE(uuid.IsZero());
  EXPECT_EQ(uuid.ToString(), "00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(uuid.InitializeFromString("0123ABCD-4567-89ab-CDEF-0123456789aB"));
  EXPECT_EQ(uuid.ToString(), "0123abcd-4567-89ab-cdef-0123456789ab");
  // The first text byte must land in the highest byte of data_1, whatever the host's byte order.
  EXPECT_EQ(uuid.data_1, 0x0123abcdu);
  EXPECT_EQ(uuid.data_4[0], 0xcd);
  EXPECT_EQ(uuid.data_5[5], 0xab);

  // Each rejected text is tried on a non-zero value, so a partial write or a reset to zero would
  // be noticed.
  const UUID before = uuid;
  for (const char* bad : {
           "",
           "0123abcd-4567-89ab-cdef-0123456789a",    // short
           "0123abcd-4567-89ab-cdef-0123456789abc",  // long
           "0123abcd+4567-89ab-cdef-0123456789ab",   // separator
           "0123abcd-4567-89ab-cdef-0123456789ag",   // not hex
           "{123abcd-4567-89ab-cdef-0123456789ab",
       }) {
    EXPECT_FALSE(uuid.InitializeFromString(bad)) << bad;
    EXPECT_EQ(uuid, before) << bad;
  }
}

TEST(UUIDTest, NewIdsAreVersion4AndDistinct) {
  UUID a, b;
  ASSERT_TRUE(a.InitializeWithNew());
  ASSERT_TRUE(b.InitializeWithNew());
  EXPECT_NE(a, b);
  // The top four bits of data_3 hold the version, the top two of data_4[0] the variant.
  EXPECT_EQ(a.data_3 >> 12, 4);
  EXPECT_EQ(a.data_4[0] & 0xc0, 0x80);
  UUID c;
  ASSERT_TRUE(c.InitializeFromString(a.ToString()));
  EXPECT_EQ(c, a);
  // For two different ids exactly one direction may be true, as a strict ordering needs.
  EXPECT_TRUE((a < b) != (b < a));
}

TEST(FilePathTest, AppendAndDirName) {
  using base::FilePath;
  struct Case {
    const char* path;
    const char* component;
    const char* appended;
    const char* dir;
  } cases[] = {
      {"/a/b", "c", "/a/b/c", "/a"},
      {"/a/b/", "c", "/a/b/c", "/a"},
      {"/", "c", "/c", "/"},
      {"/a", "", "/a", "/"},
      {"a", "c", "a/c", "."},
      {"", "pending", "pending", "."},  // an empty base stays relative
  };
  // Each row checks both operations on one path. A trailing slash changes neither result, an empty
  // component adds nothing, and the parent of a bare name is ".".
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.path).Append(c.component).value(), c.appended)
        << c.path;
    EXPECT_EQ(FilePath(c.path).DirName().value(), c.dir) << c.path;
  }
  // BaseName keeps the extension.
  EXPECT_EQ(FilePath("/x/crashpad_handler.exe").BaseName().value(),
            "crashpad_handler.exe");
  EXPECT_TRUE(FilePath().empty());
}

}  // namespace
}  // namespace crashpad
