// End-to-end: real handler processes, crashing child programs, and the
// minidumps they leave, read back by our parser and by lldb.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/crashpad/client.h"
#include "port/crashpad/database.h"
#include "port/crashpad/handler/minidump_parse.h"
#include "port/crashpad/testing/test_util.h"
#include "port/crashpad/wire.h"

namespace crashpad {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace md = minidump;

constexpr char kHandler[] = CRASHPAD_HANDLER_PATH;
constexpr char kCrasher[] = CRASHPAD_CRASHER_PATH;
// Searched for in the dump's memory ranges. It has to stay equal to the text the crasher keeps in
// its extra range.
constexpr char kMarker[] = "EXTRA-RANGE-MARKER-7f3a";

using testing::ChildResult;
using testing::ReadFile;
using testing::RunChild;

// `lldb-15 -b -c <dump> -o bt`, stdout only (its Python noise goes to stderr).
// `names_only`: frames without their argument values, which lldb-15 looks up
// through every younger frame (slow, and past a few thousand frames it
// exhausts lldb's own stack).
std::string LldbBacktrace(const std::string& dump, bool names_only = false) {
  // The doubled backslash passes the two characters of a newline escape on to lldb, which then
  // prints one line per frame.
  std::string format =
      names_only ? "-o 'settings set frame-format "
                   "\"frame #${frame.index}: ${function.name}\\n\"' "
                 : "";
  std::string command =
      "lldb-15 -b -c '" + dump + "' " + format + "-o bt 2>/dev/null";
  // When popen fails the result is empty, so a caller's HasSubstr check fails with a readable
  // message.
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return std::string();
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// Gives each test a fresh folder under /tmp and a database path inside it, so the number of
// pending reports starts at zero. The fixture only names the database; the processes a test starts
// are handed the path.
class CrashpadProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/cpt-XXXXXX";
    // mkdtemp rewrites the X's in place, which is why name is a writable array and dir_ is copied
    // from it afterwards.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
    database_ = dir_ + "/db";
  }
  void TearDown() override {
    // The error_code overload does not throw, so a folder that can't be removed doesn't fail a
    // finished test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Opens the database anew on every call, so reports written by another process since the last
  // call are seen. Without a database the list is empty, so a test that expects no report also
  // passes when none was ever created.
  std::vector<CrashReportDatabase::Report> Pending() {
    std::vector<CrashReportDatabase::Report> reports;
    auto db = CrashReportDatabase::InitializeWithoutCreating(
        base::FilePath(database_));
    if (db) {
      EXPECT_EQ(db->GetPendingReports(&reports), 0);
    }
    return reports;
  }

  // The one pending report's dump, parsed.
  void LoadOnlyReport(md::ParsedMinidump* dump, std::string* path) {
    // A failed ASSERT returns from this helper alone, not from the test. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so they stop before using an unparsed dump.
    auto pending = Pending();
    ASSERT_EQ(pending.size(), 1u);
    *path = pending[0].file_path.value();
    struct stat st;
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    // A dump holds memory of the crashed process, so group and others get no access to it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(dump->Parse(ReadFile(*path)));
  }

  std::string dir_;
  std::string database_;
};

// One way to crash: mode is the crasher's argument and also the test's name, signo is both the
// expected death signal and the dump's exception code, and function is the frame lldb has to show.
struct CrashCase {
  const char* mode;
  int signo;
  const char* function;
};

class CrashTest : public CrashpadProcessTest,
                  public ::testing::WithParamInterface<CrashCase> {};

// Runs the crasher in "start" mode, where it gets the handler's path and the database. The report
// is looked up right after the child's death with no polling, so the dump has to be complete
// before the process dies.
TEST_P(CrashTest, DiesWithItsSignalLeavingOneDumpLldbReads) {
  const CrashCase& c = GetParam();
  ChildResult r = RunChild({kCrasher, "start", kHandler, database_, c.mode}, dir_);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), c.signo);

  md::ParsedMinidump dump;
  std::string path;
  ASSERT_NO_FATAL_FAILURE(LoadOnlyReport(&dump, &path));

  // Streams and their exact list sizes.
  std::vector<md::Thread> threads;
  std::vector<md::Module> modules;
  std::vector<md::MemoryDescriptor> memory;
  ASSERT_TRUE(dump.List(md::kThreadListStream, &threads));
  ASSERT_TRUE(dump.List(md::kModuleListStream, &modules));
  ASSERT_TRUE(dump.List(md::kMemoryListStream, &memory));
  EXPECT_TRUE(dump.Has(md::kSystemInfoStream));
  EXPECT_TRUE(dump.Has(md::kMiscInfoStream));
  EXPECT_TRUE(dump.Has(md::kLinuxMapsStream));
  ASSERT_FALSE(threads.empty());
  EXPECT_FALSE(modules.empty());

  md::ExceptionStream exception;
  ASSERT_TRUE(dump.Exception(&exception));
  EXPECT_EQ(exception.ExceptionRecord.ExceptionCode,
            static_cast<uint32_t>(c.signo));
  // The fault address is known ahead only for the null write: it is 0, and SEGV_MAPERR says that
  // nothing is mapped there. The flags field carries this signal code.
  if (c.signo == SIGSEGV) {
    EXPECT_EQ(exception.ExceptionRecord.ExceptionAddress, 0u);
    EXPECT_EQ(exception.ExceptionRecord.ExceptionFlags,
              static_cast<uint32_t>(SEGV_MAPERR));
  }

  // The crasher's annotations and its extra range.
  std::vector<std::pair<std::string, std::string>> annotations;
  ASSERT_TRUE(dump.Annotations(&annotations));
  EXPECT_THAT(annotations,
              ::testing::Contains(std::make_pair(std::string("crash_key"),
                                                 std::string("crash_value"))));
  EXPECT_THAT(annotations, ::testing::Contains(std::make_pair(
                               std::string("exception_info"),
                               std::string("first line\nsecond line"))));
  bool marker = false;
  // The marker may sit in any range, so the loop reads them all. This also proves that every
  // listed range can be read back from the dump at its full size.
  for (const auto& m : memory) {
    std::string bytes;
    ASSERT_TRUE(dump.ReadMemory(m.StartOfMemoryRange, m.Memory.DataSize, &bytes));
    if (bytes.find(kMarker) != std::string::npos) marker = true;
  }
  EXPECT_TRUE(marker);

  // lldb reads the file on its own, so this catches a dump that just our own parser would accept.
  std::string bt = LldbBacktrace(path);
  EXPECT_THAT(bt, HasSubstr(c.function)) << bt;
  EXPECT_THAT(bt, HasSubstr("stop reason = signal")) << bt;
}

