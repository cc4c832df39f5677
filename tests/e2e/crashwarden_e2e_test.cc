// End to end: processes that load this build's libcrashwarden.so (and
// nothing else of ours), the handler it starts, the reports that handler
// writes and uploads, and the installed library built against with
// pkg-config.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "tests/support/loopback.h"
#include "port/crashpad/handler/minidump_parse.h"
#include "port/crashpad/testing/test_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace md = crashpad::minidump;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr char kLibrary[] = CRASHWARDEN_LIBRARY;
constexpr char kChild[] = CRASHWARDEN_CHILD;
// Must stay the same as the text the child's range step copies into its buffer, or the search
// through the dump finds nothing.
constexpr char kMarker[] = "E2E-RANGE-MARKER-5c1d";

// For a process that ended, one field tells how: an exit leaves signal at 0, a fatal signal leaves
// exit_code at -1.
struct Result {
  int exit_code = -1;
  int signal = 0;
  std::string out;
};

// Runs argv with the environment changed by `env`; collects stdout.
Result RunProgram(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  crashpad::testing::ChildResult child = crashpad::testing::RunChildWithEnv(args, env);
  Result result;
  result.out = std::move(child.out);
  if (WIFEXITED(child.status)) result.exit_code = WEXITSTATUS(child.status);
  if (WIFSIGNALED(child.status)) result.signal = WTERMSIG(child.status);
  return result;
}

// Returns stdout only. The exit status is dropped, so a missing tool shows up as empty text that
// the caller's match then rejects.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a new directory that the child processes use for data, runtime and temporary
// files, so the database starts empty and tests can expect exact report counts.
class CrashwardenE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the environment could otherwise catch the upload meant for 127.0.0.1.
    tests_support::UnsetProxyVariables();
    char name[] = "/tmp/cwe-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    env_ = {{"XDG_DATA_HOME", dir_ + "/data"},
            {"XDG_RUNTIME_DIR", dir_},
            {"TMPDIR", dir_},
            // The crash path needs the fault signals; a sanitizer runtime
            // must not take them first.
            {"ASAN_OPTIONS",
             "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:"
             "handle_sigfpe=0:detect_leaks=0"}};
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Result Child(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {kChild, kLibrary};
    args.insert(args.end(), steps.begin(), steps.end());
    return RunProgram(args, env_);
  }

  // Has to follow the layout the library builds below XDG_DATA_HOME, which SetUp points at
  // dir_/data.
  std::string Database(const std::string& product) const {
    return dir_ + "/data/Mervant/" + product + "/crashwarden/Crashpad";
  }

  std::vector<std::string> Dumps(const std::string& product,
                                 const char* list = "pending") const {
    std::vector<std::string> dumps;
    std::error_code ec;
    // With `ec` a missing directory gives an empty list instead of an exception, so no database
    // and no reports look alike here.
    for (const auto& entry :
         fs::directory_iterator(Database(product) + "/" + list, ec)) {
      if (entry.path().extension() == ".dmp") dumps.push_back(entry.path());
    }
    return dumps;
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(CrashwardenE2ETest, ExportsExactlyItsNamesAndStaysLoaded) {
  // Each line of nm's output is an address, a type letter and a name; --defined-only leaves out
  // the symbols the library imports.
  std::string nm = Shell(std::string("nm -D --defined-only '") + kLibrary + "'");
  std::map<std::string, std::string> symbols;
  std::istringstream lines(nm);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, symbol;
    fields >> address >> type >> symbol;
    symbols[symbol] = address;
  }
  std::set<std::string> names;
  for (const auto& s : symbols) names.insert(s.first);
  // The sets must be equal, so an export added by accident fails the test just as a lost one does.
  EXPECT_EQ(names, (std::set<std::string>{
                       "DllMain",
                       "OutOfProcessExceptionEventCallback",
                       "OutOfProcessExceptionEventSignatureCallback",
                       "OutOfProcessExceptionEventDebuggerLaunchCallback",
                       "register_crash_handler",
                       "register_crash_handler_with_version",
                       "attach_existing_crash_handler_with_version",
                       "register_wer_module",
                       "get_ipc_pipe_name",
                       "get_ipc_pipename",
                       "update_annotation",
                       "update_stack_traces",
                       "set_gpu_description",
                       "send_simulated_crash_report",
                       "trigger_ud2_crash",
                       "trigger_debugbreak",
                       "get_client_id",
                       "get_annotations",
                       "add_memory_range",
                       "remove_memory_range",
                       "redirect_stderr",
                       "dump_status"}))
      << nm;
  EXPECT_EQ(symbols["OutOfProcessExceptionEventSignatureCallback"],
            symbols["OutOfProcessExceptionEventDebuggerLaunchCallback"]);
  // NODELETE keeps the library mapped after dlclose, which AfterDlcloseACrashIsStillReported
  // depends on.
  EXPECT_THAT(Shell(std::string("readelf -d '") + kLibrary + "'"),
              HasSubstr("NODELETE"));
}

