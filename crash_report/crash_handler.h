// The process-wide crash handler's interface: the one object through which
// the exports reach the crash handler client, its report database and the
// annotations and memory ranges that crash reports carry.
#ifndef CRASH_REPORT_CRASH_HANDLER_H_
#define CRASH_REPORT_CRASH_HANDLER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "port/crashpad/base/file_path.h"
#include "port/crashpad/simple_string_dictionary.h"

namespace crash_reporter {

// Counts of the stored reports, as dump_status hands them to the host.
struct DatabaseStats {
  int32_t pending = 0;   // waiting in the pending list, not uploaded
  int32_t uploaded = 0;  // completed and uploaded
  int32_t skipped = 0;   // completed without an upload
};

using AnnotationMap = absl::flat_hash_map<std::string, std::string>;

class CrashHandler {
 public:
  virtual ~CrashHandler() = default;
  // Starts the handler executable that lies beside this library.
  virtual bool StartHandler() = 0;
  virtual bool StartHandlerWithHandlerPath(const base::FilePath& handler) = 0;
  // Attaches to a running handler through its pipe (socket) name.
  virtual bool AttachExistingHandler(const std::u16string& pipe_name) = 0;
  virtual void UpdateAnnotation(const std::string& key,
                                const std::string& value) = 0;
  // Replaces the "exception_info" annotation's text.
  virtual void UpdateStackTraces(const std::string& text) = 0;
  virtual std::u16string GetIpcPipeName() = 0;
  // The report database's client id; "" when it cannot be read.
  virtual std::string GetClientId() = 0;
  virtual bool AddMemoryRange(const char* base, size_t size) = 0;
  virtual bool RemoveMemoryRange(const char* base, size_t size) = 0;
  // Process annotations overlaid with the dynamic dictionary.
  virtual AnnotationMap GetAnnotations() = 0;
  virtual absl::StatusOr<DatabaseStats> DumpStatus() = 0;
  virtual bool RegisterWerModule(const std::u16string& path) = 0;
  virtual crashpad::SimpleStringDictionary* GetAnnotationDictionary() = 0;
};

}  // namespace crash_reporter

#endif  // CRASH_REPORT_CRASH_HANDLER_H_
