#ifndef VEXIL_NET_ABSTRACTNETWORKMANAGER_H_
#define VEXIL_NET_ABSTRACTNETWORKMANAGER_H_

// The request layer of the network library: what a client hands to a
// network manager, what it gets back, and the platform-independent half of
// every manager (ids, the active-request table, logging, the failure
// simulator, cancellation and completion).

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "vexil/base/allocator.h"
#include "vexil/base/semaphore.h"
#include "vexil/base/setting.h"
#include "vexil/base/shareable.h"
#include "vexil/base/weakreferent.h"

namespace vexil {
namespace net {

// The parsed URL a request is made for; a request keeps its own `Url`.
using Url = boost::urls::url;
using UrlView = boost::urls::url_view;

// Request methods; every other value means GET.
inline constexpr int32_t kMethodGet = 0;
inline constexpr int32_t kMethodPost = 3;
inline constexpr int32_t kMethodPut = 4;
inline constexpr int32_t kMethodDelete = 5;

// A request as the caller gives it. The manager only reads it.
struct RequestInfo {
  int32_t method = kMethodGet;
  // Sorted byte by byte, so names are case-sensitive.
  std::map<std::string, std::string> headers;
  // Sent only with POST, PUT and DELETE.
  std::string body;
};

// The outcome of a request or of one step of it.
//   {1, http status, "", 0}  an HTTP answer (200 also marks a good step)
//   {1, 400, "", 0}          simulated failure or refused request
//   {0, 1, "", 0}            cancelled
//   {0, 2, text, number}     failed, with the error number behind it
struct RequestStatus {
  static constexpr int32_t kTypeNoAnswer = 0;
  static constexpr int32_t kTypeHttp = 1;
  static constexpr int32_t kCodeCancelled = 1;
  static constexpr int32_t kCodeFailed = 2;

  int32_t type = kTypeHttp;
  int32_t code = 200;
  std::string description;
  int32_t os_error = 0;

  static RequestStatus Http(int32_t code) { return RequestStatus{kTypeHttp, code, {}, 0}; }
  static RequestStatus Ok() { return Http(200); }
  static RequestStatus Cancelled() {
    return RequestStatus{kTypeNoAnswer, kCodeCancelled, {}, 0};
  }
  static RequestStatus Failed(std::string description, int32_t os_error) {
    return RequestStatus{kTypeNoAnswer, kCodeFailed, std::move(description), os_error};
  }

  bool IsCancelled() const { return type == kTypeNoAnswer && code == kCodeCancelled; }
  // An HTTP answer from 200 to 206.
  bool IsSuccess() const { return type == kTypeHttp && code >= 200 && code <= 206; }
};

bool operator==(const RequestStatus& a, const RequestStatus& b);
inline bool operator!=(const RequestStatus& a, const RequestStatus& b) { return !(a == b); }
// "{type, code, "description", os_error}".
std::ostream& operator<<(std::ostream& out, const RequestStatus& status);

// Raw response header lines in the order received, without line ends.
using HeaderLines = std::vector<std::string, base::StlAllocator<std::string>>;

// The raw header lines of one answer, shared by whoever keeps them.
class SharedHeaders : public base::Referent {
 public:
  explicit SharedHeaders(HeaderLines lines) : lines_(std::move(lines)) {}
  const HeaderLines& lines() const { return lines_; }

