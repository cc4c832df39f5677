// Internals of the status library: the payloads it reads and writes (their
// type URLs and the error-space payload's bytes) and the source-location
// trace that status builders append to. Code outside util/task reaches them
// through the names util/task/status.h brings into namespace util.

#ifndef UTIL_TASK_INTERNAL_STATUS_INTERNAL_H_
#define UTIL_TASK_INTERNAL_STATUS_INTERNAL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "util/task/source_location.h"

namespace util {
namespace status_internal {

// Type URLs of the payloads this library reads and writes.
absl::string_view ErrorSpacePayloadTypeUrl();
absl::string_view MessageSetPayloadTypeUrl();
// Private carrier of a status's source-location trace.
absl::string_view SourceLocationTraceTypeUrl();
// Key of the captured stack trace (present only when capture is switched on).
inline constexpr absl::string_view kStackTracePayloadTypeUrl =
    "AbslStatusStackTracePayload";

// The wire bytes of an error-space payload: code as a 32-bit varint, then the
// space name.
std::string EncodeErrorSpacePayload(absl::string_view space_name, int code);

struct DecodedErrorSpacePayload {
  std::string space_name;
  int code = 0;
};
// Reads payload bytes; nothing unless both fields are well formed.
absl::optional<DecodedErrorSpacePayload> DecodeErrorSpacePayload(
    absl::string_view bytes);

// Source-location trace, oldest first.
struct TraceEntry {
  std::string file_name;
  std::uint32_t line = 0;
  bool operator==(const TraceEntry& other) const {
    return line == other.line && file_name == other.file_name;
  }
};
std::vector<TraceEntry> GetSourceLocationTrace(const absl::Status& status);
// Appends a location; does nothing for a status with neither message nor
// payloads, or for an empty file name.
void AppendSourceLocation(absl::Status* status, SourceLocation location);

}  // namespace status_internal
}  // namespace util

#endif  // UTIL_TASK_INTERNAL_STATUS_INTERNAL_H_
