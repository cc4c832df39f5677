/*
 * Compares exact log text captured from standard error, and runs the paths that end the process as
 * death tests, which match the child's output against a regular expression. The stack dump tests
 * check the frame count, the numbering and the innermost symbols, so they depend on which routines
 * appear as frames of their own.
 */
#include "vexil/base/logging.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vexil {
namespace base {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Escapes `text` for the death tests' POSIX regular expressions.
std::string Quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    // For example, "[a.b]" becomes "\[a\.b\]", so the brackets and the dot match only themselves.
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// getline drops the line feeds and adds nothing after the last one: "a\n\n" gives "a" and an empty
// string.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LoggingTest, StatementIsWrittenWithSeverityWordAndLocation) {
  CaptureStderr();
  // The LOG statement must stay on the very next line, because the + 1 names it.
  const int line = __LINE__ + 1;
  LOG(WARNING) << "disk " << 90 << " full";
  EXPECT_EQ(GetCapturedStderr(), "WARNING [vexil/base/logging_test.cc:" +
                                     std::to_string(line) + "] disk 90 full\n");
}

TEST(LoggingTest, SeverityWords) {
  const struct {
    LogSeverity severity;
    const char* line;
  } kCases[] = {
      {kLogInfo, "INFO [a/b.cc:90] m\n"},
      {kLogWarning, "WARNING [a/b.cc:90] m\n"},
      {kLogError, "ERROR [a/b.cc:90] m\n"},
      // DFATAL is written like ERROR: no dump, and the process goes on.
      {kLogDFatal, "DFATAL [a/b.cc:90] m\n"},
      {7, "<Unknown severity> [a/b.cc:90] m\n"},
      {-1, "<Unknown severity> [a/b.cc:90] m\n"},
  };
  // Logger is used directly to fix the location and to pass numbers that have no macro. FATAL is
  // left out because it would end the test process.
  for (const auto& c : kCases) {
    CaptureStderr();
    Logger("a/b.cc", 90, c.severity).stream() << "m";
    EXPECT_EQ(GetCapturedStderr(), c.line) << c.severity;
  }
}

TEST(LoggingTest, EscapeString) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"a\tb\"c\x01", "a\\tb\\\"c\x01"},
      {"\a\b\t\n\v\f\r\"'\\", "\\a\\b\\t\\n\\v\\f\\r\\\"\\'\\\\"},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
      {"\x7f\x80\xff\x1b", "\x7f\x80\xff\x1b"},
      {"", ""},
  };
  // The NUL case gives its length of 3 explicitly, since a plain literal would be cut to "x".
  for (const auto& c : kCases) EXPECT_EQ(EscapeString(c.in), c.out) << c.in;
}

TEST(LoggingTest, FormatStackTraceKeepsBothBlanksWithoutASymbol) {
  StackTrace trace;
  trace.depth = 2;
  trace.pc[0] = reinterpret_cast<void*>(0x1234);
  trace.pc[1] = reinterpret_cast<void*>(0xabcdef0123456789);
  trace.symbol[1] = "ns::Function(int)";
  trace.offset[1] = 17;
  EXPECT_EQ(FormatStackTrace(trace),
            "#00 pc 0000000000001234  \n"
            "#01 pc abcdef0123456789  (ns::Function(int)+17)\n");
  // Depth alone decides what is printed; the two filled slots are still there.
  trace.depth = 0;
  EXPECT_EQ(FormatStackTrace(trace), "");
}

// Being noinline, with work left after the recursive call, keeps one frame per level, so a depth
// of 100 gives 101 frames, more than a trace can hold.
__attribute__((noinline)) void DumpAtDepth(int depth) {
  if (depth > 0) {
    DumpAtDepth(depth - 1);
    asm volatile("" ::: "memory");  // not a tail call
  } else {
    DumpStack(kLogInfo);
  }
}

TEST(LoggingTest, DeepStackDumpListsSixtyOneFrames) {
  CaptureStderr();
  DumpAtDepth(100);
  std::vector<std::string> lines = Lines(GetCapturedStderr());
  // The header, the frames, the dump's empty line and the writer's line feed.
  ASSERT_EQ(lines.size(), 1u + 61u + 2u);
  EXPECT_EQ(lines[0], "INFO Dumping stack:");
  for (int i = 0; i < 61; ++i) {
    char prefix[16];
    snprintf(prefix, sizeof(prefix), "#%02d pc ", i);
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    EXPECT_EQ(lines[1 + i].rfind(prefix, 0), 0u) << lines[1 + i];
  }
  EXPECT_NE(lines[1].find("(vexil::base::DumpStack("), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("DumpAtDepth("), std::string::npos) << lines[2];
  EXPECT_EQ(lines[62], "");
  EXPECT_EQ(lines[63], "");
}

TEST(LoggingDeathTest, CheckNotNullWritesTheHeaderLocationAndDumps) {
  EXPECT_EQ(CHECK_NOTNULL(&kLogInfo, "'p' Must be non NULL"), &kLogInfo);
  int* null = nullptr;
  // The location is the literal written in CheckNotNullFailed, so both places must change
  // together. The quotes are doubled because the text brings its own.
  EXPECT_DEATH(CHECK_NOTNULL(null, "'worker' Must be non NULL"),
               "^" + Quote("FATAL [vexil/base/logging.h:571] CHECK_NOTNULL failed: "
                           "expression=''worker' Must be non NULL' \n"
                           "FATAL Dumping stack:\n#00 pc ") +
                   "[0-9a-f]{16}  ");
}

TEST(LoggingDeathTest, FailedCheckAndFatalEndTheProcess) {
  // A condition that holds selects the (void)0 branch, so the streamed operands are not even
  // evaluated.
  CHECK(1 + 1 == 2) << "never written";
  const int line = __LINE__ + 1;
  EXPECT_DEATH(CHECK(1 + 1 == 3) << "detail " << 7,
               "^" + Quote("FATAL [vexil/base/logging_test.cc:" + std::to_string(line) +
                           "] CHECK failed: expression='1 + 1 == 3' detail 7\n"
                           "FATAL Dumping stack:\n#00 pc "));
  EXPECT_DEATH(LOG(FATAL) << "stop", Quote("] stop\nFATAL Dumping stack:\n"));
}

}  // namespace
}  // namespace base
}  // namespace vexil
