/*
 * Stores crash reports on disk as a dump plus a text metadata file, and moves them between folders
 * by rename. PrepareNewCrashReport and FinishedWritingCrashReport build a report in new/ and
 * publish it to pending/; GetReportForUploading then claims it, and RecordUploadAttempt or
 * SkipReportUpload rewrites its metadata or moves it to completed/. An flock on the root folder
 * orders listings, publishing and moves between processes, while a second flock on the dump itself
 * keeps a report with one uploader. Settings are changed under the same folder lock but read
 * without it, relying on the file being replaced whole.
 */
#include "port/crashpad/database.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "port/crashpad/base/file_io.h"
#include "port/crashpad/base/key_value.h"
#include "port/crashpad/logging.h"

namespace crashpad {
namespace {

using OperationStatus = CrashReportDatabase::OperationStatus;

constexpr char kSettingsFile[] = "settings.dat";
// Holds files still being written. The listings do not look here, and leftovers are aged out by
// CleanDatabase. It lies under the root like the other folders because files leave it by rename,
// which works only within one file system.
constexpr char kNewDir[] = "new";
constexpr char kPendingDir[] = "pending";
constexpr char kCompletedDir[] = "completed";
// Has one subfolder per report id. It stays in place while the dump moves from pending/ to
// completed/.
constexpr char kAttachmentsDir[] = "attachments";
constexpr char kDumpSuffix[] = ".dmp";
constexpr char kMetaSuffix[] = ".meta";
constexpr char kAnnotationPrefix[] = "annotation.";
// Above the largest .meta a handler writes: 64 dictionary entries and 64
// list annotations of 16384 bytes, every byte escaped as "\xHH" (~4.4 MiB).
constexpr size_t kMaxMetaBytes = 8 << 20;
// A settings file above this size makes ReadSettings fail instead of falling back to defaults.
constexpr size_t kMaxSettingsBytes = 64 << 10;

// Gives now_ a function without parameters to point at, which time() itself is not.
time_t SystemNow() { return time(nullptr); }

// --- Files (the loops are in base/file_io; failures are logged here) ---

using file_io::IsDirectory;
using file_io::IsRegularFile;

// Makes one folder 0700; an existing folder is fine, a file in its place
// is not.
bool MakeDirectory(const std::string& path) {
  if (file_io::MakeDirectory(path, 0700)) return true;
  PLOG(ERROR) << "mkdir " << path;
  return false;
}

// Makes the folder and its missing parents, each 0700.
bool MakeDirectories(const std::string& path) {
  if (file_io::MakeDirectories(path, 0700)) return true;
  PLOG(ERROR) << "mkdir " << path;
  return false;
}

// Reads a whole file of at most `limit` bytes. ENOENT is reported through
// `missing` (when given) instead of a log line.
bool ReadFileLogged(const std::string& path, size_t limit, std::string* out,
                    bool* missing) {
  if (missing) *missing = false;
  if (file_io::ReadWholeFile(path, limit, out)) return true;
  // errno still belongs to ReadWholeFile here, so no call may come between the two. When `missing`
  // is null, ENOENT falls through to the last branch and is logged like other read failures.
  if (errno == ENOENT && missing) {
    *missing = true;
  } else if (errno == EFBIG) {
    LOG(ERROR) << "file too large: " << path;
  } else {
    PLOG(ERROR) << "read " << path;
  }
  return false;
}

// Writes `data` to a fresh 0600 file in `new_dir`, syncs it and renames it to
// `final_path` (same file system).
bool WriteFileLogged(const std::string& new_dir,
                     const std::string& final_path,
                     const std::string& data) {
  // The temporary file goes to new/, so a process that dies half way leaves its remains where
  // CleanDatabase collects them, and a reader of `final_path` finds either the old content or the
  // new.
  if (file_io::WriteFileAtomically(new_dir, final_path, data, 0600)) {
    return true;
  }
  PLOG(ERROR) << "writing " << final_path;
  return false;
}

// --- An flock on the database folder, taken per operation ---

class FolderLock {
 public:
  // Tries the lock without blocking and sleeps 5 ms between tries, up to kLockTimeoutMs of sleep.
  // The constructor cannot return a failure, so callers must check status() before they touch the
  // folder.
  FolderLock(const std::string& folder, bool exclusive) {
    // An flock belongs to the open file description, and each FolderLock opens its own. Two of
    // them in one process therefore exclude each other too: taking a second one while holding an
    // exclusive one waits out the limit and ends in kBusyError.
    fd_ = file_io::Open(folder, O_RDONLY | O_DIRECTORY);
    if (fd_ < 0) {
      PLOG(ERROR) << "open " << folder;
      status_ = CrashReportDatabase::kFileSystemError;
      return;
    }
    const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    for (int waited = 0;; waited += 5) {
      if (file_io::RetryOnEintr([&] { return flock(fd_, op); }) == 0) {
        status_ = CrashReportDatabase::kNoError;
        return;
      }
      // Contention is the only error worth another try. Leaving the loop here skips the sleep, so
      // errno is still the one from flock when it is examined below.
      if (errno != EWOULDBLOCK || waited >= CrashReportDatabase::kLockTimeoutMs)
        break;
      usleep(5000);
    }
    if (errno == EWOULDBLOCK) {
      LOG(ERROR) << "database busy: " << folder;
      status_ = CrashReportDatabase::kBusyError;
    } else {
      PLOG(ERROR) << "flock " << folder;
      status_ = CrashReportDatabase::kFileSystemError;
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  OperationStatus status() const { return status_; }

 private:
  int fd_ = -1;
  OperationStatus status_ = CrashReportDatabase::kFileSystemError;
};

bool ParseInt64(const std::string& text, int64_t* value) {
  // 20 characters is the length of the longest int64, "-9223372036854775808".
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno and never clears it, so an old value would look like a
  // failure.
  errno = 0;
  long long v = strtoll(text.c_str(), &end, 10);
  // The end pointer must reach the end of the text: for "12x" it stops at index 2 of 3 and the
  // value is refused.
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *value = v;
  return true;
}

// Leaves *value untouched when the text is neither "0" nor "1"; ReadSettings depends on this to
// keep its default.
bool ParseBool(const std::string& text, bool* value) {
  if (text == "0" || text == "1") {
    *value = text == "1";
    return true;
  }
  return false;
}

// --- Report metadata ---

struct Meta {
  // The skip reason travels beside the report because the functions that read metadata hand on
  // only `report`. StoreReport gets the reason as a separate argument when it writes the text
  // again.
  CrashReportDatabase::Report report;
  std::string skip_reason;
};

// Must stay in step with ParseMeta. The dump's path is not written, since ReadReport derives it
// from the folder the report is found in.
std::string SerializeMeta(const CrashReportDatabase::Report& report,
                          const std::string& skip_reason) {
  std::string out;
  key_value::AppendLine(&out, "uuid", report.uuid.ToString());
  key_value::AppendLine(&out, "id", report.id);
  key_value::AppendLine(&out, "creation_time",
             std::to_string(static_cast<int64_t>(report.creation_time)));
  key_value::AppendLine(&out, "uploaded", report.uploaded ? "1" : "0");
  key_value::AppendLine(&out, "last_upload_attempt_time",
             std::to_string(
                 static_cast<int64_t>(report.last_upload_attempt_time)));
  key_value::AppendLine(&out, "upload_attempts",
                        std::to_string(report.upload_attempts));
  if (!skip_reason.empty()) {
    key_value::AppendLine(&out, "skip_reason", skip_reason);
  }
  // The prefix keeps annotation keys apart from the fixed ones: an annotation named "uuid" is
  // stored as "annotation.uuid" and cannot replace the report's id.
  for (const auto& [key, value] : report.annotations) {
    key_value::AppendLine(&out, kAnnotationPrefix + key, value);
  }
  return out;
}

// Fills in only the keys it finds, so `meta` must be freshly reset by the caller or values of an
// earlier report would remain. The id and creation time are required; other absent keys keep their
// defaults, and a malformed number or flag rejects the whole text.
bool ParseMeta(const std::string& text, const UUID& expected, Meta* meta) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!key_value::ParseLines(text, &lines)) return false;
  bool have_uuid = false, have_creation = false;
  CrashReportDatabase::Report& r = meta->report;
  for (const auto& [key, value] : lines) {
    int64_t n = 0;
    if (key == "uuid") {
      // The id inside the text must match the one in the file name, so metadata copied or renamed
      // to another report's name is not accepted as that report.
      if (!r.uuid.InitializeFromString(value) || r.uuid != expected)
        return false;
      have_uuid = true;
    } else if (key == "id") {
      r.id = value;
    } else if (key == "creation_time") {
      if (!ParseInt64(value, &n)) return false;
      r.creation_time = static_cast<time_t>(n);
      have_creation = true;
    } else if (key == "uploaded") {
      if (!ParseBool(value, &r.uploaded)) return false;
    } else if (key == "last_upload_attempt_time") {
      if (!ParseInt64(value, &n)) return false;
      r.last_upload_attempt_time = static_cast<time_t>(n);
    } else if (key == "upload_attempts") {
      // The range is checked on the 64-bit value, before the cast to int could change it.
      // RecordUploadAttempt stops counting at the same cap, so it never writes a count that is
      // refused here.
      if (!ParseInt64(value, &n) || n < 0 ||
          n > CrashReportDatabase::kMaxUploadAttempts) {
        return false;
      }
      r.upload_attempts = static_cast<int>(n);
    } else if (key == "skip_reason") {
      meta->skip_reason = value;
    } else if (key.compare(0, strlen(kAnnotationPrefix), kAnnotationPrefix) ==
               0) {
      r.annotations[key.substr(strlen(kAnnotationPrefix))] = value;
    }  // other keys: written by a newer version; ignored
  }
  return have_uuid && have_creation;
}

// "<uuid>.meta" -> uuid.
bool UUIDFromMetaName(const char* name, UUID* uuid) {
  // The length is compared first so that name + 36 lies inside the string. A match has 36
  // characters of id and 5 of ".meta", 41 in all; the 40 characters of a ".dmp" name, as well as
  // "." and "..", drop out here.
  size_t len = strlen(name);
  size_t suffix = strlen(kMetaSuffix);
  if (len != 36 + suffix || strcmp(name + 36, kMetaSuffix) != 0) return false;
  return uuid->InitializeFromString(std::string_view(name, 36));
}

// A .meta that does not parse is logged once per process (listings are
// taken often and would repeat it); the listings count it.
void ReportUnreadableOnce(const std::string& path) {
  // The set is allocated once and never destroyed, so a call late in process exit still finds it
  // usable.
  static std::mutex mutex;
  static std::set<std::string>* reported = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // insert() reports false for a path already in the set. The inner block ends the lock before
    // the log line is written.
    if (!reported->insert(path).second) return;
  }
  LOG(WARNING) << "unreadable report metadata " << path
               << ": the report is left out of the lists";
}

// Reads report <uuid> of folder `dir`: kNoError, kReportNotFound (no .dmp or
// no .meta), kFileSystemError or kDatabaseError.
OperationStatus ReadReport(const std::string& dir, const UUID& uuid,
                           Meta* meta) {
  std::string base = dir + "/" + uuid.ToString();
  // A .meta without a dump counts as no report rather than as damage. StoreReport depends on this
  // when a pending .meta outlives the move of its dump.
  if (!IsRegularFile(base + kDumpSuffix)) return CrashReportDatabase::kReportNotFound;
  std::string text;
  bool missing = false;
  if (!ReadFileLogged(base + kMetaSuffix, kMaxMetaBytes, &text, &missing)) {
    return missing ? CrashReportDatabase::kReportNotFound
                   : CrashReportDatabase::kFileSystemError;
  }
  *meta = Meta();
  // Text that does not parse gets a status of its own, so ListReports can count the report and go
  // on, whereas a read error ends the listing.
  if (!ParseMeta(text, uuid, meta)) {
    ReportUnreadableOnce(base + kMetaSuffix);
    return CrashReportDatabase::kDatabaseError;
  }
  meta->report.file_path = base::FilePath(base + kDumpSuffix);
  return CrashReportDatabase::kNoError;
}

// Collects the ids first and reads the reports after the folder is closed. Early failures leave
// `out` empty; a read error in the second pass may leave the reports read so far in it, so callers
// must go by the status.
OperationStatus ListReports(const std::string& root, const char* subdir,
                            std::vector<CrashReportDatabase::Report>* out,
                            int* unreadable) {
  out->clear();
  if (unreadable) *unreadable = 0;
  // A shared lock lets listings run side by side while publishing and moves wait, so no report
  // changes folder during the scan.
  FolderLock lock(root, /*exclusive=*/false);
  if (lock.status() != CrashReportDatabase::kNoError) return lock.status();
  std::string dir = root + "/" + subdir;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    PLOG(ERROR) << "opendir " << dir;
    return CrashReportDatabase::kFileSystemError;
  }
  std::vector<UUID> ids;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to start at zero.
  errno = 0;
  while (struct dirent* entry = readdir(d)) {
    UUID uuid;
    if (UUIDFromMetaName(entry->d_name, &uuid)) ids.push_back(uuid);
  }
  // Taken before closedir, which may change errno.
  bool read_failed = errno != 0;
  closedir(d);
  if (read_failed) {
    LOG(ERROR) << "readdir " << dir;
    return CrashReportDatabase::kFileSystemError;
  }
  for (const UUID& uuid : ids) {
    Meta meta;
    OperationStatus s = ReadReport(dir, uuid, &meta);
    if (s == CrashReportDatabase::kNoError) {
      out->push_back(std::move(meta.report));
    } else if (s == CrashReportDatabase::kFileSystemError) {
      return s;
    } else if (s == CrashReportDatabase::kDatabaseError && unreadable) {
      ++*unreadable;
    }  // a .meta without its .dmp, or one that does not parse: not listed
  }
  // Folder order is arbitrary. Oldest first, with the id deciding between reports of the same
  // second, gives the same order on every call.
  std::sort(out->begin(), out->end(),
            [](const CrashReportDatabase::Report& a,
               const CrashReportDatabase::Report& b) {
              if (a.creation_time != b.creation_time)
                return a.creation_time < b.creation_time;
              return a.uuid < b.uuid;
            });
  return CrashReportDatabase::kNoError;
}

