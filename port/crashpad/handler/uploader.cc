/*
 * Sends pending crash reports from the database to an HTTPS server and records how each attempt
 * ended. A pass in ProcessPending claims the listed reports one by one, applies the uploads
 * setting and the rate limit, and hands ownership to UploadOne, which merges the fields, loads the
 * dump into memory and lets Post do the blocking transfer. UploadThread repeats such passes on a
 * thread of its own. Its mutex_ guards the flags and the id set and is released during a pass, so
 * threads calling ReportAdded do not wait for the network.
 */
#include "port/crashpad/handler/uploader.h"

#include <curl/curl.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "port/crashpad/base/file_io.h"
#include "port/crashpad/logging.h"

namespace crashpad {
namespace handler {
namespace {

constexpr size_t kMaxResponse = 64 * 1024;
// Well above the largest dump the handler writes (256 MiB).
constexpr size_t kMaxDumpBytes = 512u << 20;

// Claims the whole chunk even past the cap, since curl takes a smaller return value as a write
// error and aborts the transfer. With 65,530 bytes held and 100 arriving, 6 are appended and 100
// returned.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  std::string* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() < kMaxResponse) {
    body->append(data, std::min(n, kMaxResponse - body->size()));
  }
  return n;
}

// For " id-7\r\n" begin is 1 and end is 4, so substr(1, 4) gives "id-7". Empty or all-whitespace
// text gives an empty string.
std::string Trim(const std::string& text) {
  const char* kSpace = " \t\r\n";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

// The POST itself. The HTTP status, or 0 when no answer came.
long Post(const UploadOptions& options,
          const std::map<std::string, std::string>& fields,
          const std::string& dump_name, const std::string& dump,
          const std::vector<base::FilePath>& attachments, std::string* body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return 0;
  curl_mime* mime = curl_mime_init(curl);
  for (const auto& kv : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, kv.first.c_str());
    // The explicit size lets values with embedded NULs through whole.
    curl_mime_data(part, kv.second.data(), kv.second.size());
  }
  curl_mimepart* file = curl_mime_addpart(mime);
  curl_mime_name(file, "upload_file_minidump");
  curl_mime_filename(file, dump_name.c_str());
  curl_mime_type(file, "application/octet-stream");
  // curl_mime_data copies the bytes, so the dump is in memory twice during the transfer.
  curl_mime_data(file, dump.data(), dump.size());
  for (const auto& path : attachments) {
    curl_mimepart* part = curl_mime_addpart(mime);
    std::string name = path.BaseName().value();
    curl_mime_name(part, name.c_str());
    curl_mime_type(part, "application/octet-stream");
    // curl gets a path here, not bytes, and reads the file during curl_easy_perform; the
    // attachment must still exist then.
    curl_mime_filedata(part, path.value().c_str());
  }
  // curl's own multipart Content-Type stays; no "Expect: 100-continue".
  struct curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  // The handle borrows the header list and the mime tree instead of copying them, so both are
  // freed only after curl_easy_perform.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A URL with any other scheme makes curl_easy_perform fail before a request goes out, which ends
  // as status 0.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A 3xx answer comes back as its own status, and UploadOne counts it as a failed attempt.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Transfers run on the upload thread; without this curl may use signals for its timeouts, and
  // those affect the whole process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Limits the entire transfer, connecting included, and so how long one report can delay a Stop()
  // that is joining.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  if (!options.ca_bundle.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_bundle.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // CURLE_OK means that an answer arrived, not that it was a good one: 404 and 500 also pass here
  // with their status.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  } else {
    LOG(WARNING) << "upload to " << options.url
                 << " failed: " << curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace

void UploadOne(CrashReportDatabase* database,
               std::unique_ptr<CrashReportDatabase::UploadReport> report,
               const UploadOptions& options) {
  std::map<std::string, std::string> fields = options.annotations;
  // Later writes win: the report's annotations replace the command line's, and "guid" below
  // replaces an annotation of that name. Without a client id no "guid" is added.
  for (const auto& kv : report->annotations) fields[kv.first] = kv.second;
  UUID client_id;
  if (database->GetSettings()->GetClientID(&client_id)) {
    fields["guid"] = client_id.ToString();
  }
  std::string dump;
  std::string body;
  long status = 0;
  if (!file_io::ReadAllAt(report->dump_fd(), 0, kMaxDumpBytes, &dump)) {
    // A failed attempt like any other (it counts towards the skip).
    PLOG(ERROR) << "reading " << report->file_path.value();
  } else {
    status = Post(options, fields, report->uuid.ToString() + ".dmp", dump,
                  report->attachments, &body);
  }
  // Only 200 completes the report; even 204 falls through to the failed attempt below.
  if (status == 200) {
    std::string id = Trim(body);
    database->RecordUploadAttempt(report.get(), true, id);
    LOG(INFO) << "report " << report->uuid.ToString() << " uploaded as " << id;
    return;
  }
  if (status != 0) {
    LOG(WARNING) << "upload of " << report->uuid.ToString() << ": HTTP "
                 << status;
  }
  database->RecordUploadAttempt(report.get(), false, std::string());
  // Relies on the count already including the attempt just recorded: with max_attempts 5, the
  // fifth failure skips the report.
  if (report->upload_attempts >= options.max_attempts) {
    database->SkipReportUpload(report.get(), "too many upload failures");
  }
}

void ProcessPending(CrashReportDatabase* database, const UploadOptions& options,
                    const std::set<std::string>* only) {
  std::vector<CrashReportDatabase::Report> pending;
  if (database->GetPendingReports(&pending) != CrashReportDatabase::kNoError) {
    LOG(WARNING) << "cannot list pending reports";
    return;
  }
  for (const auto& listed : pending) {
    // The filter runs before the claim, so reports outside the set are left untouched.
    if (only != nullptr && only->count(listed.uuid.ToString()) == 0) continue;
    std::unique_ptr<CrashReportDatabase::UploadReport> report;
    if (database->GetReportForUploading(listed.uuid, &report) !=
        CrashReportDatabase::kNoError) {
      continue;  // gone, or another uploader has it
    }
    Settings* settings = database->GetSettings();
    bool enabled = false;
    // Asked anew for each report, so a change takes effect in the middle of a pass. A setting that
    // cannot be read counts as off.
    if (!settings->GetUploadsEnabled(&enabled) || !enabled) {
      database->SkipReportUpload(report.get(), "uploads disabled");
      continue;
    }
    time_t now = time(nullptr);
    if (options.rate_limit) {
      time_t last = 0;
      // With a limit of 3600, an attempt 600 s ago skips the report for good, while one 7200 s ago
      // lets it through. A stored time in the future, as after the clock was set back, does not
      // throttle.
      if (settings->GetLastUploadAttemptTime(&last) && last <= now &&
          now - last < options.rate_limit_seconds) {
        database->SkipReportUpload(report.get(), "upload throttled");
        continue;
      }
    }
    // Stored before the transfer, so failed attempts count for the rate limit too.
    settings->SetLastUploadAttemptTime(now);
    UploadOne(database, std::move(report), options);
  }
}

UploadThread::UploadThread(base::FilePath database_path, UploadOptions options)
    : database_path_(std::move(database_path)), options_(std::move(options)) {}

UploadThread::~UploadThread() { Stop(); }

// Call once: assigning to a thread that is still joinable terminates the process, and stop_ is
// never reset for a second run.
void UploadThread::Start() { thread_ = std::thread(&UploadThread::Run, this); }

// The pass reads its work from the database, so the report must be finished there first. work_ is
// a flag, not a count: several calls during one pass lead to a single further pass.
void UploadThread::ReportAdded(const UUID& uuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  fresh_.insert(uuid.ToString());
  work_ = true;
  wake_.notify_one();
}

void UploadThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_one();
  }
  // Joined after the lock is released, because Run needs mutex_ to see stop_ and leave. The
  // joinable check lets the destructor call Stop again, or call it without a Start.
  if (thread_.joinable()) thread_.join();
}

