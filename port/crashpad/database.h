// The crash report database: a folder shared by the client library and the
// handler process, consistent through atomic renames and file locks, read
// afresh from disk on every query (no cache).
//
// Layout under the database path (folders 0700, files 0600):
//   settings.dat           settings, "key=value" lines: client_id (UUID
//                          text), uploads_enabled (0/1),
//                          last_upload_attempt_time (Unix seconds)
//   new/                   files being written: dumps of reports in
//                          progress, and every settings.dat / .meta before
//                          it is renamed into place
//   pending/<uuid>.dmp     a report waiting for upload (a minidump)
//   pending/<uuid>.meta    its metadata ("key=value" lines, values escaped)
//   completed/<uuid>.dmp   a report that was uploaded or skipped
//   completed/<uuid>.meta
//   attachments/<uuid>/    files that go with report <uuid>
// A report exists in a list only when both its .dmp and its .meta are there;
// the .meta is always moved last. .meta keys: uuid, id, creation_time,
// uploaded (0/1), last_upload_attempt_time, upload_attempts, skip_reason, and
// one "annotation.<key>" line per annotation. Escapes in keys and values:
// "\\" "\n" "\r" "\t" "\=" and "\xHH" for other control bytes.
//
// Locking: every change (settings, a new report, a report's metadata or list)
// holds an exclusive flock on an fd of the database folder itself, taken per
// operation (so it also excludes other threads of the same process); listings
// hold it shared. Locks are waited for up to kLockTimeoutMs, then kBusyError.
// An uploader also holds an exclusive flock on the report's .dmp (kept
// through renames) for as long as it owns the report (UploadReport).
#ifndef PORT_CRASHPAD_DATABASE_H_
#define PORT_CRASHPAD_DATABASE_H_

#include <stdint.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "port/crashpad/base/file_path.h"
#include "port/crashpad/uuid.h"

namespace crashpad {

class CrashReportDatabase;

// The database's settings (settings.dat). Every call reads the file again; a
// setter rewrites it whole, under the database lock, through new/ + rename.
// A missing file reads as: no client id yet, uploads off, last attempt 0.
class Settings {
 public:
  // The client id; made (random) and stored on first use, under the lock.
  bool GetClientID(UUID* client_id);
  bool GetUploadsEnabled(bool* enabled);
  bool SetUploadsEnabled(bool enabled);
  bool GetLastUploadAttemptTime(time_t* time);
  bool SetLastUploadAttemptTime(time_t time);

 private:
  friend class CrashReportDatabase;
  explicit Settings(const CrashReportDatabase* database) : database_(database) {}
  const CrashReportDatabase* database_;
};

class CrashReportDatabase {
 public:
  enum OperationStatus {
    kNoError = 0,
    kReportNotFound = 1,
    kFileSystemError = 2,   // a folder or file could not be read or written
    kDatabaseError = 3,     // a file holds something that does not parse
    kBusyError = 4,         // a lock was not obtained in time, or the report
                            // is owned by another uploader
    kCannotRequestUpload = 5,
  };

  static constexpr int kLockTimeoutMs = 5000;
  // The largest upload_attempts a .meta holds. A failed attempt that reaches
  // it skips the report (completed, not uploaded).
  static constexpr int kMaxUploadAttempts = 1000000;

  struct Report {
    UUID uuid;
    base::FilePath file_path;  // the .dmp
    std::string id;            // the id the server gave, empty before
    time_t creation_time = 0;
    bool uploaded = false;     // completed: uploaded (true) or skipped (false)
    time_t last_upload_attempt_time = 0;
    int upload_attempts = 0;
    std::map<std::string, std::string> annotations;  // sent with the upload
  };

  // A report being written by the handler: PrepareNewCrashReport makes one,
  // FinishedWritingCrashReport publishes it into pending/. Destroyed without
  // being finished, it removes its files.
  class NewReport {
   public:
    ~NewReport();
    NewReport(const NewReport&) = delete;
    NewReport& operator=(const NewReport&) = delete;

    const UUID& ReportID() const { return uuid_; }
    // The dump file in new/ (0600, open for writing, close-on-exec).
    int fd() const { return fd_; }
    const base::FilePath& file_path() const { return path_; }
    // Stored in the .meta; a later value for a key replaces the earlier.
    void SetAnnotation(const std::string& key, const std::string& value);
    // Creates attachments/<uuid>/<name> (0600, O_EXCL) and returns its fd
    // for writing (the caller closes it), or -1. A name that is empty, ".",
    // "..", or holds '/' or NUL is refused.
    int AddAttachment(const std::string& name);