// The name must be a single path component so that the file lands in the report's own folder:
// "a/b" and ".." are refused. A NUL inside would cut the path short at the system call.
bool ValidAttachmentName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Expects a flat folder. With flags 0 unlinkat does not remove subfolders, and rmdir then fails
// and leaves the folder in place. Failures are not reported to the caller.
void RemoveFolderFiles(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* entry = readdir(d)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    unlinkat(dirfd(d), entry->d_name, 0);
  }
  closedir(d);
  rmdir(dir.c_str());
}

// --- Settings data ---

struct SettingsData {
  // These defaults hold when the settings file is missing or does not parse. A zero client id
  // means that none has been made yet.
  UUID client_id;
  bool uploads_enabled = false;
  int64_t last_upload_attempt_time = 0;
};

// Returns false only when the file exists but cannot be read, or is too large. A missing or
// unparsable file gives the defaults and true, so UpdateSettings can go on and write a new file.
bool ReadSettings(const std::string& path, SettingsData* data) {
  *data = SettingsData();
  std::string text;
  bool missing = false;
  if (!ReadFileLogged(path, kMaxSettingsBytes, &text, &missing)) return missing;
  std::vector<std::pair<std::string, std::string>> lines;
  if (!key_value::ParseLines(text, &lines)) {
    LOG(WARNING) << "unreadable settings " << path << ", using defaults";
    return true;
  }
  for (const auto& [key, value] : lines) {
    if (key == "client_id") {
      // A malformed id becomes zero, which makes GetClientID create a new one.
      if (!data->client_id.InitializeFromString(value))
        data->client_id.InitializeToZero();
    } else if (key == "uploads_enabled") {
      // The result is ignored on purpose of the default: a malformed flag leaves uploads disabled.
      ParseBool(value, &data->uploads_enabled);
    } else if (key == "last_upload_attempt_time") {
      ParseInt64(value, &data->last_upload_attempt_time);
    }
  }
  return true;
}

