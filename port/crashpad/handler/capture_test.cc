// Capturing a live child process: the child must not notice, not even a
// signal that arrives while its threads are being suspended.
#include "port/crashpad/handler/capture.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gtest/gtest.h"

namespace crashpad {
namespace handler {
namespace {

volatile sig_atomic_t g_received = 0;
void CountSignal(int) { g_received = g_received + 1; }

TEST(CaptureTest, SignalsArrivingDuringTheSuspendAreNotLost) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers the child's handlers and merges queued signals.
  GTEST_SKIP() << "signal counting is not exact under ThreadSanitizer";
#endif
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Counts queued signals while it runs, until told to report.
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = CountSignal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGRTMIN, &action, nullptr);
    fcntl(to_child[0], F_SETFL, O_NONBLOCK);
    char c = 'r';
    if (write(from_child[1], &c, 1) != 1) _exit(1);
    while (read(to_child[0], &c, 1) != 1) {
    }
    usleep(100 * 1000);  // the last queued signals
    int received = g_received;
    if (write(from_child[1], &received, sizeof(received)) != sizeof(received))
      _exit(1);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(from_child[0], &c, 1), 1);

  // Real-time signals queue: each one sent must be received once.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    union sigval value;
    value.sival_int = 0;
    while (!stop) {
      if (sigqueue(child, SIGRTMIN, value) == 0) {
        ++sent;
      } else {
        usleep(10);
      }
    }
  });
  int captured = 0;
  for (int i = 0; i < 200; ++i) {
    CaptureRequest request;
    request.pid = child;
    request.tid = child;
    std::string dump;
    if (CaptureProcess(request, Limits(), &dump, nullptr)) ++captured;
  }
  stop = true;
  sender.join();
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int received = -1;
  ASSERT_EQ(read(from_child[0], &received, sizeof(received)),
            static_cast<ssize_t>(sizeof(received)));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(captured, 200);
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(received, sent.load());
}

}  // namespace
}  // namespace handler
}  // namespace crashpad