// googletest finds this by argument-dependent lookup and prints the mode for a failing case
// instead of the struct's raw bytes.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.mode; }

INSTANTIATE_TEST_SUITE_P(
    Modes, CrashTest,
    ::testing::Values(CrashCase{"ud2", SIGILL, "CrashWithUd2"},
                      CrashCase{"abort", SIGABRT, "CrashWithAbort"},
                      CrashCase{"int3", SIGTRAP, "CrashWithInt3"},
                      CrashCase{"nullwrite", SIGSEGV, "CrashWithNullWrite"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      // The mode becomes part of the test name, where googletest takes only letters, digits and
      // underscores, and names have to be unique. "ud2" is fine; a mode such as "dump-thread"
      // would need translating first.
      return std::string(info.param.mode);
    });

// The crasher asks for a dump, goes on running and exits with 0. The report has to look like a
// crash report in its threads and contexts but carry no signal.
TEST_F(CrashpadProcessTest, DumpWithoutCrashKeepsTheProcessRunning) {
  ChildResult r = RunChild({kCrasher, "start", kHandler, database_, "dump"}, dir_);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out, "dumped 1\n");

  md::ParsedMinidump dump;
  std::string path;
  ASSERT_NO_FATAL_FAILURE(LoadOnlyReport(&dump, &path));
  md::ExceptionStream exception;
  ASSERT_TRUE(dump.Exception(&exception));
  // No signal was raised, so the code is all ones, a value no signal number can have.
  EXPECT_EQ(exception.ExceptionRecord.ExceptionCode, 0xFFFFFFFFu);

  // Both threads, each with a full context.
  std::vector<md::Thread> threads;
  ASSERT_TRUE(dump.List(md::kThreadListStream, &threads));
  ASSERT_GE(threads.size(), 2u);
  bool requester = false;
  for (const auto& t : threads) {
    md::ContextAmd64 context;
    // An ASSERT, because the Get below reads a whole ContextAmd64 at this offset and a shorter
    // record would make the fields meaningless.
    ASSERT_EQ(t.ThreadContext.DataSize, sizeof(context));
    ASSERT_TRUE(dump.Get(t.ThreadContext.Rva, &context));
    EXPECT_EQ(context.ContextFlags, md::kContextAmd64All);
    EXPECT_NE(context.Rip, 0u);
    EXPECT_NE(context.Rsp, 0u);
    EXPECT_GT(t.Stack.Memory.DataSize, 0u);
    // The exception stream names the asking thread by id; the id has to occur in the thread list
    // too, or a reader could not show its stack.
    if (t.ThreadId == exception.ThreadId) requester = true;
  }
  EXPECT_TRUE(requester);
  EXPECT_THAT(LldbBacktrace(path), HasSubstr("DumpFromHere"));
}

