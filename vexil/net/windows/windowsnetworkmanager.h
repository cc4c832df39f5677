#ifndef VEXIL_NET_WINDOWS_WINDOWSNETWORKMANAGER_H_
#define VEXIL_NET_WINDOWS_WINDOWSNETWORKMANAGER_H_

// The network manager on the WinINet calls: one session and a pool of 20
// threads, each running one blocking exchange at a time.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "port/wininet/wininet.h"
#include "vexil/base/allocator.h"
#include "vexil/base/semaphore.h"
#include "vexil/base/shareable.h"
#include "vexil/base/weakreferent.h"
#include "vexil/base/workerpool.h"
#include "vexil/net/abstractnetworkmanager.h"

namespace vexil {
namespace net {

// A new manager allocated through `allocator` (the default allocator when
// null); its requests are allocated there too. Release the last reference
// on a thread that is not one of the manager's own (never in a callback).
base::ReferentPtr<NetworkInterface> CreateWindowsNetworkManager(base::Allocator* allocator);

// The status of a failed WinINet call with error number `error`: 0 is a good
// step, 12017 a cancellation, anything else a failure with a described number.
RequestStatus StatusFromWininetError(uint32_t error);

using HeaderMap = std::map<std::string, std::string>;

// One connect handle, shared by the requests in flight to one scheme, host
// and port; closed when the last of them lets go.
class WininetConnection : public base::WeakReferent {
 public:
  WininetConnection(port::wininet::HINTERNET handle, bool secure)
      : handle_(handle), secure_(secure) {}
  ~WininetConnection() override;

  port::wininet::HINTERNET handle() const { return handle_; }
  bool secure() const { return secure_; }

 private:
  port::wininet::HINTERNET handle_;
  bool secure_;
};

// Connections by "scheme://host:port", held weakly.
class WininetConnectionCache {
 public:
  void set_session(port::wininet::HINTERNET session) { session_ = session; }

  // A good step and a counted connection, or the failure of the connect call.
  RequestStatus GetConnection(const Url& url, base::ReferentPtr<WininetConnection>* connection);

 private:
  port::wininet::HINTERNET session_ = nullptr;
  std::map<std::string, base::WeakReferentPtr<WininetConnection>> connections_;
  std::mutex mutex_;
};

// One request's exchange, run by one pool thread from start to end.
class WininetHttpRequest : public base::Referent {
 public:
  WininetHttpRequest(base::ReferentPtr<ActiveRequest> request, const RequestInfo& info)
      : request_(std::move(request)), info_(info) {}

  // Runs the exchange and completes the request; done is posted at the end.
  void Run(WininetConnectionCache* cache, const HeaderMap& headers);

  // Marks the request cancelled; the running thread looks between steps.
  void Cancel() { cancelled_.exchange(1, std::memory_order_acq_rel); }
  base::Semaphore* done() { return &done_; }
  const base::ReferentPtr<ActiveRequest>& request() const { return request_; }
  const RequestInfo& info() const { return info_; }

 private:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire) != 0; }
  RequestStatus Exchange(const WininetConnection& connection, const HeaderMap& headers,
                         HeaderLines* lines);
  RequestStatus OpenRequest(const WininetConnection& connection);
  RequestStatus SendRequest(const HeaderMap& headers);
  RequestStatus ReadResponse(HeaderLines* lines);

  base::ReferentPtr<ActiveRequest> request_;
  RequestInfo info_;
  port::wininet::HINTERNET request_handle_ = nullptr;
  std::atomic<uint8_t> cancelled_{0};
  base::Semaphore done_{0};
};

// The manager: one session and 20 pool threads.
class WindowsNetworkManager : public AbstractNetworkManager, public base::WorkerPool::Worker {
 public:
  static constexpr uint64_t kThreadCount = 20;
  static constexpr const char* kAgent = "Vexil Network Agent";

  WindowsNetworkManager();
  ~WindowsNetworkManager() override;

  void CancelPlatformRequest(const base::ReferentPtr<ActiveRequest>& request) override;
  bool StartPlatformRequest(const base::ReferentPtr<ActiveRequest>& request,
                            const RequestInfo& info) override;
  void CancelAllPlatformRequests() override;

  void DoWork() override;
  const char* GetName() const override { return "WindowsNetworkManager"; }

  // Whether a body of `size` bytes can be sent (its length is a 32-bit count).
  static bool BodyFitsInSend(uint64_t size) { return size <= 0xFFFFFFFFull; }

  base::WorkerPool* pool_for_testing() { return &pool_; }

 private:
  // Removes finished requests; the caller holds table_mutex_.
  void PurgeFinished();

  port::wininet::HINTERNET session_handle_ = nullptr;
  WininetConnectionCache cache_;
  std::map<int32_t, base::ReferentPtr<WininetHttpRequest>> table_;
  std::mutex table_mutex_;
  std::deque<base::ReferentPtr<WininetHttpRequest>> queue_;
  std::mutex queue_mutex_;
  // Last: its threads use everything above.
  base::WorkerPool pool_;
};

}  // namespace net
}  // namespace vexil

#endif  // VEXIL_NET_WINDOWS_WINDOWSNETWORKMANAGER_H_
