// A program for the load-time tests: each mode does one thing that must run
// in a fresh process (zones are cached per process, flags are read at load).

#include <cstdio>
#include <cstring>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/logging.h"

namespace {

void PrintZone(const char* name) {
  absl::TimeZone tz;
  const bool loaded = absl::LoadTimeZone(name, &tz);
  std::printf("%s %d", name, loaded ? 1 : 0);
  if (loaded) {
    for (absl::CivilSecond day : {absl::CivilSecond(2024, 1, 15, 12, 0, 0),
                                  absl::CivilSecond(2024, 7, 1, 12, 0, 0)}) {
      const absl::Time t = absl::FromCivil(day, absl::UTCTimeZone());
      std::printf(" %s", absl::FormatTime("%Ez", t, tz).c_str());
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "zones") {
    // Each name given is loaded twice: the second load must come from the
    // cache.
    for (int i = 2; i < argc; ++i) {
      PrintZone(argv[i]);
      PrintZone(argv[i]);
    }
    return 0;
  }
  if (mode == "rawlog") {
    ABSL_RAW_LOG(WARNING, "raw %s", "hello");
    LOG(INFO) << "info hello";
    const absl::TimeZone local = absl::LocalTimeZone();
    std::printf("local %s\n",
                absl::FormatTime("%Ez",
                                 absl::FromCivil(absl::CivilSecond(2024, 1, 15),
                                                 absl::UTCTimeZone()),
                                 local)
                    .c_str());
    return 0;
  }
  if (mode == "flags") {
    std::printf("%d %d %d\n", absl::GetFlag(FLAGS_logtostderr) ? 1 : 0,
                absl::GetFlag(FLAGS_alsologtostderr) ? 1 : 0,
                absl::GetFlag(FLAGS_stderrthreshold));
    LOG(INFO) << "info is written";
    return 0;
  }
  if (mode == "rawfatal") {
    ABSL_RAW_LOG(FATAL, "raw fatal %d", 3);
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
