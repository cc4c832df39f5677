// Test helpers shared by the manager's tests: an inbox that collects
// deliveries from any thread, and a gate that holds threads until opened.
#ifndef VEXIL_NET_WINDOWS_MANAGER_TEST_UTIL_H_
#define VEXIL_NET_WINDOWS_MANAGER_TEST_UTIL_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vexil/net/abstractnetworkmanager.h"

namespace vexil {
namespace net {
namespace testing_util {

struct Delivery {
  std::string body;
  ResponseInfo info;
  std::vector<std::string> lines;
};

// Collects deliveries from any thread.
class Inbox {
 public:
  RequestCallback Callback() {
    return [this](std::string body, ResponseInfo info) {
      Delivery d{std::move(body), info, {}};
      if (info.headers) d.lines.assign(info.headers->lines().begin(), info.headers->lines().end());
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(std::move(d));
      cv_.notify_all();
    };
  }
  std::vector<Delivery> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Delivery> got_;
};

// Holds the threads that pass it (layer calls, server handlers) until opened.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void WaitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace testing_util
}  // namespace net
}  // namespace vexil

#endif  // VEXIL_NET_WINDOWS_MANAGER_TEST_UTIL_H_
