/*
 * Checks line format, errno handling, redirection, capture and concurrent use of the logging layer
 * against real files. SinkTest installs a temporary file as the sink, the tests log into it, and
 * ReadAll reads it back for IsLine and Lines to take apart. Since the sink is global to the
 * process, TearDown has to put the earlier one back before it closes the file.
 */
#include "port/crashpad/logging.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <ctype.h>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace logging {
namespace {

// Reads from the start each time, so a second call returns the earlier text again. Reading on to
// end of file also leaves the position at the end, where the next log line is then appended.
std::string ReadAll(FILE* f) {
  fflush(f);
  rewind(f);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  return text;
}

// Sends lines into a temporary file for the test's duration.
class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmpfile();
    ASSERT_NE(file_, nullptr);
    old_ = SetSink(file_);
  }
  void TearDown() override {
    // A test may have left logging switched off with LOG_NONE; the next one needs it on.
    InitLogging(LoggingSettings{LOG_TO_STDERR});
    // SetSink returns the sink it replaces, so this also checks that the test left file_
    // installed. Only after the swap may the file be closed.
    EXPECT_EQ(SetSink(old_), file_);
    fclose(file_);
  }
  std::string Text() { return ReadAll(file_); }

  FILE* file_ = nullptr;
  FILE* old_ = nullptr;
};

// True when `line` is "[pid:tid:YYYYMMDD,HHMMSS.uuuuuu:SEV file:NNN] message".
bool IsLine(const std::string& line, const std::string& severity,
            const std::string& message) {
  // Uses the caller's thread id, so only lines logged by the calling thread match.
  const std::string head =
      "[" + std::to_string(getpid()) + ":" + std::to_string(gettid()) + ":";
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t i = head.size();
  // Both helpers move i forward past what they matched, so the chain of calls below walks through
  // the prefix from left to right.
  auto digits = [&](size_t n) {
    for (size_t k = 0; k < n; ++k, ++i) {
      if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i])))
        return false;
    }
    return true;
  };
  auto literal = [&](const std::string& text) {
    if (line.compare(i, text.size(), text) != 0) return false;
    i += text.size();
    return true;
  };
  if (!digits(8) || !literal(",") || !digits(6) || !literal(".") ||
      !digits(6) || !literal(":" + severity + " logging_test.cc:")) {
    return false;
  }
  // close == i would mean an empty line number. The loop that follows accepts digits alone up to
  // the bracket.
  size_t close = line.find("] ", i);
  if (close == std::string::npos || close == i) return false;
  while (i < close) {
    if (!digits(1)) return false;
  }
  return line.substr(close + 2) == message;
}

// "a\nb" gives {"a", "b"} and "a\n" gives {"a"}. An unterminated rest is kept as a line of its
// own, so it shows up in the counts.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start != text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST_F(SinkTest, LineFormatAndSeverities) {
  LOG(INFO) << "hello " << 42;
  LOG(WARNING) << "careful";
  LOG(ERROR) << "broken";
  const std::string text = Text();
  ASSERT_EQ(text.back(), '\n');
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_TRUE(IsLine(lines[0], "INFO", "hello 42")) << lines[0];
  EXPECT_TRUE(IsLine(lines[1], "WARNING", "careful")) << lines[1];
  EXPECT_TRUE(IsLine(lines[2], "ERROR", "broken")) << lines[2];
}

// Returns 0 so that it can stand inside a log statement; that is the "0" in "open x0" below.
int SetErrnoTo(int e) {
  errno = e;
  return 0;
}

TEST_F(SinkTest, PlogUsesErrnoFromStatementStart) {
  errno = ENOENT;
  // The errno value is an argument of the message's constructor, which runs before the streamed
  // operands. ENOENT (2) is therefore reported although errno is EACCES by the end.
  PLOG(ERROR) << "open x" << SetErrnoTo(EACCES);
  EXPECT_THAT(Text(), ::testing::EndsWith(
                          "] open x0: No such file or directory (2)\n"));
}

TEST_F(SinkTest, InitLoggingKeepsRedirectedSinkAndWriteRawIsVerbatim) {
  EXPECT_TRUE(InitLogging(LoggingSettings{LOG_TO_STDERR}));
  LOG(INFO) << "still redirected";
  WriteRaw("crashwarden: exception in x\n");
  std::string text = Text();
  EXPECT_THAT(text, ::testing::HasSubstr("] still redirected\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\ncrashwarden: exception in x\n"));

  EXPECT_TRUE(InitLogging(LoggingSettings{LOG_NONE}));
  LOG(ERROR) << "dropped";
  // Text() rereads the whole file, so the earlier lines are in it too; only "dropped" must be
  // missing.
  EXPECT_THAT(Text(), ::testing::Not(::testing::HasSubstr("dropped")));
}

TEST_F(SinkTest, CaptureRecordsInsteadOfSink) {
  {
    ScopedLogCapture capture;
    LOG(ERROR) << "captured";
    WriteRaw("raw");
    // One, not two: raw text goes into text() but makes no CapturedMessage.
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].severity, LOG_ERROR);
    EXPECT_EQ(capture.messages()[0].message, "captured");
    EXPECT_EQ(capture.messages()[0].file, "logging_test.cc");
    EXPECT_TRUE(capture.Contains("capt"));
    EXPECT_THAT(capture.text(), ::testing::EndsWith("] captured\nraw"));
  }
  // The capture was made without also_to_sink, so neither the message nor the raw text reached the
  // file.
  EXPECT_EQ(Text(), "");
  LOG(INFO) << "after";
  EXPECT_THAT(Text(), ::testing::HasSubstr("] after\n"));
}

// Lines stay whole while other threads log and the sink is swapped; every
// line reaches exactly one of the sinks.
TEST_F(SinkTest, ConcurrentLinesStayWhole) {
  FILE* second = tmpfile();
  ASSERT_NE(second, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LOG(INFO) << "t" << t << " line " << i;
    });
  }
  // Even i selects second and odd i file_, so after i = 49 the sink is file_ again.
  for (int i = 0; i < 50; ++i) SetSink(i % 2 ? file_ : second);
  // All writers must be done before the files are read and second is closed.
  for (std::thread& t : threads) t.join();
  SetSink(file_);
  std::string all = Text() + ReadAll(second);
  fclose(second);
  size_t count = 0;
  for (const std::string& line : Lines(all)) {
    size_t close = line.find("] t");
    // A second '[' in a line would mean that two messages ran together.
    bool whole = line[0] == '[' && close != std::string::npos &&
                 line.find(" line ", close) != std::string::npos &&
                 line.find('[', 1) == std::string::npos;
    EXPECT_TRUE(whole) << line;
    count += whole;
  }
  // 4 threads times 200 lines: fewer means lost lines, more means duplicates.
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace logging
