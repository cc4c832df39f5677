// HttpClient on the network library: each client owns its own network
// manager (one session, 20 worker threads) and hands every POST to it.

#ifndef EVENTLOG_VEXIL_HTTP_CLIENT_H_
#define EVENTLOG_VEXIL_HTTP_CLIENT_H_

#include <map>
#include <string>

#include "absl/status/statusor.h"
#include "eventlog/http_client.h"
#include "vexil/base/shareable.h"
#include "vexil/net/abstractnetworkmanager.h"

namespace corvane {
namespace eventlog {

class VexilHttpClient : public HttpClient {
 public:
  // A client with a new WinINet network manager.
  VexilHttpClient();
  // A client on `manager`, which must be a vexil::base::WeakReferent (every
  // network manager is) for its requests to be cancellable.
  explicit VexilHttpClient(
      vexil::base::ReferentPtr<vexil::net::NetworkInterface> manager);
  // Cancels every outstanding request of the manager (their callbacks run
  // here, as CANCELLED), then releases it.
  ~VexilHttpClient() override;

  VexilHttpClient(const VexilHttpClient&) = delete;
  VexilHttpClient& operator=(const VexilHttpClient&) = delete;

  // A URL that does not parse completes `done` at once, on this thread, with
  // INTERNAL; nothing is sent and the cancel callable does nothing.
  CancelFunction SendPostHttpRequestAsync(std::string url, std::string body,
                                          std::map<std::string, std::string> headers,
                                          Callback done) override;

  // The manager's response record for error messages; the values of cookie
  // and authorization header lines are redacted.
  static std::string ResponseInfoToString(const vexil::net::ResponseInfo& info);
  // What `done` gets for a completion of the manager.
  static absl::StatusOr<HttpResponse> ToHttpResult(
      std::string body, const vexil::net::ResponseInfo& info);

 private:
  vexil::base::ReferentPtr<vexil::net::NetworkInterface> manager_;
};

}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_VEXIL_HTTP_CLIENT_H_
