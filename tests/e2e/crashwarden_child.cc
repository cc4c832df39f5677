// A host process for the end-to-end tests: loads libcrashwarden.so with
// dlopen and runs the steps named on its command line, in order.
//
//   crashwarden_child <library> <step> [<step> ...]
// Steps (arguments follow the step's name):
//   register <product> <version>      register_crash_handler_with_version
//   register-with <handler> <product> register_crash_handler (version 2.0,
//                                     product id "E2E")
//   attach <pipe> <product>           attach_existing_crash_handler_with_version;
//                                     prints "attached <0|1>"
//   annotate <key> <value>            update_annotation
//   trace <text>                      update_stack_traces
//   range                             add_memory_range over a marked buffer
//   simulate                          send_simulated_crash_report
//   status                            prints "status <pending> <uploaded>
//                                     <skipped>" (or "status failed")
//   wait-status <u> <s>               repeats status (up to 30 s) until
//                                     uploaded >= u and skipped >= s, prints it
//   ids                               prints "client <id>" and "pipe <name>"
//   fork-ud2                          forks a child that attaches with this
//                                     process's pipe name and calls
//                                     trigger_ud2_crash; prints "child signal
//                                     <n>"
//   dlclose                           dlclose (the library stays mapped)
//   ud2                               trigger_ud2_crash
//   debugbreak                        trigger_debugbreak
//   own-ud2                           an undefined instruction of this program
// Exits 0 after the last step, 3 when a step fails.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "crashwarden/crashwarden.h"

namespace {

constexpr char kMarker[] = "E2E-RANGE-MARKER-5c1d";
char g_range[4096];

struct Library {
  void* handle = nullptr;
  decltype(&::register_crash_handler) register_handler = nullptr;
  decltype(&::register_crash_handler_with_version) register_with_version = nullptr;
  decltype(&::attach_existing_crash_handler_with_version) attach = nullptr;
  decltype(&::update_annotation) annotate = nullptr;
  decltype(&::update_stack_traces) trace = nullptr;
  decltype(&::add_memory_range) add_range = nullptr;
  decltype(&::send_simulated_crash_report) simulate = nullptr;
  decltype(&::dump_status) status = nullptr;
  decltype(&::get_client_id) client_id = nullptr;
  decltype(&::get_ipc_pipe_name) pipe_name = nullptr;
  decltype(&::trigger_ud2_crash) ud2 = nullptr;
  decltype(&::trigger_debugbreak) debugbreak = nullptr;
};

template <typename F>
bool Bind(void* handle, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
  if (*out == nullptr) fprintf(stderr, "missing %s\n", name);
  return *out != nullptr;
}

bool Load(const char* path, Library* lib) {
  lib->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
  void* h = lib->handle;
  return Bind(h, "register_crash_handler", &lib->register_handler) &&
         Bind(h, "register_crash_handler_with_version", &lib->register_with_version) &&
         Bind(h, "attach_existing_crash_handler_with_version", &lib->attach) &&
         Bind(h, "update_annotation", &lib->annotate) &&
         Bind(h, "update_stack_traces", &lib->trace) &&
         Bind(h, "add_memory_range", &lib->add_range) &&
         Bind(h, "send_simulated_crash_report", &lib->simulate) &&
         Bind(h, "dump_status", &lib->status) &&
         Bind(h, "get_client_id", &lib->client_id) &&
         Bind(h, "get_ipc_pipe_name", &lib->pipe_name) &&
         Bind(h, "trigger_ud2_crash", &lib->ud2) &&
         Bind(h, "trigger_debugbreak", &lib->debugbreak);
}

std::u16string Wide(const char* text) {
  // The tests pass ASCII only.
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

__attribute__((noinline)) void OwnUd2() {
  asm volatile("");
  __builtin_trap();
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) return 2;
  Library lib;
  if (!Load(argv[1], &lib)) return 2;
  for (int i = 2; i < argc; ++i) {
    std::string step = argv[i];
    auto arg = [&](int k) -> const char* {
      return i + k < argc ? argv[i + k] : "";
    };
    bool ok = true;
    if (step == "register") {
      ok = lib.register_with_version(arg(1), arg(2));
      i += 2;
    } else if (step == "register-with") {
      std::u16string handler = Wide(arg(1)), product = Wide(arg(2));
      ok = lib.register_handler(product.c_str(), u"2.0", u"E2E",
                                      handler.c_str(), nullptr, nullptr, 0,
                                      nullptr, 0);
      i += 2;
    } else if (step == "attach") {
      printf("attached %d\n", lib.attach(arg(1), arg(2), "1.0") ? 1 : 0);
      i += 2;
    } else if (step == "annotate") {
      lib.annotate(arg(1), arg(2));
      i += 2;
    } else if (step == "trace") {
      lib.trace(arg(1));
      i += 1;
    } else if (step == "range") {
      memset(g_range, 0x5A, sizeof(g_range));
      memcpy(g_range, kMarker, sizeof(kMarker));
      ok = lib.add_range(g_range, sizeof(g_range));
    } else if (step == "simulate") {
      lib.simulate();
    } else if (step == "status" || step == "wait-status") {
      int want_u = step == "status" ? 0 : atoi(arg(1));
      int want_s = step == "status" ? 0 : atoi(arg(2));
      if (step == "wait-status") i += 2;
      int32_t p = -1, u = -1, s = -1;
      for (int tries = 0; tries < 300; ++tries) {
        ok = lib.status(&p, &u, &s);
        if (!ok || (u >= want_u && s >= want_s)) break;
        struct timespec ts = {0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
      }
      if (ok) {
        printf("status %d %d %d\n", p, u, s);
      } else {
        printf("status failed\n");
        ok = true;
      }
    } else if (step == "ids") {
      char id[64], pipe[261];
      lib.client_id(id, sizeof(id));
      lib.pipe_name(pipe, sizeof(pipe));
      printf("client %s\npipe %s\n", id, pipe);
    } else if (step == "fork-ud2") {
      char pipe[261];
      lib.pipe_name(pipe, sizeof(pipe));
      fflush(nullptr);
      pid_t child = fork();
      if (child == 0) {
        if (!lib.attach(pipe, "E2E", "1.0")) _exit(3);
        lib.ud2();
        _exit(4);
      }
      int status = 0;
      waitpid(child, &status, 0);
      printf("child signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    } else if (step == "dlclose") {
      ok = dlclose(lib.handle) == 0;
    } else if (step == "ud2") {
      lib.ud2();
    } else if (step == "debugbreak") {
      lib.debugbreak();
    } else if (step == "own-ud2") {
      OwnUd2();
    } else {
      fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
    if (!ok) {
      fprintf(stderr, "step %s failed\n", step.c_str());
      return 3;
    }
  }
  return 0;
}