std::string SerializeSettings(const SettingsData& data) {
  std::string out;
  if (!data.client_id.IsZero())
    key_value::AppendLine(&out, "client_id", data.client_id.ToString());
  key_value::AppendLine(&out, "uploads_enabled", data.uploads_enabled ? "1" : "0");
  key_value::AppendLine(&out, "last_upload_attempt_time",
             std::to_string(data.last_upload_attempt_time));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Settings

namespace {

// Read-modify-write of settings.dat under the exclusive database lock.
template <typename Change>
bool UpdateSettings(const std::string& root, Change change) {
  // The lock spans both the read and the write. Otherwise two processes changing different fields
  // could each write back the other's old value.
  FolderLock lock(root, /*exclusive=*/true);
  if (lock.status() != CrashReportDatabase::kNoError) return false;
  std::string path = root + "/" + kSettingsFile;
  SettingsData data;
  if (!ReadSettings(path, &data)) return false;
  if (!change(&data)) return true;  // nothing to write
  return WriteFileLogged(root + "/" + kNewDir, path,
                             SerializeSettings(data));
}

}  // namespace

bool Settings::GetClientID(UUID* client_id) {
  const std::string& root = database_->path_.value();
  SettingsData data;
  // The usual case takes no lock, because settings.dat is replaced by rename and a reader gets one
  // complete version.
  if (ReadSettings(root + "/" + kSettingsFile, &data) &&
      !data.client_id.IsZero()) {
    *client_id = data.client_id;
    return true;
  }
  UUID result;
  bool made = UpdateSettings(root, [&result](SettingsData* d) {
    // Checks again under the lock. If processes A and B both saw no id, A stores X first; B then
    // reads X here, adopts it and writes nothing, so both return X.
    if (!d->client_id.IsZero()) {
      result = d->client_id;
      return false;
    }
    if (!d->client_id.InitializeWithNew()) return false;
    result = d->client_id;
    return true;
  });
  // UpdateSettings also returns true when the change function declines to write. A zero result is
  // what shows that no id could be generated.
  if (!made || result.IsZero()) return false;
  *client_id = result;
  return true;
}

bool Settings::GetUploadsEnabled(bool* enabled) {
  SettingsData data;
  // With no settings file this succeeds and reports uploads as disabled; false is left for a file
  // that cannot be read.
  if (!ReadSettings(database_->path_.value() + "/" + kSettingsFile, &data))
    return false;
  *enabled = data.uploads_enabled;
  return true;
}

bool Settings::SetUploadsEnabled(bool enabled) {
  return UpdateSettings(database_->path_.value(), [enabled](SettingsData* d) {
    d->uploads_enabled = enabled;
    return true;
  });
}

// Gives 0 when no attempt has been stored.
bool Settings::GetLastUploadAttemptTime(time_t* time) {
  SettingsData data;
  if (!ReadSettings(database_->path_.value() + "/" + kSettingsFile, &data))
    return false;
  *time = static_cast<time_t>(data.last_upload_attempt_time);
  return true;
}

// Separate from the time kept in each report: RecordUploadAttempt does not update this one, so a
// caller that wants both must set both.
bool Settings::SetLastUploadAttemptTime(time_t time) {
  return UpdateSettings(database_->path_.value(), [time](SettingsData* d) {
    d->last_upload_attempt_time = static_cast<int64_t>(time);
    return true;
  });
}

// ------------------------------------------------------ CrashReportDatabase

CrashReportDatabase::CrashReportDatabase(base::FilePath path)
    : path_(std::move(path)), settings_(this), now_(&SystemNow) {}

CrashReportDatabase::~CrashReportDatabase() = default;

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(
    const base::FilePath& path) {
  if (path.empty()) {
    LOG(ERROR) << "crash report database: empty path";
    return nullptr;
  }
  // The root comes first, so each subfolder needs only a single mkdir. Existing folders are
  // accepted, which makes a repeated call on the same path succeed.
  if (!MakeDirectories(path.value())) return nullptr;
  for (const char* sub : {kNewDir, kPendingDir, kCompletedDir, kAttachmentsDir}) {
    if (!MakeDirectory(path.Append(sub).value())) return nullptr;
  }
  return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(path));
}

