/*
 * Takes a crash-reporting library through a host session: loads it, resolves its exports into
 * typed pointers, registers a generated wrapper script as the handler, then causes one real crash
 * in a forked child and one simulated crash in this process. It then polls the library's status
 * and hands the numbers to the caller. The order matters: the data folder and the wrapper come
 * before registration, and registration before the child attaches by pipe name. A failed step
 * returns its number, 1 to 5.
 */
#include "tools/demo_crash_stage.h"

#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "crashwarden/crashwarden.h"

namespace demo {
namespace {

// Taking the types from the header's declarations creates no link dependency on the library, and a
// changed signature there shows up as a compile error at the calls.
struct Exports {
  decltype(&::register_crash_handler) register_handler = nullptr;
  decltype(&::attach_existing_crash_handler_with_version) attach = nullptr;
  decltype(&::update_annotation) annotate = nullptr;
  decltype(&::update_stack_traces) traces = nullptr;
  decltype(&::set_gpu_description) gpu = nullptr;
  decltype(&::add_memory_range) add_range = nullptr;
  decltype(&::get_client_id) client_id = nullptr;
  decltype(&::get_ipc_pipe_name) pipe_name = nullptr;
  decltype(&::trigger_ud2_crash) ud2 = nullptr;
  decltype(&::send_simulated_crash_report) simulate = nullptr;
  decltype(&::dump_status) status = nullptr;
};

template <typename F>
bool Bind(void* library, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(library, name));
  if (*out == nullptr) printf("crash stage: %s missing\n", name);
  return *out != nullptr;
}

// ASCII paths and texts only.
std::u16string Wide(const std::string& text) {
  // Each byte becomes one UTF-16 unit, so a multi-byte UTF-8 character would turn into several
  // wrong units.
  return std::u16string(text.begin(), text.end());
}

// The range is still registered after RunCrashStage returns, so the buffer needs static storage,
// not a place on the stack.
char g_marked[256] = "demo crash stage: this buffer is in every dump";

}  // namespace

int RunCrashStage(const CrashStageOptions& options, CrashStageCounts* counts) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("== crash stage\n");
  mkdir(options.work_dir.c_str(), 0700);
  std::string data = options.work_dir + "/data";
  mkdir(data.c_str(), 0700);
  // Keeps the crash data out of the user's own data folder. It is set before the library is
  // loaded, and child processes inherit it.
  setenv("XDG_DATA_HOME", data.c_str(), 1);

  // The handler beside the library, pointed at the demo's report server.
  char resolved[PATH_MAX];
  // If the path cannot be resolved, the given one is kept and dlopen reports the problem.
  std::string library_path = realpath(options.library.c_str(), resolved)
                                 ? std::string(resolved)
                                 : options.library;
  // For "/opt/x/libcrashwarden.so" the last slash is at 6, so the first 7 characters, "/opt/x/",
  // are kept. Without a slash, npos + 1 wraps to 0 and the prefix is empty.
  std::string handler =
      library_path.substr(0, library_path.rfind('/') + 1) +
      "crashpad_handler.exe";
  std::string wrapper = options.work_dir + "/crash_handler.sh";
  {
    std::ofstream out(wrapper);
    // exec lets the handler take over the shell's process and pid, and "$@" passes the library's
    // own arguments on unchanged. The added values stand in single quotes, so they must not
    // contain one.
    out << "#!/bin/sh\nexec '" << handler << "' \"$@\" '--url="
        << options.report_url << "' '--ca-bundle=" << options.ca_bundle
        << "'\n";
  }
  chmod(wrapper.c_str(), 0700);

  // RTLD_NOW makes an unresolved function fail here and not in the middle of the stage.
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    printf("crash stage: dlopen: %s\n", dlerror());
    return 1;
  }
  Exports x;
  // The chain stops at the first missing export, so only that name is printed.
  if (!Bind(library, "register_crash_handler", &x.register_handler) ||
      !Bind(library, "attach_existing_crash_handler_with_version", &x.attach) ||
      !Bind(library, "update_annotation", &x.annotate) ||
      !Bind(library, "update_stack_traces", &x.traces) ||
      !Bind(library, "set_gpu_description", &x.gpu) ||
      !Bind(library, "add_memory_range", &x.add_range) ||
      !Bind(library, "get_client_id", &x.client_id) ||
      !Bind(library, "get_ipc_pipe_name", &x.pipe_name) ||
      !Bind(library, "trigger_ud2_crash", &x.ud2) ||
      !Bind(library, "send_simulated_crash_report", &x.simulate) ||
      !Bind(library, "dump_status", &x.status)) {
    return 1;
  }

  std::u16string wide_handler = Wide(wrapper);
  const char16_t* keys[] = {u"demo"};
  const char16_t* values[] = {u"crash stage"};
  if (!x.register_handler(u"DemoHost", u"1.0", u"Corvane",
                          wide_handler.c_str(), keys, values, 1, nullptr, 0)) {
    printf("crash stage: register_crash_handler failed\n");
    return 2;
  }
  printf("registered (handler %s, reports to %s)\n", handler.c_str(),
         options.report_url.c_str());

  x.annotate("stage", "crash");
  x.gpu("Demo GPU");
  x.traces("demo stack\n#0 demo::RunCrashStage");
  if (!x.add_range(g_marked, sizeof(g_marked))) return 3;
  char id[64];
  char pipe[261];
  x.client_id(id, sizeof(id));
  x.pipe_name(pipe, sizeof(pipe));
  printf("client id %s\npipe name %s\n", id, pipe);

  // A child attaches by the pipe name and crashes.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return 4;
  if (child == 0) {
    // The forked child already has the library mapped and the pointers bound. Both exits mean that
    // no crash happened, and the parent turns either into step 4; its message shows the raw wait
    // status, so exit code 3 appears as 768.
    if (!x.attach(pipe, "DemoHost", "1.0")) _exit(3);
    x.ud2();
    _exit(4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGILL) {
    printf("crash stage: the child did not die of SIGILL (status %d)\n", status);
    return 4;
  }
  printf("child %d died of SIGILL\n", static_cast<int>(child));

  x.simulate();
  printf("simulated crash report written\n");

  // The handler uploads after each report; wait for it (20 s at most).
  int32_t pending = -1, uploaded = -1, skipped = -1;
  // 200 rounds of 100 ms make the 20 s. Running out of time is not a failure: the last pending
  // count, still above zero, goes to the caller.
  for (int i = 0; i < 200; ++i) {
    if (!x.status(&pending, &uploaded, &skipped)) return 5;
    if (pending == 0) break;
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  printf("dump_status: pending %d, uploaded %d, skipped %d\n", pending,
         uploaded, skipped);
  // Written only here, so after a failed step the caller's values are unchanged.
  counts->pending = pending;
  counts->uploaded = uploaded;
  counts->skipped = skipped;
  // The library stays loaded (and its handler registered) until exit.
  return 0;
}

}  // namespace demo
