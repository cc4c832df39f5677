// The upload URL of the event-log service.

#ifndef EVENTLOG_ENDPOINT_H_
#define EVENTLOG_ENDPOINT_H_

#include <string>

namespace corvane {
namespace eventlog {

// The built-in URL: https, the build's event-log host, "/log?hasfast=true".
std::string BuiltInEventLogUrl();

// The URL to upload to, read where a transport is created: the environment
// variable RECORDBRIDGE_EVENTLOG_URL when it is an https URL or an http URL
// to a loopback host, else (with one WARNING when it was set) the built-in
// URL.
std::string EventLogEndpointUrl();

// EventLogEndpointUrl for a given variable value (null: unset).
std::string ChooseEventLogEndpointUrl(const char* value);

}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_ENDPOINT_H_