std::unique_ptr<CrashReportDatabase>
CrashReportDatabase::InitializeWithoutCreating(const base::FilePath& path) {
  if (path.empty()) {
    LOG(ERROR) << "crash report database: empty path";
    return nullptr;
  }
  // A missing root returns null without a log line, as it only means that no database exists yet.
  // A root that lacks one of its subfolders is logged below.
  if (!IsDirectory(path.value())) return nullptr;
  for (const char* sub : {kNewDir, kPendingDir, kCompletedDir, kAttachmentsDir}) {
    if (!IsDirectory(path.Append(sub).value())) {
      LOG(ERROR) << "crash report database: missing folder "
                 << path.Append(sub).value();
      return nullptr;
    }
  }
  return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(path));
}

void CrashReportDatabase::SetClockForTesting(time_t (*now)()) {
  // Null restores the system clock.
  now_ = now ? now : &SystemNow;
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetPendingReports(
    std::vector<Report>* reports) const {
  return ListReports(path_.value(), kPendingDir, reports, nullptr);
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetCompletedReports(
    std::vector<Report>* reports) const {
  return ListReports(path_.value(), kCompletedDir, reports, nullptr);
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetPendingReports(
    std::vector<Report>* reports, int* unreadable) const {
  return ListReports(path_.value(), kPendingDir, reports, unreadable);
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetCompletedReports(
    std::vector<Report>* reports, int* unreadable) const {
  return ListReports(path_.value(), kCompletedDir, reports, unreadable);
}

CrashReportDatabase::OperationStatus CrashReportDatabase::LookUpCrashReport(
    const UUID& uuid, Report* report) const {
  // Held across both folders, so a report cannot move from pending/ to completed/ between the two
  // looks and be missed in each.
  FolderLock lock(path_.value(), /*exclusive=*/false);
  if (lock.status() != kNoError) return lock.status();
  for (const char* sub : {kPendingDir, kCompletedDir}) {
    Meta meta;
    OperationStatus s = ReadReport(path_.Append(sub).value(), uuid, &meta);
    if (s == kNoError) {
      *report = std::move(meta.report);
      return kNoError;
    }
    // Only "not found" leads on to the next folder; a damaged or unreadable report in pending/
    // ends the search with its own status.
    if (s != kReportNotFound) return s;
  }
  return kReportNotFound;
}

// ---------------------------------------------------------------- NewReport

CrashReportDatabase::NewReport::~NewReport() {
  if (fd_ >= 0) close(fd_);
  if (database_ == nullptr) return;  // finished, or never made
  // The path is empty when FinishedWritingCrashReport has already removed the dump itself. The
  // attachments still have to go in that case, so this is tested apart from database_.
  if (!path_.empty()) unlink(path_.value().c_str());
  if (has_attachments_) {
    RemoveFolderFiles(
        database_->path_.Append(kAttachmentsDir).Append(uuid_.ToString()).value());
  }
}

void CrashReportDatabase::NewReport::SetAnnotation(const std::string& key,
                                                   const std::string& value) {
  // Kept in memory until FinishedWritingCrashReport writes the metadata; setting a key again
  // replaces its value.
  annotations_[key] = value;
}

// Returns a descriptor that the caller must close, or -1. The report keeps no copy of it.
int CrashReportDatabase::NewReport::AddAttachment(const std::string& name) {
  if (database_ == nullptr || !ValidAttachmentName(name)) {
    LOG(ERROR) << "invalid attachment name";
    return -1;
  }
  std::string dir =
      database_->path_.Append(kAttachmentsDir).Append(uuid_.ToString()).value();
  if (!MakeDirectory(dir)) return -1;
  // Set before the file is opened, so the destructor removes the folder even when the open fails.
  has_attachments_ = true;
  std::string file = dir + "/" + name;
  // O_EXCL makes a second attachment of the same name fail with -1 instead of overwriting the
  // first.
  int fd = file_io::Open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) PLOG(ERROR) << "open " << file;
  return fd;
}

// Takes no folder lock: the file name is a new id, and nothing in new/ is listed.
CrashReportDatabase::OperationStatus CrashReportDatabase::PrepareNewCrashReport(
    std::unique_ptr<NewReport>* report) {
  std::unique_ptr<NewReport> r(new NewReport);
  if (!r->uuid_.InitializeWithNew()) {
    LOG(ERROR) << "no random bytes for a report id";
    return kFileSystemError;
  }
  std::string path =
      path_.Append(kNewDir).Append(r->uuid_.ToString() + kDumpSuffix).value();
  int fd = file_io::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    PLOG(ERROR) << "open " << path;
    return kFileSystemError;
  }
  // Set only once the file exists. On the earlier returns the destructor sees null and deletes
  // nothing. The report keeps this raw pointer, so the database must outlive it.
  r->database_ = this;
  r->fd_ = fd;
  r->path_ = base::FilePath(path);
  *report = std::move(r);
  return kNoError;
}

CrashReportDatabase::OperationStatus
CrashReportDatabase::FinishedWritingCrashReport(
    std::unique_ptr<NewReport> report, UUID* uuid) {
  // The report is owned by this call. On each failure below it is destroyed with database_ still
  // set, which removes its dump and attachments.
  if (report == nullptr || report->database_ != this || report->fd_ < 0)
    return kReportNotFound;
  int dump_fd = report->fd_;
  // The data must reach the disk before the rename, or a power loss could leave a published report
  // with an incomplete dump.
  bool synced =
      file_io::RetryOnEintr([dump_fd] { return fsync(dump_fd); }) == 0;
  if (!synced) PLOG(ERROR) << "fsync " << report->path_.value();
  if (close(report->fd_) != 0) synced = false;
  // Keeps the destructor from closing the same descriptor number again, which might by then belong
  // to another file.
  report->fd_ = -1;
  if (!synced) return kFileSystemError;  // the destructor removes the files

  const std::string name = report->uuid_.ToString();
  Report meta;
  meta.uuid = report->uuid_;
  // The creation time is the moment the report was finished, not when PrepareNewCrashReport was
  // called.
  meta.creation_time = now_();
  meta.annotations = report->annotations_;
  const std::string new_meta =
      path_.Append(kNewDir).Append(name + kMetaSuffix).value();
  int fd = file_io::Open(new_meta, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                          0600);
  if (fd < 0) {
    PLOG(ERROR) << "open " << new_meta;
    return kFileSystemError;
  }
  bool ok = file_io::WriteAll(fd, SerializeMeta(meta, std::string())) &&
            file_io::RetryOnEintr([fd] { return fsync(fd); }) == 0;
  if (!file_io::Close(fd)) ok = false;
  if (!ok) {
    PLOG(ERROR) << "write " << new_meta;
    unlink(new_meta.c_str());
    return kFileSystemError;
  }

  // Taken only after the slow writes and syncs, so other processes wait for no more than the two
  // renames.
  FolderLock lock(path_.value(), /*exclusive=*/true);
  if (lock.status() != kNoError) {
    unlink(new_meta.c_str());
    return lock.status();
  }
  const std::string pending_dump =
      path_.Append(kPendingDir).Append(name + kDumpSuffix).value();
  const std::string pending_meta =
      path_.Append(kPendingDir).Append(name + kMetaSuffix).value();
  // The dump moves before the metadata because the listings search for .meta files. The report
  // appears with the second rename, when its dump is already in place.
  if (rename(report->path_.value().c_str(), pending_dump.c_str()) != 0) {
    PLOG(ERROR) << "rename " << report->path_.value();
    unlink(new_meta.c_str());
    return kFileSystemError;
  }
  if (rename(new_meta.c_str(), pending_meta.c_str()) != 0) {
    PLOG(ERROR) << "rename " << new_meta;
    unlink(new_meta.c_str());
    unlink(pending_dump.c_str());
    // The dump has left new/ and was just deleted from pending/, so the destructor has no dump to
    // remove. database_ stays set so that it still clears the attachments.
    report->path_ = base::FilePath();
    return kFileSystemError;
  }
  report->database_ = nullptr;  // published: the destructor removes nothing
  if (uuid) *uuid = report->uuid_;
  return kNoError;
}

// ------------------------------------------------------------ UploadReport

CrashReportDatabase::UploadReport::~UploadReport() {
  if (fd_ >= 0) close(fd_);  // releases the report's lock
}

CrashReportDatabase::OperationStatus CrashReportDatabase::GetReportForUploading(
    const UUID& uuid, std::unique_ptr<UploadReport>* report) {
  const std::string name = uuid.ToString();
  const std::string pending = path_.Append(kPendingDir).value();
  const std::string dump = pending + "/" + name + kDumpSuffix;
  // Owns the descriptor from here on, so every early return below closes it and gives up the
  // claim.
  std::unique_ptr<UploadReport> r(new UploadReport);
  r->fd_ = file_io::Open(dump, O_RDONLY | O_NOFOLLOW);
  if (r->fd_ < 0) {
    if (errno == ENOENT) return kReportNotFound;
    PLOG(ERROR) << "open " << dump;
    return kFileSystemError;
  }
  // Does not wait: a report held by another uploader gives kBusyError at once. The lock lasts as
  // long as the UploadReport does.
  if (file_io::RetryOnEintr(
          [&] { return flock(r->fd_, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return kBusyError;
    PLOG(ERROR) << "flock " << dump;
    return kFileSystemError;
  }
  FolderLock lock(path_.value(), /*exclusive=*/false);
  if (lock.status() != kNoError) return lock.status();
  // The file may have moved on between open and flock.
  struct stat held, now;
  // Another uploader may complete the report after the open above but before our flock. We would
  // then hold a file that now sits in completed/; the name in pending/ is gone or leads to another
  // inode, and the report counts as not found.
  if (fstat(r->fd_, &held) != 0 || lstat(dump.c_str(), &now) != 0 ||
      held.st_ino != now.st_ino || held.st_dev != now.st_dev) {
    return kReportNotFound;
  }
  Meta meta;
  OperationStatus s = ReadReport(pending, uuid, &meta);
  if (s != kNoError) return s;
  // Assigns only the Report part, leaving the descriptor and its lock in `r` alone.
  static_cast<Report&>(*r) = std::move(meta.report);

  const std::string dir = path_.Append(kAttachmentsDir).Append(name).value();
  // A report without attachments has no such folder, so a failed opendir is not an error.
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* entry = readdir(d)) {
      std::string file = dir + "/" + entry->d_name;
      if (entry->d_name[0] != '.' && IsRegularFile(file))
        r->attachments.emplace_back(file);
    }
    closedir(d);
    std::sort(r->attachments.begin(), r->attachments.end());
  }
  *report = std::move(r);
  return kNoError;
}

namespace {

// Moves a pending report to completed/ with `updated` as its metadata, or
// rewrites its pending metadata. Runs under the exclusive database lock.
OperationStatus StoreReport(const base::FilePath& root,
                            const CrashReportDatabase::Report& updated,
                            const std::string& skip_reason, bool complete) {
  const std::string name = updated.uuid.ToString();
  const std::string new_dir = root.Append(kNewDir).value();
  const std::string pending = root.Append(kPendingDir).value() + "/" + name;
  const std::string text = SerializeMeta(updated, skip_reason);
  // Replaces only the .meta. The dump keeps its inode, so the uploader's lock on it stays in force
  // for another attempt.
  if (!complete) {
    return WriteFileLogged(new_dir, pending + kMetaSuffix, text)
               ? CrashReportDatabase::kNoError
               : CrashReportDatabase::kFileSystemError;
  }
  const std::string completed =
      root.Append(kCompletedDir).value() + "/" + name;
  if (rename((pending + kDumpSuffix).c_str(),
             (completed + kDumpSuffix).c_str()) != 0) {
    PLOG(ERROR) << "rename " << pending << kDumpSuffix;
    return CrashReportDatabase::kFileSystemError;
  }
  // The completed .meta is written after the dump has moved, so a listing never meets it without
  // its dump.
  if (!WriteFileLogged(new_dir, completed + kMetaSuffix, text)) {
    // Put the dump back so the report stays pending.
    rename((completed + kDumpSuffix).c_str(), (pending + kDumpSuffix).c_str());
    return CrashReportDatabase::kFileSystemError;
  }
  unlink((pending + kMetaSuffix).c_str());
  return CrashReportDatabase::kNoError;
}

}  // namespace

CrashReportDatabase::OperationStatus CrashReportDatabase::RecordUploadAttempt(
    UploadReport* report, bool successful, const std::string& id) {
  // Once a report is completed, finished_ refuses further calls. After an ordinary failure it
  // stays usable, so the same object can record the next attempt.
  if (report == nullptr || report->finished_ || report->fd_ < 0)
    return kReportNotFound;
  FolderLock lock(path_.value(), /*exclusive=*/true);
  if (lock.status() != kNoError) return lock.status();
  // Changes go to a copy, so a failed store leaves the caller's report as it was.
  Report updated = *report;
  // The count saturates at the cap the reader accepts, and a report that
  // reaches it with a failure is skipped: it never leaves both lists.
  if (updated.upload_attempts < kMaxUploadAttempts) {
    updated.upload_attempts += 1;
  }
  updated.last_upload_attempt_time = now_();
  if (successful) {
    updated.uploaded = true;
    updated.id = id;
  }
  // Example: at kMaxUploadAttempts - 1, a failure raises the count to the cap and the report moves
  // to completed/ with uploaded still false. A success at the same count completes it as uploaded,
  // with no skip reason.
  const bool at_cap =
      !successful && updated.upload_attempts >= kMaxUploadAttempts;
  const bool complete = successful || at_cap;
  const std::string reason = at_cap ? "too many upload attempts" : "";
  OperationStatus s = StoreReport(path_, updated, reason, complete);
  if (s != kNoError) return s;
  if (complete) {
    // The dump has moved, so the caller's copy must name its new place.
    updated.file_path = path_.Append(kCompletedDir)
                            .Append(updated.uuid.ToString() + kDumpSuffix);
    report->finished_ = true;
  }
  static_cast<Report&>(*report) = std::move(updated);
  return kNoError;
}

CrashReportDatabase::OperationStatus CrashReportDatabase::SkipReportUpload(
    UploadReport* report, const std::string& reason) {
  if (report == nullptr || report->finished_ || report->fd_ < 0)
    return kReportNotFound;
  FolderLock lock(path_.value(), /*exclusive=*/true);
  if (lock.status() != kNoError) return lock.status();
  Report updated = *report;
  // Skipping leaves the attempt count and the last attempt time unchanged.
  updated.uploaded = false;
  OperationStatus s = StoreReport(path_, updated, reason, /*complete=*/true);
  if (s != kNoError) return s;
  updated.file_path =
      path_.Append(kCompletedDir).Append(updated.uuid.ToString() + kDumpSuffix);
  report->finished_ = true;
  static_cast<Report&>(*report) = std::move(updated);
  return kNoError;
}

// Removes what interrupted writers left behind; published reports are not touched. The result
// counts each stale file in new/ and each attachment folder as one, and is also 0 when the lock
// could not be taken.
int CrashReportDatabase::CleanDatabase(time_t lockout_seconds) {
  FolderLock lock(path_.value(), /*exclusive=*/true);
  if (lock.status() != kNoError) return 0;
  // Example: at time 1000000 with a lockout of 3600 the cutoff is 996400, so a file last changed
  // at 996399 is removed and one changed at 996400 stays.
  const time_t cutoff = now_() - lockout_seconds;
  auto stale = [cutoff](const std::string& path) {
    struct stat st;
    // Reports are written without the folder lock, so age is the only sign that a writer has gone.
    // A lockout shorter than a slow dump could delete a report in progress. A path that cannot be
    // examined counts as not stale.
    return lstat(path.c_str(), &st) == 0 && st.st_mtime < cutoff;
  };
  int removed = 0;
  const std::string new_dir = path_.Append(kNewDir).value();
  if (DIR* d = opendir(new_dir.c_str())) {
    while (struct dirent* entry = readdir(d)) {
      std::string file = new_dir + "/" + entry->d_name;
      if (entry->d_name[0] != '.' && IsRegularFile(file) && stale(file) &&
          unlink(file.c_str()) == 0) {
        ++removed;
      }
    }
    closedir(d);
  }
  const std::string attachments = path_.Append(kAttachmentsDir).value();
  if (DIR* d = opendir(attachments.c_str())) {
    while (struct dirent* entry = readdir(d)) {
      UUID uuid;
      // Folders whose names are not ids are left alone.
      if (strlen(entry->d_name) != 36 ||
          !uuid.InitializeFromString(entry->d_name)) {
        continue;
      }
      const std::string name = uuid.ToString();
      bool has_report = false;
      for (const char* sub : {kPendingDir, kCompletedDir}) {
        // The dump decides whether the attachments are still needed, and it may be in either
        // folder.
        has_report = has_report ||
                     IsRegularFile(path_.Append(sub).value() + "/" + name +
                                   kDumpSuffix);
      }
      const std::string dir = attachments + "/" + entry->d_name;
      // A report still being written has its dump in new/ and so looks like one without a report
      // here; the age test is what spares its attachments.
      if (!has_report && stale(dir)) {
        RemoveFolderFiles(dir);
        ++removed;
      }
    }
    closedir(d);
  }
  return removed;
}

}  // namespace crashpad
