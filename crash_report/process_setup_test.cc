/*
 * Drives the C exports from the host's side and checks return values, output buffers and exact log
 * lines. The first tests leave the global slot empty or put a FakeHandler into it, so that only
 * the code around the handler is at work. Later ones create real handler objects, and the last one
 * starts a real handler process and attaches to it from a forked child. Since the slot is global
 * and the first registration wins, a test that needs new registration arguments has to empty it
 * first.
 */
#include "crash_report/process_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crash_report/crash_handler_impl.h"
#include "crash_report/test_fixture.h"
#include "crashwarden/crashwarden.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/crashpad/crashpad_info.h"
#include "port/crashpad/database.h"
#include "port/crashpad/wer.h"
#include "port/dxgi/dxgi.h"
#include "port/shell/shell.h"

namespace crash_reporter {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr char kHandler[] = CRASHPAD_HANDLER_PATH;

// A handler that answers from its fields and records its calls.
class FakeHandler : public CrashHandler {
 public:
  bool StartHandler() override { return true; }
  bool StartHandlerWithHandlerPath(const base::FilePath&) override {
    return true;
  }
  bool AttachExistingHandler(const std::u16string&) override { return true; }
  void UpdateAnnotation(const std::string& key,
                        const std::string& value) override {
    if (throw_) throw_();
    updates_.emplace_back(key, value);
  }
  void UpdateStackTraces(const std::string&) override {}
  std::u16string GetIpcPipeName() override {
    if (throw_) throw_();
    return pipe_;
  }
  std::string GetClientId() override { return client_id_; }
  bool AddMemoryRange(const char*, size_t) override { return true; }
  bool RemoveMemoryRange(const char*, size_t) override { return true; }
  AnnotationMap GetAnnotations() override { return annotations_; }
  absl::StatusOr<DatabaseStats> DumpStatus() override { return stats_; }
  bool RegisterWerModule(const std::u16string& path) override {
    wer_paths_.push_back(path);
    return true;
  }
  crashpad::SimpleStringDictionary* GetAnnotationDictionary() override {
    return &dictionary_;
  }

  // Set to a function that throws, it makes UpdateAnnotation and GetIpcPipeName fail before they
  // do anything else. An empty std::function tests as false, which is the normal state.
  std::function<void()> throw_;
  std::vector<std::pair<std::string, std::string>> updates_;
  std::u16string pipe_ = u"/run/pipe";
  // The length matters: 36 characters need 37 bytes with the NUL, and the truncation test expects
  // that number in the log.
  std::string client_id_ = "01234567-89ab-cdef-0123-456789abcdef";
  AnnotationMap annotations_;
  // Three different numbers, so mixed-up counters would be noticed: pending is 3 and skipped is 1.
  absl::StatusOr<DatabaseStats> stats_ = DatabaseStats{3, 2, 1};
  std::vector<std::u16string> wer_paths_;
  crashpad::SimpleStringDictionary dictionary_;
};

class ExportsTest : public testing::CrashReportTest {
 protected:
  // The slot takes ownership. The returned pointer is for setting and reading the fake's fields
  // and is valid only until the slot is replaced or emptied.
  FakeHandler* InstallFake() {
    auto fake = std::make_unique<FakeHandler>();
    FakeHandler* raw = fake.get();
    SetCrashHandlerForTesting(std::move(fake));
    return raw;
  }
  // Keeps the order of logging, so ElementsAre checks both the number and the sequence of errors
  // since the last Clear.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& m : capture_->messages()) {
      if (m.severity == logging::LOG_ERROR) out.push_back(m.message);
    }
    return out;
  }
};