 private:
  HeaderLines lines_;
};

// What the completion callback gets with the body.
struct ResponseInfo {
  int32_t id = 0;
  RequestStatus status;
  // Null when the answer gave no header lines.
  base::ReferentPtr<SharedHeaders> headers;
};

// Called exactly once per request (never when empty), with the response
// body and its ResponseInfo, on the thread that completes the request.
using RequestCallback = std::function<void(std::string, ResponseInfo)>;

// The interface clients use.
class NetworkInterface {
 public:
  virtual ~NetworkInterface();
  // Starts a request. The id, or 0 when the request was completed before
  // this returns (a simulated failure or a manager that cancelled all).
  virtual int32_t AddRequest(UrlView url, const RequestInfo& info, RequestCallback callback) = 0;
  // True for id 0 or when this call completed the request as cancelled;
  // false for an unknown or already completed request.
  virtual bool CancelRequest(int32_t id) = 0;
  // Cancels every active and every later request; returns once every
  // request object of this manager is gone. Never call it from a callback.
  virtual void CancelAllRequests() = 0;
};

class AbstractNetworkManager;

// The number of a manager's live requests, shared by the manager and each
// of its requests so that a request never needs its manager to count down.
class LiveRequestCount : public base::Shareable {
 public:
  std::atomic<int32_t> value{0};
};

// One request from its acceptance to its completion.
class ActiveRequest : public base::Referent {
 public:
  ActiveRequest(int32_t id, UrlView url, RequestCallback callback,
                AbstractNetworkManager* manager);
  ~ActiveRequest() override;
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

  int32_t id() const { return id_; }
  const Url& url() const { return url_; }
  // The response body; the backend appends to it as data arrives.
  std::string* body() { return &body_; }

  // Delivers the request's one completion; true only for the call that
  // completed it. Runs the callback on the calling thread with no lock held.
  bool Complete(RequestStatus status);
  bool Complete(RequestStatus status, HeaderLines lines);

 private:
  int32_t id_;
  Url url_;
  std::string body_;
  RequestCallback callback_;
  std::atomic<bool> completed_;
  base::WeakReferentPtr<AbstractNetworkManager> manager_;
  base::ReferentPtr<LiveRequestCount> live_count_;
};

// The platform-independent half of every network manager. A backend
// implements the three platform operations.
class AbstractNetworkManager : public NetworkInterface, public base::WeakReferent {
 public:
  // A header the backend applies to each request. Mode 0 sets it, mode 1
  // adds it only when absent, other modes are skipped.
  struct DefaultHeader {
    std::string name;
    std::string value;
    uint32_t mode = 0;
  };

  AbstractNetworkManager();
  ~AbstractNetworkManager() override;
  AbstractNetworkManager(const AbstractNetworkManager&) = delete;
  AbstractNetworkManager& operator=(const AbstractNetworkManager&) = delete;

  int32_t AddRequest(UrlView url, const RequestInfo& info, RequestCallback callback) override;
  bool CancelRequest(int32_t id) override;
  void CancelAllRequests() override;

  // Called after CancelRequest completed the request as cancelled.
  virtual void CancelPlatformRequest(const base::ReferentPtr<ActiveRequest>& request) = 0;
  // Starts the exchange; false refuses the request.
  virtual bool StartPlatformRequest(const base::ReferentPtr<ActiveRequest>& request,
                                    const RequestInfo& info) = 0;
  // Called once by CancelAllRequests after every active request was cancelled.
  virtual void CancelAllPlatformRequests();

  int32_t GetLiveRequestCountForTesting() const;
  size_t GetActiveRequestCountForTesting();

 protected:
  // Applies the default headers to `headers` under the read side of their lock.
  void ApplyDefaultHeaders(std::map<std::string, std::string>* headers);

 private:
  friend class ActiveRequest;

  // Draws the simulator's next number in [0, 1); the caller holds mutex_.
  double NextFailureNumber();
  // Removes `id` from the table if it is there.
  void RemoveActiveRequest(int32_t id);

  base::ReadWriteLock default_header_lock_;
  std::vector<DefaultHeader> default_headers_;
  std::mutex mutex_;
  std::unordered_map<int32_t, base::ReferentPtr<ActiveRequest>> active_requests_;
  base::ReferentPtr<LiveRequestCount> live_count_;
  bool cancel_all_ = false;
  base::Setting<bool> log_requests_;
  base::Setting<double> simulate_failures_;
  uint32_t failure_state_ = 1;
};

// The process-wide id counter's value (the last id given). Tests only.
void SetRequestIdCounterForTesting(uint32_t value);

}  // namespace net
}  // namespace vexil

#endif  // VEXIL_NET_ABSTRACTNETWORKMANAGER_H_
