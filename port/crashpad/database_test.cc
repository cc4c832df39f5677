/*
 * Exercises the crash report database through its public interface against a real folder tree,
 * then checks both the returned values and the files left on disk. Each test gets a new temporary
 * root, opens the database below it, and builds its state either through the database's own calls
 * or by writing files straight into the folders to imitate broken or interrupted writers. Several
 * tests open a second database object, start threads or fork a child, because the folder on disk
 * is the only state these share. A report goes from preparing to finishing, then to an uploader
 * that holds it until the upload object is reset.
 */
#include "port/crashpad/database.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "port/crashpad/logging.h"

namespace crashpad {
namespace {

using base::FilePath;
using Status = CrashReportDatabase::OperationStatus;

// Callback for nftw. remove() deletes files as well as empty folders, and a nonzero result ends
// the walk early.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// Uses lstat, so a symlink is judged itself and not its target. A missing path gives 0, which
// matches none of the modes expected here, and the mask keeps setuid, setgid and sticky bits so a
// stray one fails the comparison.
mode_t Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Writes in place, without the database lock or a rename, so tests can plant contents the database
// would not write. The mode counts only when the file is created; an existing file keeps its own.
// A failed ASSERT leaves this helper but not the calling test.
void WriteFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  close(fd);
}

// Names starting with a dot are skipped, which drops "." and "..", and subfolders count like
// files. A folder that can't be opened also gives 0, so a zero alone doesn't show that the folder
// exists.
int CountFiles(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                          "/crashpad_db_test_XXXXXX";
    // mkdtemp replaces the X's inside the string's own buffer, so root_ may only be copied from it
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Neither of the two levels exists yet, so opening the database must also create the parent
    // folder.
    path_ = FilePath(root_).Append("crashwarden").Append("Crashpad");
  }
  void TearDown() override {
    // FTW_DEPTH visits a folder's contents before the folder, which remove() needs because it only
    // deletes empty folders. FTW_PHYS keeps the walk from following symlinks out of the root.
    nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // A finished report with `bytes` as its dump.
  UUID AddReport(CrashReportDatabase* db, const std::string& bytes) {
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    EXPECT_EQ(db->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
    // EXPECT is used because ASSERT needs a function returning void; this early return keeps a
    // failed prepare from dereferencing null.
    if (!report) return UUID();
    EXPECT_EQ(write(report->fd(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    UUID uuid;
    EXPECT_EQ(db->FinishedWritingCrashReport(std::move(report), &uuid),
              CrashReportDatabase::kNoError);
    return uuid;
  }

  std::string root_;
  FilePath path_;
  // Lives as long as the fixture. The test that counts warnings puts a second capture inside this
  // one and reads only that.
  logging::ScopedLogCapture quiet_;
};

TEST_F(DatabaseTest, EmptyPathFailsBeforeTouchingAnyFile) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  // Standing in the empty root means a path wrongly built from "" would create its folders here,
  // where the count below finds them.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  EXPECT_EQ(CrashReportDatabase::Initialize(FilePath()), nullptr);
  EXPECT_EQ(CrashReportDatabase::InitializeWithoutCreating(FilePath()),
            nullptr);
  EXPECT_EQ(CountFiles("."), 0);  // no "pending" etc. in the cwd
  // The working directory belongs to the whole process, so it must be restored before later tests
  // run and before TearDown deletes this folder.
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(DatabaseTest, LayoutModesAndOpeningWithoutCreating) {
  // The failed open must also leave no trace, which the next line checks.
  EXPECT_EQ(CrashReportDatabase::InitializeWithoutCreating(path_), nullptr);
  EXPECT_FALSE(Exists(path_.value()));
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  // The empty suffix stands for the database folder itself.
  for (const char* dir : {"", "/new", "/pending", "/completed", "/attachments"})
    EXPECT_EQ(Mode(path_.value() + dir), 0700u) << dir;
  EXPECT_EQ(Mode(root_ + "/crashwarden"), 0700u);
  EXPECT_NE(CrashReportDatabase::InitializeWithoutCreating(path_), nullptr);
  // rmdir succeeds only because nothing has been attached yet. One missing subfolder out of four
  // is enough to refuse the open.
  ASSERT_EQ(rmdir((path_.value() + "/attachments").c_str()), 0);
  EXPECT_EQ(CrashReportDatabase::InitializeWithoutCreating(path_), nullptr);
  // A file where a folder belongs: nothing is opened.
  WriteFile(path_.value() + "/attachments", "x");
  EXPECT_EQ(CrashReportDatabase::Initialize(path_), nullptr);
}

TEST_F(DatabaseTest, SettingsPersistAndClientIdIsMadeOnce) {
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  Settings* settings = db->GetSettings();
  // Both variables start with values opposite to the defaults, so the checks fail if a getter
  // returns true without writing its result.
  bool enabled = true;
  time_t last = 1;
  ASSERT_TRUE(settings->GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);
  ASSERT_TRUE(settings->GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 0);
  EXPECT_FALSE(Exists(path_.value() + "/settings.dat"));  // nothing made yet

  // Concurrent first uses, each through its own database object, agree.
  std::vector<UUID> ids(8);
  // The vector of ids has its full size before any thread starts, so the references stay valid and
  // each thread writes only its own element.
  std::vector<std::thread> threads;
  for (UUID& id : ids) {
    threads.emplace_back([this, &id] {
      auto other = CrashReportDatabase::Initialize(path_);
      EXPECT_TRUE(other->GetSettings()->GetClientID(&id));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const UUID& id : ids) EXPECT_EQ(id, ids[0]);
  // Eight zero ids would also agree with each other, so equality alone is not enough.
  EXPECT_FALSE(ids[0].IsZero());

  ASSERT_TRUE(settings->SetUploadsEnabled(true));
  ASSERT_TRUE(settings->SetLastUploadAttemptTime(1234567890));
  // Reads through another object what the first one stored. The id must still be there although
  // two setters have since rewritten the whole file.
  auto reopened = CrashReportDatabase::InitializeWithoutCreating(path_);
  ASSERT_NE(reopened, nullptr);
  UUID id;
  ASSERT_TRUE(reopened->GetSettings()->GetClientID(&id));
  EXPECT_EQ(id, ids[0]);
  ASSERT_TRUE(reopened->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);
  ASSERT_TRUE(reopened->GetSettings()->GetLastUploadAttemptTime(&last));
  EXPECT_EQ(last, 1234567890);
  EXPECT_EQ(Mode(path_.value() + "/settings.dat"), 0600u);
  EXPECT_EQ(CountFiles(path_.value() + "/new"), 0);
}

// The parent opens its database and lists it before the fork, then lists again through the same
// object. A list cached at the first call would still be empty.
TEST_F(DatabaseTest, ReportFromAnotherProcessIsListedNextTime) {
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  std::vector<CrashReportDatabase::Report> reports;
  ASSERT_EQ(db->GetPendingReports(&reports), CrashReportDatabase::kNoError);
  EXPECT_TRUE(reports.empty());

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, so it never returns into the test framework or runs the
  // fixture's TearDown, which would delete the folder under the parent. Codes 1 to 4 tell which
  // step failed.
  if (pid == 0) {
    auto child_db = CrashReportDatabase::Initialize(path_);
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    if (!child_db || child_db->PrepareNewCrashReport(&report) != 0) _exit(1);
    if (write(report->fd(), "MDMP", 4) != 4) _exit(2);
    // Covers each of the named escapes: newline, carriage return, backslash, equals sign and tab.
    // Stored raw, the first newline would end the line and lose the rest of the value.
    report->SetAnnotation("exception_info", "line 1\nline 2\r\n\\x=y\t");
    // An equals sign in the key must not be taken for the separator: the line is stored as
    // "annotation.k\=ey=" and reads back as key "k=ey" with an empty value.
    report->SetAnnotation("k=ey", "");
    int fd = report->AddAttachment("log.txt");
    if (fd < 0 || write(fd, "att", 3) != 3) _exit(3);
    close(fd);
    if (report->AddAttachment("../escape") != -1) _exit(4);
    // The status becomes the exit code, so 0 means kNoError.
    _exit(child_db->FinishedWritingCrashReport(std::move(report), nullptr));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must be
  // ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_EQ(db->GetPendingReports(&reports), CrashReportDatabase::kNoError);
  ASSERT_EQ(reports.size(), 1u);
  const CrashReportDatabase::Report& r = reports[0];
  EXPECT_EQ(r.file_path.value(),
            path_.value() + "/pending/" + r.uuid.ToString() + ".dmp");
  EXPECT_EQ(Mode(r.file_path.value()), 0600u);
  EXPECT_EQ(Mode(path_.value() + "/pending/" + r.uuid.ToString() + ".meta"),
            0600u);
  EXPECT_FALSE(r.uploaded);
  EXPECT_EQ(r.upload_attempts, 0);
  EXPECT_GT(r.creation_time, 0);
  EXPECT_EQ(r.annotations.at("exception_info"), "line 1\nline 2\r\n\\x=y\t");
  EXPECT_EQ(r.annotations.at("k=ey"), "");
  EXPECT_EQ(CountFiles(path_.value() + "/new"), 0);

  std::unique_ptr<CrashReportDatabase::UploadReport> upload;
  ASSERT_EQ(db->GetReportForUploading(r.uuid, &upload),
            CrashReportDatabase::kNoError);
  // Exactly one attachment: the refused "../escape" must not show up here.
  ASSERT_EQ(upload->attachments.size(), 1u);
  EXPECT_EQ(upload->attachments[0].BaseName().value(), "log.txt");
  EXPECT_EQ(Mode(upload->attachments[0].value()), 0600u);
  char magic[4];
  // pread leaves the descriptor's offset at 0, where the uploader expects it.
  ASSERT_EQ(pread(upload->dump_fd(), magic, 4, 0), 4);
  EXPECT_EQ(std::string(magic, 4), "MDMP");
}

TEST_F(DatabaseTest, IncompleteOrBrokenReportsAreNotListed) {
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  // A healthy report beside the broken ones shows that they are left out one by one and don't make
  // the whole listing fail.
  const UUID good = AddReport(db.get(), "dump");
  UUID a, b, c;
  ASSERT_TRUE(a.InitializeWithNew() && b.InitializeWithNew() &&
              c.InitializeWithNew());
  const std::string pending = path_.value() + "/pending/";
  // .meta without .dmp
  WriteFile(pending + a.ToString() + ".meta",
            "uuid=" + a.ToString() + "\ncreation_time=1\n");
  // .dmp without .meta (still being moved in)
  WriteFile(pending + b.ToString() + ".dmp", "dump");
  // .meta that does not parse, and one naming another report
  WriteFile(pending + c.ToString() + ".dmp", "dump");
  // The file name says c but the uuid line says a, so the metadata can't be trusted for either
  // report.
  WriteFile(pending + c.ToString() + ".meta", "uuid=" + a.ToString() + "\n");
  WriteFile(pending + "junk.meta", "x");

  std::vector<CrashReportDatabase::Report> reports;
  ASSERT_EQ(db->GetPendingReports(&reports), CrashReportDatabase::kNoError);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].uuid, good);

  // An abandoned new report leaves nothing behind.
  {
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    ASSERT_EQ(db->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
    EXPECT_GE(report->AddAttachment("a"), 0);
  }
  EXPECT_EQ(CountFiles(path_.value() + "/new"), 0);
  // The good report has no attachments, so zero means that the abandoned report's own folder went
  // away together with the file in it.
  EXPECT_EQ(CountFiles(path_.value() + "/attachments"), 0);
}

TEST_F(DatabaseTest, LargestClientAnnotationsStayReadable) {
  // What one client can publish at most (64 dictionary entries, 64 list
  // annotations of 16384 bytes), all bytes that need escaping.
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  std::unique_ptr<CrashReportDatabase::NewReport> report;
  ASSERT_EQ(db->PrepareNewCrashReport(&report), CrashReportDatabase::kNoError);
  for (int i = 0; i < 64; ++i) {
    std::string n = std::to_string(i);
    // Each control byte takes four bytes when escaped as "\xHH". A 16384-byte value below thus
    // becomes 65536 bytes, and 64 of them make 4194304 bytes, so a reader with a smaller size
    // limit would lose the report.
    report->SetAnnotation("d" + n + std::string(250, '\x01'),
                          std::string(255, '\x02'));
    report->SetAnnotation("l" + n + std::string(250, '='),
                          std::string(16384, '\x03'));
  }
  UUID uuid;
  ASSERT_EQ(db->FinishedWritingCrashReport(std::move(report), &uuid),
            CrashReportDatabase::kNoError);
  std::vector<CrashReportDatabase::Report> pending;
  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  ASSERT_EQ(pending.size(), 1u);
  // 64 rounds with two distinct keys each give 128.
  EXPECT_EQ(pending[0].annotations.size(), 128u);
  EXPECT_EQ(pending[0].annotations.at("l7" + std::string(250, '=')),
            std::string(16384, '\x03'));
}

TEST_F(DatabaseTest, UnreadableListIsFileSystemError) {
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  AddReport(db.get(), "dump");
  ASSERT_EQ(rmdir((path_.value() + "/completed").c_str()), 0);
  // A plain file in the folder's place makes opening it as a folder fail even for root, whom
  // removed permissions would not stop.
  WriteFile(path_.value() + "/completed", "not a folder");
  std::vector<CrashReportDatabase::Report> reports;
  // The value 2 is kFileSystemError. The pending list must still work, since each listing depends
  // on its own folder.
  EXPECT_EQ(db->GetCompletedReports(&reports), 2);
  EXPECT_EQ(db->GetPendingReports(&reports), CrashReportDatabase::kNoError);
  EXPECT_EQ(reports.size(), 1u);
}

// Sets access and modification time to 1000 seconds after the epoch, far older than the lockout
// used below. Call it last: adding a file to a folder renews the folder's modification time.
void MakeOld(const std::string& path) {
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

TEST_F(DatabaseTest, CleanDatabaseRemovesOnlyStaleLeftovers) {
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  std::unique_ptr<CrashReportDatabase::NewReport> published, in_progress;
  ASSERT_EQ(db->PrepareNewCrashReport(&published), CrashReportDatabase::kNoError);
  close(published->AddAttachment("a"));
  UUID kept;
  ASSERT_EQ(db->FinishedWritingCrashReport(std::move(published), &kept),
            CrashReportDatabase::kNoError);
  ASSERT_EQ(db->PrepareNewCrashReport(&in_progress),
            CrashReportDatabase::kNoError);
  const std::string att = path_.value() + "/attachments/";
  MakeOld(att + kept.ToString());                     // has its report: kept
  WriteFile(path_.value() + "/new/dead.tmp", "x");    // a dead writer's file
  MakeOld(path_.value() + "/new/dead.tmp");
  UUID orphan;
  ASSERT_TRUE(orphan.InitializeWithNew());
  ASSERT_EQ(mkdir((att + orphan.ToString()).c_str(), 0700), 0);
  WriteFile(att + orphan.ToString() + "/f", "x");
  MakeOld(att + orphan.ToString());

  // The two removals are dead.tmp and the orphan folder; the file inside that folder is not
  // counted separately. The kept folder is just as old, but its report is pending.
  EXPECT_EQ(db->CleanDatabase(3600), 2);
  EXPECT_FALSE(Exists(path_.value() + "/new/dead.tmp"));
  EXPECT_FALSE(Exists(att + orphan.ToString()));
  EXPECT_TRUE(Exists(att + kept.ToString() + "/a"));
  // in_progress must still be alive at this point, because destroying an unfinished report deletes
  // its dump.
  EXPECT_TRUE(Exists(in_progress->file_path().value()));  // fresh
}

time_t FixedNow() { return 1700000000; }

TEST_F(DatabaseTest, UploadBookkeeping) {
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  // Set before the reports are added, so that their creation times come from the fixed clock too.
  db->SetClockForTesting(&FixedNow);
  const UUID first = AddReport(db.get(), "one");
  const UUID second = AddReport(db.get(), "two");
  UUID unknown;
  ASSERT_TRUE(unknown.InitializeWithNew());

  std::unique_ptr<CrashReportDatabase::UploadReport> upload, again;
  EXPECT_EQ(db->GetReportForUploading(unknown, &upload),
            CrashReportDatabase::kReportNotFound);
  ASSERT_EQ(db->GetReportForUploading(first, &upload),
            CrashReportDatabase::kNoError);
  EXPECT_EQ(upload->creation_time, FixedNow());
  // Owned: a second uploader (another database object) is refused.
  auto other = CrashReportDatabase::Initialize(path_);
  // An flock belongs to the open file, not to the process, so a second object in this same process
  // is refused like another process would be.
  EXPECT_EQ(other->GetReportForUploading(first, &again),
            CrashReportDatabase::kBusyError);

  // A failure keeps it pending with one attempt.
  ASSERT_EQ(db->RecordUploadAttempt(upload.get(), false, ""),
            CrashReportDatabase::kNoError);
  EXPECT_EQ(upload->upload_attempts, 1);
  std::vector<CrashReportDatabase::Report> pending, completed;
  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  ASSERT_EQ(pending.size(), 2u);
  // Both reports have the same creation time, so their order depends on random uuids and the first
  // one has to be searched for.
  for (const auto& r : pending) {
    if (r.uuid == first) {
      EXPECT_EQ(r.upload_attempts, 1);
      EXPECT_EQ(r.last_upload_attempt_time, FixedNow());
    }
  }
  // Success: completed, uploaded, with the server's id.
  ASSERT_EQ(db->RecordUploadAttempt(upload.get(), true, "id-7"),
            CrashReportDatabase::kNoError);
  // The refused call must not change the stored report: the id is still "id-7" and the count still
  // 2 when it is looked up below.
  EXPECT_EQ(db->RecordUploadAttempt(upload.get(), true, "id-8"),
            CrashReportDatabase::kReportNotFound);
  upload.reset();

  ASSERT_EQ(db->GetReportForUploading(second, &upload),
            CrashReportDatabase::kNoError);
  ASSERT_EQ(db->SkipReportUpload(upload.get(), "uploads disabled"),
            CrashReportDatabase::kNoError);
  upload.reset();
  EXPECT_EQ(db->GetReportForUploading(second, &upload),
            CrashReportDatabase::kReportNotFound);

  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(db->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
  ASSERT_EQ(completed.size(), 2u);
  CrashReportDatabase::Report uploaded, skipped;
  ASSERT_EQ(db->LookUpCrashReport(first, &uploaded),
            CrashReportDatabase::kNoError);
  ASSERT_EQ(db->LookUpCrashReport(second, &skipped),
            CrashReportDatabase::kNoError);
  EXPECT_TRUE(uploaded.uploaded);
  EXPECT_EQ(uploaded.id, "id-7");
  // One failed attempt plus one successful attempt.
  EXPECT_EQ(uploaded.upload_attempts, 2);
  EXPECT_EQ(uploaded.file_path.value(),
            path_.value() + "/completed/" + first.ToString() + ".dmp");
  EXPECT_FALSE(skipped.uploaded);
  // Skipping is not an attempt, so the count stays 0.
  EXPECT_EQ(skipped.upload_attempts, 0);
  EXPECT_EQ(Mode(path_.value() + "/completed/" + first.ToString() + ".meta"),
            0600u);
  EXPECT_EQ(CountFiles(path_.value() + "/pending"), 0);
  EXPECT_EQ(CountFiles(path_.value() + "/new"), 0);
}

TEST_F(DatabaseTest, ReportAtTheAttemptCapIsSkippedNotLost) {
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  const UUID uuid = AddReport(db.get(), "dump");
  // A .meta at the largest count the reader takes.
  const std::string meta =
      path_.value() + "/pending/" + uuid.ToString() + ".meta";
  // Replaces the metadata the database wrote, which spares the test a million failed attempts.
  WriteFile(meta, "uuid=" + uuid.ToString() +
                      "\ncreation_time=5\nupload_attempts=" +
                      std::to_string(CrashReportDatabase::kMaxUploadAttempts) +
                      "\n");
  std::unique_ptr<CrashReportDatabase::UploadReport> upload;
  ASSERT_EQ(db->GetReportForUploading(uuid, &upload),
            CrashReportDatabase::kNoError);
  // One more failure would make 1000001, which the reader does not take. The count therefore stays
  // at 1000000 and the report moves to completed as skipped.
  ASSERT_EQ(db->RecordUploadAttempt(upload.get(), false, ""),
            CrashReportDatabase::kNoError);
  EXPECT_EQ(upload->upload_attempts, CrashReportDatabase::kMaxUploadAttempts);
  upload.reset();

  std::vector<CrashReportDatabase::Report> pending, completed;
  ASSERT_EQ(db->GetPendingReports(&pending), CrashReportDatabase::kNoError);
  ASSERT_EQ(db->GetCompletedReports(&completed), CrashReportDatabase::kNoError);
  EXPECT_TRUE(pending.empty());
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].uuid, uuid);
  EXPECT_FALSE(completed[0].uploaded);
  EXPECT_EQ(completed[0].upload_attempts,
            CrashReportDatabase::kMaxUploadAttempts);
}

TEST_F(DatabaseTest, UnreadableMetadataIsCountedAndLoggedOnce) {
  auto db = CrashReportDatabase::Initialize(path_);
  ASSERT_NE(db, nullptr);
  AddReport(db.get(), "good");
  UUID bad;
  ASSERT_TRUE(bad.InitializeWithNew());
  const std::string base = path_.value() + "/pending/" + bad.ToString();
  WriteFile(base + ".dmp", "dump");
  // A negative attempt count makes the metadata unreadable although its uuid is right. The uuid is
  // new, so no earlier test in this process can have used up the single warning for this file.
  WriteFile(base + ".meta",
            "uuid=" + bad.ToString() + "\nupload_attempts=-1\n");
  logging::ScopedLogCapture capture;
  for (int round = 0; round < 3; ++round) {
    std::vector<CrashReportDatabase::Report> reports;
    // Starts at -1 so that a count left unwritten is noticed. The completed listing must then set
    // the same variable back to 0 instead of adding to the 1 from the pending listing.
    int unreadable = -1;
    ASSERT_EQ(db->GetPendingReports(&reports, &unreadable),
              CrashReportDatabase::kNoError);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(unreadable, 1);
    ASSERT_EQ(db->GetCompletedReports(&reports, &unreadable),
              CrashReportDatabase::kNoError);
    EXPECT_EQ(unreadable, 0);
  }
  int warnings = 0;
  for (const auto& m : capture.messages()) {
    // Adds 1 for each message naming the bad report. Three rounds without the once-per-file rule
    // would give 3.
    warnings += m.message.find(bad.ToString()) != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace crashpad
