// Logs nothing: the network library's logging and the recorder's must not
// meet in one unit.

#include "eventlog/vexil_http_client.h"

#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/substitute.h"
#include "eventlog/url.h"
#include "vexil/base/allocator.h"
#include "vexil/base/escapestring.h"
#include "vexil/base/weakreferent.h"
#include "vexil/net/windows/windowsnetworkmanager.h"

namespace corvane {
namespace eventlog {
namespace {

namespace vb = ::vexil::base;
namespace vn = ::vexil::net;

constexpr int32_t kAllocatorLifetime = 2;

// Names are compared whole and without regard to case, so "set-cookie" counts as secret just as
// "Set-Cookie" does.
bool IsSecretHeader(absl::string_view name) {
  return absl::EqualsIgnoreCase(name, "Set-Cookie") ||
         absl::EqualsIgnoreCase(name, "Set-Cookie2") ||
         absl::EqualsIgnoreCase(name, "Authorization") ||
         absl::EqualsIgnoreCase(name, "Proxy-Authorization");
}

// A raw header line for a log text: the value of a secret header is hidden.
std::string RedactedLine(const std::string& line) {
  // The name ends at the first colon: "Authorization: Bearer x" becomes "Authorization:
  // <redacted>". A line without a colon, such as "HTTP/1.1 200 OK", has no name to check and is
  // returned whole.
  const size_t colon = line.find(':');
  if (colon == std::string::npos ||
      !IsSecretHeader(absl::string_view(line).substr(0, colon))) {
    return line;
  }
  return absl::StrCat(absl::string_view(line).substr(0, colon), ": <redacted>");
}

vb::ReferentPtr<vn::NetworkInterface> MakeManager() {
  vb::AllocatorPtr allocator =
      vb::AllocationManager::GetInstance()->GetAllocatorForLifetime(
          kAllocatorLifetime);
  return vn::CreateWindowsNetworkManager(allocator.get());
}

}  // namespace

VexilHttpClient::VexilHttpClient() : VexilHttpClient(MakeManager()) {}

VexilHttpClient::VexilHttpClient(vb::ReferentPtr<vn::NetworkInterface> manager)
    : manager_(std::move(manager)) {}

VexilHttpClient::~VexilHttpClient() {
  // Cancelling comes before the release because it needs the manager. The reset then drops this
  // client's reference, after which cancel callables given out earlier can no longer lock a
  // manager that nobody else holds.
  if (manager_) manager_->CancelAllRequests();
  manager_.reset();
}

HttpClient::CancelFunction VexilHttpClient::SendPostHttpRequestAsync(
    std::string url, std::string body, std::map<std::string, std::string> headers,
    Callback done) {
  vn::RequestInfo info;
  info.method = vn::kMethodPost;
  info.headers = std::move(headers);
  info.body = std::move(body);

  absl::StatusOr<boost::urls::url> parsed = ParseUploadUrl(url);
  if (!parsed.ok()) {
    // `done` runs before the caller has received the returned callable, so a callback must not
    // depend on it. The URL is escaped because it stands between quotes in the message.
    done(absl::InternalError(absl::StrCat(
        "Cannot upload to \"", vb::EscapeString(url),
        "\": ", parsed.status().message())));
    return [] {};
  }

  // The wrapper holds only `done`: no reference to the manager or to this
  // client, so a completion never ends either.
  vn::RequestCallback callback = [done = std::move(done)](
                                     std::string response_body,
                                     vn::ResponseInfo response_info) {
    done(ToHttpResult(std::move(response_body), response_info));
  };
  const int32_t id = manager_->AddRequest(*parsed, info, std::move(callback));

  vb::WeakReferentPtr<vb::WeakReferent> weak;
  // If the cast fails, `weak` stays empty and the callable below returns at its lock without
  // cancelling.
  if (auto* referent = dynamic_cast<vb::WeakReferent*>(manager_.shareable())) {
    weak.Reset(referent);
  }
  return [weak, id]() {
    // The locked reference keeps the manager alive until CancelRequest returns, even if the client
    // is destroyed meanwhile on another thread. The cast then crosses from one base of the object
    // to the other, which needs run-time type information.
    vb::ReferentPtr<vb::WeakReferent> held = weak.Lock();
    if (!held) return;
    if (auto* manager = dynamic_cast<vn::NetworkInterface*>(held.get())) {
      manager->CancelRequest(id);
    }
  };
}

absl::StatusOr<HttpClient::HttpResponse> VexilHttpClient::ToHttpResult(
    std::string body, const vn::ResponseInfo& info) {
  // Only a missing answer becomes an error. An HTTP failure such as 400 is still an OK result, so
  // callers must check status_code themselves.
  if (info.status.type == vn::RequestStatus::kTypeNoAnswer) {
    const std::string text = ResponseInfoToString(info);
    switch (info.status.code) {
      case vn::RequestStatus::kCodeCancelled:
        return absl::CancelledError(text);
      case vn::RequestStatus::kCodeFailed:
        return absl::InternalError(text);
      default:
        return absl::UnknownError(text);
    }
  }
  HttpResponse response;
  response.status_code = info.status.code;
  response.body = std::move(body);
  if (info.headers) {
    const vn::HeaderLines& lines = info.headers->lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // A repeated name keeps its last value: "Set-Cookie: a" then "Set-Cookie: b" leaves " b".
        // The space after the colon stays part of the value.
        response.headers[line.substr(0, colon)] = line.substr(colon + 1);
      } else if (i == 0 && line.size() >= 5 &&
                 absl::StartsWith(line, "HTTP/")) {
        // The status line.
      } else {
        response.unparsed_headers.push_back(line);
      }
    }
  }
  return absl::StatusOr<HttpResponse>(std::move(response));
}

std::string VexilHttpClient::ResponseInfoToString(const vn::ResponseInfo& info) {
  std::string headers;
  if (info.headers) {
    std::vector<std::string> lines;
    for (const std::string& line : info.headers->lines()) {
      lines.push_back(RedactedLine(line));
    }
    // The separator also leads the list, so each header line starts on its own indented line;
    // without a header list the field is empty.
    headers = absl::StrCat("\n\t\t", absl::StrJoin(lines, "\n\t\t"));
  }
  return absl::Substitute(
      "ResponseInfo[id: $0, type: $1, code: $2, description: $3, headers: $4]",
      info.id, info.status.type, info.status.code,
      absl::StrCat("\"", vb::EscapeString(info.status.description), "\""),
      headers);
}

}  // namespace eventlog
}  // namespace corvane
