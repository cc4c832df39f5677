// End-to-end tests: librecordbridge.so as a host sees it. Each scenario runs
// in a host process of its own (e2e_host, which loads the library with
// dlopen); this process links none of the library's code.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/recordbridge_api.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both macros have to expand to string literals, since they initialise char arrays. kHost is the
// program each scenario runs, and kLibrary becomes its first argument.
const char kLibrary[] = E2E_LIBRARY;
const char kHost[] = E2E_HOST;

// The environment every host gets: no proxies, no registry file unless a
// test names one, an event-log URL that no test reaches unless it starts a
// sink.
std::map<std::string, std::string> BaseEnv() {
  // The proxy names are set in both spellings because curl reads http_proxy in lower case only and
  // the others in either case.
  return {{"http_proxy", ""},        {"https_proxy", ""},
          {"HTTP_PROXY", ""},        {"HTTPS_PROXY", ""},
          {"all_proxy", ""},         {"ALL_PROXY", ""},
          {"no_proxy", ""},          {"NO_PROXY", ""},
          {"RECORDBRIDGE_REGISTRY_FILE", "/nonexistent/registry.reg"},
          {"RECORDBRIDGE_EVENTLOG_URL", "http://127.0.0.1:9/log?hasfast=true"}};
}

// Runs one e2e_host process for the whole command list, so each call starts with fresh library
// state. The list is flat: "hist", "10001", "3" is one command with its two arguments.
base::testing::ProcessResult Host(const std::vector<std::string>& commands,
                                  std::map<std::string, std::string> env = {}) {
  std::map<std::string, std::string> all = BaseEnv();
  // Assignment lets a test's value replace the base value of the same name, where insert would
  // keep the base one.
  for (auto& [k, v] : env) all[k] = v;
  // The host reads the library path from argv[1] and its commands from argv[2] on, so the path has
  // to come first.
  std::vector<std::string> args = {kLibrary};
  args.insert(args.end(), commands.begin(), commands.end());
  return base::testing::RunProgram(kHost, args, all);
}

// Returns the command's standard output alone. The exit status is dropped and a failed popen gives
// an empty string, so callers judge success by the output or by the files that should now exist,
// and add 2>&1 when they want error text in a failure message.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Owns a directory for one test and removes it with its contents on destruction, so it has to
// outlive the programs that are built and run inside it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/recordbridge_e2e_XXXXXX";
    // An empty path marks failure. Users assert that it is not empty before they build other paths
    // on it, since "" + "/prefix" would point at the root directory.
    path_ = mkdtemp(name) != nullptr ? name : "";
  }
  // After a failed mkdtemp the command is rm -rf '', which removes nothing.
  ~TempDir() { Shell("rm -rf '" + path_ + "'"); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Compares the library's dynamic symbols with the export list as two sets, so a missing export and
// an extra one both fail.
TEST(ExportsE2eTest, ExactlyTheDesignedNamesAndNoDelete) {
  // A set drops repeated names, so the count below is of distinct names. Adding or removing an
  // export means changing that number as well as the list.
  std::set<std::string> expected;
#define RB_E2E_NAME(name) expected.insert(#name);
  RECORDBRIDGE_EXPORTS(RB_E2E_NAME)
#undef RB_E2E_NAME
  ASSERT_EQ(expected.size(), 55u);

  // The -D and --defined-only options limit the listing to dynamic symbols the library itself
  // defines, so functions it imports do not appear. Each line holds an address, a type letter and
  // a name.
  const std::string listing =
      Shell(std::string("nm -D --defined-only '") + kLibrary + "'");
  std::set<std::string> names;
  std::map<std::string, std::string> address;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    fields >> addr >> type >> name;
    // T marks a global symbol in the code section. An exported variable or a weak symbol has
    // another letter and fails here.
    EXPECT_EQ(type, "T") << line;
    // nm appends @ and a version to a versioned symbol, so this requires plain names.
    EXPECT_EQ(name.find('@'), std::string::npos) << line;
    names.insert(name);
    address[name] = addr;
  }
  EXPECT_EQ(names, expected);
  // Equal addresses mean the two names are one function. A name that is absent would read as an
  // empty string here, but the set comparison above already reports it.
  EXPECT_EQ(address["corvane_recorder_log_source"],
            address["corvane_emulator_windows_log_source"]);

  const std::string dynamic =
      Shell(std::string("readelf -d '") + kLibrary + "'");
  // With this flag dlclose leaves the library mapped, so a library thread that is still running
  // keeps its code.
  EXPECT_THAT(dynamic, HasSubstr("NODELETE"));
}