TEST_F(ExportsTest, WithoutAHandlerEveryExportSaysSoAndChangesNothing) {
  // Filled with 'x' before each buffer export below, so a NUL at the front must have come from the
  // export.
  char buffer[16];
  // No real count is -7, so a write through one of these pointers would show.
  int32_t pending = -7, uploaded = -7, skipped = -7;
  // Even without a handler get_annotations returns two arrays that are not null, and the caller
  // has to free them.
  char** keys = nullptr;
  char** values = nullptr;
  struct Case {
    std::function<bool()> call;  // whether the outcome is the no-handler one
    const char* message;
  } cases[] = {
      {[] { return !register_wer_module("/lib.so"); },
       "register_wer_module: Crash handler not initialized."},
      {[&] { memset(buffer, 'x', sizeof(buffer)); get_ipc_pipe_name(buffer, 16);
             return buffer[0] == '\0'; },
       "get_ipc_pipe_name: Crash handler is not initialized."},
      {[&] { memset(buffer, 'x', sizeof(buffer)); get_ipc_pipename(buffer);
             return buffer[0] == '\0'; },
       "get_ipc_pipe_name: Crash handler is not initialized."},
      {[] { update_annotation("k", "v"); return true; },
       "update_annotation: Crash handler is not initialized."},
      {[] { update_stack_traces("t"); return true; },
       "update_stack_traces: Crash handler not initialized."},
      {[] { set_gpu_description("gpu"); return true; },
       "set_gpu_description: Crash handler not initialized."},
      {[] { send_simulated_crash_report(); return true; },
       "send_simulated_crash_report: Crash handler not initialized."},
      {[&] { memset(buffer, 'x', sizeof(buffer)); get_client_id(buffer, 16);
             return buffer[0] == '\0'; },
       "get_client_id: Crash handler is not initialized."},
      {[&] { uint32_t n = get_annotations(&keys, &values);
             bool ok = n == 0 && keys != nullptr && values != nullptr;
             free(keys); free(values); return ok; },
       "get_annotations: Crash handler is not initialized."},
      {[] { return !add_memory_range("x", 1); },
       "add_memory_range: Crash handler is not initialized."},
      {[] { return !remove_memory_range("x", 1); },
       "remove_memory_range: Crash handler is not initialized."},
      {[&] { return !dump_status(&pending, &uploaded, &skipped) &&
                    pending == -7 && uploaded == -7 && skipped == -7; },
       "dump_status: Crash handler is not initialized."},
  };
  for (const Case& c : cases) {
    capture_->Clear();
    EXPECT_TRUE(c.call()) << c.message;
    // Exactly one error per call: the missing handler is reported once and nothing fails after it.
    EXPECT_THAT(Errors(), ElementsAre(c.message));
  }
  // None of these exports creates a handler on demand.
  EXPECT_EQ(GetCrashHandlerForTesting(), nullptr);
}

TEST_F(ExportsTest, BuffersAreCutToTheirCapacityAndNullBuffersAreLeftAlone) {
  FakeHandler* fake = InstallFake();
  char buffer[8] = "unset";
  // Capacity 5 leaves room for 4 characters and the NUL. The info line shows the cut text too,
  // because it is printed from the buffer.
  get_client_id(buffer, 5);
  EXPECT_STREQ(buffer, "0123");
  EXPECT_THAT(Errors(), ElementsAre("Truncating string: bufsize expected=37 got=5"));
  EXPECT_TRUE(Logged("get_client_id guid is: 0123"));

  capture_->Clear();
  fake->pipe_ = u"/p";
  get_ipc_pipe_name(buffer, 8);
  EXPECT_STREQ(buffer, "/p");
  EXPECT_TRUE(Logged("get_ipc_pipename pipe name is:/p"));

  capture_->Clear();
  strcpy(buffer, "unset");
  // These calls return before they lock or log, so the buffer keeps "unset" and no message
  // appears.
  get_ipc_pipe_name(nullptr, 8);
  get_ipc_pipe_name(buffer, 0);
  get_client_id(nullptr, 8);
  get_client_id(buffer, 0);
  get_ipc_pipename(nullptr);
  EXPECT_STREQ(buffer, "unset");
  EXPECT_TRUE(capture_->messages().empty());

  // A pipe name that does not convert leaves the empty string.
  fake->pipe_ = std::u16string(1, char16_t(0xD800));
  // 0xD800 is a high surrogate without its partner, so WideToUtf8 gives no value and only the NUL
  // that CopyOut wrote at the start is left.
  get_ipc_pipe_name(buffer, 8);
  EXPECT_STREQ(buffer, "");
}

TEST_F(ExportsTest, AnnotationsComeBackInArraysTheHostFrees) {
  FakeHandler* fake = InstallFake();
  // The empty value still needs a block of one byte for its NUL, and the 300-character value shows
  // that each copy is sized by its text.
  fake->annotations_ = {{"a", "1"}, {"bb", ""}, {"ccc", std::string(300, 'z')}};
  char** keys = nullptr;
  char** values = nullptr;
  ASSERT_EQ(get_annotations(&keys, &values), 3u);
  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    got.emplace_back(keys[i], values[i]);
    // Each string is a block of its own and has to go before the array that holds its pointer.
    free(keys[i]);
    free(values[i]);
  }
  free(keys);
  free(values);
  EXPECT_THAT(got, UnorderedElementsAre(std::make_pair("a", "1"),
                                        std::make_pair("bb", ""),
                                        std::make_pair("ccc", std::string(300, 'z'))));
  // A junk value that is not null shows that keys is cleared even though the call is refused for
  // the null values pointer.
  keys = reinterpret_cast<char**>(1);
  EXPECT_EQ(get_annotations(&keys, nullptr), 0u);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(get_annotations(nullptr, nullptr), 0u);
}