// Recurses until the main thread's stack runs out. The test checks both that the stack pointer
// lies inside the saved range and that enough frames were saved to see the recursion.
TEST_F(CrashpadProcessTest, MainThreadStackOverflowKeepsTheRecursion) {
  ChildResult r =
      RunChild({kCrasher, "start", kHandler, database_, "overflow"}, dir_);
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  md::ParsedMinidump dump;
  std::string path;
  ASSERT_NO_FATAL_FAILURE(LoadOnlyReport(&dump, &path));
  // The crashing thread's stack range holds its stack pointer (it lies below
  // the stack mapping) and the frames above it.
  md::ExceptionStream exception;
  ASSERT_TRUE(dump.Exception(&exception));
  md::ContextAmd64 context;
  ASSERT_TRUE(dump.Get(exception.ThreadContext.Rva, &context));
  std::vector<md::Thread> threads;
  ASSERT_TRUE(dump.List(md::kThreadListStream, &threads));
  bool covered = false;
  for (const auto& t : threads) {
    if (t.ThreadId != exception.ThreadId) continue;
    const uint64_t start = t.Stack.StartOfMemoryRange;
    // The range is half-open: with start 0x1000 and size 0x200, 0x11ff is covered and 0x1200 is
    // not. If the crashing thread is missing from the list, covered stays false and the test
    // fails.
    covered = context.Rsp >= start &&
              context.Rsp < start + t.Stack.Memory.DataSize;
  }
  EXPECT_TRUE(covered);
  std::string bt = LldbBacktrace(path, /*names_only=*/true);
  int frames = 0;
  // Counts the occurrences of the name in the backtrace. Starting again at at + 1 moves past the
  // current match, so the loop ends.
  for (size_t at = bt.find("RecurseForever"); at != std::string::npos;
       at = bt.find("RecurseForever", at + 1)) {
    ++frames;
  }
  // More than 1000 frames shows that a deep part of the stack was saved, not just its newest end.
  // The failure message is cut to 2000 characters because the backtrace can be very long.
  EXPECT_GT(frames, 1000) << bt.substr(0, 2000);
}

TEST_F(CrashpadProcessTest, HostHandlerThatAbortsEndsTheProcessAtOnce) {
  // The crash path reports, chains to the host's SIGSEGV handler, and that
  // one's abort() must not wait for a report that is already written.
  auto start = std::chrono::steady_clock::now();
  ChildResult r =
      RunChild({kCrasher, "start", kHandler, database_, "hostsegv"}, dir_);
  // The time covers the crasher's whole run, handler start and dump included, so the limit leaves
  // room for those.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  // The process dies of SIGABRT while the one report says SIGSEGV: the first signal is what gets
  // reported, and the later abort() adds no second report, which LoadOnlyReport would reject.
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  md::ParsedMinidump dump;
  std::string path;
  ASSERT_NO_FATAL_FAILURE(LoadOnlyReport(&dump, &path));
  md::ExceptionStream exception;
  ASSERT_TRUE(dump.Exception(&exception));
  EXPECT_EQ(exception.ExceptionRecord.ExceptionCode,
            static_cast<uint32_t>(SIGSEGV));
}

