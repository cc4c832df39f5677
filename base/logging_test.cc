/*
 * Exercises the logging macros and the stack dumper from two sides. Lines logged in the test
 * process are read back from a CaptureLogSink, while standard error output and aborting checks are
 * observed by running the code in a forked child and examining its output and exit state. Flags
 * and the status formatter are process-wide, so a test that changes one puts it back, mostly
 * through FlagSaver, or later tests would see the change. The last test feeds a fake environment
 * to the flag default computation and leaves the real one untouched.
 */
#include "base/logging.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "base/examine_stack.h"
#include "base/log_sink.h"
#include "base/test_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// The file part admits neither space nor colon, so the first colon after it must introduce the
// line number.
constexpr char kPrefixedLine[] =
    "^[IWEF][0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ [^ :]+:[0-9]+\\] .*$";
// The address field is 18 characters wide, room for "0x" and sixteen hex digits, with spaces
// allowed as padding. The symbol after two spaces is optional, since not every address can be
// resolved.
constexpr char kFrameLine[] = "^    @ [ 0-9a-fx]{18}(  .+)?$";
// The same frame with nothing after the address, as expected when symbolizing is switched off.
constexpr char kBareFrameLine[] = "^    @ [ 0-9a-fx]{18}$";

// Restores a flag when the test ends.
template <typename T>
class FlagSaver {
 public:
  // The value is read here, so the saver must be constructed before the test first sets the flag.
  explicit FlagSaver(absl::Flag<T>* flag)
      : flag_(flag), saved_(absl::GetFlag(*flag)) {}
  // Being a destructor, this also runs when a failed ASSERT returns from the test early.
  ~FlagSaver() { absl::SetFlag(flag_, saved_); }

 private:
  absl::Flag<T>* flag_;
  T saved_;
};

TEST(LoggingTest, SinkAndStandardErrorGetTheLine) {
  CaptureLogSink sink;
  // The child logs into its own copy of the process memory, so its line never reaches the parent's
  // sink. That is why the sink is expected to hold a single entry further down.
  testing::ProcessResult child = testing::RunForked([] {
    LOG(WARNING) << "to stderr " << 7;
  });
  EXPECT_EQ(child.exit_code, 0);
  ASSERT_THAT(testing::Lines(child.err), SizeIs(1));
  const std::string err_line = testing::Lines(child.err)[0];
  EXPECT_THAT(err_line, ::testing::MatchesRegex(kPrefixedLine));
  EXPECT_THAT(err_line, ::testing::StartsWith("W"));
  EXPECT_THAT(err_line, ::testing::EndsWith("] to stderr 7"));

  const char* null_text = nullptr;
  // The LOG statement must stay on the very next line, or the expected line number is off.
  const int line = __LINE__ + 1;
  // std::hex applies only to what follows it: 42 stays decimal and 255 becomes ff. The "!" after
  // the null string shows that the stream still works, as a raw null char pointer would have put
  // it in a failed state.
  LOG(ERROR) << "hello " << 42 << std::hex << " " << 255 << null_text << "!";
  const std::vector<CaptureLogSink::Entry> entries = sink.entries();
  ASSERT_THAT(entries, SizeIs(1));
  const CaptureLogSink::Entry& e = entries[0];
  EXPECT_EQ(e.severity, kError);
  // This is the path as __FILE__ spells it, so it depends on the compiler being given the file
  // relative to the source root.
  EXPECT_EQ(e.file, "base/logging_test.cc");
  EXPECT_EQ(e.base_name, "logging_test.cc");
  EXPECT_EQ(e.line, line);
  EXPECT_EQ(e.text, "hello 42 ff(null)!");
  EXPECT_EQ(e.tid, gettid());
  EXPECT_EQ(e.verbosity, kNoVerbosity);
  EXPECT_THAT(e.text_with_prefix, ::testing::MatchesRegex(kPrefixedLine));
  EXPECT_THAT(e.text_with_prefix,
              ::testing::EndsWith(" logging_test.cc:" + std::to_string(line) +
                                  "] hello 42 ff(null)!"));
}

