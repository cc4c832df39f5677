/*
 * Exercises CrashHandlerImpl through what it leaves behind: the process-wide CrashpadInfo, the
 * annotation list, the log messages and a report database on disk. Most tests build a handler with
 * Make, act on it and read those places back. For the database tests a second Database is opened
 * on the same path, and AddReport seeds it under a fake clock before the handler counts the
 * reports. Handlers stay local to their test because what they publish is shared by the process.
 */
#include "crash_report/crash_handler_impl.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash_report/test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/crashpad/annotation.h"
#include "port/crashpad/crashpad_info.h"
#include "port/crashpad/database.h"

namespace crash_reporter {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Database = crashpad::CrashReportDatabase;

class HandlerTest : public testing::CrashReportTest {
 protected:
  // Calls the constructor directly, so no "/Crashpad" is appended and the database path is exactly
  // DatabasePath("P"), which the tests also open on their own.
  std::unique_ptr<CrashHandlerImpl> Make(const AnnotationMap& annotations = {},
                                         const std::string& version = "1.0") {
    return std::make_unique<CrashHandlerImpl>(
        base::FilePath(DatabasePath("P")), version, "Corvane", annotations,
        std::vector<std::u16string>());
  }
};

// The caller's "prod" = "mine" must lose to the product id while the unrelated "k" survives. An
// empty directory gives an empty path, not "/Crashpad".
TEST_F(HandlerTest, CreateSetsVerAndProdOverTheCallersPairs) {
  struct Case {
    std::u16string directory;
    std::string version;
    std::string database;
    std::string ver;
  } cases[] = {
      {u"/d", "", "/d/Crashpad", "debug"},
      {u"/d", "2.5", "/d/Crashpad", "2.5"},
      {u"", "2.5", "", "2.5"},
  };
  for (const Case& c : cases) {
    auto handler = CreateCrashHandler(c.directory, c.version, "Corvane",
                                      {{"prod", "mine"}, {"k", "v"}}, {u"/a"});
    EXPECT_EQ(handler->database_path().value(), c.database);
    EXPECT_EQ(handler->process_annotations(),
              (AnnotationMap{{"prod", "Corvane"}, {"ver", c.ver}, {"k", "v"}}));
    EXPECT_EQ(handler->attachments(), std::vector<std::u16string>{u"/a"});
  }
}

// GetAnnotations lays the dictionary over the annotations given at construction: "ver" changes to
// "2.0", while "host" and "prod", which no step updates, still show through.
TEST_F(HandlerTest, DictionaryRulesAndTheMergedView) {
  auto handler = Make({{"ver", "1.0"}, {"host", "h"}});
  const std::string long_key(300, 'k');
  struct Step {
    std::string key, value;
  } steps[] = {
      {"ver", "2.0"},               // the dictionary wins over "ver"
      {"", "ignored"},              // empty keys are ignored
      {"empty", ""},                // an empty value is kept
      {"cut", std::string(300, 'v')},
      {long_key, "a"},              // never equal to its stored form:
      {long_key, "b"},              // a new entry every time
  };
  for (const Step& s : steps) handler->UpdateAnnotation(s.key, s.value);
  AnnotationMap merged = handler->GetAnnotations();
  EXPECT_EQ(merged["ver"], "2.0");
  EXPECT_EQ(merged["host"], "h");
  EXPECT_EQ(merged["prod"], "Corvane");
  EXPECT_EQ(merged.count(""), 0u);
  EXPECT_EQ(merged.count("empty"), 1u);
  // Keys and values are cut to 255 characters when stored, so 45 of the 300 are lost here.
  EXPECT_EQ(merged["cut"], std::string(255, 'v'));
  EXPECT_EQ(merged[std::string(255, 'k')], "b");  // the later entry wins
  // Of the six steps only the empty key stores nothing: "ver", "empty", "cut" and two entries for
  // the long key make 5.
  EXPECT_EQ(handler->GetAnnotationDictionary()->GetCount(), 5u);
  EXPECT_EQ(crashpad::CrashpadInfo::GetCrashpadInfo()->simple_annotations(),
            handler->GetAnnotationDictionary());

  // Full at 64: a new key is dropped, a stored one still changes.
  for (int i = 0; handler->GetAnnotationDictionary()->GetCount() < 64; ++i) {
    // Starting from 5 entries, "fill0" to "fill58" add the 59 that are needed to reach 64.
    handler->UpdateAnnotation("fill" + std::to_string(i), "x");
  }
  handler->UpdateAnnotation("late", "x");
  handler->UpdateAnnotation("cut", "changed");
  // The map is a copy, so it has to be fetched again to show the later updates.
  merged = handler->GetAnnotations();
  EXPECT_EQ(merged.count("late"), 0u);
  EXPECT_EQ(merged["cut"], "changed");
  // Neither the cut texts nor the dropped "late" key leave a log message.
  EXPECT_TRUE(capture_->messages().empty());
}

// Equal ranges are not merged: two adds need two removes, and the third remove finds nothing. The
// null range of size 0 reports success without an entry, which is why the count after the steps is
// 0.
TEST_F(HandlerTest, MemoryRangesTakeAnEntryEachAndRemoveFreesTheFirst) {
  auto handler = Make();
  // Static, so the published addresses stay valid for as long as the handler can list them.
  static char buffer[64];
  struct Step {
    bool add;
    const char* base;
    size_t size;
    bool result;
    const char* error;
  } steps[] = {
      {true, buffer, 64, true, nullptr},
      {true, buffer, 64, true, nullptr},
      {false, buffer, 64, true, nullptr},
      {false, buffer, 64, true, nullptr},
      {false, buffer, 64, false, "Failed to remove memory region, range not found."},
      {false, buffer, 32, false, "Failed to remove memory region, range not found."},
      {false, nullptr, 0, false, "Failed to remove memory region, range not found."},
      {true, nullptr, 0, true, nullptr},  // takes no entry
  };
  for (const Step& s : steps) {
    // Drops the messages of earlier steps, so the checks below see this step's alone.
    capture_->Clear();
    bool got = s.add ? handler->AddMemoryRange(s.base, s.size)
                     : handler->RemoveMemoryRange(s.base, s.size);
    EXPECT_EQ(got, s.result);
    if (s.error) {
      EXPECT_TRUE(Logged(s.error)) << s.error;
    } else {
      EXPECT_TRUE(capture_->messages().empty());
    }
  }
  EXPECT_EQ(crashpad::CrashpadInfo::GetCrashpadInfo()->extra_memory_ranges()
                ->GetCount(),
            0u);
  // One-byte ranges at buffer + 0 to buffer + 63 are all different and fill the 64 entries.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(handler->AddMemoryRange(buffer + i, 1));
  // This range is already stored, yet it is refused, since a duplicate needs an entry of its own.
  EXPECT_FALSE(handler->AddMemoryRange(buffer, 1));
  EXPECT_TRUE(Logged("Failed to insert memory region, bag is likely full."));
  EXPECT_EQ(crashpad::CrashpadInfo::GetCrashpadInfo()->extra_memory_ranges()
                ->GetCount(),
            64u);
}

TEST_F(HandlerTest, ExceptionInfoKeepsAtMost16KiBAndIsReplacedWhole) {
  auto handler = Make();
  handler->UpdateStackTraces(std::string(20000, 'x'));
  crashpad::AnnotationList* list = crashpad::AnnotationList::Get();
  ASSERT_NE(list, nullptr);
  const crashpad::Annotation* found = nullptr;
  // The annotation can only be reached by walking the linked list and comparing names.
  for (auto* a = list->head(); a != nullptr; a = a->link_node()) {
    if (std::string(a->name()) == "exception_info") found = a;
  }
  ASSERT_NE(found, nullptr);
  // 16 KiB is 16 * 1024 = 16384 bytes; the other 3616 of the 20000 are cut off.
  EXPECT_EQ(found->size(), 16384u);
  handler->UpdateStackTraces("0123456789");
  // `found` is not looked up again, so the second update must have changed the same annotation
  // object.
  EXPECT_EQ(found->size(), 10u);
  // Reads one byte past the reported size: the 11th must be a NUL although the longer text before
  // had an 'x' there.
  EXPECT_EQ(std::string(static_cast<const char*>(found->value()), 11),
            std::string("0123456789") + '\0');
}

// CrashpadInfo belongs to the process and outlives the handler, so it can still be asked after the
// reset. The check for non-null beforehand shows that the later null comes from the destructor.
TEST_F(HandlerTest, WithdrawsWhatItPublishedWhenDestroyed) {
  auto handler = Make();
  handler->UpdateAnnotation("k", "v");
  static char buffer[8];
  ASSERT_TRUE(handler->AddMemoryRange(buffer, sizeof(buffer)));
  crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::GetCrashpadInfo();
  ASSERT_NE(info->simple_annotations(), nullptr);
  handler.reset();
  EXPECT_EQ(info->simple_annotations(), nullptr);
  EXPECT_EQ(info->extra_memory_ranges(), nullptr);
}

// The time the database sees through FakeNow; AddReport moves it by hand, so results don't depend
// on the real clock.
time_t g_now = 0;
time_t FakeNow() { return g_now; }

// Writes a report into `db`: pending, uploaded or skipped.
void AddReport(Database* db, time_t created, const char* outcome) {
  // Set before the report is prepared, so that the database's clock already reads `created`.
  g_now = created;
  std::unique_ptr<Database::NewReport> report;
  ASSERT_EQ(db->PrepareNewCrashReport(&report), Database::kNoError);
  // The reports are counted and never parsed here, so four bytes are body enough.
  ASSERT_EQ(write(report->fd(), "MDMP", 4), 4);
  crashpad::UUID uuid;
  // Finishing takes over the report object; from here on the uuid is the only handle to it.
  ASSERT_EQ(db->FinishedWritingCrashReport(std::move(report), &uuid),
            Database::kNoError);
  // A finished report with no upload step is what counts as pending.
  if (std::string(outcome) == "pending") return;
  std::unique_ptr<Database::UploadReport> upload;
  ASSERT_EQ(db->GetReportForUploading(uuid, &upload), Database::kNoError);
  // One hour on, so a report created at 1000 gets its upload step at 4600.
  g_now = created + 3600;
  if (std::string(outcome) == "uploaded") {
    ASSERT_EQ(db->RecordUploadAttempt(upload.get(), true, "server-7"),
              Database::kNoError);
  } else {
    // Any outcome text other than "pending" and "uploaded" ends up here.
    ASSERT_EQ(db->SkipReportUpload(upload.get(), "test"), Database::kNoError);
  }
}

// With no database on disk both DumpStatus and GetClientId fail, and neither creates one. Once the
// database exists the same handler opens it, so an earlier failure is not remembered.
TEST_F(HandlerTest, DumpStatusCountsTheDatabaseAndNeverCreatesIt) {
  auto handler = Make();
  absl::StatusOr<DatabaseStats> stats = handler->DumpStatus();
  EXPECT_EQ(stats.status(),
            absl::FailedPreconditionError("Crashpad database is missing"));
  EXPECT_EQ(handler->GetClientId(), "");
  EXPECT_TRUE(Logged("Can't get client ID"));
  EXPECT_TRUE(Logged("Could not initialize crash reporting DB, create=0"));
  EXPECT_FALSE(fs::exists(DatabasePath("P")));

  auto db = Database::Initialize(base::FilePath(DatabasePath("P")));
  ASSERT_NE(db, nullptr);
  db->SetClockForTesting(&FakeNow);
  // Gives 2 pending, 1 uploaded and 3 skipped: three different counts, so mixing up two of them
  // would show.
  for (const char* outcome : {"pending", "uploaded", "skipped", "pending",
                              "skipped", "skipped"}) {
    // A fatal ASSERT inside AddReport only returns from AddReport; this wrapper stops the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(AddReport(db.get(), 1000, outcome));
  }
  stats = handler->DumpStatus();
  ASSERT_TRUE(stats.ok()) << stats.status();
  EXPECT_EQ(stats->pending, 2);
  EXPECT_EQ(stats->uploaded, 1);
  EXPECT_EQ(stats->skipped, 3);
  EXPECT_TRUE(Logged("*** Completed (uploaded or skipped) reports"));
  EXPECT_TRUE(Logged("*** Pending reports"));
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(handler->GetClientId().size(), 36u);
  EXPECT_EQ(handler->GetClientId(), handler->GetClientId());
}

TEST_F(HandlerTest, DumpStatusFailsOnAnUnreadableList) {
  // The returned object is dropped at once; what counts is the database left on disk, which
  // InitDatabase(false) can then open.
  ASSERT_NE(Database::Initialize(base::FilePath(DatabasePath("P"))), nullptr);
  auto handler = Make();
  // Opening the database before the damage makes sure the failure comes from listing the reports,
  // not from opening.
  ASSERT_TRUE(handler->InitDatabase(false));
  for (const char* list : {"completed", "pending"}) {
    std::string folder = DatabasePath("P") + "/" + list;
    fs::remove_all(folder);
    // A regular file under the folder's name makes the listing fail.
    std::ofstream(folder) << "not a folder";
    capture_->Clear();
    absl::StatusOr<DatabaseStats> stats = handler->DumpStatus();
    EXPECT_EQ(stats.status(),
              absl::InternalError(std::string("Can't read ") + list + " reports"));
    EXPECT_TRUE(Logged(std::string("Can't read ") + list + " reports: 2"));
    fs::remove(folder);
    // Puts an empty folder back, so the next round has one broken list, not two.
    fs::create_directory(folder);
  }
}

// Dump times are printed in local time, so the test pins the zone to Tokyo and restores it at the
// end.
TEST_F(HandlerTest, DumpReportsWritesSixLinesPerReportInLocalTime) {
  const char* old_tz = getenv("TZ");
  // Copied because setenv may invalidate the pointer; afterwards `old_tz` only tells whether TZ
  // was set.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Tokyo", 1);  // +09:00 all year
  tzset();
  Database::Report a;
  a.file_path = base::FilePath("/db/pending/a.dmp");
  a.id = "";
  // One day after the epoch: 1970-01-02 00:00 UTC, which is 09:00 in Tokyo.
  a.creation_time = 86400;
  a.uploaded = false;
  // A report never tried still prints a time, the epoch itself at 09:00 local.
  a.last_upload_attempt_time = 0;
  a.upload_attempts = 0;
  Database::Report b = a;
  b.file_path = base::FilePath("/db/completed/b.dmp");
  b.id = "srv-1";
  b.uploaded = true;
  // 3661 seconds are 1 h 1 min 1 s, so 09:00:00 becomes 10:01:01.
  b.last_upload_attempt_time = 86400 + 3661;
  b.upload_attempts = 2;
  Database::Report c = a;
  // The byte 0xff is never valid in UTF-8, so the path is logged as "[failed]"; the report still
  // counts as not uploaded.
  c.file_path = base::FilePath(std::string("/db/\xff.dmp"));

  UploadCount count = CrashHandlerImpl::DumpReports({a, b, c});
  EXPECT_EQ(count.uploaded, 1);
  EXPECT_EQ(count.not_uploaded, 2);
  ASSERT_EQ(capture_->messages().size(), 1u);
  EXPECT_EQ(capture_->messages()[0].severity, logging::LOG_INFO);
  EXPECT_EQ(capture_->messages()[0].message,
            "\nDump: /db/pending/a.dmp\n"
            "Crash server ID: \n"
            "Creation time: 1970-01-02T09:00:00+09:00\n"
            "Uploaded: false\n"
            "Last upload attempt: 1970-01-01T09:00:00+09:00\n"
            "Upload attempts: 0\n"
            "\nDump: /db/completed/b.dmp\n"
            "Crash server ID: srv-1\n"
            "Creation time: 1970-01-02T09:00:00+09:00\n"
            "Uploaded: true\n"
            "Last upload attempt: 1970-01-02T10:01:01+09:00\n"
            "Upload attempts: 2\n"
            "\nDump: [failed]\n"
            "Crash server ID: \n"
            "Creation time: 1970-01-02T09:00:00+09:00\n"
            "Uploaded: false\n"
            "Last upload attempt: 1970-01-01T09:00:00+09:00\n"
            "Upload attempts: 0\n");

  capture_->Clear();
  count = CrashHandlerImpl::DumpReports({});
  EXPECT_EQ(count.uploaded + count.not_uploaded, 0);
  // An empty list still logs one message, with empty text.
  ASSERT_EQ(capture_->messages().size(), 1u);
  EXPECT_EQ(capture_->messages()[0].message, "");
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // Setting TZ to an empty string would not be the same as leaving it unset.
    unsetenv("TZ");
  }
  tzset();
}

// Records the path StartHandler chose, through the interface.
class RecordingHandler : public CrashHandlerImpl {
 public:
  using CrashHandlerImpl::CrashHandlerImpl;
  // Takes the virtual call that StartHandler makes, so the path is kept and no process is started.
  bool StartHandlerWithHandlerPath(const base::FilePath& handler) override {
    path_ = handler;
    return true;
  }
  base::FilePath path_;
};

// The code under test is expected to be linked into the test executable, so the library's folder
// is the folder of /proc/self/exe.
TEST_F(HandlerTest, StartHandlerLooksBesideTheLibrary) {
  RecordingHandler handler(base::FilePath(), "1", "Corvane", {}, {});
  EXPECT_TRUE(handler.StartHandler());
  char self[4096];
  // readlink adds no terminator, hence the byte kept free here and the NUL written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_EQ(handler.path_.value(),
            base::FilePath(self).DirName().value() + "/crashpad_handler.exe");
  EXPECT_EQ(GetDllPath().value(), base::FilePath(self).DirName().value());
}

}  // namespace
}  // namespace crash_reporter
