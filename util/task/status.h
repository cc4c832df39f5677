// Status values of this system: Abseil's absl::Status with its canonical
// code, extended by error spaces. A status may belong to a named space of
// codes other than the canonical ones; it then carries an error-space payload
// naming the space and its code there, while its canonical code is the
// space's mapping of that code. A status also carries a source-location
// trace (the places a status builder passed it through) and, when capture is
// on, a stack trace. Rewrites of the message keep all of that.
//
//   absl::Status s = util::MakeStatusInSpace(util::PosixErrorSpace::Get(),
//                                            ENOENT, "open failed");
//   // s.code() is NOT_FOUND; its payload names util::PosixErrorSpace, 2.
//   s = util::AnnotateStatus(s, "reading the settings");
//   // "open failed; reading the settings", space and code unchanged.
//   LOG(ERROR) << util::StatusToString(s);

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
#include "util/task/internal/status_internal.h"
#include "util/task/source_location.h"

namespace util {

class MessageSet;

// The payload helpers, under their long-standing names.
using status_internal::AppendSourceLocation;
using status_internal::DecodedErrorSpacePayload;
using status_internal::DecodeErrorSpacePayload;
using status_internal::EncodeErrorSpacePayload;
using status_internal::ErrorSpacePayloadTypeUrl;
using status_internal::GetSourceLocationTrace;
using status_internal::kStackTracePayloadTypeUrl;
using status_internal::MessageSetPayloadTypeUrl;
using status_internal::SourceLocationTraceTypeUrl;
using status_internal::TraceEntry;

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

// The text form used by every log line that shows a status:
// CODE ": " message, the printed payloads in type-URL order, and the
// source-location trace.
std::string StatusToString(const absl::Status& status);

// Stack capture of new statuses (flag util_status_save_stack_trace).
void SetSaveStackTrace(bool on);
bool SaveStackTrace();

}  // namespace util

#endif  // UTIL_TASK_STATUS_H_
