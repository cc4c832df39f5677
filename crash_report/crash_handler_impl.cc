/*
 * Starts a Crashpad handler process or attaches to a running one, and keeps the data that crash
 * reports carry. Annotations given at construction go to the handler on its command to start;
 * later ones go into a dictionary that, like the bag of memory ranges, is a member published by
 * address through the process's CrashpadInfo. The object must therefore live as long as those
 * pointers are registered. The report database opens on first need: starting a handler may create
 * it, while reading the client id or the report counts may not.
 */
#include "crash_report/crash_handler_impl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "crash_report/process_setup.h"
#include "port/crashpad/annotation.h"
#include "port/crashpad/base/file_io.h"
#include "port/crashpad/crashpad_info.h"
#include "port/crashpad/logging.h"

#ifndef CRASHWARDEN_UPLOAD_URL
#define CRASHWARDEN_UPLOAD_URL "https://127.0.0.1:9/cr/report"
#endif

namespace crash_reporter {

const char kUploadUrl[] = CRASHWARDEN_UPLOAD_URL;

namespace {

// The long annotation of update_stack_traces, registered on first use.
crashpad::StringAnnotation<16384> g_exception_info("exception_info");

// Prints local time with its offset from UTC: 0 seconds in a UTC zone gives
// "1970-01-01T00:00:00+00:00".
std::string FormatTime(time_t seconds) {
  return absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", absl::FromTimeT(seconds),
                          absl::LocalTimeZone());
}

}  // namespace

CrashHandlerImpl::CrashHandlerImpl(base::FilePath database_path,
                                   const std::string& version,
                                   const std::string& product_id,
                                   const AnnotationMap& annotations,
                                   std::vector<std::u16string> attachments)
    : database_path_(std::move(database_path)),
      process_annotations_(annotations),
      attachments_(std::move(attachments)) {
  // Written after the caller's map is copied, so these two replace any entries the caller gave
  // under the same keys.
  process_annotations_["ver"] = version;
  process_annotations_["prod"] = product_id;
}

// CrashpadInfo outlives this object, so pointers to its members must be withdrawn here. The
// comparisons leave the registration alone when another object has since published its own.
CrashHandlerImpl::~CrashHandlerImpl() {
  crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::GetCrashpadInfo();
  if (info->simple_annotations() == &dictionary_) {
    info->set_simple_annotations(nullptr);
  }
  if (info->extra_memory_ranges() == &memory_ranges_) {
    info->set_extra_memory_ranges(nullptr);
  }
}

// Opens the database at most once: after a success, later calls return true whatever create says.
// A failure leaves database_ null, so the next call tries again. GetClientId can thus fail on a
// missing database and succeed after StartHandler has created it.
bool CrashHandlerImpl::InitDatabase(bool create) {
  if (database_) return true;
  LOG(INFO) << "Initializing crash reporting DB at \""
            << PathForLog(database_path_) << "\".";
  database_ = create ? crashpad::CrashReportDatabase::Initialize(database_path_)
                     : crashpad::CrashReportDatabase::InitializeWithoutCreating(
                           database_path_);
  if (!database_) {
    LOG(ERROR) << "Could not initialize crash reporting DB, create="
               << (create ? 1 : 0);
    return false;
  }
  return true;
}

bool CrashHandlerImpl::StartHandler() {
  return StartHandlerWithHandlerPath(GetDllPath().Append(kHandlerFileName));
}

bool CrashHandlerImpl::StartHandlerWithHandlerPath(
    const base::FilePath& handler) {
  // The file is opened only to log a missing handler. The method goes on regardless, and
  // client_.StartHandler decides the result.
  int fd = crashpad::file_io::Open(handler.value(), O_RDONLY);
  if (fd < 0) {
    LOG(ERROR) << "Can't find crash handler " << PathForLog(handler);
  } else {
    crashpad::file_io::Close(fd);
  }
  if (!InitDatabase(true)) {
    LOG(ERROR) << "Could not open crashpad settings";
    return false;
  }
  crashpad::Settings* settings = database_->GetSettings();
  if (settings == nullptr) {
    LOG(ERROR) << "Could not open crashpad settings";
    return false;
  }
  settings->SetUploadsEnabled(true);

  // Holds only the annotations from construction, in the ordered map that the client takes.
  // Entries of the dynamic dictionary are published separately, by UpdateAnnotation.
  std::map<std::string, std::string> annotations(process_annotations_.begin(),
                                                 process_annotations_.end());
  std::vector<base::FilePath> attachments;
  for (const std::u16string& path : attachments_) {
    std::optional<std::string> narrow = WideToUtf8(path);
    if (!narrow) {
      LOG(WARNING) << "Attachment path does not convert; left out";
      continue;
    }
    attachments.emplace_back(*narrow);
  }
  bool started = client_.StartHandler(
      handler, database_path_, base::FilePath(), kUploadUrl, annotations,
      {kNoRateLimitArgument}, /*restartable=*/true,
      /*asynchronous_start=*/false, attachments);
  if (!started) LOG(ERROR) << "Failed to start crash handler process.";
  return started;
}

