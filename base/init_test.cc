/*
 * Checks what the load-time setup leaves in place, so it relies on that setup having run before
 * the first test. Tests that only need the hooks or the zone factory call them directly and read
 * the result from a CaptureLogSink or a buffer. Those that end in an abort or depend on the
 * environment at load run a forked process or the child program, and judge its output, exit code
 * or signal.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/time/time.h"
#include "base/examine_stack.h"
#include "base/log_hooks.h"
#include "base/log_sink.h"
#include "base/logging.h"
#include "base/test_process.h"
#include "base/zone_info_source.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Severity letter, month and day, time to the microsecond, thread id, then file and line, as both
// log prefixes write them.
constexpr char kPrefixedLine[] =
    "^[IWEF][0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ [^ :]+:[0-9]+\\] .*$";
// The symbol part is optional, so the pattern holds with symbols on or off.
constexpr char kFrameLine[] = "^    @ [ 0-9a-fx]{18}(  .+)?$";

std::vector<std::string> LinesContaining(const std::string& text,
                                         const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& line : testing::Lines(text)) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

// An empty directory for TZDIR, so that no zone file can be found.
class EmptyDir {
 public:
  EmptyDir() {
    // mkdtemp() fills in the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/base_init_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~EmptyDir() { ::rmdir(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The first argument picks the mode in the child's main(); the rest go to that mode.
testing::ProcessResult RunChild(const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  return testing::RunProgram(BASE_INIT_TEST_CHILD, args, env);
}

TEST(LogHooksTest, SecondInstallIsANoOp) {
  // The library installed both at load.
  EXPECT_FALSE(InstallInternalLogHook());
  EXPECT_FALSE(InstallRawLogHooks());
  // Abseil's internal messages reach our log at their own location.
  CaptureLogSink sink;
  ABSL_INTERNAL_LOG(WARNING, "from abseil");
  ASSERT_THAT(sink.entries(), SizeIs(1));
  EXPECT_EQ(sink.entries()[0].text, "from abseil");
  EXPECT_EQ(sink.entries()[0].severity, kWarning);
  EXPECT_EQ(sink.entries()[0].base_name, "init_test.cc");
}

TEST(LogHooksTest, InternalLogSeverityIsBroughtIntoRange) {
  CaptureLogSink sink;
  struct Case {
    int severity;
    int logged;
  };
  // 3 is missing because it is FATAL and would abort the test; a forked process covers it further
  // down.
  const std::vector<Case> cases = {{4, kError}, {9, kError}, {-1, kInfo},
                                   {0, kInfo},  {1, kWarning}, {2, kError}};
  for (const Case& c : cases) {
    sink.Clear();
    RouteInternalLogToLog(static_cast<absl::LogSeverity>(c.severity),
                          "third_party/absl/some_file.cc", 321, "message");
    // entries() returns a copy, which must have a name here for `e` to stay valid.
    const auto entries = sink.entries();
    ASSERT_THAT(entries, SizeIs(1)) << c.severity;
    const auto& e = entries[0];
    EXPECT_EQ(e.severity, c.logged) << c.severity;
    EXPECT_EQ(e.file, "third_party/absl/some_file.cc");
    EXPECT_EQ(e.base_name, "some_file.cc");
    EXPECT_EQ(e.line, 321);
    EXPECT_EQ(e.text, "message");
  }
  const testing::ProcessResult r = testing::RunForked([] {
    RouteInternalLogToLog(absl::LogSeverity::kFatal, "a/fatal.cc", 5, "dead");
  });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_THAT(r.err, HasSubstr(" fatal.cc:5] dead\n"
                               "*** Check failure stack trace: ***\n"));
}

TEST(LogHooksTest, RawPrefixAdvancesByWhatFitted) {
  char buf[128];
  char* p = buf;
  int size = sizeof(buf);
  ASSERT_TRUE(RawLogPrefixHook(absl::LogSeverity::kWarning,
                               "dir\\win\\raw_file.cc", 42, &p, &size));
  const std::string prefix(buf, p - buf);
  EXPECT_THAT(prefix, ::testing::MatchesRegex(
                          "^W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} +[0-9]+ "
                          "raw_file\\.cc:42\\] $"));
  EXPECT_EQ(size, static_cast<int>(sizeof(buf) - prefix.size()));

  // Ten bytes hold nine characters of the prefix and the terminator, so one byte is left.
  char small[10];
  p = small;
  size = sizeof(small);
  ASSERT_TRUE(RawLogPrefixHook(absl::LogSeverity::kError, "f.cc", 1, &p,
                               &size));
  EXPECT_EQ(p, small + 9);  // the terminator takes the last byte
  EXPECT_EQ(size, 1);
  EXPECT_EQ(small[0], 'E');

  // The flag is process-wide, so the old value goes back at the end.
  const int32_t saved = absl::GetFlag(FLAGS_minloglevel);
  // SetFlag() runs the update callback, which refreshes the copy the hook reads. WARNING is 1,
  // below 2, so the line is refused and the buffer pointer stays put.
  absl::SetFlag(&FLAGS_minloglevel, 2);
  p = buf;
  size = sizeof(buf);
  EXPECT_FALSE(RawLogPrefixHook(absl::LogSeverity::kWarning, "f.cc", 1, &p,
                                &size));
  EXPECT_EQ(p, buf);
  absl::SetFlag(&FLAGS_minloglevel, saved);
}

TEST(LogHooksTest, RawFatalDumpsTheStackAndAborts) {
  const testing::ProcessResult r = RunChild({"rawfatal"}, {});
  EXPECT_EQ(r.signal, SIGABRT);
  const std::vector<std::string> lines = testing::Lines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(kPrefixedLine));
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("^F.* init_test_child.cc:[0-9]+\\] "
                                      "raw fatal 3$"));
  // All else on standard error must be frames: the raw path prints no heading, unlike a FATAL
  // LogMessage.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], ::testing::MatchesRegex(kFrameLine));
  }
}

// The defaults come from the environment at load; an INFO line is written
// to standard error whatever they say.
TEST(LogFlagsTest, EnvironmentIsReadAtLoad) {
  // With no variables passed, both booleans are on, and so the threshold is 0.
  testing::ProcessResult r = RunChild({"flags"}, {});
  EXPECT_EQ(r.out, "1 1 0\n");
  ASSERT_THAT(testing::Lines(r.err), SizeIs(1)) << r.err;
  EXPECT_THAT(r.err, ::testing::EndsWith("] info is written\n"));

  // Both booleans must be off here, or the threshold variable would not be read. The text abc does
  // not parse, so the threshold stays at ERROR, which is 2, and the failure is logged at load,
  // ahead of the line from main().
  r = RunChild({"flags"}, {{"MERVANT_LOGTOSTDERR", "false"},
                           {"MERVANT_ALSOLOGTOSTDERR", "false"},
                           {"MERVANT_STDERRTHRESHOLD", "abc"}});
  EXPECT_EQ(r.out, "0 0 2\n");
  const std::vector<std::string> lines = testing::Lines(r.err);
  ASSERT_THAT(lines, SizeIs(2)) << r.err;
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  "^E.* logging.cc:[0-9]+\\] Check absl::ParseFlag\\(env, "
                  "&value, &err\\) failed: Invalid MERVANT_STDERRTHRESHOLD "
                  "value: $"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("^I.*\\] info is written$"));
}

TEST(ZoneInfoSourceTest, FallsBackToBuiltInLosAngeles) {
  EmptyDir empty;
  const testing::ProcessResult r =
      RunChild({"zones", "America/Los_Angeles", "Europe/Paris"},
               {{"TZDIR", empty.path()}, {"TZ", ""}});
  EXPECT_EQ(r.exit_code, 0);
  // The child loads each name twice and prints the January and July offsets, so the built-in data
  // must know daylight saving time. Europe/Paris has no built-in data and fails to load.
  EXPECT_EQ(r.out,
            "America/Los_Angeles 1 -08:00 -07:00\n"
            "America/Los_Angeles 1 -08:00 -07:00\n"
            "Europe/Paris 0\n"
            "Europe/Paris 0\n");
  const std::vector<std::string> warnings =
      LinesContaining(r.err, "Falling back");
  // Two loads give one warning, because the second is answered from the cache.
  ASSERT_THAT(warnings, SizeIs(1)) << r.err;
  EXPECT_THAT(warnings[0],
              ::testing::MatchesRegex(
                  "^W.* zone_info_source.cc:[0-9]+\\] Falling back to "
                  "critical America/Los_Angeles zoneinfo data$"));
}

TEST(ZoneInfoSourceTest, RawWarningUnderPacificLocalZoneDoesNotRecurse) {
  EmptyDir empty;
  const testing::ProcessResult r =
      RunChild({"rawlog"}, {{"TZDIR", empty.path()},
                            {"TZ", "America/Los_Angeles"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "local -08:00\n");
  EXPECT_THAT(LinesContaining(r.err, "raw hello"), SizeIs(1));
  EXPECT_THAT(LinesContaining(r.err, "info hello"), SizeIs(1));
  EXPECT_THAT(LinesContaining(r.err, "Falling back"), SizeIs(1));
  // One line for each of the three texts and nothing more; a fallback that logged its way back
  // into zone loading would add lines.
  EXPECT_THAT(testing::Lines(r.err), SizeIs(3)) << r.err;
}

TEST(ZoneInfoSourceTest, UnknownZoneLoadsAsGmt) {
  absl::TimeZone tz;
  ASSERT_TRUE(absl::LoadTimeZone("Etc/Unknown", &tz));
  EXPECT_EQ(tz.At(absl::FromUnixSeconds(1720000000)).offset, 0);
}

// The factory's choices, with a fake system loader.
TEST(ZoneInfoSourceTest, FactoryOrder) {
  std::vector<std::string> asked;
  const DefaultZoneFactory none = [&](const std::string& name) {
    asked.push_back(name);
    return std::unique_ptr<ZoneSource>();
  };
  static const unsigned char kSystem[] = "SYS";
  const DefaultZoneFactory system = [&](const std::string& name) {
    asked.push_back(name);
    return std::unique_ptr<ZoneSource>(
        std::make_unique<MemZoneInfoSource>(kSystem, 3));
  };
  // The buffer starts zeroed, so a source of three bytes leaves a zero in the fourth place.
  auto head = [](ZoneSource* source) {
    char buf[4] = {};
    source->Read(buf, 4);
    return std::string(buf, 4);
  };

  // The unknown zone is looked up as Etc/GMT, and without system data there is no built-in
  // fallback for it.
  EXPECT_EQ(ZoneInfoSourceFactory("Etc/Unknown", none), nullptr);
  EXPECT_THAT(asked, ElementsAre("Etc/GMT"));

  asked.clear();
  // System data wins over the built-in copy.
  auto from_system = ZoneInfoSourceFactory("America/Los_Angeles", system);
  ASSERT_NE(from_system, nullptr);
  EXPECT_EQ(head(from_system.get()), std::string("SYS\0", 4));

  // Without system data, both spellings lead to the built-in zone.
  for (const char* name : {"America/Los_Angeles", "crit:America/Los_Angeles"}) {
    auto built_in = ZoneInfoSourceFactory(name, none);
    ASSERT_NE(built_in, nullptr) << name;
    EXPECT_NE(dynamic_cast<CriticalZoneInfoSource*>(built_in.get()), nullptr);
    EXPECT_EQ(head(built_in.get()), "TZif");
    EXPECT_EQ(built_in->Version(), "");
  }
  EXPECT_EQ(ZoneInfoSourceFactory("Europe/Paris", none), nullptr);
  // A longer name must not match by its beginning.
  EXPECT_EQ(ZoneInfoSourceFactory("America/Los_Angeles2", none), nullptr);
}

TEST(ZoneInfoSourceTest, MemSourceReadsAndSkipsWithinItsBytes) {
  static const unsigned char kData[] = {1, 2, 3, 4, 5};
  MemZoneInfoSource source(kData, sizeof(kData));
  unsigned char buf[8] = {};
  EXPECT_EQ(source.Read(buf, 2), 2u);
  EXPECT_EQ(buf[1], 2);
  // This passes over the 3, leaving 4 and 5.
  EXPECT_EQ(source.Skip(1), 0);
  EXPECT_EQ(source.Read(buf, 8), 2u);  // only what is left
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(source.Read(buf, 8), 0u);
  EXPECT_EQ(source.Skip(100), 0);  // clamps at the end, still success
  EXPECT_EQ(source.Read(buf, 8), 0u);

  MemZoneInfoSource skipped(kData, sizeof(kData));
  EXPECT_EQ(skipped.Skip(100), 0);
  EXPECT_EQ(skipped.Read(buf, 1), 0u);
}

}  // namespace
}  // namespace base
