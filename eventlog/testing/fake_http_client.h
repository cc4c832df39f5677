// An HttpClient for tests: records every request, then completes it inside
// the call, from another thread, or not at all (the test completes it).

#ifndef EVENTLOG_TESTING_FAKE_HTTP_CLIENT_H_
#define EVENTLOG_TESTING_FAKE_HTTP_CLIENT_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "eventlog/http_client.h"

namespace corvane {
namespace eventlog {
namespace testing {

// The part of the fake that the test and the client share. The test sets the mode and the answer
// here and reads back what was sent; because it is held by shared_ptr, it can still be inspected
// or completed after the client is gone.
struct FakeHttpState {
  enum class Mode { kInline, kThread, kNever };
  struct Request {
    std::string url;
    std::string body;
    std::map<std::string, std::string> headers;
  };

  // Not recursive, so callbacks run only after it is released: a callback may send another
  // request, which locks it again.
  std::mutex mu;
  Mode mode = Mode::kInline;
  // What the next completion delivers.
  absl::StatusOr<HttpClient::HttpResponse> result =
      HttpClient::HttpResponse{200, "", {}, {}};
  // kNever: a cancel completes the request as CANCELLED on the cancelling
  // thread (as the network client does).
  bool complete_on_cancel = false;
  std::vector<Request> requests;
  std::vector<HttpClient::Callback> pending;  // kNever callbacks
  // Counts calls of the returned cancel functions, including those made after the request has
  // completed.
  int cancels = 0;

  // Takes no lock, which lets SetAnswer call it while holding `mu`.
  static absl::StatusOr<HttpClient::HttpResponse> Answer(int code,
                                                         std::string body = "") {
    return HttpClient::HttpResponse{code, std::move(body), {}, {}};
  }
  void SetAnswer(int code, std::string body = "") {
    std::lock_guard<std::mutex> lock(mu);
    result = Answer(code, std::move(body));
  }
  size_t request_count() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }
  // Returns a copy made under the lock, since a later request can reallocate the vector. An index
  // past the end throws std::out_of_range.
  Request request(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return requests.at(i);
  }
  // Completes the oldest pending request (kNever) with `value`.
  void CompletePending(absl::StatusOr<HttpClient::HttpResponse> value) {
    // Moved out of the list under the lock and called after it, so each pending callback runs at
    // most once. With nothing pending, `value` is dropped.
    HttpClient::Callback done;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (pending.empty()) return;
      done = std::move(pending.front());
      pending.erase(pending.begin());
    }
    done(std::move(value));
  }
};

class FakeHttpClient : public HttpClient {
 public:
  explicit FakeHttpClient(std::shared_ptr<FakeHttpState> state)
      : state_(std::move(state)) {}
  ~FakeHttpClient() override {
    // Destroying a std::thread that was not joined ends the process. Joining also means that
    // kThread callbacks have finished once the client is gone, so such a callback must not destroy
    // the client itself.
    for (std::thread& t : threads_) t.join();
  }

  CancelFunction SendPostHttpRequestAsync(std::string url, std::string body,
                                          std::map<std::string, std::string> headers,
                                          Callback done) override {
    FakeHttpState::Mode mode;
    absl::StatusOr<HttpResponse> result = absl::UnknownError("unset");
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->requests.push_back({std::move(url), std::move(body), std::move(headers)});
      mode = state_->mode;
      result = state_->result;
      // Added under the same lock as the request, so a test that sees the request in
      // request_count() can complete it at once.
      if (mode == FakeHttpState::Mode::kNever) state_->pending.push_back(done);
    }
    switch (mode) {
      case FakeHttpState::Mode::kInline:
        // Runs before this function returns, so the caller's callback finishes before the caller
        // has its cancel function.
        done(std::move(result));
        break;
      case FakeHttpState::Mode::kThread:
        threads_.emplace_back(
            [done, result]() mutable { done(std::move(result)); });
        break;
      case FakeHttpState::Mode::kNever:
        break;
    }
    // The cancel function captures the shared state and not `this`, so it may be called after the
    // client is destroyed.
    std::shared_ptr<FakeHttpState> state = state_;
    return [state]() {
      bool complete;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        ++state->cancels;
        complete = state->complete_on_cancel;
      }
      // Called after the scope above has released the lock, because CompletePending locks the same
      // mutex.
      if (complete) state->CompletePending(absl::CancelledError("cancelled"));
    };
  }

 private:
  std::shared_ptr<FakeHttpState> state_;
  std::vector<std::thread> threads_;
};

}  // namespace testing
}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_TESTING_FAKE_HTTP_CLIENT_H_
