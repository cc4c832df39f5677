// The upload's HTTP interface: one asynchronous POST whose result arrives in
// a callback.

#ifndef EVENTLOG_HTTP_CLIENT_H_
#define EVENTLOG_HTTP_CLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace corvane {
namespace eventlog {

class HttpClient {
 public:
  // An HTTP answer, whatever its status code.
  struct HttpResponse {
    int32_t status_code = 0;
    std::string body;
    // Header name to value as received (case-sensitive names; a later line
    // with the same name wins; values keep the blank after the colon).
    std::map<std::string, std::string> headers;
    // Raw header lines that did not split into a name and a value.
    std::vector<std::string> unparsed_headers;
  };
  // An HTTP answer, or CANCELLED, INTERNAL or UNKNOWN when none came.
  using Callback = std::function<void(absl::StatusOr<HttpResponse>)>;
  // Cancels the request (calling it when the request is over does nothing).
  using CancelFunction = std::function<void()>;

  virtual ~HttpClient() = default;

  // Posts `body` to `url` with `headers`. `done` is called exactly once: on
  // the thread that completes the request, which may be the calling thread
  // before this returns. Callers hold no lock across this call.
  virtual CancelFunction SendPostHttpRequestAsync(
      std::string url, std::string body,
      std::map<std::string, std::string> headers, Callback done) = 0;
};

}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_HTTP_CLIENT_H_