   private:
    friend class CrashReportDatabase;
    NewReport() = default;
    const CrashReportDatabase* database_ = nullptr;
    UUID uuid_;
    int fd_ = -1;
    base::FilePath path_;
    std::map<std::string, std::string> annotations_;
    bool has_attachments_ = false;
  };

  // A pending report owned by one uploader (exclusive flock on its .dmp)
  // until destroyed.
  class UploadReport : public Report {
   public:
    ~UploadReport();
    UploadReport(const UploadReport&) = delete;
    UploadReport& operator=(const UploadReport&) = delete;
    // The .dmp, open for reading at offset 0 (the caller may read it through
    // pread or its own dup; it stays owned by this object).
    int dump_fd() const { return fd_; }
    // Regular files in attachments/<uuid>/, by name.
    std::vector<base::FilePath> attachments;

   private:
    friend class CrashReportDatabase;
    UploadReport() = default;
    int fd_ = -1;
    bool finished_ = false;
  };

  ~CrashReportDatabase();
  CrashReportDatabase(const CrashReportDatabase&) = delete;
  CrashReportDatabase& operator=(const CrashReportDatabase&) = delete;

  // Opens the database at `path`, creating the folder (with its parents) and
  // its subfolders as needed. Null for an empty path (no file is touched)
  // or when a folder cannot be made.
  static std::unique_ptr<CrashReportDatabase> Initialize(
      const base::FilePath& path);
  // Opens an existing database: the folder and its four subfolders must all
  // exist; nothing is created. Null otherwise, and for an empty path.
  static std::unique_ptr<CrashReportDatabase> InitializeWithoutCreating(
      const base::FilePath& path);

  const base::FilePath& path() const { return path_; }
  // Never null.
  Settings* GetSettings() { return &settings_; }

  // Listings, sorted by creation time then uuid. A folder that cannot be read
  // is kFileSystemError; a report whose .meta does not parse is left out (one
  // WARNING per file and process) and counted in `*unreadable` when given.
  OperationStatus GetPendingReports(std::vector<Report>* reports) const;
  OperationStatus GetCompletedReports(std::vector<Report>* reports) const;
  OperationStatus GetPendingReports(std::vector<Report>* reports,
                                    int* unreadable) const;
  OperationStatus GetCompletedReports(std::vector<Report>* reports,
                                      int* unreadable) const;
  // Pending first, then completed.
  OperationStatus LookUpCrashReport(const UUID& uuid, Report* report) const;

  // --- Writing a report (the handler) ---
  // Makes new/<uuid>.dmp for a fresh random uuid.
  OperationStatus PrepareNewCrashReport(std::unique_ptr<NewReport>* report);
  // Syncs and closes the dump, writes the .meta (creation_time = now), then
  // moves new/<uuid>.dmp and, last, the .meta into pending/. On success
  // `uuid` (may be null) receives the report's id.
  OperationStatus FinishedWritingCrashReport(std::unique_ptr<NewReport> report,
                                             UUID* uuid);

  // --- Upload bookkeeping (the handler's uploader) ---
  // Takes ownership of a pending report. kReportNotFound when it is not
  // pending (any more), kBusyError when another uploader owns it.
  OperationStatus GetReportForUploading(const UUID& uuid,
                                        std::unique_ptr<UploadReport>* report);
  // successful: the report moves to completed/ as uploaded with `id`;
  // otherwise it stays pending, unless the count reaches kMaxUploadAttempts:
  // then it moves to completed/ as skipped. Either way upload_attempts + 1
  // (at most kMaxUploadAttempts) and last_upload_attempt_time = now;
  // `report`'s fields are updated to match. After a success (or a skip) the
  // report is no longer pending and further calls answer kReportNotFound.
  OperationStatus RecordUploadAttempt(UploadReport* report, bool successful,
                                      const std::string& id);
  // Moves the report to completed/ as not uploaded (skipped).
  OperationStatus SkipReportUpload(UploadReport* report,
                                   const std::string& reason);

  // Housekeeping for writers that died: removes files in new/ and folders in
  // attachments/ whose report is neither pending nor completed, when they
  // were last changed more than `lockout_seconds` ago. Returns how many were
  // removed. The lockout must be well above the time a report takes to write.
  int CleanDatabase(time_t lockout_seconds);

  // Time source for creation and attempt times (Unix seconds). For tests.
  void SetClockForTesting(time_t (*now)());

 private:
  friend class Settings;
  friend class NewReport;
  explicit CrashReportDatabase(base::FilePath path);

  base::FilePath path_;
  Settings settings_;
  time_t (*now_)();
};

}  // namespace crashpad

#endif  // PORT_CRASHPAD_DATABASE_H_
