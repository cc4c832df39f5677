#ifndef UTIL_TASK_STATUS_H_
#define UTIL_TASK_STATUS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "util/task/error_space.h"
#include "util/task/source_location.h"

namespace util {

class MessageSet;

// Type URLs of the payloads this library reads and writes.
absl::string_view ErrorSpacePayloadTypeUrl();
absl::string_view MessageSetPayloadTypeUrl();
// Private carrier of a status's source-location trace.
absl::string_view SourceLocationTraceTypeUrl();
// Key of the captured stack trace (present only when capture is switched on).
inline constexpr absl::string_view kStackTracePayloadTypeUrl =
    "AbslStatusStackTracePayload";

// The space of a status and its code there. `space` is set for the generic
// space; otherwise `space_name` names a space still to be looked up.
struct ErrorSpaceAndCode {
  const ErrorSpace* space = nullptr;
  std::string space_name;
  int code = 0;

  // The space itself; an unregistered name gives UnknownErrorSpace.
  const ErrorSpace* Resolve() const {
    return space != nullptr ? space : ResolveErrorSpace(space_name);
  }
};

ErrorSpaceAndCode GetErrorSpaceAndCode(const absl::Status& status);

// A status with `code` of `space`. Code 0 gives OK. Outside the generic space
// the status carries an error-space payload and the canonical code given, or
// the space's mapping of `code` when none is given. `location` starts the
// status's trace (an empty file name adds nothing).
absl::Status MakeStatusInSpace(
    const ErrorSpace* space, int code, absl::string_view message,
    absl::optional<absl::StatusCode> canonical = absl::nullopt,
    SourceLocation location = SourceLocation());

// Sets (or replaces) the error-space payload of a status that is not OK;
// nothing for the generic space.
void AttachErrorSpacePayload(const ErrorSpace* space, int code,
                             absl::Status* status);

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

// The same status with another message: space, code, canonical code,
// payloads and trace are kept.
absl::Status WithMessage(const absl::Status& status, absl::string_view message);

// `message` joined to the status's own as "old; new".
absl::Status AnnotateStatus(const absl::Status& status,
                            absl::string_view message);

// Rebuilds `*status` with canonical code `expected` (0: the space's own
// mapping) when it is in a space other than generic and its canonical code
// differs.
void EnsureCanonicalCode(absl::StatusCode expected, absl::Status* status);

// Sets every payload of `from` but the error-space payload and the trace
// carrier on `to` (when `to` is not OK); stack traces are concatenated.
void CopyPayloads(const absl::Status& from, absl::Status* to);

// The payload printer: a text for the payloads this library knows.
absl::optional<std::string> PrintStatusPayload(absl::string_view type_url,
                                               const absl::Cord& payload);

std::string MessageSetToText(const MessageSet& message);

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

// The text form used by every log line that shows a status:
// CODE ": " message, the printed payloads in type-URL order, and the
// source-location trace.
std::string StatusToString(const absl::Status& status);

// Stack capture of new statuses (flag util_status_save_stack_trace).
void SetSaveStackTrace(bool on);
bool SaveStackTrace();

}  // namespace util

#endif  // UTIL_TASK_STATUS_H_