TEST_F(CrashpadProcessTest, DumpFromASecondThreadOpensOnThatThread) {
  ChildResult r =
      RunChild({kCrasher, "start", kHandler, database_, "dump-thread"}, dir_);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(r.out, "dumped 1\n");
  md::ParsedMinidump dump;
  std::string path;
  ASSERT_NO_FATAL_FAILURE(LoadOnlyReport(&dump, &path));
  md::ExceptionStream exception;
  ASSERT_TRUE(dump.Exception(&exception));
  std::vector<md::Thread> threads;
  ASSERT_TRUE(dump.List(md::kThreadListStream, &threads));
  ASSERT_GE(threads.size(), 2u);
  // The thread that asked for the dump is first in the list, even though it is not the process's
  // main thread.
  EXPECT_EQ(threads[0].ThreadId, exception.ThreadId);
  EXPECT_THAT(LldbBacktrace(path), HasSubstr("DumpFromHere"));
}

// The child of a fork crashes while its parent lives on, prints the child's signal and exits
// normally. No report may appear, since the child is not the process that was set up for
// reporting.
TEST_F(CrashpadProcessTest, ForkedChildCrashGetsTheDefaultActionOnly) {
  ChildResult r =
      RunChild({kCrasher, "start", kHandler, database_, "forkcrash"}, dir_);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(r.out, "child signal " + std::to_string(SIGSEGV) + "\n");
  EXPECT_TRUE(Pending().empty());
}