TEST_F(CrashwardenE2ETest, ACrashLeavesOneReportWithItsFrameAnnotationsAndRange) {
  Result crash = Child({"register", "E2E", "1.0", "annotate", "e2e_key",
                        "e2e_value", "trace", "trace line", "range", "ud2"});
  ASSERT_EQ(crash.signal, SIGILL) << crash.exit_code;

  // There is no polling: the dump must be in place by the time the crashed process has ended.
  std::vector<std::string> dumps = Dumps("E2E");
  ASSERT_EQ(dumps.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(dumps[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The debugger has to unwind the dump down to the named function; a dump that merely parses
  // isn't enough.
  EXPECT_THAT(Shell("lldb-15 -b -c '" + dumps[0] + "' -o bt 2>/dev/null"),
              HasSubstr("trigger_ud2_crash"));

  md::ParsedMinidump dump;
  ASSERT_TRUE(dump.Parse(ReadFile(dumps[0])));
  std::vector<std::pair<std::string, std::string>> annotations;
  ASSERT_TRUE(dump.Annotations(&annotations));
  EXPECT_THAT(annotations, Contains(Pair("e2e_key", "e2e_value")));
  EXPECT_THAT(annotations, Contains(Pair("exception_info", "trace line")));
  std::vector<md::MemoryDescriptor> memory;
  ASSERT_TRUE(dump.List(md::kMemoryListStream, &memory));
  bool marker = false;
  for (const auto& m : memory) {
    std::string bytes;
    ASSERT_TRUE(dump.ReadMemory(m.StartOfMemoryRange, m.Memory.DataSize, &bytes));
    // One region with the marker is enough; the loop goes on so that each listed region is also
    // shown to be readable.
    marker = marker || bytes.find(kMarker) != std::string::npos;
  }
  EXPECT_TRUE(marker);

  // A later process that only attaches, with a name that fails, reads the
  // counts; for a product without a database it reads none and makes none.
  Result later = Child({"attach", dir_ + "/no-such-pipe", "E2E", "status",
                        "attach", dir_ + "/no-such-pipe", "Fresh", "status"});
  ASSERT_EQ(later.exit_code, 0);
  // The second attach doesn't move the counts: after E2E, a failed attach for Fresh still reads
  // E2E's one pending report.
  EXPECT_EQ(later.out, "attached 0\nstatus 1 0 0\nattached 0\nstatus 1 0 0\n");
  // In a process of its own, Fresh has nothing to read. The child prints "status failed" without
  // failing the step, and the empty id and pipe name leave a trailing space on their lines.
  later = Child({"attach", dir_ + "/no-such-pipe", "Fresh", "status", "ids"});
  EXPECT_EQ(later.out, "attached 0\nstatus failed\nclient \npipe \n");
  EXPECT_FALSE(fs::exists(Database("Fresh")));
}

TEST_F(CrashwardenE2ETest, AForkedChildAttachesByPipeNameAndItsCrashIsReported) {
  Result r = Child({"register", "E2E", "1.0", "fork-ud2", "status"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Signal 4 is SIGILL. A child that failed to attach would exit with 3 and print 0 here.
  EXPECT_THAT(r.out, HasSubstr("child signal 4\n"));
  EXPECT_THAT(r.out, HasSubstr("status 1 0 0\n"));
}

TEST_F(CrashwardenE2ETest, ABreakpointTrapIsReportedAndEndsTheProcess) {
  Result r = Child({"register", "E2E", "1.0", "debugbreak"});
  EXPECT_EQ(r.signal, SIGTRAP) << r.exit_code;
  std::vector<std::string> dumps = Dumps("E2E");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_THAT(Shell("lldb-15 -b -c '" + dumps[0] + "' -o bt 2>/dev/null"),
              HasSubstr("trigger_debugbreak"));
}

TEST_F(CrashwardenE2ETest, AfterDlcloseACrashIsStillReported) {
  // The annotation is set before dlclose and the crash comes from the program's own code, so the
  // report shows that both the signal handling and the stored values outlast the close.
  Result r = Child({"register", "E2E", "1.0", "annotate", "after", "close",
                    "dlclose", "own-ud2"});
  ASSERT_EQ(r.signal, SIGILL) << r.exit_code;
  std::vector<std::string> dumps = Dumps("E2E");
  ASSERT_EQ(dumps.size(), 1u);
  md::ParsedMinidump dump;
  ASSERT_TRUE(dump.Parse(ReadFile(dumps[0])));
  std::vector<std::pair<std::string, std::string>> annotations;
  ASSERT_TRUE(dump.Annotations(&annotations));
  EXPECT_THAT(annotations, Contains(Pair("after", "close")));
}

// The crash report service: an HTTPS server on 127.0.0.1 with a
// certificate made for the test, answering every report with an id.
class ReportServer {
 public:
  // Without a certificate server_ stays null and ok() false, so check ok() before calling url().
  explicit ReportServer(const std::string& dir) {
    if (!tests_support::MakeCertificate(dir, "report", {"IP:127.0.0.1"},
                                        &certificate_)) {
      return;
    }
    server_ = std::make_unique<tests_support::LoopbackServer>(certificate_);
    // Can run while the test reads the counts, hence the mutex.
    server_->server().Post("/cr/report", [this](const httplib::Request& request,
                                                httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++requests_;
      for (const auto& f : request.files) fields_[f.first] = f.second.content;
      response.set_content("report-" + std::to_string(requests_), "text/plain");
    });
    started_ = server_->Start();
  }
  ~ReportServer() {
    // Stopping here, before the members go, matters: mutex_ and fields_ are declared after server_
    // and so destroyed first, while a request could still be using them.
    if (server_) server_->Stop();
  }
  bool ok() const { return started_; }
  std::string url() const { return server_->Url("/cr/report"); }
  const std::string& cert() const { return certificate_.cert_path; }
  int requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::string field(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fields_[name];
  }

 private:
  tests_support::Certificate certificate_;
  std::unique_ptr<tests_support::LoopbackServer> server_;
  bool started_ = false;
  std::mutex mutex_;
  int requests_ = 0;
  std::map<std::string, std::string> fields_;
};

TEST_F(CrashwardenE2ETest, UploadsMoveReportsAndTheRateLimitSkipsTheNext) {
  ReportServer server(dir_);
  ASSERT_TRUE(server.ok());
  // The handler, pointed at the test's server; this wrapper also drops
  // "--no-rate-limit", so a second report within the hour is skipped.
  std::string wrapper = dir_ + "/handler.sh";
  std::string handler = fs::path(kLibrary).parent_path() / "crashpad_handler.exe";
  // The loop takes each argument off the front and puts it back at the end unless it is the flag.
  // "a --no-rate-limit b" becomes "--no-rate-limit b a", then "b a", then "a b", so order and
  // quoting survive. The temporary stream closes at the end of the statement, so the script is
  // complete before it is run.
  std::ofstream(wrapper)
      << "#!/bin/sh\n"
         "for a in \"$@\"; do shift; [ \"$a\" = --no-rate-limit ] || set -- \"$@\" \"$a\"; done\n"
         "exec '" << handler << "' \"$@\" '--url=" << server.url()
      << "' '--ca-bundle=" << server.cert() << "'\n";
  chmod(wrapper.c_str(), 0700);

  // Waiting for the first upload before the second simulate fixes the order: one report is sent,
  // then the next falls under the limit. wait-status takes the least uploaded and skipped counts.
  Result r = Child({"register-with", wrapper, "E2E", "annotate", "k", "v",
                    "simulate", "wait-status", "1", "0", "simulate",
                    "wait-status", "1", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The numbers are pending, uploaded and skipped.
  EXPECT_THAT(r.out, HasSubstr("status 0 1 0\n"));
  EXPECT_THAT(r.out, HasSubstr("status 0 1 1\n"));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(server.field("prod"), "E2E");
  EXPECT_EQ(server.field("ver"), "2.0");
  EXPECT_EQ(server.field("k"), "v");
  EXPECT_EQ(server.field("upload_file_minidump").substr(0, 4), "MDMP");
  // The skipped report is moved to completed as well, so both are there.
  EXPECT_EQ(Dumps("E2E", "completed").size(), 2u);
}

TEST_F(CrashwardenE2ETest, InstalledLibraryBuildsWithPkgConfigAndRunsItsHandler) {
  std::string prefix = dir_ + "/prefix";
  ASSERT_EQ(system(("'" CMAKE_COMMAND "' --install '" BUILD_DIR "' --component crashwarden --prefix '" +
                    prefix + "' >/dev/null")
                       .c_str()),
            0);
  std::string pc;
  // The library directory's name varies by system, so it is worked out from where crashwarden.pc
  // landed: lib/pkgconfig/crashwarden.pc gives lib.
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    if (entry.path().filename() == "crashwarden.pc") pc = entry.path();
  }
  ASSERT_FALSE(pc.empty());
  std::string libdir = fs::path(pc).parent_path().parent_path();
  EXPECT_TRUE(fs::exists(libdir + "/libcrashwarden.so"));
  EXPECT_TRUE(fs::exists(libdir + "/crashpad_handler.exe"));
  EXPECT_TRUE(fs::exists(prefix + "/include/crashwarden/crashwarden.h"));

  // Written to compile as both C and C++. Its exit code tells which call failed, 1 for registering
  // and 2 for the status.
  const char* program =
      "#include <crashwarden/crashwarden.h>\n"
      "#include <stdio.h>\n"
      "#include <string.h>\n"
      "int main(void) {\n"
      "  char id[64];\n"
      "  int32_t pending = -1;\n"
      "  if (!register_crash_handler_with_version(\"Pkg\", \"1.0\")) return 1;\n"
      "  send_simulated_crash_report();\n"
      "  get_client_id(id, sizeof id);\n"
      "  if (!dump_status(&pending, NULL, NULL)) return 2;\n"
      "  printf(\"%zu %d\\n\", strlen(id), (int)pending);\n"
      "  return 0;\n"
      "}\n";
  std::ofstream(dir_ + "/p.c") << program;
  std::ofstream(dir_ + "/p.cc") << program;
  // The host finds the installed library through its run path.
  std::string flags = "$(PKG_CONFIG_PATH='" + fs::path(pc).parent_path().string() +
                      "' pkg-config --cflags --libs crashwarden) -Wl,-rpath,'" +
                      libdir + "' " SANITIZE_FLAGS;
  struct Build {
    std::string compile;
    std::string binary;
  } builds[] = {
      {"'" C_COMPILER "' -std=c11 -Wall -Werror '" + dir_ + "/p.c' -o '" +
           dir_ + "/pc' " + flags,
       dir_ + "/pc"},
      {"'" CXX_COMPILER "' -std=c++17 -Wall -Werror '" + dir_ + "/p.cc' -o '" +
           dir_ + "/pcc' " + flags,
       dir_ + "/pcc"},
  };
  for (const Build& b : builds) {
    ASSERT_EQ(system(b.compile.c_str()), 0) << b.compile;
    Result r = RunProgram({b.binary}, env_);
    EXPECT_EQ(r.exit_code, 0) << b.binary;
    // 36 is the length of the client id. Both programs run with the same env_ and so share a
    // database: the C build leaves one pending report, and the C++ build then counts two, which
    // makes the order of `builds` matter.
    EXPECT_EQ(r.out, b.binary == builds[0].binary ? "36 1\n" : "36 2\n");
  }
}

}  // namespace