TEST(LoggingTest, StatusPrintsInTheInstalledTextForm) {
  CaptureLogSink sink;
  absl::Status s = absl::InvalidArgumentError("bad");
  s.SetPayload("type.test/b", absl::Cord("2"));
  s.SetPayload("type.test/a", absl::Cord("1"));
  util::AppendSourceLocation(&s, util::SourceLocation(12, "dir/file.cc"));
  LOG(ERROR) << "x " << s;
  EXPECT_THAT(sink.texts(), ElementsAre("x " + util::StatusToString(s)));
  // The comparison above uses the same formatter on both sides and would pass whatever it printed;
  // this shows that the source location really is in the text.
  EXPECT_THAT(sink.texts()[0], HasSubstr("=== Source Location Trace: ==="));

  // Without an installed form: code name and message only.
  SetStatusTextFormatter(nullptr);
  LOG(INFO) << absl::NotFoundError("gone") << " | " << absl::OkStatus();
  // Restored before the expectation, because the formatter is shared by the whole process.
  SetStatusTextFormatter(&util::StatusToString);
  EXPECT_EQ(sink.texts().back(), "NOT_FOUND: gone | OK");
}

TEST(LoggingTest, LocationSeverityAndSinkRouting) {
  CaptureLogSink global;
  // Not registered, so it receives only the lines that name it explicitly.
  CaptureLogSink local(CaptureLogSink::Attach::kNone);

  // Each temporary writes its line when it is destroyed at the end of the statement. Severity 7
  // lies above FATAL yet must not abort, since it is brought down before the line is written.
  LogMessage(__FILE__, __LINE__, 7).AtLocation("some/dir/other.cc", 77)
      << "moved";
  LogMessage(__FILE__, __LINE__, -2).ToSinkAlso(&local) << "also";
  LogMessage(__FILE__, __LINE__, kWarning).ToSinkOnly(&local).WithVerbosity(3)
      << "only";

  const auto g = global.entries();
  // The "only" line is absent here because ToSinkOnly bypasses registered sinks.
  ASSERT_THAT(g, SizeIs(2));
  EXPECT_EQ(g[0].severity, kError);  // 7 is brought down to ERROR
  EXPECT_EQ(g[0].base_name, "other.cc");
  EXPECT_EQ(g[0].line, 77);
  EXPECT_EQ(g[1].severity, kInfo);  // -2 is brought up to INFO
  EXPECT_EQ(g[1].text, "also");

  const auto l = local.entries();
  ASSERT_THAT(l, SizeIs(2));
  EXPECT_EQ(l[0].text, "also");
  EXPECT_EQ(l[1].text, "only");
  EXPECT_EQ(l[1].verbosity, 3);
}

TEST(LoggingTest, MinLogLevelDropsLowerSeverities) {
  FlagSaver<int32_t> saver(&FLAGS_minloglevel);
  CaptureLogSink sink;
  // The bound is inclusive: at 2 a WARNING is dropped and an ERROR still passes.
  absl::SetFlag(&FLAGS_minloglevel, 2);
  LOG(WARNING) << "dropped";
  LOG(ERROR) << "kept";
  EXPECT_THAT(sink.texts(), ElementsAre("kept"));
}

TEST(LoggingTest, VModuleTableDrivesVerboseLevels) {
  FlagSaver<int32_t> v_saver(&FLAGS_v);
  FlagSaver<std::string> vmodule_saver(&FLAGS_vmodule);
  CaptureLogSink sink;

  // A level other than 0 lets the table tell a fallback to v, which gives 1, from an explicit
  // match such as zero=0.
  absl::SetFlag(&FLAGS_v, 1);
  absl::SetFlag(&FLAGS_vmodule,
                "logging_test=3,net_*=2,a/b/deep=4,bad,x=y,zero=0");
  // The macro passes this file's own path, whose base name matches the first pattern,
  // logging_test=3.
  EXPECT_TRUE(VLOG_IS_ON(3));
  EXPECT_FALSE(VLOG_IS_ON(4));
  struct Case {
    const char* file;
    int level;
  };
  for (const Case& c : std::vector<Case>{
           {"vexil/net/net_manager.cc", 2},  // glob on the base name
           {"x/a/b/deep.cc", 1},             // path pattern must match whole
           {"a/b/deep.cc", 4},
           {"zero.cc", 0},     // a match below v still wins
           {"other.cc", 1},    // no match: v
           {"bad.cc", 1}}) {   // malformed entries are ignored
    EXPECT_EQ(VLogLevel(c.file), c.level) << c.file;
  }

  VLOG(3) << "shown";
  VLOG(4) << "hidden";
  ASSERT_THAT(sink.entries(), SizeIs(1));
  EXPECT_EQ(sink.entries()[0].text, "shown");
  EXPECT_EQ(sink.entries()[0].verbosity, 3);
  EXPECT_EQ(sink.entries()[0].severity, kInfo);

  // Clearing the patterns must take effect at once: this file drops from level 3 to the general v
  // of 1, so a level looked up earlier may not outlive the flag change.
  absl::SetFlag(&FLAGS_vmodule, "");
  EXPECT_FALSE(VLOG_IS_ON(2));
  EXPECT_TRUE(VLOG_IS_ON(1));
}