// Passes on nothing but the pipe name: the database stays unopened, and the construction-time
// annotations and attachments are not sent.
bool CrashHandlerImpl::AttachExistingHandler(const std::u16string& pipe_name) {
  LOG(INFO) << "AttachExistingHandler is called. Pipe name: "
            << WideForLog(pipe_name);
  bool attached = client_.SetHandlerIPCPipe(pipe_name);
  if (!attached) LOG(ERROR) << "Failed attaching to existing crash handler.";
  return attached;
}

void CrashHandlerImpl::UpdateAnnotation(const std::string& key,
                                        const std::string& value) {
  std::string k = key;
  std::string v = value;
  crashpad::SimpleStringDictionary* dictionary = GetAnnotationDictionary();
  dictionary->SetKeyValue(k, v);
  // Publishing again with each update changes nothing while the pointer is the same.
  // GetAnnotationDictionary alone does not publish the dictionary.
  crashpad::CrashpadInfo::GetCrashpadInfo()->set_simple_annotations(dictionary);
}

void CrashHandlerImpl::UpdateStackTraces(const std::string& text) {
  // The annotation list has to exist before Set can add the annotation to it. The text lives in a
  // file-level object, so all handler objects in the process share it, and each call replaces the
  // last text.
  crashpad::AnnotationList::Register();
  g_exception_info.Set(text);
}

std::u16string CrashHandlerImpl::GetIpcPipeName() {
  return client_.GetHandlerIPCPipe();
}

std::string CrashHandlerImpl::GetClientId() {
  crashpad::UUID id;
  // The order of the tests matters: database_ is null when InitDatabase fails, and must not be
  // used then. Passing false keeps a mere query from creating a database on disk.
  if (!InitDatabase(false) || database_->GetSettings() == nullptr ||
      !database_->GetSettings()->GetClientID(&id)) {
    LOG(ERROR) << "Can't get client ID";
    return std::string();
  }
  return id.ToString();
}

bool CrashHandlerImpl::AddMemoryRange(const char* base, size_t size) {
  crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::GetCrashpadInfo();
  if (info == nullptr) {
    LOG(ERROR) << "Failed to add memory region to crash reporter: could not "
                  "retrieve crashpad info.";
    return false;
  }
  // (0, 0) would look like a free entry: it takes none, and is no failure.
  const bool empty_range = base == nullptr && size == 0;
  // The bag records the address and size, not the bytes, so a report shows what the memory holds
  // at the time of the crash.
  if (!empty_range && !memory_ranges_.Insert(base, size)) {
    LOG(ERROR) << "Failed to insert memory region, bag is likely full.";
    return false;
  }
  info->set_extra_memory_ranges(&memory_ranges_);
  return true;
}

bool CrashHandlerImpl::RemoveMemoryRange(const char* base, size_t size) {
  crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::GetCrashpadInfo();
  if (info == nullptr) {
    LOG(ERROR) << "Failed to remove memory region from crash reporter: could "
                  "not retrieve crashpad info.";
    return false;
  }
  // Base and size must both match an earlier insertion: after adding 64 bytes at an address,
  // removing 32 bytes there finds nothing.
  if (!memory_ranges_.Remove(base, size)) {
    LOG(ERROR) << "Failed to remove memory region, range not found.";
    return false;
  }
  info->set_extra_memory_ranges(&memory_ranges_);
  return true;
}

// Returns a merged copy in which the dictionary wins: after UpdateAnnotation("ver", "2") the
// result has "2", while process_annotations_ keeps the version from construction.
AnnotationMap CrashHandlerImpl::GetAnnotations() {
  AnnotationMap annotations = process_annotations_;
  crashpad::SimpleStringDictionary::Iterator it(*GetAnnotationDictionary());
  while (const auto* entry = it.Next()) {
    // Keys and values sit in fixed-size arrays, so strnlen bounds the read by the array even where
    // no terminator is found.
    annotations[std::string(entry->key, strnlen(entry->key, sizeof(entry->key)))] =
        std::string(entry->value, strnlen(entry->value, sizeof(entry->value)));
  }
  return annotations;
}

