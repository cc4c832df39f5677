// The one implementation of CrashHandler: the crash handler client, the
// report database, and the annotations and memory ranges this process
// publishes for the handler to read at a crash.
#ifndef CRASH_REPORT_CRASH_HANDLER_IMPL_H_
#define CRASH_REPORT_CRASH_HANDLER_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "crash_report/crash_handler.h"
#include "port/crashpad/base/file_path.h"
#include "port/crashpad/client.h"
#include "port/crashpad/database.h"
#include "port/crashpad/simple_address_range_bag.h"
#include "port/crashpad/simple_string_dictionary.h"

namespace crash_reporter {

// The handler executable's file name, beside this library.
inline constexpr char kHandlerFileName[] = "crashpad_handler.exe";
// The one extra argument of every handler start.
inline constexpr char kNoRateLimitArgument[] = "--no-rate-limit";
// Where the handler uploads reports ("https://<host>/cr/report").
extern const char kUploadUrl[];

// Reports counted by DumpReports: (uploaded, not uploaded).
struct UploadCount {
  int32_t uploaded = 0;
  int32_t not_uploaded = 0;
};

class CrashHandlerImpl : public CrashHandler {
 public:
  // `annotations` with "ver" = `version` and "prod" = `product_id` set over
  // them; no database until InitDatabase.
  CrashHandlerImpl(base::FilePath database_path, const std::string& version,
                   const std::string& product_id,
                   const AnnotationMap& annotations,
                   std::vector<std::u16string> attachments);
  // Withdraws the dictionary and the range bag from the process information
  // when they are the ones published. The handler process goes on.
  ~CrashHandlerImpl() override;
  CrashHandlerImpl(const CrashHandlerImpl&) = delete;
  CrashHandlerImpl& operator=(const CrashHandlerImpl&) = delete;

  bool StartHandler() override;
  bool StartHandlerWithHandlerPath(const base::FilePath& handler) override;
  bool AttachExistingHandler(const std::u16string& pipe_name) override;
  void UpdateAnnotation(const std::string& key,
                        const std::string& value) override;
  void UpdateStackTraces(const std::string& text) override;
  std::u16string GetIpcPipeName() override;
  std::string GetClientId() override;
  bool AddMemoryRange(const char* base, size_t size) override;
  bool RemoveMemoryRange(const char* base, size_t size) override;
  AnnotationMap GetAnnotations() override;
  absl::StatusOr<DatabaseStats> DumpStatus() override;
  bool RegisterWerModule(const std::u16string& path) override;
  crashpad::SimpleStringDictionary* GetAnnotationDictionary() override;

  // Opens the report database (creating it with `create`) unless it is open.
  bool InitDatabase(bool create);

  // Logs the reports as one INFO text and counts them.
  static UploadCount DumpReports(
      const std::vector<crashpad::CrashReportDatabase::Report>& reports);

  // A dump of the running process, the calling thread as the crashing one;
  // returns once the handler has written it (or has failed).
  static void CaptureSimulatedCrash();

  const base::FilePath& database_path() const { return database_path_; }
  const AnnotationMap& process_annotations() const {
    return process_annotations_;
  }
  const std::vector<std::u16string>& attachments() const {
    return attachments_;
  }

 private:
  base::FilePath database_path_;
  crashpad::CrashpadClient client_;
  std::unique_ptr<crashpad::CrashReportDatabase> database_;
  crashpad::SimpleAddressRangeBag memory_ranges_;
  AnnotationMap process_annotations_;
  std::vector<std::u16string> attachments_;
  crashpad::SimpleStringDictionary dictionary_;
};

// A new handler whose database lies in `directory` + "/Crashpad" (the empty
// path when `directory` is empty); an empty version becomes "debug".
std::unique_ptr<CrashHandlerImpl> CreateCrashHandler(
    const std::u16string& directory, const std::string& version,
    const std::string& product_id, const AnnotationMap& annotations,
    std::vector<std::u16string> attachments);

// The folder that holds this library (its real path); "." when unknown.
base::FilePath GetDllPath();

}  // namespace crash_reporter

#endif  // CRASH_REPORT_CRASH_HANDLER_IMPL_H_