TEST_F(ExportsTest, DumpStatusWritesOnlyThroughGivenPointers) {
  FakeHandler* fake = InstallFake();
  int32_t pending = 0, skipped = 0;
  // A null pointer skips only its own counter; the other two are still written.
  EXPECT_TRUE(dump_status(&pending, nullptr, &skipped));
  EXPECT_EQ(pending, 3);
  EXPECT_EQ(skipped, 1);
  EXPECT_TRUE(dump_status(nullptr, nullptr, nullptr));

  fake->stats_ = absl::FailedPreconditionError("Crashpad database is missing");
  // The failed status returns before any output is written, so -1 has to survive.
  pending = -1;
  EXPECT_FALSE(dump_status(&pending, nullptr, nullptr));
  EXPECT_EQ(pending, -1);
  EXPECT_THAT(Errors(), ElementsAre("dump_status: failed FAILED_PRECONDITION: "
                                    "Crashpad database is missing"));
}

TEST_F(ExportsTest, TheGuardLogsAndRethrowsWithoutKeepingTheLock) {
  FakeHandler* fake = InstallFake();
  fake->throw_ = [] { throw std::runtime_error("boom"); };
  // An exception with a message and then a plain int reach the two catch blocks of Guarded in
  // turn. Both must arrive here with their own type.
  EXPECT_THROW(update_annotation("k", "v"), std::runtime_error);
  EXPECT_THAT(Log(), HasSubstr("crashwarden: exception in update_annotation: boom\n"));
  fake->throw_ = [] { throw 42; };
  char buffer[8];
  // The fake throws before a name is copied, so only the leading NUL has been written to the 8
  // bytes. The log names get_ipc_pipe_name, the name this export passes to Guarded.
  EXPECT_THROW(get_ipc_pipename(buffer), int);
  EXPECT_THAT(Log(), HasSubstr("crashwarden: exception in get_ipc_pipe_name\n"));
  fake->throw_ = nullptr;
  update_annotation("k", "v");  // the mutex is free again
  // The throwing call recorded nothing, so this last update is the only one.
  EXPECT_EQ(fake->updates_.size(), 1u);
  EXPECT_TRUE(Logged("update_annotation: k = v"));
}

TEST_F(ExportsTest, ExportsWithAHandlerLogTheirOwnInfoLines) {
  InstallFake();
  struct Case {
    std::function<void()> call;
    const char* line;
  } cases[] = {
      {[] { update_stack_traces("frame 0\nframe 1"); },
       "update_stack_traces: updated annotation:frame 0\nframe 1. --Length = 15"},
      {[] { update_annotation(nullptr, "v"); }, "update_annotation:  = v"},
      {[] { EXPECT_TRUE(attach_existing_crash_handler_with_version("/p", "G", nullptr)); },
       "attach_existing_crash_handler_version Attaching handler for product=G "
       "version= product_id=Corvane"},
      {[] { EXPECT_TRUE(register_crash_handler_with_version(nullptr, "2")); },
       "register_crash_handler_version Starting handler for product= version=2 "
       "product_id=Corvane"},
  };
  for (const Case& c : cases) {
    capture_->Clear();
    c.call();
    std::vector<std::string> infos;
    for (const auto& m : capture_->messages()) {
      if (m.severity == logging::LOG_INFO) infos.push_back(m.message);
    }
    // One info line per call proves that InitCrashHandler returned the fake from the slot: a new
    // handler would add "Created instance". The stack text has length 15 because its newline
    // counts, 7 + 1 + 7.
    EXPECT_THAT(infos, ElementsAre(c.line));
  }
}

TEST_F(ExportsTest, GpuDescriptionGoesThroughTheHandlersUpdate) {
  // Reports one fixed adapter, so the result does not depend on the test machine's graphics
  // hardware.
  class OneAdapter : public port::dxgi::AdapterSource {
   public:
    bool List(std::vector<port::dxgi::AdapterInfo>* adapters) override {
      port::dxgi::AdapterInfo info;
      info.description = u"Radeon";
      info.vendor_id = 4098;
      adapters->assign(1, info);
      return true;
    }
  } source;
  port::dxgi::SetAdapterSourceForTesting(&source);
  FakeHandler* fake = InstallFake();
  set_gpu_description("AMD Radeon");
  // The source is a local object, so its pointer is taken back before the test function ends.
  port::dxgi::SetAdapterSourceForTesting(nullptr);
  EXPECT_THAT(fake->updates_,
              ::testing::IsSupersetOf({std::make_pair(std::string("gpu_pixflow_desc"),
                                                      std::string("AMD Radeon")),
                                       std::make_pair(std::string("gpu_vendor_id"),
                                                      std::string("4098")),
                                       std::make_pair(std::string("gpu_driver_version"),
                                                      std::string("0.0.0.0"))}));
  // Only three pairs are compared by value; the total of eight fixes how many updates one
  // description causes.
  EXPECT_EQ(fake->updates_.size(), 8u);
}

