// The one parser of upload URLs: the value it gives is what the network
// manager takes.

#ifndef EVENTLOG_URL_H_
#define EVENTLOG_URL_H_

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "boost/url/url.hpp"
#include "boost/url/url_view.hpp"

namespace corvane {
namespace eventlog {

// An absolute http or https URL with a host. A registered-name host is mapped
// to ASCII by UTS #46 (nontransitional, with the bidi and CONTEXTJ checks);
// IP literals stay as written. A URL that does not parse, another scheme, no
// host or a name that does not map is INTERNAL with the reason (the
// URL itself is left to the caller to name).
absl::StatusOr<boost::urls::url> ParseUploadUrl(absl::string_view text);

// Whether `url`'s host is a loopback address: 127.0.0.0/8, "localhost" (any
// case) or [::1].
bool IsLoopbackHost(const boost::urls::url_view& url);

}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_URL_H_
