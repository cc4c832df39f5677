/*
 * Connects the status library to the process: registers its error spaces, installs the payload
 * printer and keeps the stack-trace setting in step with its flag. Each registration sits in a
 * function-local static, so repeated or concurrent calls run it once and then return the stored
 * result.
 */
#include "util/task/status_init.h"

#include "absl/flags/flag.h"
#include "absl/status/status_payload_printer.h"
#include "util/task/error_space.h"
#include "util/task/status.h"

namespace {
// Declared ahead because the flag's definition names this callback, while the callback's body
// reads the flag.
void OnSaveStackTraceUpdate();
}  // namespace

ABSL_FLAG(bool, util_status_save_stack_trace, false,
          "Capture a stack trace in every status made by the status library.")
    .OnUpdate(OnSaveStackTraceUpdate);

namespace {
void OnSaveStackTraceUpdate() {
  util::SetSaveStackTrace(absl::GetFlag(FLAGS_util_status_save_stack_trace));
}
}  // namespace

namespace util {

bool RegisterGenericErrorSpace() {
  static const bool registered =
      ErrorSpace::Register(&GenericErrorSpace::Get);
  return registered;
}

bool RegisterUnknownErrorSpace() {
  static const bool registered =
      ErrorSpace::Register(&UnknownErrorSpace::Get);
  return registered;
}

bool InitStatusUnit() {
  static const bool installed = [] {
    // Copies the flag's present value; later changes arrive through the callback.
    OnSaveStackTraceUpdate();
    absl::status_internal::SetStatusPayloadPrinter(&PrintStatusPayload);
    return true;
  }();
  return installed;
}

bool RegisterPosixErrorSpace() {
  static const bool registered = ErrorSpace::Register(&PosixErrorSpace::Get);
  return registered;
}

void InitStatusLibrary() {
  RegisterGenericErrorSpace();
  RegisterUnknownErrorSpace();
  InitStatusUnit();
  RegisterPosixErrorSpace();
}

}  // namespace util