TEST_F(ExportsTest, RegisterWerModuleChecksThePath) {
  FakeHandler* fake = InstallFake();
  EXPECT_FALSE(register_wer_module(nullptr));
  // The byte 0xC0 can't occur in well-formed UTF-8, so the conversion fails and gives the same
  // error as a null path. Neither call reaches the fake, whose list ends with the good path alone.
  EXPECT_FALSE(register_wer_module("\xc0\xaf"));
  EXPECT_THAT(Errors(), ElementsAre("register_wer_module: Invalid dll path",
                                    "register_wer_module: Invalid dll path"));
  EXPECT_TRUE(register_wer_module("/opt/lib/libcrashwarden.so"));
  EXPECT_THAT(fake->wer_paths_, ElementsAre(u"/opt/lib/libcrashwarden.so"));
  EXPECT_TRUE(Logged("register_wer_module: calling WER registration with path: "
                     "/opt/lib/libcrashwarden.so."));
}

TEST_F(ExportsTest, ErrorReportingCallbacksTouchNoArgumentTheyDoNotOwn) {
  // Addresses this low are not mapped in a normal process, so a callback that read or wrote
  // through one of them would crash the test instead of passing unnoticed.
  auto* poison16 = reinterpret_cast<char16_t*>(8);
  auto* poison32 = reinterpret_cast<uint32_t*>(8);
  auto* poisonb = reinterpret_cast<int32_t*>(8);
  auto* info = reinterpret_cast<WER_RUNTIME_EXCEPTION_INFORMATION*>(16);
  void* context = reinterpret_cast<void*>(24);
  crashpad::wer::ResetExceptionEventForTesting();
  // 7 is neither of the two possible outcomes, so it shows that the callback wrote the flag.
  int32_t claimed = 7;
  EXPECT_EQ(OutOfProcessExceptionEventCallback(context, info, &claimed,
                                               poison16, poison32, poison32),
            S_OK);
  EXPECT_EQ(claimed, 0);
  crashpad::wer::SetExceptionEventResultForTesting(true);
  // The claimed case returns E_FAIL, which is 0x80004005. The cast is needed because the export
  // returns a signed number.
  EXPECT_EQ(OutOfProcessExceptionEventCallback(context, info, &claimed,
                                               poison16, poison32, poison32),
            static_cast<int32_t>(0x80004005));
  EXPECT_EQ(claimed, 1);
  EXPECT_EQ(crashpad::wer::LastExceptionEventContextForTesting(), context);
  EXPECT_EQ(crashpad::wer::LastExceptionEventInfoForTesting(), info);
  crashpad::wer::ResetExceptionEventForTesting();
  EXPECT_EQ(OutOfProcessExceptionEventSignatureCallback(
                context, info, 3, poison16, poison32, poison16, poison32),
            static_cast<int32_t>(0x80004005));
  // Enters the signature callback through its alias with another argument list, which works
  // because that function reads no argument.
  EXPECT_EQ(OutOfProcessExceptionEventDebuggerLaunchCallback(
                context, info, poisonb, poison16, poison32, poisonb),
            static_cast<int32_t>(0x80004005));
  EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);
  EXPECT_EQ(DllMain(nullptr, 1, reinterpret_cast<void*>(8)), 1);
  EXPECT_TRUE(capture_->messages().empty());
}

// ---- Folders and standard error ----

TEST_F(ExportsTest, CreateDirectoryCountsExistingFoldersAndFiles) {
  std::ofstream(dir_ + "/file") << "x";
  // The rows depend on their order: the second repeats the first path to find the folder already
  // there. The last one asks for a folder below a plain file and is the only one to fail.
  struct Case {
    std::string path;
    bool result;
  } cases[] = {{dir_ + "/new/sub", true},
               {dir_ + "/new/sub", true},
               {dir_ + "/file", true},
               {dir_ + "/file/sub", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CreateDirectoryW(*Utf8ToWide(c.path)), c.result) << c.path;
  }
  EXPECT_THAT(Errors(), ElementsAre("Error creating directory " + dir_ +
                                    "/file/sub: 20"));
  // The parent created on the way to new/sub is private to its owner as well.
  EXPECT_EQ(Mode(dir_ + "/new"), 0700u);
}

// Plays a user without a home folder, so that with both environment variables unset no data folder
// is found.
std::string NoHome() { return std::string(); }

