/*
 * Tests the builder through its public calls, comparing the returned status with the log lines
 * that a capture sink records. The fixture supplies that sink, and Bad() supplies a failure that
 * already has a trace entry, so what the builder adds can be told from what it was given. The
 * rate-limit counters outlive a single builder, so those tests depend on which builders share a
 * source location. Tests that log several times clear the sink between steps.
 */
#include "util/task/status_builder.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "base/log_sink.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status.h"
#include "util/task/status_init.h"

namespace util {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class StatusBuilderTest : public ::testing::Test {
 protected:
  // Runs before each test, so initialisation is repeated within one process.
  void SetUp() override { InitStatusLibrary(); }
  // A new sink for each test, so entries start out empty. Built this way it receives lines sent to
  // the default sinks, unlike the kNone sinks further down.
  base::CaptureLogSink sink_;
};

// A status with a message and a trace entry of its own.
absl::Status Bad() {
  absl::Status s = absl::InvalidArgumentError("bad");
  // The line and file are made up, which keeps the expected trace text independent of edits to
  // this file.
  AppendSourceLocation(&s, SourceLocation(5, "origin.cc"));
  return s;
}

TEST_F(StatusBuilderTest, JoinStyles) {
  const struct {
    const char* name;
    void (*set)(StatusBuilder&);
    std::string text;
    std::string message;
  } kCases[] = {
      {"prepend", [](StatusBuilder& b) { b.WithPrependedMessage(); },
       "Failed to send request to Stratalog: ",
       "Failed to send request to Stratalog: bad"},
      {"append", [](StatusBuilder& b) { b.WithAppendedMessage(); }, " more",
       "bad more"},
      {"annotate", [](StatusBuilder&) {}, "more", "bad; more"},
      {"no text", [](StatusBuilder& b) { b.WithPrependedMessage(); }, "", "bad"},
  };
  for (const auto& c : kCases) {
    StatusBuilder builder(Bad(), SourceLocation(9, "here.cc"));
    c.set(builder);
    // The last case streams an empty string: a stream is created, but the join looks at the text
    // itself, so the message stays "bad".
    builder << c.text;
    const absl::Status s = builder.ToStatus();
    EXPECT_EQ(s.code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_EQ(s.message(), c.message) << c.name;
    // ElementsAre checks order as well: the entry the status came with is first, the builder's is
    // last.
    EXPECT_THAT(GetSourceLocationTrace(s),
                ElementsAre(TraceEntry{"origin.cc", 5}, TraceEntry{"here.cc", 9}))
        << c.name;
  }

  // Streamed values of several kinds append in order; the join keeps the
  // error space and the canonical code.
  const absl::Status posix =
      MakeStatusInSpace(PosixErrorSpace::Get(), 2, "open");
  // The pieces arrive as ": ", "f", "g", the largest 64-bit value, "-3" and a status. Code 20 is
  // outside the canonical codes, so that status prints as UNKNOWN.
  const absl::Status s = (StatusBuilder(posix).WithAppendedMessage()
                          << ": " << std::string("f") << 'g'
                          << std::uint64_t{18446744073709551615u} << -3
                          << absl::Status(static_cast<absl::StatusCode>(20), "r"))
                             .ToStatus();
  EXPECT_EQ(s.message(), "open: fg18446744073709551615-3UNKNOWN: r");
  // No canonical code was passed to MakeStatusInSpace, so NOT_FOUND is the space's mapping of 2
  // and has to survive the rewrite of the message.
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(s.GetPayload(ErrorSpacePayloadTypeUrl()),
            posix.GetPayload(ErrorSpacePayloadTypeUrl()));
  EXPECT_THAT(sink_.entries(), IsEmpty());
}

TEST_F(StatusBuilderTest, OkIsSilentAndStaysOk) {
  StatusBuilder builder(absl::OkStatus());
  // The setters and the text meet a null rep_, so even an ERROR mode leaves nothing to log.
  builder.WithLogging(base::kError).WithPrependedMessage() << "dropped";
  EXPECT_TRUE(builder.ok());
  EXPECT_TRUE(builder.CreateStatus().ok());
  EXPECT_TRUE(builder.ToStatus().ok());
  EXPECT_THAT(sink_.entries(), IsEmpty());
}

TEST_F(StatusBuilderTest, LogsAtTheBuilderBeforeAddingItsLocation) {
  // Must stay directly above the builder's line, because the expected log line and trace entry are
  // computed as this line plus one.
  const int line = __LINE__ + 1;
  StatusBuilder builder(Bad(), SourceLocation::current());
  builder.WithLogging(base::kError) << "x";
  const absl::Status s = builder.ToStatus();

  const auto entries = sink_.entries();
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].severity, base::kError);
  EXPECT_EQ(entries[0].file, "util/task/status_builder_test.cc");
  EXPECT_EQ(entries[0].line, line);
  // (Whether a final newline stays in the entry is the logger's business.)
  EXPECT_EQ(absl::StripSuffix(entries[0].text, "\n"),
            "INVALID_ARGUMENT: bad; x"
            "\n=== Source Location Trace: ===\norigin.cc:5");
  // The returned status has one trace entry more than the logged text, since the builder's
  // location is appended after logging.
  EXPECT_EQ(StatusToString(s),
            absl::StrCat("INVALID_ARGUMENT: bad; x"
                         "\n=== Source Location Trace: ===\norigin.cc:5\n"
                         "util/task/status_builder_test.cc:",
                         line, "\n"));