TEST(LoggingTest, PassingChecksEvaluateNothingElse) {
  int evaluated = 0;
  // Counts its calls, so any streamed operand that gets evaluated leaves a trace in the final
  // count.
  auto touch = [&] { return ++evaluated; };
  CHECK(true) << touch();
  CHECK_EQ(1, 1) << touch();
  CHECK_LT(1, 2);
  CHECK_GE(2, 2);
  int x = 5;
  // The macro yields its argument, which lets it wrap a pointer inside an expression.
  int* p = CHECK_NOTNULL(&x);
  EXPECT_EQ(p, &x);
  LOG_IF(ERROR, false) << touch();
  EXPECT_EQ(evaluated, 0);
}

// A failed check writes its line, the trace heading and the frames to
// standard error, then aborts.
TEST(LoggingTest, FatalLinesDumpTheStackAndAbort) {
  struct Case {
    std::function<void()> body;
    std::string text;
  };
  int* null = nullptr;
  // Each text is what follows "] " in the first line. Operands appear as spelled in the source,
  // then as values in parentheses. A check with nothing streamed ends in a space, because the
  // constructor appends one after the check text. The last case reaches FATAL through a runtime
  // severity and the plain LogMessage class.
  const std::vector<Case> cases = {
      {[] { CHECK_EQ(1, 2) << "extra"; },
       "Check failed: 1 == 2 (1 vs. 2) extra"},
      {[] { CHECK_NE(std::string("a"), "a"); },
       R"(Check failed: std::string("a") != "a" (a vs. a) )"},
      {[] { CHECK(1 > 2) << "why"; }, "Check failed: 1 > 2 why"},
      {[null] { CHECK_NOTNULL(null); },
       "Check failed: 'null' Must be non NULL "},
      {[] { LOG(FATAL) << "boom"; }, "boom"},
      {[] { LogMessage(__FILE__, __LINE__, kFatal) << "runtime fatal"; },
       "runtime fatal"},
  };
  for (const Case& c : cases) {
    // Every body ends in an abort, so each one needs a child of its own.
    const testing::ProcessResult r = testing::RunForked(c.body);
    EXPECT_EQ(r.signal, SIGABRT) << c.text;
    const std::vector<std::string> lines = testing::Lines(r.err);
    // The message, the heading and at least one frame; stopping here also keeps the indexing below
    // in bounds.
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(kPrefixedLine));
    EXPECT_THAT(lines[0], ::testing::StartsWith("F"));
    EXPECT_THAT(lines[0], ::testing::EndsWith("] " + c.text));
    EXPECT_EQ(lines[1], "*** Check failure stack trace: ***");
    for (size_t i = 2; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::MatchesRegex(kFrameLine));
    }
  }
}

TEST(LoggingTest, DebugChecksFollowTheBuildType) {
#ifdef NDEBUG
  int evaluated = 0;
  // The operands must still compile, but the loop around the check never runs, so the increments
  // do not happen.
  DCHECK(++evaluated > 100);
  DCHECK_EQ(++evaluated, 100);
  EXPECT_EQ(evaluated, 0);
#else
  EXPECT_EQ(testing::RunForked([] { DCHECK_EQ(1, 2); }).signal, SIGABRT);
#endif
}

TEST(LoggingTest, ConcurrentLinesStayWhole) {
  CaptureLogSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) LOG(INFO) << "thread " << t << " line " << i;
    });
  }
  // All writers must have finished before the entries are counted: 4 threads times 50 lines gives
  // 200.
  for (std::thread& th : threads) th.join();
  const auto entries = sink.entries();
  ASSERT_THAT(entries, SizeIs(200));
  for (const auto& e : entries) {
    // Text mixed from two threads would not fit this pattern.
    EXPECT_THAT(e.text, ::testing::MatchesRegex("thread [0-3] line [0-9]+"));
  }
}