TEST_F(ExportsTest, LocalAppDataFallsBackToTheTempFolderAndRefusesEscapes) {
  EXPECT_EQ(LocalAppDataPath(u"Game"), *Utf8ToWide(data_home_ + "/Mervant/Game"));
  EXPECT_EQ(Mode(data_home_ + "/Mervant/Game"), 0700u);
  // A single error each, because the function returns at the refusal and looks up no folder.
  // "a..b/c" below passes, since its dots are only part of a component.
  for (const char16_t* product : {u"/abs", u"..", u"a/../b", u"x/.."}) {
    capture_->Clear();
    EXPECT_EQ(LocalAppDataPath(product), u"");
    EXPECT_EQ(Errors().size(), 1u);
  }
  EXPECT_EQ(LocalAppDataPath(u"a..b/c"), *Utf8ToWide(data_home_ + "/Mervant/a..b/c"));

  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  port::shell::SetHomeLookupForTesting(&NoHome);
  capture_->Clear();
  std::u16string path = LocalAppDataPath(u"Game");
  port::shell::SetHomeLookupForTesting(nullptr);
  // The double slash arises because the temporary folder's text already ends in a slash when
  // "/Mervant/" is added.
  EXPECT_EQ(path, *Utf8ToWide(dir_ + "//Mervant/Game"));
  // -2147467259 is E_FAIL printed as a signed 32-bit number.
  EXPECT_THAT(Errors(), ElementsAre("LocalAppDataPath: can't get %LocalAppData% "
                                    "-2147467259, falling back to temp dir"));

  // A temporary folder longer than the buffer leaves no base: nothing is
  // made at the root.
  std::string long_tmp = "/" + std::string(300, 't');
  // With 301 characters the folder is longer than MAX_PATH, so the length from GetTempPathW falls
  // outside the accepted range and base stays empty.
  setenv("TMPDIR", long_tmp.c_str(), 1);
  port::shell::SetHomeLookupForTesting(&NoHome);
  capture_->Clear();
  path = LocalAppDataPath(u"Game");
  port::shell::SetHomeLookupForTesting(nullptr);
  EXPECT_EQ(path, u"");
  EXPECT_THAT(Errors(), Contains("LocalAppDataPath: no folder for local "
                                 "application data"));
}

class RedirectTest : public ExportsTest {
 protected:
  // Takes the test's log file out of the sink and closes it before the base fixture's TearDown
  // runs. stderr is spared because the tests did not open it.
  void TearDown() override {
    FILE* old = logging::SetSink(nullptr);
    if (old != stderr) fclose(old);
    ExportsTest::TearDown();
  }
};