  // Nothing to carry a trace: no entry.
  const absl::Status bare =
      StatusBuilder(absl::InternalError(""), SourceLocation(1, "f.cc")).ToStatus();
  // Equality of statuses includes payloads, so this also shows that no trace carrier was attached
  // to the status without a message.
  EXPECT_EQ(bare, absl::InternalError(""));
  EXPECT_TRUE(GetSourceLocationTrace(bare).empty());
}

TEST_F(StatusBuilderTest, ConversionsAndDestruction) {
  {
    // The inner block ends the builder's life before the sink is checked, with no conversion made.
    StatusBuilder builder(Bad());
    builder.WithLogging(base::kWarning) << "dropped";
  }
  EXPECT_THAT(sink_.entries(), IsEmpty());  // destroyed unconverted

  StatusBuilder twice(Bad(), SourceLocation(3, "t.cc"));
  twice.WithLogging(base::kWarning);
  const absl::Status first = twice.ToStatus();
  EXPECT_FALSE(first.ok());
  // The first call took the Rep, so this one returns OK and the count below stays at one line.
  EXPECT_TRUE(twice.ToStatus().ok());
  EXPECT_THAT(sink_.entries(), SizeIs(1));

  sink_.Clear();
  StatusBuilder created(Bad(), SourceLocation(3, "t.cc"));
  created.WithLogging(base::kWarning) << "y";
  const absl::Status a = created.CreateStatus();
  const absl::Status b = created.CreateStatus();
  // Both conversions start from copies of the same Rep, so message and trace match, and each
  // writes its own line.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.message(), "bad; y");
  EXPECT_THAT(sink_.texts(), SizeIs(2));
  // The builder itself is untouched; its text stream still appends.
  created << "z";
  // The text is now "yz" and is joined once to the original "bad". Had CreateStatus merged into
  // the builder itself, "y" would appear twice.
  EXPECT_EQ(created.ToStatus().message(), "bad; yz");

  StatusBuilder moved_from(Bad());
  StatusBuilder moved_to(std::move(moved_from));
  EXPECT_EQ(moved_to.ToStatus().message(), "bad");
}

TEST_F(StatusBuilderTest, ToStatusOr) {
  const absl::StatusOr<int> from_ok = StatusBuilder(absl::OkStatus()).ToStatusOr<int>();
  EXPECT_EQ(from_ok.status(),
            absl::InternalError(
                "An OK status is not a valid constructor argument to StatusOr<T>"));
  // No logging mode was set: this line comes from the replacement of OK by INTERNAL, not from the
  // builder's own logging.
  const auto entries = sink_.entries();
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].severity, base::kError);
  EXPECT_EQ(entries[0].text,
            "An OK status is not a valid constructor argument to StatusOr<T>");

  StatusBuilder builder(Bad());
  const absl::StatusOr<std::string> failed = builder.ToStatusOr<std::string>();
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kInvalidArgument);
  // ToStatusOr works on a copy, so the builder can still produce an equal status afterwards.
  EXPECT_EQ(failed.status(), builder.CreateStatus());
}

TEST_F(StatusBuilderTest, SeverityIsClamped) {
  const struct {
    int given;
    int logged;
  } kCases[] = {{7, base::kError}, {-2, base::kInfo}, {1, base::kWarning}};
  // 7 becomes ERROR and not FATAL, so a value out of range cannot end the process; -2 rises to
  // INFO, and 1 is in range and stays WARNING.
  for (const auto& c : kCases) {
    sink_.Clear();
    (void)StatusBuilder(Bad()).WithLogging(c.given).ToStatus();
    const auto entries = sink_.entries();
    ASSERT_THAT(entries, SizeIs(1)) << c.given;
    EXPECT_EQ(entries[0].severity, c.logged) << c.given;
  }
}

TEST_F(StatusBuilderTest, FatalStaysFatal) {
  // The threadsafe style runs the test binary again for the death check instead of relying on a
  // bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)StatusBuilder(Bad()).WithLogging(base::kFatal).ToStatus(),
               "INVALID_ARGUMENT: bad");
}

