// The crashing host of bench/crash_bench: loads libcrashwarden.so, registers,
// touches <MiB> of heap, starts <threads> threads that wait, prints "ready",
// and once a byte arrives on standard input prints the CLOCK_MONOTONIC time
// in nanoseconds and crashes by trigger_ud2_crash.
//
//   crash_bench_child <library> <MiB> <threads>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "crashwarden/crashwarden.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return 2;
  auto reg = reinterpret_cast<decltype(&register_crash_handler_with_version)>(
      dlsym(library, "register_crash_handler_with_version"));
  auto crash = reinterpret_cast<decltype(&trigger_ud2_crash)>(
      dlsym(library, "trigger_ud2_crash"));
  auto redirect = reinterpret_cast<decltype(&redirect_stderr)>(
      dlsym(library, "redirect_stderr"));
  if (reg == nullptr || crash == nullptr || redirect == nullptr) return 2;
  redirect("Bench", "child.log");
  if (!reg("Bench", "1.0")) return 3;

  size_t bytes = static_cast<size_t>(atol(argv[2])) << 20;
  char* heap = static_cast<char*>(malloc(bytes));
  if (heap == nullptr) return 4;
  for (size_t i = 0; i < bytes; i += 4096) heap[i] = static_cast<char>(i);

  std::mutex mutex;
  std::condition_variable cv;
  bool never = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < atoi(argv[3]); ++i) {
    threads.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait(lock, [&] { return never; });
    });
  }
  printf("ready\n");
  fflush(stdout);
  char c;
  if (read(0, &c, 1) != 1) return 5;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  fflush(stdout);
  crash();
  return 6;
}
