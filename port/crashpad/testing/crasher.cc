// A program that registers with the crash handler and then crashes (or asks
// for a dump) in a way chosen on its command line.
//
//   crashpad_crasher start <handler> <database> <mode> [<url> <ca> <file>]
//   crashpad_crasher attach <pipe> <mode>
// Either way it checks what a registered client answers (a second start
// succeeds without a spawn, the module registration succeeds) and exits 4 or
// 5 when that fails.
// mode: ud2 | abort | int3 | nullwrite | dump | forkcrash | stdin-nullwrite
//       | stdin-restart-dump | hostsegv | overflow | dump-thread
//
// With a URL the handler is started the way the crash reporter starts it:
// annotations "prod" and "ver", "--no-rate-limit", the test CA as
// "--ca-bundle=", and <file> as an attachment.
//
// Before the crash it publishes a simple annotation "crash_key" =
// "crash_value", an "exception_info" annotation holding two lines, and one
// extra memory range of 4096 bytes that starts with kMarker. "dump" asks for
// a dump without crash while a second thread waits, prints "dumped 1" (or 0)
// and exits 0. "forkcrash" forks a child that crashes (a process that did
// not register itself), prints "child signal <n>" and exits 0.
// "stdin-nullwrite" prints "armed", waits for the end of its standard input,
// then writes through a null pointer. "stdin-restart-dump" waits the same
// way, then starts a handler anew and dumps (see below). "hostsegv" installs
// a SIGSEGV handler of its own that calls abort() before it registers (so
// the crash path chains to it), lets the crash path wait at most 10 s, and
// writes through a null pointer. "overflow" recurses on the main thread
// until its stack is exhausted. "dump-thread" asks for the dump from a
// second thread while the main thread waits for it, prints "dumped 1" (or
// 0) and exits 0.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port/crashpad/annotation.h"
#include "port/crashpad/client.h"
#include "port/crashpad/crashpad_info.h"
#include "port/crashpad/simple_address_range_bag.h"
#include "port/crashpad/simple_string_dictionary.h"

namespace {

constexpr char kMarker[] = "EXTRA-RANGE-MARKER-7f3a";

crashpad::SimpleStringDictionary g_dictionary;
crashpad::SimpleAddressRangeBag g_ranges;
crashpad::StringAnnotation<16384> g_exception_info("exception_info");
char g_extra[4096];

void Publish() {
  crashpad::CrashpadInfo* info = crashpad::CrashpadInfo::GetCrashpadInfo();
  g_dictionary.SetKeyValue("crash_key", "crash_value");
  info->set_simple_annotations(&g_dictionary);
  memset(g_extra, 0x5A, sizeof(g_extra));
  memcpy(g_extra, kMarker, sizeof(kMarker));
  g_ranges.Insert(g_extra, sizeof(g_extra));
  info->set_extra_memory_ranges(&g_ranges);
  crashpad::AnnotationList::Register();
  g_exception_info.Set("first line\nsecond line");
}

__attribute__((noinline)) void CrashWithUd2() {
  asm volatile("");
  __builtin_trap();
}

__attribute__((noinline)) void CrashWithAbort() {
  asm volatile("");
  abort();
}

__attribute__((noinline)) void CrashWithInt3() {
  asm volatile("int3");
  // A breakpoint trap goes on when nobody stops the process; the handler's
  // default action has ended it before this line.
  asm volatile("");
}

__attribute__((noinline)) void CrashWithNullWrite() {
  volatile int* volatile target = nullptr;
  *target = 1;
  asm volatile("");
}

__attribute__((noinline)) bool DumpFromHere() {
  crashpad::NativeCPUContext context;
  crashpad::CaptureContext(&context);
  return crashpad::CrashpadClient::DumpWithoutCrash(context);
}

void HostSegvHandler(int) { abort(); }

volatile int g_never = -1;

// Each frame keeps 256 bytes of its own, touched at their lowest address, so
// the fault comes with the stack pointer already below the stack.
__attribute__((noinline)) int RecurseForever(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth == g_never) return 0;
  int below = RecurseForever(depth + 1);
  asm volatile("" ::: "memory");
  return below + frame[0];
}