absl::StatusOr<DatabaseStats> CrashHandlerImpl::DumpStatus() {
  if (!InitDatabase(false)) {
    return absl::FailedPreconditionError("Crashpad database is missing");
  }
  LOG(INFO) << "*** Completed (uploaded or skipped) reports";
  std::vector<crashpad::CrashReportDatabase::Report> completed;
  auto status = database_->GetCompletedReports(&completed);
  if (status != crashpad::CrashReportDatabase::kNoError) {
    LOG(ERROR) << "Can't read completed reports: " << static_cast<int>(status);
    return absl::InternalError("Can't read completed reports");
  }
  UploadCount done = DumpReports(completed);

  LOG(INFO) << "*** Pending reports";
  std::vector<crashpad::CrashReportDatabase::Report> pending;
  status = database_->GetPendingReports(&pending);
  if (status != crashpad::CrashReportDatabase::kNoError) {
    LOG(ERROR) << "Can't read pending reports: " << static_cast<int>(status);
    return absl::InternalError("Can't read pending reports");
  }
  UploadCount waiting = DumpReports(pending);
  if (waiting.uploaded > 0) {
    LOG(ERROR) << "Found " << waiting.uploaded
               << " uploaded reports in pending list";
  }
  DatabaseStats stats;
  // Reports marked uploaded in the pending list are logged above but enter no count: 3 pending
  // reports with 1 so marked give pending = 2.
  stats.pending = waiting.not_uploaded;
  stats.uploaded = done.uploaded;
  stats.skipped = done.not_uploaded;
  return stats;
}

// Splits the reports by their uploaded flag alone; the caller gives the rest its meaning, skipped
// for completed reports and pending for waiting ones. The text is logged in one call, so the
// entries stay together.
UploadCount CrashHandlerImpl::DumpReports(
    const std::vector<crashpad::CrashReportDatabase::Report>& reports) {
  std::string text;
  UploadCount count;
  for (const auto& report : reports) {
    text += "\nDump: " + PathForLog(report.file_path) + "\n";
    text += "Crash server ID: " + report.id + "\n";
    text += "Creation time: " + FormatTime(report.creation_time) + "\n";
    text += std::string("Uploaded: ") + (report.uploaded ? "true" : "false") +
            "\n";
    text += "Last upload attempt: " +
            FormatTime(report.last_upload_attempt_time) + "\n";
    text += "Upload attempts: " + std::to_string(report.upload_attempts) + "\n";
    if (report.uploaded) {
      ++count.uploaded;
    } else {
      ++count.not_uploaded;
    }
  }
  LOG(INFO) << text;
  return count;
}

bool CrashHandlerImpl::RegisterWerModule(const std::u16string& path) {
  return client_.RegisterWerModule(path);
}

crashpad::SimpleStringDictionary* CrashHandlerImpl::GetAnnotationDictionary() {
  return &dictionary_;
}

// Kept out of line so that the captured registers belong to a frame of its own. The process goes
// on running after the dump.
__attribute__((noinline)) void CrashHandlerImpl::CaptureSimulatedCrash() {
  crashpad::NativeCPUContext context;
  crashpad::CaptureContext(&context);
  crashpad::CrashpadClient::DumpWithoutCrash(context);
}

// Only builds the object; the database path is first used in InitDatabase. An empty directory, or
// one that does not convert to UTF-8, leaves that path empty. An empty version is reported as
// "debug".
std::unique_ptr<CrashHandlerImpl> CreateCrashHandler(
    const std::u16string& directory, const std::string& version,
    const std::string& product_id, const AnnotationMap& annotations,
    std::vector<std::u16string> attachments) {
  base::FilePath database_path;
  if (!directory.empty()) {
    database_path = base::FilePath(
        WideToUtf8(directory + u"/Crashpad").value_or(std::string()));
  }
  return std::make_unique<CrashHandlerImpl>(
      std::move(database_path), version.empty() ? "debug" : version,
      product_id, annotations, std::move(attachments));
}

base::FilePath GetDllPath() {
  Dl_info info;
  // Looking up this function's own address finds the module that contains this code, which need
  // not be the main executable.
  if (dladdr(reinterpret_cast<void*>(&GetDllPath), &info) == 0 ||
      info.dli_fname == nullptr) {
    LOG(ERROR) << "Failed to get module handle for crash reporting DLL";
    return base::FilePath().DirName();
  }
  char resolved[PATH_MAX];
  // Resolves symbolic links, so the handler is sought beside the real library: a link in /usr/lib
  // to /opt/app/lib.so gives /opt/app.
  if (realpath(info.dli_fname, resolved) == nullptr) {
    PLOG(ERROR) << "Failed to get module file name for crash reporting DLL";
    return base::FilePath().DirName();
  }
  return base::FilePath(resolved).DirName();
}

}  // namespace crash_reporter
