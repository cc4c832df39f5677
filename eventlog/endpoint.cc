/*
 * Picks the upload URL by checking an environment override in steps, where each rejected override
 * logs a warning and falls back to the URL built from the compile-time host.
 */
#include "eventlog/endpoint.h"

#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "eventlog/url.h"

#ifndef RECORDBRIDGE_EVENTLOG_HOST_VALUE
#error "RECORDBRIDGE_EVENTLOG_HOST_VALUE must name the event-log host"
#endif

namespace corvane {
namespace eventlog {
namespace {

constexpr char kUrlVariable[] = "RECORDBRIDGE_EVENTLOG_URL";

}  // namespace

std::string BuiltInEventLogUrl() {
  return absl::StrCat("https://", RECORDBRIDGE_EVENTLOG_HOST_VALUE,
                      "/log?hasfast=true");
}

std::string ChooseEventLogEndpointUrl(const char* value) {
  // An empty variable counts as unset, so it brings no warning.
  if (value == nullptr || *value == '\0') return BuiltInEventLogUrl();
  auto url = ParseUploadUrl(value);
  if (!url.ok()) {
    LOG(WARNING) << kUrlVariable
                 << " is ignored: it is not an http or https URL with a valid "
                    "host; uploading to the built-in URL";
    return BuiltInEventLogUrl();
  }
  // Reads the parsed URL, so it must follow the ok() check. Any https host passes; other schemes
  // need a loopback host.
  if (url->scheme_id() != boost::urls::scheme::https && !IsLoopbackHost(*url)) {
    LOG(WARNING) << kUrlVariable
                 << " is ignored: plain http is accepted only to a loopback "
                    "address; uploading to the built-in URL";
    return BuiltInEventLogUrl();
  }
  // Returns the variable's own text, not a form rebuilt from the parsed URL.
  return value;
}

std::string EventLogEndpointUrl() {
  return ChooseEventLogEndpointUrl(std::getenv(kUrlVariable));
}

}  // namespace eventlog
}  // namespace corvane