TEST_F(RedirectTest, AppendsToTheProductFileAndLeavesStandardErrorAlone) {
  struct stat before, after;
  // Device and inode number together identify the file behind descriptor 2. They must not change,
  // since redirect_stderr moves only the log sink.
  ASSERT_EQ(fstat(2, &before), 0);
  capture_.reset();  // lines must reach the sink
  std::string file = data_home_ + "/Mervant/Game/log.txt";
  // The second round closes the first stream and opens the same file again, so "first" survives
  // only because the file is opened for appending.
  for (const char* line : {"first", "second"}) {
    ASSERT_TRUE(redirect_stderr("Game", "log.txt"));
    LOG(ERROR) << line;
  }
  ASSERT_EQ(fstat(2, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(data_home_ + "/Mervant"), 0700u);
  std::string text = ReadFile(file);
  EXPECT_THAT(text, HasSubstr("] first\n"));
  EXPECT_THAT(text, HasSubstr("] second\n"));
  EXPECT_LT(text.find("first"), text.find("second"));

  // The empty product names the Mervant folder itself.
  ASSERT_TRUE(redirect_stderr(nullptr, "top.txt"));
  EXPECT_EQ(Mode(data_home_ + "/Mervant//top.txt"), 0600u);
}

TEST_F(RedirectTest, RefusesNamesThatLeaveTheFolderOrDoNotConvert) {
  fs::create_directories(data_home_ + "/Mervant/Game");
  // The link's target does not exist. An open that followed the link would create it through
  // O_CREAT, and the check at the end would find it.
  fs::create_symlink(dir_ + "/elsewhere", data_home_ + "/Mervant/Game/link");
  struct Case {
    const char* product;
    const char* file;
    // A null or ill-formed name is refused silently. The other rows log exactly one error, whether
    // LocalAppDataPath or redirect_stderr itself refuses.
    size_t errors;
  } cases[] = {
      {"Game", nullptr, 0},
      {"Game", "\xed\xa0\x80", 0},  // an encoded surrogate
      {"Game", "/etc/passwd", 1},
      {"Game", "../x", 1},
      {"Game", "sub/../../x", 1},
      {"../..", "x", 1},
      {"/abs", "x", 1},
      {"Game", "missing/x", 1},   // its folder does not exist
      {"Game", "link", 1},        // a symbolic link is never followed
  };
  for (const Case& c : cases) {
    capture_->Clear();
    EXPECT_FALSE(redirect_stderr(c.product, c.file)) << (c.file ? c.file : "null");
    EXPECT_EQ(Errors().size(), c.errors) << (c.file ? c.file : "null");
  }
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere"));
  EXPECT_TRUE(Logged("redirect_stderr: can't redirect to " + data_home_ +
                     "/Mervant/Game/link"));
}

// ---- A real handler object ----

TEST_F(ExportsTest, RegisterKeepsThePairRulesAndTheFirstCallsArguments) {
  // A high surrogate followed by an ordinary letter is not well-formed UTF-16, so this text fails
  // as key, value and attachment alike.
  const char16_t lone[] = {0xD800, u'k', u'\0'};
  // Three of the six pairs pass: k=1, k=2 and prod=mine. The third and sixth have a bad key, the
  // fifth a bad value.
  const char16_t* keys[] = {u"k", u"k", lone, u"prod", u"v", nullptr};
  const char16_t* values[] = {u"1", u"2", u"x", u"mine", lone, u"n"};
  const char16_t* attachments[] = {u"/a1", nullptr, lone};
  EXPECT_FALSE(register_crash_handler(u"Game", u"", nullptr, u"/no/handler",
                                      keys, values, 6, attachments, 3));
  EXPECT_TRUE(Logged("register_crash_handler Starting handler for product=Game "
                     "version= product_id= handler_path=/no/handler"));
  EXPECT_TRUE(Logged("Invalid key string."));
  EXPECT_TRUE(Logged("Invalid value string."));
  EXPECT_TRUE(Logged("Can't find crash handler /no/handler"));
  EXPECT_TRUE(Logged("Initializing crash reporting DB at \"" +
                     DatabasePath("Game") + "\"."));
  EXPECT_TRUE(Logged("Failed to start crash handler process."));
  EXPECT_TRUE(Logged("InitCrashHandler Created instance"));
  EXPECT_EQ(Mode(data_home_ + "/Mervant/Game/crashwarden"), 0700u);

  // The failed start left the handler in the slot. The cast fits because InitCrashHandler made
  // this one, not InstallFake.
  auto* handler = static_cast<CrashHandlerImpl*>(GetCrashHandlerForTesting());
  // k keeps the later value, the host's prod=mine gives way to the product id, which is empty
  // here, and the empty version shows up as "debug".
  EXPECT_EQ(handler->process_annotations(),
            (AnnotationMap{{"k", "2"}, {"prod", ""}, {"ver", "debug"}}));
  EXPECT_EQ(handler->attachments(), std::vector<std::u16string>{u"/a1"});

  // A second registration keeps the first one's product and pairs.
  capture_->Clear();
  EXPECT_FALSE(register_crash_handler_with_version("Other", "9"));
  EXPECT_EQ(GetCrashHandlerForTesting(), handler);
  EXPECT_EQ(handler->process_annotations().at("ver"), "debug");
  EXPECT_FALSE(Logged("InitCrashHandler Created instance"));
  EXPECT_TRUE(Logged("register_crash_handler_version Starting handler for "
                     "product=Other version=9 product_id=Corvane"));
  EXPECT_TRUE(Logged("crashpad_handler.exe"));
  // InitCrashHandler returns the existing handler before it makes any folder, so none appears for
  // the second product.
  EXPECT_FALSE(fs::exists(data_home_ + "/Mervant/Other"));
}

TEST_F(ExportsTest, EmptyProductUsesUnknownAndNullArraysAreEmpty) {
  // The counts 2 and 1 come with null arrays, so both are set to 0. Each logs one warning, which
  // makes the two counted at the end.
  EXPECT_FALSE(register_crash_handler(nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, 2, nullptr, 1));
  EXPECT_TRUE(fs::is_directory(data_home_ + "/Mervant/Unknown/crashwarden"));
  auto* handler = static_cast<CrashHandlerImpl*>(GetCrashHandlerForTesting());
  EXPECT_EQ(handler->database_path().value(), DatabasePath("Unknown"));
  EXPECT_EQ(handler->process_annotations(),
            (AnnotationMap{{"prod", ""}, {"ver", "debug"}}));
  size_t warnings = 0;
  for (const auto& m : capture_->messages()) {
    warnings += m.severity == logging::LOG_WARNING;
  }
  EXPECT_EQ(warnings, 2u);
}

TEST_F(ExportsTest, StartFailures) {
  std::string script = dir_ + "/exits.sh";
  // This handler can be run but ends at once, so the start fails after the launch and not for want
  // of a file.
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  chmod(script.c_str(), 0700);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string handler;
    std::vector<std::string> errors;
  } cases[] = {
      {"handler missing", [] {}, dir_ + "/missing",
       {"Can't find crash handler " + dir_ + "/missing",
        "Failed to start crash handler process."}},
      {"handler exits", [] {}, script, {"Failed to start crash handler process."}},
      {"no folder",
       [this] { std::ofstream(data_home_) << "a file"; },
       kHandler,
       {"Error creating directory " + data_home_ + "/Mervant/Game: 20",
        "Could not initialize crash reporting DB, create=1",
        "Could not open crashpad settings"}},
  };
  crashpad::CrashpadClient::SetTimeoutsForTesting(5000, 5000);
  for (const Case& c : cases) {
    // Each case needs a new handler, because InitCrashHandler ignores its arguments while the slot
    // is filled. The data folder is removed too, so that the last case can put a plain file in its
    // place.
    ResetCrashHandlerForTesting();
    std::error_code ignored;
    fs::remove_all(data_home_, ignored);
    // In the last case this blocks the product folder. The handler is then created with an empty
    // directory, and the failure shows up at the database.
    c.prepare();
    capture_->Clear();
    std::u16string handler = *Utf8ToWide(c.handler);
    EXPECT_FALSE(register_crash_handler(u"Game", u"1", u"id", handler.c_str(),
                                        nullptr, nullptr, 0, nullptr, 0))
        << c.name;
    std::vector<std::string> errors = Errors();
    for (const std::string& e : c.errors) {
      // Further error lines are allowed; the listed ones have to be among them.
      EXPECT_THAT(errors, ::testing::Contains(e)) << c.name;
    }
  }
}

