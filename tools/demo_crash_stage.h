// The demo host's crash stage: drives libcrashwarden.so through a host's
// life (register, annotate, a forked child's crash, a simulated crash) and
// hands back the report counts for the host to record.
//
// Run it before anything starts a thread: it forks.
#ifndef TOOLS_DEMO_CRASH_STAGE_H_
#define TOOLS_DEMO_CRASH_STAGE_H_

#include <stdint.h>

#include <string>

namespace demo {

struct CrashStageOptions {
  std::string library;     // path of libcrashwarden.so
  std::string work_dir;    // an empty folder: local application data, wrapper
  std::string report_url;  // where the handler uploads ("https://.../cr/report")
  std::string ca_bundle;   // PEM file the handler trusts for report_url
};

struct CrashStageCounts {
  int32_t pending = -1;
  int32_t uploaded = -1;
  int32_t skipped = -1;
};

// Prints each step on standard output. 0 when every step worked and the
// counts were read; otherwise a non-zero step number.
int RunCrashStage(const CrashStageOptions& options, CrashStageCounts* counts);

}  // namespace demo

#endif  // TOOLS_DEMO_CRASH_STAGE_H_
