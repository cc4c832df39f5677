// What the library leaves behind at load: the status library's
// registrations and text form, the hooks that route Abseil's own messages
// and fatal errors into our logging, the stack-dump settings, the logging
// flags taken from the environment, and the zone-source fallback.

#include <time.h>

#include "base/examine_stack.h"
#include "base/log_hooks.h"
#include "base/logging.h"
#include "base/zone_info_source.h"
#include "util/task/status.h"
#include "util/task/status_init.h"

namespace {

bool RunLoadTimeRegistrations() {
  // Load the local zone now, so that localtime_r in the log prefix never
  // loads anything inside a raw-logging hook.
  tzset();

  // Error spaces and the status unit, then the status text form of every
  // log line.
  util::InitStatusLibrary();
  base::SetStatusTextFormatter(&util::StatusToString);

  // Abseil's internal messages go to our log, installed once per process.
  base::InstallInternalLogHook();

  // Raw-logging prefix and abort hooks, once per process.
  base::InstallRawLogHooks();

  // Stack-dump settings.
  base::InitStackTraceFlags();

  // Logging flags from the environment; unparsable values are logged.
  base::InitLogFlags();

  // Built-in zone data for machines without zone files.
  base::InstallZoneInfoSourceFactory();
  return true;
}

[[maybe_unused]] const bool g_registered = RunLoadTimeRegistrations();

}  // namespace