int RunMode(const std::string& mode) {
  if (mode == "overflow") return RecurseForever(0);
  if (mode == "hostsegv") {
    crashpad::CrashpadClient::SetTimeoutsForTesting(30000, 10000);
    CrashWithNullWrite();
  }
  if (mode == "ud2") CrashWithUd2();
  if (mode == "abort") CrashWithAbort();
  if (mode == "int3") CrashWithInt3();
  if (mode == "nullwrite") CrashWithNullWrite();
  if (mode == "stdin-nullwrite") {
    printf("armed\n");
    char c;
    while (read(0, &c, 1) > 0) {
    }
    CrashWithNullWrite();
  }
  if (mode == "stdin-restart-dump") {
    // After the end of input (the test has killed the handler), start a
    // new handler from CRASHER_HANDLER / CRASHER_DATABASE and dump.
    printf("armed\n");
    char c;
    while (read(0, &c, 1) > 0) {
    }
    crashpad::CrashpadClient client;
    const char* handler = getenv("CRASHER_HANDLER");
    const char* database = getenv("CRASHER_DATABASE");
    bool started = handler && database &&
                   client.StartHandler(base::FilePath(handler),
                                       base::FilePath(database),
                                       base::FilePath(), std::string(), {}, {},
                                       true, false, {});
    printf("restarted %d\n", started ? 1 : 0);
    printf("dumped %d\n", DumpFromHere() ? 1 : 0);
    return 0;
  }
  if (mode == "forkcrash") {
    pid_t child = fork();
    if (child == 0) {
      CrashWithNullWrite();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("child signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 0;
  }
  if (mode == "dump-thread") {
    bool ok = false;
    std::thread requester([&ok] { ok = DumpFromHere(); });
    requester.join();
    printf("dumped %d\n", ok ? 1 : 0);
    return 0;
  }
  if (mode == "dump") {
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
    std::thread waiter([&] {
      std::unique_lock<std::mutex> lock(mutex);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return started; });
    }
    bool ok = DumpFromHere();
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      cv.notify_all();
    }
    waiter.join();
    printf("dumped %d\n", ok ? 1 : 0);
    return 0;
  }
  fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "hostsegv") signal(SIGSEGV, HostSegvHandler);
  }
  crashpad::CrashpadClient client;
  std::string mode;
  if ((argc == 5 || argc == 8) && std::string(argv[1]) == "start") {
    std::string url;
    std::map<std::string, std::string> annotations;
    std::vector<std::string> arguments;
    std::vector<base::FilePath> attachments;
    if (argc == 8) {
      url = argv[5];
      annotations = {{"prod", "Corvane"}, {"ver", "1.0"}};
      arguments = {"--no-rate-limit", std::string("--ca-bundle=") + argv[6]};
      attachments = {base::FilePath(argv[7])};
    }
    if (!client.StartHandler(base::FilePath(argv[2]), base::FilePath(argv[3]),
                             base::FilePath(), url, annotations, arguments,
                             true, false, attachments)) {
      fprintf(stderr, "start failed\n");
      return 3;
    }
    // Registered already: a second start spawns nothing and succeeds.
    crashpad::CrashpadClient again;
    if (!again.StartHandler(base::FilePath("/nonexistent/handler"),
                            base::FilePath(argv[3]), base::FilePath(),
                            std::string(), {}, {}, true, false, {}) ||
        again.GetHandlerIPCPipe() != client.GetHandlerIPCPipe() ||
        client.GetHandlerIPCPipe().empty()) {
      fprintf(stderr, "second start failed\n");
      return 4;
    }
    mode = argv[4];
  } else if (argc == 4 && std::string(argv[1]) == "attach") {
    std::string pipe = argv[2];
    if (!client.SetHandlerIPCPipe(std::u16string(pipe.begin(), pipe.end()))) {
      fprintf(stderr, "attach failed\n");
      return 3;
    }
    mode = argv[3];
  } else {
    fprintf(stderr, "usage: crashpad_crasher start|attach ...\n");
    return 2;
  }
  if (!client.RegisterWerModule(u"/usr/lib/libcrashwarden.so")) {
    fprintf(stderr, "module registration failed\n");
    return 5;
  }
  Publish();
  return RunMode(mode);
}
