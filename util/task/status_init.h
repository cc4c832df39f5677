// What the status library registers at load: the error spaces, the payload
// printer and the stack-trace flag.

#ifndef UTIL_TASK_STATUS_INIT_H_
#define UTIL_TASK_STATUS_INIT_H_

namespace util {

// Load-time registrations of the status library, to be run in this order.
// Each runs once however often it is called and returns its registration's
// result (always true).
bool RegisterGenericErrorSpace();
bool RegisterUnknownErrorSpace();
// The status unit: hands the flag util_status_save_stack_trace to the status
// library and installs PrintStatusPayload as Abseil's payload printer.
bool InitStatusUnit();
bool RegisterPosixErrorSpace();

// All four of the above, in order.
void InitStatusLibrary();

}  // namespace util

#endif  // UTIL_TASK_STATUS_INIT_H_