TEST_F(ExportsTest, NothingIsPublishedAfterTheHandlerIsDestroyed) {
  // The result is not checked, because the handler object is in the slot whether or not its
  // process starts.
  register_crash_handler_with_version("Game", "1");
  update_annotation("k", "v");
  static char buffer[16];
  ASSERT_TRUE(add_memory_range(buffer, sizeof(buffer)));
  crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::GetCrashpadInfo();
  EXPECT_NE(info->simple_annotations(), nullptr);
  EXPECT_NE(info->extra_memory_ranges(), nullptr);
  // The same function runs again at exit, where it finds the slot empty and has nothing to delete.
  DestroyCrashHandler();
  // Both pointers were set while the handler lived; now neither may still lead to its data.
  EXPECT_EQ(info->simple_annotations(), nullptr);
  EXPECT_EQ(info->extra_memory_ranges(), nullptr);
  EXPECT_EQ(GetCrashHandlerForTesting(), nullptr);
  capture_->Clear();
  EXPECT_FALSE(add_memory_range(buffer, sizeof(buffer)));
  EXPECT_THAT(Errors(), ElementsAre("add_memory_range: Crash handler is not initialized."));
}

TEST_F(ExportsTest, ExportsRunWhileTheSinkIsSwapped) {
  register_crash_handler_with_version("Game", "1");
  // Without the capture the log lines go to the sink, which is a.txt from the next call on.
  capture_.reset();
  ASSERT_TRUE(redirect_stderr("Game", "a.txt"));
  // Counts the threads still at work, so the main thread keeps swapping as long as one of them may
  // log.
  std::atomic<int> running{8};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &running] {
      // One row per thread keeps the ranges apart, and static storage keeps their addresses valid
      // after a thread has ended.
      static char buffers[8][64];
      for (int i = 0; i < 200; ++i) {
        update_annotation(("k" + std::to_string(t)).c_str(), "v");
        add_memory_range(buffers[t], 64);
        remove_memory_range(buffers[t], 64);
        char** keys = nullptr;
        char** values = nullptr;
        // The strings are private copies, so they can be read and freed without the lock while
        // other threads update annotations.
        uint32_t n = get_annotations(&keys, &values);
        for (uint32_t j = 0; j < n; ++j) {
          free(keys[j]);
          free(values[j]);
        }
        free(keys);
        free(values);
        char pipe[64];
        get_ipc_pipe_name(pipe, sizeof(pipe));
      }
      running.fetch_sub(1);
    });
  }
  int swaps = 0;
  while (running.load() > 0) {
    // Odd swaps go to b.txt and even ones to a.txt. Each closes the file that was the sink until
    // then, so a line caught in the middle would show as torn or missing in the checks below.
    ASSERT_TRUE(redirect_stderr("Game", ++swaps % 2 ? "b.txt" : "a.txt"));
  }
  for (auto& t : threads) t.join();
  std::string text = ReadFile(data_home_ + "/Mervant/Game/a.txt") +
                     ReadFile(data_home_ + "/Mervant/Game/b.txt");
  // Every line whole: 8 x 200 annotation lines, none torn by a swap.
  size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A whole log line starts with "[", so the rest of a torn one would be noticed here.
    EXPECT_EQ(line.substr(0, 1), "[");
    lines += line.find("] update_annotation: k") != std::string::npos;
  }
  EXPECT_EQ(lines, 1600u);
  EXPECT_GT(swaps, 1);
}

// ---- Real handler processes ----

