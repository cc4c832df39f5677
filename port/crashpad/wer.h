// The Windows Error Reporting side of the crash reporter. There is no such
// service on this platform: the exception-event routine is called only by
// code written for it (the error-reporting callbacks), never by the system,
// and claims no crash.
#ifndef PORT_CRASHPAD_WER_H_
#define PORT_CRASHPAD_WER_H_

#include <stdint.h>

#include <vector>

// The Windows names the callbacks use, with their Windows sizes.
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int32_t HRESULT;

#ifndef PORT_WER_RUNTIME_EXCEPTION_INFORMATION_DEFINED
#define PORT_WER_RUNTIME_EXCEPTION_INFORMATION_DEFINED
// What the error-reporting service would hand over about a crashed process.
// Only the leading fields are modelled; nothing on this platform fills it.
struct WER_RUNTIME_EXCEPTION_INFORMATION {
  DWORD dwSize;
  void* hProcess;
  void* hThread;
  BOOL bIsFatal;
  DWORD dwReserved;
};
typedef WER_RUNTIME_EXCEPTION_INFORMATION* PWER_RUNTIME_EXCEPTION_INFORMATION;
#endif

namespace crashpad {
namespace wer {

// Whether the crashed process described by `exception` was dumped. An empty
// `handled_exceptions` filters no exception code out. Always false here,
// unless a test has set an answer; arguments are not dereferenced.
bool ExceptionEvent(const std::vector<DWORD>& handled_exceptions,
                    void* context,
                    const WER_RUNTIME_EXCEPTION_INFORMATION* exception);

// Makes ExceptionEvent answer `result` and record its arguments (tests).
// Reset with ResetExceptionEventForTesting.
void SetExceptionEventResultForTesting(bool result);
void ResetExceptionEventForTesting();
// Number of ExceptionEvent calls since the last reset, and the last call's
// arguments.
int ExceptionEventCallsForTesting();
void* LastExceptionEventContextForTesting();
const WER_RUNTIME_EXCEPTION_INFORMATION* LastExceptionEventInfoForTesting();

}  // namespace wer
}  // namespace crashpad

#endif  // PORT_CRASHPAD_WER_H_