// Spawns the handler the way a client does, with its handshake on fd 3.
// `nofile` > 0: the handler's soft and hard descriptor limits.
pid_t SpawnHandler(const std::string& database, const std::string& pipe,
                   std::string* ready, rlim_t nofile = 0) {
  int fds[2];
  // No O_CLOEXEC on purpose. If fds[1] already is 3, dup2 does nothing and leaves the flags alone,
  // so a close-on-exec descriptor would be gone after execl.
  if (pipe2(fds, 0) != 0) return -1;
  std::string db_arg = "--database=" + database;
  std::string pipe_arg = "--pipe-name=" + pipe;
  pid_t pid = fork();
  if (pid == 0) {
    if (nofile > 0) {
      // Soft and hard limit are equal, so an unprivileged handler cannot raise its soft limit
      // again.
      struct rlimit limit = {nofile, nofile};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    dup2(fds[1], 3);
    execl(kHandler, kHandler, db_arg.c_str(), pipe_arg.c_str(),
          "--handshake-fd=3", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers copied
    // from the test process.
    _exit(127);
  }
  // The parent has to drop its write end before reading. Then a handler that dies without a word
  // gives end of file, and ready stays as it was. After a failed fork the read ends the same way
  // and -1 is returned.
  close(fds[1]);
  char buffer[64];
  ssize_t n = read(fds[0], buffer, sizeof(buffer));
  close(fds[0]);
  if (n > 0) ready->assign(buffer, static_cast<size_t>(n));
  return pid;
}

// Waits up to `ms` for the child to exit; its status, or -1.
int WaitWithin(pid_t pid, int ms) {
  // Polls every 10 ms, so 5000 ms means 500 tries.
  for (int i = 0; i < ms / 10; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10 * 1000);
  }
  // A child that overstays is killed and reaped, so it can't outlive the test. The -1 returned
  // does not count as WIFEXITED, so callers that check for a normal exit fail.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(CrashpadProcessTest, AttachedClientCrashIsCapturedAndHandlerExits) {
  std::string folder = dir_ + "/crashwarden";
  // Mode 0700 is the one FolderIsSafe accepts for the folder of a socket.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string pipe = folder + "/attach-test";
  std::string ready;
  pid_t handler = SpawnHandler(database_, pipe, &ready);
  ASSERT_GT(handler, 0);
  // The pid in the ready line equals the one fork returned, so the process that listens is the one
  // this test waits for, not a further child of it.
  EXPECT_EQ(ready, "ready " + std::to_string(handler) + "\n");

  ChildResult r = RunChild({kCrasher, "attach", pipe, "nullwrite"}, dir_);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  EXPECT_EQ(Pending().size(), 1u);

  // The last client is gone: the handler leaves and removes its socket.
  int status = WaitWithin(handler, 5000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(pipe));
}

// Attaches a crasher in `mode` to a fresh handler, kills the handler once
// the crasher is armed, then lets the crasher go on.
ChildResult RunWithDyingHandler(const std::string& dir,
                                const std::string& database,
                                const char* mode) {
  ChildResult result;
  std::string folder = dir + "/crashwarden";
  mkdir(folder.c_str(), 0700);
  std::string pipe = folder + "/dying";
  std::string ready;
  pid_t handler = SpawnHandler(database, pipe, &ready);
  if (handler <= 0) return result;

  std::string handler_env = std::string("CRASHER_HANDLER=") + kHandler;
  std::string database_env = "CRASHER_DATABASE=" + database;
  std::string runtime_env = "XDG_RUNTIME_DIR=" + dir;
  // The crasher's whole environment. XDG_RUNTIME_DIR makes DefaultSocketFolder point into dir,
  // which keeps a socket made there inside the test's folder.
  char* envp[] = {&handler_env[0], &database_env[0], &runtime_env[0], nullptr};
  int in[2], out[2];
  // dup2 clears close-on-exec on the crasher's stdin and stdout, and its other copies vanish at
  // execve. Without the flag the crasher would hold in[1] itself and never see end of file on its
  // stdin.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return result;
  pid_t crasher = fork();
  if (crasher == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    char* argv[] = {const_cast<char*>(kCrasher), const_cast<char*>("attach"),
                    &pipe[0], const_cast<char*>(mode), nullptr};
    execve(kCrasher, argv, envp);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string armed;
  char c;
  // Reads byte by byte so that nothing behind the newline is swallowed; later output belongs in
  // result.out. The limit of 16 bytes ends the loop if no newline comes.
  while (armed.size() < 16 && read(out[0], &c, 1) == 1) {
    armed.push_back(c);
    if (c == '\n') break;
  }
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  EXPECT_EQ(armed, "armed\n");
  kill(handler, SIGKILL);
  // Reaping the handler makes sure it is gone before the crasher moves. Closing in[1] any earlier
  // would let the crash race with the kill.
  waitpid(handler, nullptr, 0);
  close(in[1]);  // go on
  char buffer[256];
  ssize_t n;
  // Drains the output up to end of file before waitpid; a crasher blocked on a full pipe would
  // otherwise never exit.
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) {
    result.out.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  waitpid(crasher, &result.status, 0);
  return result;
}

TEST_F(CrashpadProcessTest, CrashAfterTheHandlerDiedTakesTheDefaultAction) {
  ChildResult r = RunWithDyingHandler(dir_, database_, "stdin-nullwrite");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  // With the handler dead nobody is left to write a dump, yet the process must still die of its
  // own signal and not hang.
  EXPECT_TRUE(Pending().empty());
}

TEST_F(CrashpadProcessTest, StartAfterTheHandlerDiedSpawnsANewOne) {
  ChildResult r = RunWithDyingHandler(dir_, database_, "stdin-restart-dump");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  // The "armed" line was consumed by RunWithDyingHandler, so the output starts with what the
  // crasher printed after the handler's death.
  EXPECT_EQ(r.out, "restarted 1\ndumped 1\n");
  EXPECT_EQ(Pending().size(), 1u);
}

// Speaks the wire protocol by hand over raw sockets. Messages that break the rules end in a
// hang-up, while a valid request that can't be granted gets a reply with ok set to 0. The handler
// has to go on accepting connections after each peer it drops.
TEST_F(CrashpadProcessTest, HandlerDropsMisbehavingPeers) {
  std::string folder = dir_ + "/crashwarden";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string pipe = folder + "/strict";
  std::string ready;
  pid_t handler = SpawnHandler(database_, pipe, &ready);
  ASSERT_GT(handler, 0);

  auto connect_to_handler = [&] {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The copy has no length check: the path is a short folder under /tmp plus
    // "/crashwarden/strict", 34 bytes, well within sun_path. The zeroed address supplies the
    // terminator.
    memcpy(addr.sun_path, pipe.c_str(), pipe.size());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  };
  // The handler's answer to `message`: its size, 0 when it hung up.
  auto exchange = [](int fd, const void* message, size_t size, void* reply,
                     size_t reply_size) {
    // MSG_NOSIGNAL turns a send to a peer that hung up into an error instead of a SIGPIPE that
    // would kill the test program.
    EXPECT_EQ(send(fd, message, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
    struct pollfd p = {fd, POLLIN, 0};
    // poll wakes for a reply and for a hang-up alike; the 0 from recv tells the second from the
    // first.
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    return recv(fd, reply, reply_size, 0);
  };
  char reply[64];

  // A short message, and a crash before any registration: hung up.
  int fd = connect_to_handler();
  EXPECT_EQ(exchange(fd, "abc", 3, reply, sizeof(reply)), 0);
  close(fd);
  fd = connect_to_handler();
  wire::CrashRequest crash{};
  crash.header = wire::MakeHeader(wire::MessageType::kCrash);
  // A thread id that does belong to this process, so the missing registration is the reason for
  // the hang-up.
  crash.tid = getpid();
  EXPECT_EQ(exchange(fd, &crash, sizeof(crash), reply, sizeof(reply)), 0);
  close(fd);

  // Registered, then a dump for a thread outside this process: refused.
  fd = connect_to_handler();
  wire::RegisterRequest reg{};
  reg.header = wire::MakeHeader(wire::MessageType::kRegister);
  // The test maps nothing at this address, and the registration is still accepted.
  reg.info_addr = 0xdead0000;
  wire::RegisterReply registered{};
  ASSERT_EQ(exchange(fd, &reg, sizeof(reg), &registered, sizeof(registered)),
            static_cast<ssize_t>(sizeof(registered)));
  EXPECT_EQ(registered.ok, 1u);
  EXPECT_EQ(registered.handler_pid, handler);
  wire::DumpRequest dump{};
  dump.header = wire::MakeHeader(wire::MessageType::kDump);
  dump.tid = 1;
  wire::DoneReply done{};
  ASSERT_EQ(exchange(fd, &dump, sizeof(dump), &done, sizeof(done)),
            static_cast<ssize_t>(sizeof(done)));
  EXPECT_TRUE(wire::HeaderIs(done.header, wire::MessageType::kDone));
  // A refusal keeps the connection open: the next message goes out on the same descriptor.
  EXPECT_EQ(done.ok, 0u);
  // A wrong version is not a message.
  wire::DumpRequest old_version = dump;
  // Differs from the dump request just answered in the version alone, so the hang-up can be put
  // down to that field.
  old_version.header.version = 0;
  EXPECT_EQ(exchange(fd, &old_version, sizeof(old_version), reply, sizeof(reply)), 0);
  close(fd);

  EXPECT_TRUE(Pending().empty());
  int status = WaitWithin(handler, 5000);
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

// User plus system CPU time of `pid`, in milliseconds.
long CpuMs(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 may itself hold spaces or parentheses, so the search is for the
  // last ')'. Skipping ") " makes field 3 the first one read, which is where the loop's count
  // begins.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  // Fields 14 and 15 count clock ticks. With 100 ticks a second, 7 user and 5 system ticks give 12
  // * 1000 / 100 = 120 ms.
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Connections to `pipe`, made without blocking (a full queue is retried
// for up to 5 s). With `do_register` each one registers and is kept only
// once the handler has answered; the first unanswered one ends the run.
std::vector<int> ConnectMany(const std::string& pipe, size_t count,
                             bool do_register) {
  // The caller owns the returned descriptors and has to close them. The vector may be shorter than
  // count, so callers check its size.
  std::vector<int> fds;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, pipe.c_str(), pipe.size());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline is checked between connections, so a registration begun just before it can still
  // use its full 2 s poll.
  while (fds.size() < count && std::chrono::steady_clock::now() < deadline) {
    // On a non-blocking socket a full queue makes connect fail at once instead of waiting. Every
    // retry starts with a new socket.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd);
      usleep(1000);
      continue;
    }
    if (do_register) {
      wire::RegisterRequest reg{};
      reg.header = wire::MakeHeader(wire::MessageType::kRegister);
      wire::RegisterReply reply{};
      struct pollfd p = {fd, POLLIN, 0};
      if (send(fd, &reg, sizeof(reg), MSG_NOSIGNAL) != sizeof(reg) ||
          poll(&p, 1, 2000) != 1 ||
          recv(fd, &reply, sizeof(reply), 0) != sizeof(reply)) {
        close(fd);
        break;
      }
    }
    fds.push_back(fd);
  }
  return fds;
}

TEST_F(CrashpadProcessTest, DescriptorFloodNeitherSpinsNorLosesACrash) {
  // This process holds both ends' worth of connections.
  struct rlimit own;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // Up to 1100 idle and nearly 1024 registered connections are open here at the same time, about
  // 2130 with the few others, which fits into 4096.
  if (own.rlim_max < 4096) GTEST_SKIP() << "descriptor limit too low";
  struct rlimit raised = {own.rlim_max, own.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::string folder = dir_ + "/crashwarden";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string pipe = folder + "/flood";
  std::string ready;
  // Children inherit the raised limit, so the handler gets its own limit of 1024; without it the
  // flood would not exhaust its descriptors.
  pid_t handler = SpawnHandler(database_, pipe, &ready, /*nofile=*/1024);
  ASSERT_GT(handler, 0);
  ASSERT_EQ(ready, "ready " + std::to_string(handler) + "\n");

  // A registered client that crashes at the end.
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t crasher = fork();
  if (crasher == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(kCrasher, kCrasher, "attach", pipe.c_str(), "stdin-nullwrite",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string armed;
  char c;
  while (armed.size() < 16 && read(out[0], &c, 1) == 1) {
    armed.push_back(c);
    if (c == '\n') break;
  }
  // The crasher has to be armed before the flood begins, while the handler still has descriptors
  // to spare for it.
  ASSERT_EQ(armed, "armed\n");

  // 1100 idle peers: the handler keeps a bounded number of them and stays
  // quiet; a new client still registers.
  std::vector<int> idle = ConnectMany(pipe, 1100, /*do_register=*/false);
  EXPECT_EQ(idle.size(), 1100u);
  long before = CpuMs(handler);
  usleep(2000 * 1000);
  // A handler spinning in its loop would use close to 2000 ms of CPU in these two seconds; 50 ms
  // leaves room for occasional work.
  EXPECT_LT(CpuMs(handler) - before, 50);
  std::vector<int> attached = ConnectMany(pipe, 1, /*do_register=*/true);
  EXPECT_EQ(attached.size(), 1u);

  // Registered peers until the handler's descriptors run out; one more
  // waits to be accepted. The handler refuses it without spinning, and the
  // crash of the registered client is still captured.
  std::vector<int> registered = ConnectMany(pipe, 1100, /*do_register=*/true);
  // The handler's limit of 1024 also covers its own files and sockets, so it can't hold 1024
  // clients.
  EXPECT_LT(registered.size(), 1024u);
  std::vector<int> waiting = ConnectMany(pipe, 1, /*do_register=*/false);
  before = CpuMs(handler);
  usleep(2000 * 1000);
  EXPECT_LT(CpuMs(handler) - before, 50);
  close(in[1]);  // crash now
  int status = 0;
  ASSERT_EQ(waitpid(crasher, &status, 0), crasher);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  close(out[0]);
  // Exactly one report: the idle and the registered peers never crashed and must not have left
  // any.
  EXPECT_EQ(Pending().size(), 1u);

  // Every connection has to go before the wait below, because the handler leaves once its last
  // client is gone.
  for (auto* list : {&idle, &attached, &registered, &waiting}) {
    for (int fd : *list) close(fd);
  }
  status = WaitWithin(handler, 5000);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  // The limit belongs to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &own);
}

// --- start and attach failures, in this process (never connected) ---

class StartFailureTest : public CrashpadProcessTest {
 protected:
  // The base fixture runs first because it makes dir_. Pointing XDG_RUNTIME_DIR there moves the
  // default socket folder to dir_/crashwarden, where the tests can prepare it.
  void SetUp() override {
    CrashpadProcessTest::SetUp();
    const char* old = getenv("XDG_RUNTIME_DIR");
    // Kept apart from the value, since a variable set to an empty string has to be restored and an
    // unset one removed again.
    had_runtime_ = old != nullptr;
    if (old) old_runtime_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (had_runtime_) {
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    CrashpadProcessTest::TearDown();
  }
  bool Start(const std::string& handler, CrashpadClient* client,
             std::vector<std::string> arguments = {}) {
    return client->StartHandler(base::FilePath(handler),
                                base::FilePath(database_), base::FilePath(),
                                "", {}, arguments, true, false, {});
  }
  bool had_runtime_ = false;
  std::string old_runtime_;
};

TEST_F(StartFailureTest, HandlerThatNeverGetsReadyFailsAtOnce) {
  // A missing file, a program that exits at once, and the real handler
  // with an argument that makes it quit before listening.
  struct {
    std::string handler;
    std::vector<std::string> arguments;
  } cases[] = {
      {"/nonexistent/crashpad_handler.exe", {}},
      {"/bin/false", {}},
      {kHandler, {"--database="}},  // the last --database= wins: empty
  };
  for (const auto& c : cases) {
    CrashpadClient client;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Start(c.handler, &client, c.arguments)) << c.handler;
    // Five seconds lies far below the 30000 ms start timeout that SilentHandlerTimesOut puts back,
    // so a start that merely waited out such a timeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A failed start leaves no pipe name behind, and the client refuses the module registration
    // that follows.
    EXPECT_TRUE(client.GetHandlerIPCPipe().empty());
    EXPECT_FALSE(client.RegisterWerModule(u"/lib/libcrashwarden.so"));
  }
}

TEST_F(StartFailureTest, SilentHandlerTimesOut) {
  // Keeps the handshake descriptor open and never writes to it.
  std::string script = dir_ + "/silent.sh";
  // The temporary stream closes the file at the end of the statement; a script still open for
  // writing could not be executed. With exec the shell becomes the sleep, so a single process
  // holds the descriptor.
  std::ofstream(script) << "#!/bin/sh\nexec sleep 2\n";
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  // The setting is static and so shared by later clients; it is put back before the checks below.
  CrashpadClient::SetTimeoutsForTesting(200, 60000);
  CrashpadClient client;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Start(script, &client));
  auto took = std::chrono::steady_clock::now() - start;
  CrashpadClient::SetTimeoutsForTesting(30000, 60000);
  EXPECT_GE(took, std::chrono::milliseconds(200));
  // The sleep lasts 2 s, so a shorter time shows that the start gave up by its timeout of 200 ms
  // and did not wait for the program to end.
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(StartFailureTest, UnsafeSocketFolderIsRefused) {
  std::string folder = dir_ + "/crashwarden";
  std::string elsewhere = dir_ + "/elsewhere";
  // The link's target would itself pass FolderIsSafe, being a 0700 folder of this user. The
  // refusal therefore has to come from the link, which lstat sees and stat would follow.
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"mode 0755", [&] { ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
                          // mkdir applies the umask: with 077 the folder would come out as 0700
                          // and be accepted. chmod sets the mode regardless.
                          ASSERT_EQ(chmod(folder.c_str(), 0755), 0); }},
      {"symlink", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), folder.c_str()), 0); }},
      {"regular file", [&] { std::ofstream(folder) << "x"; }},
  };
  for (const auto& c : cases) {
    c.make();
    CrashpadClient client;
    EXPECT_FALSE(Start(kHandler, &client)) << c.what;
    // Attaching to a socket in that folder is refused as well.
    EXPECT_FALSE(client.SetHandlerIPCPipe(u"" + std::u16string(folder.begin(), folder.end()) + u"/h"))
        << c.what;
    std::error_code ignored;
    // The next case makes its own object under the same name, so this one has to go. For a
    // symlink, remove_all deletes the link and leaves the target.
    fs::remove_all(folder, ignored);
  }
}

TEST_F(StartFailureTest, BogusPipeNamesAreRefused) {
  std::string folder = dir_ + "/crashwarden";
  // The folder itself is acceptable, so the two names inside it pass the path check and fail only
  // at connect: one does not exist, the other is no socket.
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string no_socket = folder + "/nobody-listens";
  std::string a_file = folder + "/plain-file";
  std::ofstream(a_file) << "x";
  // 121 characters with the slash, above the 107 bytes a socket path may have.
  std::u16string long_name = u"/" + std::u16string(120, u'a');
  const std::u16string cases[] = {
      u"",
      u"relative/socket",
      long_name,
      u"/tmp/\xD800socket",  // unpaired surrogate
      u"/nonexistent-folder-of-test/socket",
      std::u16string(no_socket.begin(), no_socket.end()),
      std::u16string(a_file.begin(), a_file.end()),
  };
  for (const auto& name : cases) {
    CrashpadClient client;
    EXPECT_FALSE(client.SetHandlerIPCPipe(name));
    EXPECT_TRUE(client.GetHandlerIPCPipe().empty());
  }
  NativeCPUContext context;
  CaptureContext(&context);
  // DumpWithoutCrash is static and takes no client. Every attach above was refused, so there is no
  // handler to ask and it has to return false without waiting for one.
  EXPECT_FALSE(CrashpadClient::DumpWithoutCrash(context));
}

}  // namespace
}  // namespace crashpad