class RealHandlerTest : public ExportsTest {
 protected:
  void SetUp() override {
    ExportsTest::SetUp();
    wrapper_ = dir_ + "/handler.sh";
    // The script writes its arguments to the args file, one per line, and then execs the real
    // handler. exec keeps the same process, so the handler still runs as the process that was
    // launched.
    std::ofstream(wrapper_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_
                            << "/args'\nexec '" << kHandler << "' \"$@\"\n";
    chmod(wrapper_.c_str(), 0700);
  }
  std::string wrapper_;
};

// Runs `body` in a forked child (this process has no other thread); its
// exit code.
int InChild(const std::function<int()>& body) {
  // Empties the stdio buffers before the fork; otherwise parent and child could both write out the
  // same buffered text.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit skips the exit functions, so the child runs neither the registered DestroyCrashHandler
  // nor the test program's own cleanup.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus the signal's number, for example 139 for signal 11,
  // which can't be mistaken for the small codes used below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(RealHandlerTest, StartsTheHandlerWithItsCommandLineAndDumps) {
  // Given out of order on purpose: the expected command line lists the annotations by key, with
  // prod and ver, taken from the product id and version, sorted in between.
  const char16_t* keys[] = {u"zeta", u"alpha"};
  const char16_t* values[] = {u"z", u"a"};
  std::string attachment = dir_ + "/attached.txt";
  std::ofstream(attachment) << "attached";
  std::u16string wide_attachment = *Utf8ToWide(attachment);
  const char16_t* attachments[] = {wide_attachment.c_str()};
  std::u16string wrapper = *Utf8ToWide(wrapper_);
  ASSERT_TRUE(register_crash_handler(u"Game", u"3.1", u"Pid", wrapper.c_str(),
                                     keys, values, 2, attachments, 1))
      << Log();

  // 261 bytes is the size that get_ipc_pipename assumes, as it is not told the capacity.
  char pipe[261];
  get_ipc_pipename(pipe);
  std::vector<std::string> args;
  std::istringstream lines(ReadFile(dir_ + "/args"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  EXPECT_THAT(args, ElementsAre("--database=" + DatabasePath("Game"),
                                "--url=https://127.0.0.1:9/cr/report",
                                "--annotation=alpha=a", "--annotation=prod=Pid",
                                "--annotation=ver=3.1", "--annotation=zeta=z",
                                "--attachment=" + attachment, "--no-rate-limit",
                                std::string("--pipe-name=") + pipe,
                                "--handshake-fd=3"));
  EXPECT_EQ(Mode(DatabasePath("Game")), 0700u);
  // Opens the database independently of the handler object, so the test reads the stored settings
  // for itself.
  auto db = crashpad::CrashReportDatabase::InitializeWithoutCreating(
      base::FilePath(DatabasePath("Game")));
  ASSERT_NE(db, nullptr);
  bool enabled = false;
  ASSERT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_TRUE(enabled);

  char id[64];
  get_client_id(id, sizeof(id));
  EXPECT_EQ(strlen(id), 36u);
  EXPECT_TRUE(register_wer_module("/opt/lib/libcrashwarden.so"));

  int32_t pending = -1, skipped = -1;
  ASSERT_TRUE(dump_status(&pending, nullptr, &skipped));
  ASSERT_EQ(skipped, 0);
  // The new report is counted relative to this value, so the test does not rely on the database
  // starting out empty.
  const int32_t before = pending;
  send_simulated_crash_report();
  EXPECT_TRUE(Logged("send_simulated_crash_report: triggering crash dump"));
  ASSERT_TRUE(dump_status(&pending, nullptr, nullptr));
  EXPECT_EQ(pending, before + 1);

  // A second process attaches by the pipe name and sees the same database;
  // attaching enables no uploads. (With uploads off the handler may skip the
  // pending report meanwhile: pending + skipped stays the same.)
  ASSERT_TRUE(db->GetSettings()->SetUploadsEnabled(false));
  std::string parent_id = id;
  std::string parent_pipe = pipe;
  EXPECT_EQ(InChild([&] {
              // The fork copied the parent's filled slot. Without this reset InitCrashHandler
              // would return that copy, and the child would not attach with a handler of its own.
              ResetCrashHandlerForTesting();
              if (!attach_existing_crash_handler_with_version(pipe, "Game", "3.1")) {
                return 1;
              }
              char child_pipe[261];
              get_ipc_pipename(child_pipe);
              char child_id[64];
              get_client_id(child_id, sizeof(child_id));
              // Each check has its own exit code, so the number in a failure message tells which
              // step went wrong.
              if (parent_pipe != child_pipe) return 2;
              if (parent_id != child_id) return 3;
              int32_t p = -1, s = -1;
              return dump_status(&p, nullptr, &s) && p + s == before + 1 ? 0 : 4;
            }),
            0);
  ASSERT_TRUE(db->GetSettings()->GetUploadsEnabled(&enabled));
  EXPECT_FALSE(enabled);

  // A bogus name fails, and so does a name that does not convert.
  ResetCrashHandlerForTesting();
  capture_->Clear();
  EXPECT_FALSE(attach_existing_crash_handler_with_version("/nowhere/x", "G", "1"));
  EXPECT_TRUE(Logged("AttachExistingHandler is called. Pipe name: /nowhere/x"));
  EXPECT_THAT(Errors(), ::testing::Contains("Failed attaching to existing crash handler."));
  // The failed attach still leaves a handler in the slot, but one without a pipe name, so the
  // export gives an empty string.
  get_ipc_pipename(pipe);
  EXPECT_STREQ(pipe, "");
}

}  // namespace
}  // namespace crash_reporter
