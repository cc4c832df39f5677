/*
 * Keeps the table of requests in flight and answers each callback at most once. AddRequest draws
 * an id, then either answers at once, for a simulated failure or after a general cancel, or enters
 * the request in the table and passes it to the platform side. Completion and cancelling meet in
 * ActiveRequest::Complete, where the first to set completed_ makes the callback. mutex_ guards the
 * table and is released before a callback runs. Requests refer to the manager weakly, so they can
 * finish after it is gone.
 */
#include "vexil/net/abstractnetworkmanager.h"

#include <sched.h>

#include <ostream>
#include <utility>

#include "vexil/base/logging.h"

namespace vexil {
namespace net {
namespace {

// The last id given, shared by every manager in the process.
std::atomic<uint32_t> g_last_request_id{0};

int32_t NextRequestId() {
  // Ids from 2147483648 upwards come out as negative numbers, so a caller may compare an id with 0
  // but must not test its sign.
  uint32_t id = g_last_request_id.fetch_add(1, std::memory_order_relaxed) + 1;
  // 0 is never an id: after a wrap take the next one.
  if (id == 0) id = g_last_request_id.fetch_add(1, std::memory_order_relaxed) + 1;
  return static_cast<int32_t>(id);
}

constexpr uint64_t kGeneratorMultiplier = 48271;
constexpr uint64_t kGeneratorModulus = 2147483647;

}  // namespace

bool operator==(const RequestStatus& a, const RequestStatus& b) {
  return a.type == b.type && a.code == b.code && a.description == b.description &&
         a.os_error == b.os_error;
}

std::ostream& operator<<(std::ostream& out, const RequestStatus& status) {
  return out << "{" << status.type << ", " << status.code << ", \"" << status.description
             << "\", " << status.os_error << "}";
}

NetworkInterface::~NetworkInterface() = default;

// The manager must already be held by a ReferentPtr, because a weak reference made at count 0
// deletes the object. Without a callback completed_ starts as true, and Complete returns before it
// would call one.
ActiveRequest::ActiveRequest(int32_t id, UrlView url, RequestCallback callback,
                             AbstractNetworkManager* manager)
    : id_(id),
      url_(url),
      callback_(std::move(callback)),
      completed_(!callback_),
      manager_(manager),
      live_count_(manager->live_count_) {
  live_count_->value.fetch_add(1, std::memory_order_acq_rel);
}

ActiveRequest::~ActiveRequest() {
  // Counted down on the shared counter: the manager may be gone already.
  live_count_->value.fetch_sub(1, std::memory_order_acq_rel);
}

bool ActiveRequest::Complete(RequestStatus status) {
  return Complete(std::move(status), HeaderLines(base::StlAllocator<std::string>(GetNonNullAllocator())));
}

bool ActiveRequest::Complete(RequestStatus status, HeaderLines lines) {
  // This exchange decides between an answer and a cancel that arrive on two threads; the loser
  // leaves the body and the callback alone.
  if (completed_.exchange(true, std::memory_order_acq_rel)) return false;
  if (status.type == RequestStatus::kTypeHttp && status.code >= 401) {
    LOG(WARNING) << "Network error: " << status.code << " for url: " << url_.buffer();
  }
  // Leave the manager's table without holding the manager: the entry comes
  // out under its proxy lock while it is attached, and keeps this request
  // alive until the end of this call.
  base::ReferentPtr<ActiveRequest> entry;
  manager_.WithReferent([this, &entry](AbstractNetworkManager* manager) {
    // The order is the proxy's lock, then mutex_. Code that holds mutex_ must therefore not lock a
    // weak reference to this manager.
    std::lock_guard<std::mutex> lock(manager->mutex_);
    auto it = manager->active_requests_.find(id_);
    // The normal case for a cancel: CancelRequest has taken the entry out and holds the request
    // itself.
    if (it == manager->active_requests_.end()) return;
    entry = std::move(it->second);
    manager->active_requests_.erase(it);
  });

  ResponseInfo response;
  response.id = id_;
  response.status = std::move(status);
  if (!lines.empty()) {
    base::Allocator* allocator =
        base::AllocationManager::GetInstance()->GetAllocatorForLifetime(0).get();
    response.headers = base::ReferentPtr<SharedHeaders>(
        new (allocator) SharedHeaders(std::move(lines)));
  }
  // A cancelled request reports an empty body, even if part of it has arrived.
  if (response.status.IsCancelled()) {
    callback_(std::string(), std::move(response));
  } else {
    callback_(std::move(body_), std::move(response));
  }
  return true;
}

AbstractNetworkManager::AbstractNetworkManager()
    : live_count_(new LiveRequestCount()),
      log_requests_("/vexil/net/AbstractNetworkManager/log_requests", "", false),
      simulate_failures_("/vexil/net/AbstractNetworkManager/simulate_failures",
                         "Fail if randf() < simulate_failures.", 0.0) {}

AbstractNetworkManager::~AbstractNetworkManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries left here are released without Complete, so their callbacks are not called from here.
  if (!active_requests_.empty()) {
    LOG(WARNING) << "AbstractNetworkManager destroyed with: " << active_requests_.size()
                 << " outstanding requests.";
  }
}

// The caller holds mutex_. Two generator steps form one number from 0 to about 1, with s2 as the
// high digit and s1 as the low one in base 2147483646. From state 1, s1 is 48271, s2 is 182605794
// and the result is about 0.085. The state must not be 0: it would stay 0, and s2 - 1 would wrap.
double AbstractNetworkManager::NextFailureNumber() {
  uint64_t s1 = kGeneratorMultiplier * failure_state_ % kGeneratorModulus;
  uint64_t s2 = kGeneratorMultiplier * s1 % kGeneratorModulus;
  failure_state_ = static_cast<uint32_t>(s2);
  return (static_cast<double>(s2 - 1) * 2147483646.0 + static_cast<double>(s1 - 1)) /
         4.6116860098374533e18;
}

int32_t AbstractNetworkManager::AddRequest(UrlView url, const RequestInfo& info,
                                           RequestCallback callback) {
  if (log_requests_.GetValue()) LOG(INFO) << "Fetching: " << url.buffer();
  int32_t id = NextRequestId();
  // The request gets a copy of the callback, since the early exits below still call the caller's
  // own. There the request is dropped without having entered the table.
  base::ReferentPtr<ActiveRequest> request(
      new (GetNonNullAllocator().get()) ActiveRequest(id, url, callback, this));

  std::unique_lock<std::mutex> lock(mutex_);
  double u = NextFailureNumber();
  // At the default 0.0 this never holds, as u is not negative; at 0.25 about one request in four
  // fails.
  if (simulate_failures_.GetValue() > u) {
    // Unlocked first, because the callback may call into this manager and a std::mutex cannot be
    // locked twice by one thread.
    lock.unlock();
    if (callback) {
      LOG(INFO) << "Simulating failure of request: " << id;
      callback(std::string(), ResponseInfo{id, RequestStatus::Http(400), nullptr});
    }
    // 0 tells the caller that nothing is left to cancel, although the callback was given the real
    // id.
    return 0;
  }
  if (cancel_all_) {
    lock.unlock();
    if (callback) {
      LOG(INFO) << "Immediately cancelling network request: " << id;
      callback(std::string(), ResponseInfo{id, RequestStatus::Cancelled(), nullptr});
    }
    return 0;
  }
  // Entered before the start, so that a completion arriving before StartPlatformRequest returns
  // finds its entry to remove.
  active_requests_[id] = request;
  lock.unlock();

  if (!StartPlatformRequest(request, info)) {
    LOG(INFO) << "Bad client request: " << url.buffer();
    request->Complete(RequestStatus::Http(400));
  }
  return id;
}

bool AbstractNetworkManager::CancelRequest(int32_t id) {
  // AddRequest returns 0 for requests it has already answered, so cancelling one counts as done.
  if (id == 0) return true;
  base::ReferentPtr<ActiveRequest> request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = active_requests_.find(id);
    if (it == active_requests_.end()) return false;
    request = std::move(it->second);
    active_requests_.erase(it);
  }
  if (!request->Complete(RequestStatus::Cancelled())) return false;
  CancelPlatformRequest(request);
  return true;
}