TEST_F(StatusBuilderTest, RateLimitedModes) {
  // The builder expression is at one source location, so all seven conversions share a counter. It
  // reads 0 to 6, and the multiples of 3 log.
  for (int i = 0; i < 7; ++i) {
    (void)StatusBuilder(absl::InternalError(absl::StrCat("n", i)))
        .WithLoggingEveryN(base::kError, 3)
        .ToStatus();
  }
  EXPECT_THAT(sink_.texts(), ElementsAre("INTERNAL: n0", "INTERNAL: n3",
                                         "INTERNAL: n6"));

  sink_.Clear();
  // p0 logs and sets the next time an hour ahead, so p1 and p2 are dropped.
  for (int i = 0; i < 3; ++i) {
    (void)StatusBuilder(absl::InternalError(absl::StrCat("p", i)))
        .WithLoggingEveryPeriod(base::kError, absl::Hours(1))
        .ToStatus();
  }
  // This expression has a location of its own, so the hour set above does not hold it back. With a
  // zero period the next time equals the current one, and both conversions log.
  for (int i = 0; i < 2; ++i) {
    (void)StatusBuilder(absl::InternalError(absl::StrCat("z", i)))
        .WithLoggingEveryPeriod(base::kError, absl::ZeroDuration())
        .ToStatus();
  }
  EXPECT_THAT(sink_.texts(),
              ElementsAre("INTERNAL: p0", "INTERNAL: z0", "INTERNAL: z1"));

  // n of 0 counts as 1.
  sink_.Clear();
  for (int i = 0; i < 2; ++i) {
    (void)StatusBuilder(Bad()).WithLoggingEveryN(base::kError, 0).ToStatus();
  }
  EXPECT_THAT(sink_.texts(), SizeIs(2));
}

// Counts lines without a lock of its own.
class CountingSink : public base::LogSink {
 public:
  // The builder sends its line after releasing the table lock, so several threads may be in here
  // at once and the count has to be atomic.
  void Send(const base::LogEntry&) override { ++count; }
  std::atomic<int> count{0};
};

TEST_F(StatusBuilderTest, EveryNCountsAcrossThreads) {
  CountingSink counter;
  std::vector<std::thread> threads;
  // Four threads of 30 conversions share the fixed location, giving counts 0 to 119. Each count is
  // taken under the lock, so exactly 30 are multiples of 4 however the threads interleave.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 30; ++i) {
        (void)StatusBuilder(absl::InternalError("t"), SourceLocation(1, "n.cc"))
            .WithLoggingEveryN(base::kError, 4)
            .WithLogSink(&counter, true)
            .ToStatus();
      }
    });
  }
  // The threads hold `counter` by reference, so they must finish before it is read or destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.count.load(), 30);
}

TEST_F(StatusBuilderTest, VerboseLogging) {
  const int old_v = absl::GetFlag(FLAGS_v);
  // With the level at 1, verbosity 2 is above it and is dropped, while verbosity 1 passes.
  absl::SetFlag(&FLAGS_v, 1);
  (void)StatusBuilder(Bad()).WithVerboseLogging(2).ToStatus();
  EXPECT_THAT(sink_.entries(), IsEmpty());
  (void)StatusBuilder(Bad()).WithVerboseLogging(1).ToStatus();
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // changed level to later tests.
  absl::SetFlag(&FLAGS_v, old_v);
  const auto entries = sink_.entries();
  ASSERT_THAT(entries, SizeIs(1));
  EXPECT_EQ(entries[0].severity, base::kInfo);
  EXPECT_EQ(entries[0].verbosity, 1);
}

TEST_F(StatusBuilderTest, SinksAndStackTrace) {
  // Not attached to the logger, so it sees only lines that a builder sends to it by name.
  base::CaptureLogSink only(base::CaptureLogSink::Attach::kNone);
  (void)StatusBuilder(Bad()).WithLogging(base::kError).WithLogSink(&only, true)
      .ToStatus();
  EXPECT_THAT(only.texts(), SizeIs(1));
  EXPECT_THAT(sink_.entries(), IsEmpty());

  base::CaptureLogSink also(base::CaptureLogSink::Attach::kNone);
  (void)StatusBuilder(Bad()).WithLogging(base::kError).WithLogSink(&also)
      .WithStackTraceInLog().ToStatus();
  // Without `only`, the same line reaches both the extra sink and the default ones.
  ASSERT_THAT(also.texts(), SizeIs(1));
  ASSERT_THAT(sink_.texts(), SizeIs(1));
  // Only the start is compared, since the frames differ between builds. The trace ends in a
  // newline and the builder adds another before the stack, hence the blank line.
  EXPECT_TRUE(absl::StartsWith(
      sink_.texts()[0],
      "INVALID_ARGUMENT: bad\n=== Source Location Trace: ===\norigin.cc:5\n"
      "\nStack trace:\n    @ "))
      << sink_.texts()[0];
}

}  // namespace
}  // namespace util
