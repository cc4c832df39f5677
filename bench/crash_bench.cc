// crashwarden through libcrashwarden.so: the time from a crash to its report
// in the database, the cost of annotation and memory-range updates, and of
// dump_status over a database of 1000 reports.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "crashwarden/crashwarden.h"
#include "port/crashpad/base/file_path.h"
#include "port/crashpad/database.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X's in place, so the template is a writable array. The caller removes the
// directory.
std::string TempDir() {
  char name[] = "/tmp/crash-bench-XXXXXX";
  if (mkdtemp(name) == nullptr) abort();
  return name;
}

// CLOCK_MONOTONIC is common to the processes of one system, so the result can be compared with the
// child's stamp. 12 s and 5 ns give 12000000005.
int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Takes one byte at a time so that nothing after the line break leaves the pipe and the next call
// starts at the next line. End of file or an error ends the line early, so a child that died
// yields an empty string.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Crash (1 GiB of touched heap, 8 waiting threads) to the .dmp's arrival in
// pending/: the child stamps CLOCK_MONOTONIC just before its crash; inotify
// sees the rename into pending/.
void BM_CrashToReport(benchmark::State& state) {
  std::string dir = TempDir();
  std::string pending = dir + "/data/Mervant/Bench/crashwarden/Crashpad/pending";
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  for (auto _ : state) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the child program. dup2 clears the flag on its
    // copies, so the child keeps its ends as descriptors 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
    pid_t child = fork();
    if (child == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(CRASH_BENCH_CHILD, CRASH_BENCH_CHILD, CRASHWARDEN_LIBRARY,
            std::to_string(state.range(0)).c_str(),
            std::to_string(state.range(1)).c_str(), nullptr);
      _exit(127);
    }
    // The parent gives up the child's ends. If it kept out[1], a child that exits early would not
    // cause an end of file and ReadLine would block.
    close(in[0]);
    close(out[1]);
    if (ReadLine(out[0]) != "ready") {
      state.SkipWithError("the child did not start");
      break;
    }
    // The watch starts after "ready", once the child has registered, and before the byte that lets
    // it crash, so a report cannot arrive unseen.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 ||
        inotify_add_watch(watch, pending.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
      state.SkipWithError("no inotify watch on pending/");
      break;
    }
    if (write(in[1], "x", 1) != 1) abort();
    int64_t stamp = atoll(ReadLine(out[0]).c_str());
    int64_t arrived = 0;
    while (arrived == 0) {
      struct pollfd p = {watch, POLLIN, 0};
      // The 30 s limit applies to each wait, not to the whole loop. A timeout leaves arrived at 0,
      // which is reported as an error below.
      if (poll(&p, 1, 30000) <= 0) break;
      alignas(struct inotify_event) char buffer[4096];
      ssize_t n = read(watch, buffer, sizeof(buffer));
      // Events vary in length: each is a header followed by len bytes of name, so the offset
      // advances by both. A failed read gives -1 and the loop is not entered.
      for (ssize_t off = 0; off < n;) {
        auto* event = reinterpret_cast<struct inotify_event*>(buffer + off);
        std::string name = event->len ? event->name : "";
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) {
          arrived = MonotonicNs();
        }
        off += sizeof(struct inotify_event) + event->len;
      }
    }
    close(watch);
    close(in[1]);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // atoll turns an empty line into 0, so a missing stamp is caught here too.
    if (arrived == 0 || stamp == 0) {
      state.SkipWithError("no report arrived");
      break;
    }
    // Manual time is given in seconds: a difference of 250000000 ns is recorded as 0.25.
    state.SetIterationTime(static_cast<double>(arrived - stamp) / 1e9);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_CrashToReport)
    ->Args({1024, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The library, loaded once, with a handler object whose start failed (no
// handler process is needed for these updates); its log lines go to a file.
struct Library {
  decltype(&update_annotation) annotate;
  decltype(&add_memory_range) add_range;
  decltype(&remove_memory_range) remove_range;
  decltype(&dump_status) status;
};

const Library& Loaded(const std::string& data_home) {
  // Built on the first call and kept for the life of the process, so later calls ignore data_home.
  // The handle is not closed, which keeps the function pointers valid.
  static Library* library = [&] {
    // Set before the library is loaded; it also replaces the directory that BM_CrashToReport left
    // in the environment and has since deleted.
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    void* handle = dlopen(CRASHWARDEN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) abort();
    auto* l = new Library;
    l->annotate = reinterpret_cast<decltype(l->annotate)>(
        dlsym(handle, "update_annotation"));
    l->add_range = reinterpret_cast<decltype(l->add_range)>(
        dlsym(handle, "add_memory_range"));
    l->remove_range = reinterpret_cast<decltype(l->remove_range)>(
        dlsym(handle, "remove_memory_range"));
    l->status = reinterpret_cast<decltype(l->status)>(dlsym(handle, "dump_status"));
    auto redirect = reinterpret_cast<decltype(&redirect_stderr)>(
        dlsym(handle, "redirect_stderr"));
    auto attach = reinterpret_cast<decltype(&attach_existing_crash_handler_with_version)>(
        dlsym(handle, "attach_existing_crash_handler_with_version"));
    redirect("Bench", "bench.log");
    attach("/nonexistent/pipe", "Bench", "1.0");
    return l;
  }();
  return *library;
}

// Set by main before the benchmarks run; the registrations below only store function pointers and
// do not read it.
std::string g_data_home;

void BM_AnnotationSetAndClear(benchmark::State& state) {
  const Library& l = Loaded(g_data_home);
  for (auto _ : state) {
    l.annotate("bench_key", "bench value of some length");
    l.annotate("bench_key", "");
  }
}
BENCHMARK(BM_AnnotationSetAndClear);

void BM_MemoryRangeAddAndRemove(benchmark::State& state) {
  const Library& l = Loaded(g_data_home);
  static char buffer[4096];
  for (auto _ : state) {
    // One iteration is an add and a remove of the same range, so the reported time is for the
    // pair.
    benchmark::DoNotOptimize(l.add_range(buffer, sizeof(buffer)));
    benchmark::DoNotOptimize(l.remove_range(buffer, sizeof(buffer)));
  }
}
BENCHMARK(BM_MemoryRangeAddAndRemove);

// 1000 reports: 600 pending, 300 uploaded, 100 skipped.
void BM_DumpStatus1000Reports(benchmark::State& state) {
  std::string database = g_data_home + "/Mervant/Bench/crashwarden/Crashpad";
  // The framework may call this function several times while it looks for an iteration count; the
  // static keeps the database at 1000 reports. A failure is remembered as well.
  static bool made = [&] {
    auto db = crashpad::CrashReportDatabase::Initialize(base::FilePath(database));
    if (!db) return false;
    for (int i = 0; i < 1000; ++i) {
      std::unique_ptr<crashpad::CrashReportDatabase::NewReport> report;
      crashpad::UUID uuid;
      if (db->PrepareNewCrashReport(&report) != 0 ||
          write(report->fd(), "MDMP", 4) != 4 ||
          db->FinishedWritingCrashReport(std::move(report), &uuid) != 0) {
        return false;
      }
      // Reports 0 to 599 stay pending, 600 to 899 are recorded as uploaded and 900 to 999 are
      // skipped. The last two groups must first be fetched for uploading, since both calls take
      // that object.
      if (i < 600) continue;
      std::unique_ptr<crashpad::CrashReportDatabase::UploadReport> upload;
      if (db->GetReportForUploading(uuid, &upload) != 0) return false;
      if (i < 900) {
        db->RecordUploadAttempt(upload.get(), true, "id");
      } else {
        db->SkipReportUpload(upload.get(), "bench");
      }
    }
    return true;
  }();
  if (!made) {
    state.SkipWithError("no database");
    return;
  }
  const Library& l = Loaded(g_data_home);
  int32_t pending = 0, uploaded = 0, skipped = 0;
  for (auto _ : state) {
    if (!l.status(&pending, &uploaded, &skipped)) {
      state.SkipWithError("dump_status failed");
      break;
    }
  }
  // The counts of the last call are shown beside the time, so a run over the wrong database is
  // visible: 600, 300 and 100 are expected.
  state.counters["pending"] = pending;
  state.counters["uploaded"] = uploaded;
  state.counters["skipped"] = skipped;
}
BENCHMARK(BM_DumpStatus1000Reports)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string dir = TempDir();
  g_data_home = dir + "/data";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