void AbstractNetworkManager::CancelAllRequests() {
  std::vector<int32_t> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the same lock as the copying of the ids: a request is either in that list or meets
    // this flag in AddRequest.
    cancel_all_ = true;
    ids.reserve(active_requests_.size());
    for (const auto& entry : active_requests_) ids.push_back(entry.first);
  }
  // Works from a copy, because CancelRequest locks mutex_ itself and erases from the table.
  for (int32_t id : ids) {
    if (!CancelRequest(id)) LOG(INFO) << "CancelAllRequests() failed to cancel request: " << id;
  }
  // The wait below lasts until every ActiveRequest is destroyed, not merely completed. The caller
  // must not hold one, nor call this from a request's callback, since the request stays alive
  // until that callback returns.
  CancelAllPlatformRequests();
  while (live_count_->value.load(std::memory_order_acquire) != 0) sched_yield();
}

void AbstractNetworkManager::CancelAllPlatformRequests() {}

void AbstractNetworkManager::ApplyDefaultHeaders(std::map<std::string, std::string>* headers) {
  default_header_lock_.LockForRead();
  for (const DefaultHeader& header : default_headers_) {
    // Mode 0 replaces a header of the same name and mode 1 only fills a gap. With A=1 given and a
    // default of A=2, mode 0 yields 2 and mode 1 keeps 1; other modes add nothing.
    if (header.mode == 0) {
      (*headers)[header.name] = header.value;
    } else if (header.mode == 1) {
      headers->emplace(header.name, header.value);
    }
  }
  default_header_lock_.UnlockForRead();
}

int32_t AbstractNetworkManager::GetLiveRequestCountForTesting() const {
  return live_count_->value.load(std::memory_order_acquire);
}

size_t AbstractNetworkManager::GetActiveRequestCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_requests_.size();
}

// The next id is value + 1, or 1 when value is 4294967295.
void SetRequestIdCounterForTesting(uint32_t value) {
  g_last_request_id.store(value, std::memory_order_relaxed);
}

}  // namespace net
}  // namespace vexil