TEST(FallbackE2eTest, WithoutARegistryFileBatchesGoToStandardOutput) {
  // There is no init command, so the first instant has to set up the recorder by itself. BaseEnv
  // names a registry file that does not exist, which leads to the two messages checked below.
  const auto r = Host({"instant", "30095", "session", "hf", "30096", "shutdown"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Accessed recorder before initialization, "
                               "using registry as fallback"));
  EXPECT_THAT(r.err, HasSubstr("Could not open registry key: 2"));
  // Two batches: the new session's and the final one.
  size_t exports = 0;
  // The increment moves past the match just found; without it find would return the same position
  // forever.
  for (size_t at = 0; (at = r.out.find("Exporting:\n", at)) != std::string::npos;
       ++at) {
    ++exports;
  }
  EXPECT_EQ(exports, 2u) << r.out;
  EXPECT_THAT(r.out, HasSubstr("event_code: 30095\n"));
  EXPECT_THAT(r.out, HasSubstr("event_code: 30096\n"));
  EXPECT_THAT(r.out, HasSubstr("event_code: 2\n"));  // the shutdown record
}

// The host returns from main with an instant, a summarized and a histogram value recorded and no
// flush requested. The signal is checked too, because a crash during exit would show there.
TEST(FallbackE2eTest, ExitWithoutShutdownIsClean) {
  const auto r = Host({"instant", "1", "summ", "30000", "7", "hist", "10001", "3"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
}

TEST(FallbackE2eTest, DistinctiveTokenAppearsInNoOutput) {
  const std::string token = "tok-5f3a9c1e-distinctive";
  // The last command prints the latest batch, so a token that had found its way into a record
  // would show up in the output as well as one that was logged.
  const auto r = Host({"oauth", token, "instant", "1", "session", "last",
                       "shutdown"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr(token)));
  EXPECT_THAT(r.err, Not(HasSubstr(token)));
}

// Installs into a temporary prefix, then builds and runs a small program in C and in C++ with
// nothing but the flags pkg-config reports.
TEST(InstallE2eTest, ProgramsBuiltWithPkgConfigRun) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string prefix = dir.path() + "/prefix";
  const std::string install = Shell(std::string("'") + E2E_CMAKE +
                                  "' --install '" + E2E_BUILD_DIR +
                                  "' --prefix '" + prefix +
                                  "' --component recordbridge 2>&1");
  const std::string libdir = prefix + "/" + E2E_LIBDIR;
  struct stat st;
  // Shell gives no exit status, so the installed files are the proof of success and the
  // installer's output serves as the failure message.
  ASSERT_EQ(stat((libdir + "/librecordbridge.so").c_str(), &st), 0) << install;
  ASSERT_EQ(stat((prefix + "/include/recordbridge/recordbridge.h").c_str(), &st),
            0);

  // An assignment before a command applies to that command alone, so the prefix is used again
  // inside the $(...) of the build line.
  const std::string pc = "PKG_CONFIG_PATH='" + libdir + "/pkgconfig' ";
  const std::string flags =
      Shell(pc + "pkg-config --cflags --libs recordbridge 2>&1");
  ASSERT_THAT(flags, HasSubstr("-lrecordbridge")) << flags;
  // The include path has to lie under the temporary prefix, which shows that pkg-config did not
  // pick up some other installation.
  ASSERT_THAT(flags, HasSubstr("-I" + prefix + "/")) << flags;

  // The same text is compiled as C11 and as C++17, so it has to stay valid in both languages.
  const std::string program = R"(#include <recordbridge/recordbridge.h>
#include <stdio.h>
int main(void) {
  if (corvane_recorder_log_source() != 1518) return 1;
  if (corvane_emulator_windows_log_source() != 1518) return 1;
#ifndef E2E_NO_THREADS
  add_instant_event(30095);
  set_experiment_token("t", 1);
  shutdown_recorder();
#endif
  puts("program ran");
  return 0;
}
)";
  // For "thread" the extra flags become " -fsanitize=thread -DE2E_NO_THREADS"; an empty value adds
  // nothing.
  std::string sanitize = E2E_SANITIZE;
  std::string extra = sanitize.empty() ? "" : " -fsanitize=" + sanitize;
  // ThreadSanitizer cannot see the library's Abseil locks from a plain
  // program: it runs only the calls that start no thread.
  if (sanitize.find("thread") != std::string::npos) extra += " -DE2E_NO_THREADS";
  struct Lang {
    const char* compiler;
    const char* file;
    const char* std;
  };
  for (const Lang& lang : {Lang{"cc", "p.c", "-std=c11"},
                           Lang{"c++", "p.cc", "-std=c++17"}}) {
    SCOPED_TRACE(lang.compiler);
    const std::string src = dir.path() + "/" + lang.file;
    std::ofstream(src) << program;
    const std::string exe = src + ".out";
    // With -Wall -Werror a warning or an error prints something, so empty output stands for a
    // successful build. The rpath lets the program find the library in the temporary prefix when
    // it runs.
    const std::string build = Shell(
        pc + lang.compiler + " " + lang.std + " -Wall -Werror" + extra + " '" +
        src + "' -o '" + exe + "' $(" + pc +
        "pkg-config --cflags --libs recordbridge) -Wl,-rpath,'" + libdir +
        "' 2>&1");
    EXPECT_EQ(build, "");
    const auto r = base::testing::RunProgram(exe, {}, BaseEnv());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("program ran"));
  }
}

}  // namespace
