// Upload of pending reports: one HTTPS multipart POST per report.
#ifndef PORT_CRASHPAD_HANDLER_UPLOADER_H_
#define PORT_CRASHPAD_HANDLER_UPLOADER_H_

#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "port/crashpad/database.h"

namespace crashpad {
namespace handler {

struct UploadOptions {
  std::string url;
  std::string ca_bundle;       // empty: the system's CA store
  bool rate_limit = true;      // without --no-rate-limit
  int max_attempts = 5;        // failures before a report is skipped
  time_t rate_limit_seconds = 3600;
  // The handler's command-line annotations; the report's own win over them.
  std::map<std::string, std::string> annotations;
};

// Uploads `report` (owned). The fields: the merged annotations, "guid" (the
// client id), the dump as "upload_file_minidump", then the attachments. On
// HTTP 200 the report is completed as uploaded with the trimmed body as its
// id; otherwise one more failed attempt (skipped after max_attempts).
void UploadOne(CrashReportDatabase* database,
               std::unique_ptr<CrashReportDatabase::UploadReport> report,
               const UploadOptions& options);

// One pass over the pending reports (all of them, or only those in `only`
// when that is not null): skip when uploads are off or the rate limit says
// so, else UploadOne. curl_global_init must have run.
void ProcessPending(CrashReportDatabase* database, const UploadOptions& options,
                    const std::set<std::string>* only);

// The handler's upload thread: a pass at start, after every new report and
// every 15 minutes; Stop() makes a last pass over the reports written while
// it ran that were never tried, then joins.
class UploadThread {
 public:
  UploadThread(base::FilePath database_path, UploadOptions options);
  ~UploadThread();
  void Start();
  void ReportAdded(const UUID& uuid);
  void Stop();

 private:
  void Run();

  base::FilePath database_path_;
  UploadOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool work_ = true;
  bool stop_ = false;
  std::set<std::string> fresh_;  // under mutex_
  std::thread thread_;
};

}  // namespace handler
}  // namespace crashpad

#endif  // PORT_CRASHPAD_HANDLER_UPLOADER_H_