TEST(ExamineStackTest, DumpFormAndFlags) {
  FlagSaver<bool> symbolize_saver(&FLAGS_symbolize_stacktrace);
  FlagSaver<int32_t> limit_saver(&FLAGS_dump_stack_frames_limit);

  std::string dump = DumpStackTraceToString();
  std::vector<std::string> lines = testing::Lines(dump);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Stack trace:");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::MatchesRegex(kFrameLine));
  }
  // The dumper's own frames are left out: the test body comes first.
  EXPECT_THAT(lines[1], HasSubstr("DumpFormAndFlags"));

  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  lines = testing::Lines(DumpStackTraceToString());
  ASSERT_GE(lines.size(), 2u);
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::MatchesRegex(kBareFrameLine));
  }

  struct Case {
    int limit;
    size_t most_frames;
  };
  // Limits of zero or less give no frames, and 1000 is capped at 64. These are upper bounds only,
  // as the real stack may be shallower; the 1 subtracted is the heading line.
  for (const Case& c : std::vector<Case>{{2, 2}, {0, 0}, {-5, 0}, {1000, 64}}) {
    absl::SetFlag(&FLAGS_dump_stack_frames_limit, c.limit);
    EXPECT_LE(testing::Lines(DumpStackTraceToString()).size() - 1,
              c.most_frames)
        << c.limit;
  }
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 2);
  // An exact count, which the bounds above cannot show: the heading plus two frames.
  EXPECT_THAT(testing::Lines(DumpStackTraceToString()), SizeIs(3));
}

// Environment defaults of the three logging flags.
TEST(LogFlagDefaultsTest, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool logtostderr, alsologtostderr;
    int threshold;
    std::vector<std::string> errors;
  };
  // The message ends after "failed: " because the parser gives no detail for a bad boolean; the
  // vectors are compared exactly.
  const std::string kBoolError =
      "Check absl::ParseFlag(val, &dflt, &err) failed: ";
  const std::string kThresholdError =
      "Check absl::ParseFlag(env, &value, &err) failed: Invalid "
      "MERVANT_STDERRTHRESHOLD value: ";
  // The threshold variable counts only when both booleans end up false; unset or unparsable, it
  // then gives 2. If either boolean is true the threshold stays 0 and the variable is not even
  // parsed: "3" has no effect in the fifth case, and "abc" reports no error in the last. A bad
  // boolean such as "maybe" keeps its default of true, which also holds the threshold at 0.
  const std::vector<Case> cases = {
      {{}, true, true, 0, {}},
      {{{"MERVANT_LOGTOSTDERR", "false"}, {"MERVANT_ALSOLOGTOSTDERR", "false"}},
       false, false, 2, {}},
      {{{"MERVANT_LOGTOSTDERR", "false"},
        {"MERVANT_ALSOLOGTOSTDERR", "false"},
        {"MERVANT_STDERRTHRESHOLD", "1"}},
       false, false, 1, {}},
      {{{"MERVANT_LOGTOSTDERR", "false"}}, false, true, 0, {}},
      {{{"MERVANT_ALSOLOGTOSTDERR", "0"}, {"MERVANT_STDERRTHRESHOLD", "3"}},
       true, false, 0, {}},
      {{{"MERVANT_LOGTOSTDERR", "maybe"}, {"MERVANT_ALSOLOGTOSTDERR", "false"}},
       true, false, 0, {kBoolError}},
      {{{"MERVANT_LOGTOSTDERR", "false"},
        {"MERVANT_ALSOLOGTOSTDERR", "false"},
        {"MERVANT_STDERRTHRESHOLD", "abc"}},
       false, false, 2, {kThresholdError}},
      {{{"MERVANT_STDERRTHRESHOLD", "abc"}}, true, true, 0, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const LogFlagDefaults d =
        ComputeLogFlagDefaults([&](const char* name) -> const char* {
          // Null stands for an unset variable, as with getenv. The returned pointer refers into
          // the case's own map, which outlives the call.
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        });
    EXPECT_EQ(d.logtostderr, c.logtostderr) << i;
    EXPECT_EQ(d.alsologtostderr, c.alsologtostderr) << i;
    EXPECT_EQ(d.stderrthreshold, c.threshold) << i;
    EXPECT_EQ(d.errors, c.errors) << i;
  }
}

}  // namespace
}  // namespace base
