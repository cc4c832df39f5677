/*
 * Answers exception events with a value that tests can set, and records each call. The state is
 * process-wide and atomic per variable, so counter and pointers are not updated as one unit. It
 * lasts until the reset.
 */
#include "port/crashpad/wer.h"

#include <atomic>

namespace crashpad {
namespace wer {
namespace {

std::atomic<int> g_result{-1};  // -1: no test answer set
std::atomic<int> g_calls{0};
std::atomic<void*> g_last_context{nullptr};
// Holds the caller's pointer, not a copy, so it is usable only while that structure lives.
std::atomic<const WER_RUNTIME_EXCEPTION_INFORMATION*> g_last_info{nullptr};

}  // namespace

bool ExceptionEvent(const std::vector<DWORD>& handled_exceptions,
                    void* context,
                    const WER_RUNTIME_EXCEPTION_INFORMATION* exception) {
  (void)handled_exceptions;
  g_calls.fetch_add(1);
  g_last_context.store(context);
  g_last_info.store(exception);
  // Both -1 and 0 give false.
  return g_result.load() > 0;
}

void SetExceptionEventResultForTesting(bool result) {
  g_result.store(result ? 1 : 0);
}

void ResetExceptionEventForTesting() {
  g_result.store(-1);
  g_calls.store(0);
  g_last_context.store(nullptr);
  g_last_info.store(nullptr);
}

int ExceptionEventCallsForTesting() { return g_calls.load(); }
void* LastExceptionEventContextForTesting() { return g_last_context.load(); }
const WER_RUNTIME_EXCEPTION_INFORMATION* LastExceptionEventInfoForTesting() {
  return g_last_info.load();
}

}  // namespace wer
}  // namespace crashpad
