// Shared fixture of the crash reporter's unit tests: a temporary local
// application-data folder (and socket folder), log capture, an empty slot.
#ifndef CRASH_REPORT_TEST_FIXTURE_H_
#define CRASH_REPORT_TEST_FIXTURE_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "crash_report/process_setup.h"
#include "gtest/gtest.h"
#include "port/crashpad/logging.h"

namespace crash_reporter {
namespace testing {

// Gives each test a fresh folder under /tmp and points the data, runtime and temp variables into
// it before resetting the crash handler. Log capture spans the test body, so the log helpers work
// only between SetUp and TearDown.
class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/crt-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    // Only the path is set here; the folder is not created.
    data_home_ = dir_ + "/data";
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("TMPDIR", dir_.c_str(), 1);
    ResetCrashHandlerForTesting();
    // Started last, so the capture holds nothing logged during the reset above.
    capture_ = std::make_unique<logging::ScopedLogCapture>();
  }
  void TearDown() override {
    capture_.reset();
    ResetCrashHandlerForTesting();
    std::error_code ignored;
    // The error_code overload reports failure without throwing, so a failed cleanup does not fail
    // the test.
    std::filesystem::remove_all(dir_, ignored);
  }

  // The product's crash reporter database folder.
  std::string DatabasePath(const std::string& product) const {
    return data_home_ + "/Mervant/" + product + "/crashwarden/Crashpad";
  }

  bool Logged(const std::string& part) const { return capture_->Contains(part); }
  std::string Log() const { return capture_->text(); }

  // A file that cannot be opened reads as an empty string, just like an empty file.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    // lstat describes a symlink itself, not its target; 0 also stands for a failed lookup.
    if (lstat(path.c_str(), &st) != 0) return 0;
    // Drops the file type bits: 0100600 becomes 0600.
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string data_home_;
  std::unique_ptr<logging::ScopedLogCapture> capture_;
};

}  // namespace testing
}  // namespace crash_reporter

#endif  // CRASH_REPORT_TEST_FIXTURE_H_