void UploadThread::Run() {
  auto database = CrashReportDatabase::InitializeWithoutCreating(database_path_);
  if (!database) {
    LOG(ERROR) << "upload thread: cannot open the database";
    return;
  }
  std::set<std::string> tried;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The result is ignored on purpose: a timeout also leads to a pass. work_ starts out true, so
    // the first wait returns at once.
    wake_.wait_for(lock, std::chrono::minutes(15),
                   [this] { return work_ || stop_; });
    if (stop_) break;
    work_ = false;
    // Copied before the pass lists the reports. An id added during the pass is missing from the
    // copy and therefore not marked as tried.
    std::set<std::string> fresh = fresh_;
    lock.unlock();
    ProcessPending(database.get(), options_, nullptr);
    tried.insert(fresh.begin(), fresh.end());
    lock.lock();
  }
  // Reports written since the last pass get their one try before exit.
  std::set<std::string> untried;
  // If A was in a snapshot and B arrived during the last pass, untried is {B}. Should that pass
  // have handled B after all, it is no longer pending and ProcessPending does not find it.
  for (const auto& id : fresh_) {
    if (tried.count(id) == 0) untried.insert(id);
  }
  lock.unlock();
  if (!untried.empty()) ProcessPending(database.get(), options_, &untried);
}

}  // namespace handler
}  // namespace crashpad
