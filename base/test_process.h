#ifndef BASE_TEST_PROCESS_H_
#define BASE_TEST_PROCESS_H_

// Test helpers that run code in another process and collect what it writes.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace base {
namespace testing {

struct ProcessResult {
  std::string out;   // standard output
  std::string err;   // standard error
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
};

// Runs `body` in a forked child whose standard error (and output) go to
// pipes; the child exits 0 if `body` returns.
ProcessResult RunForked(const std::function<void()>& body);

// Runs `path` with `args` and the current environment changed by `env`
// (an empty value unsets the variable).
ProcessResult RunProgram(const std::string& path,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env);

// Lines of `text` without their line breaks.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing
}  // namespace base

#endif  // BASE_TEST_PROCESS_H_
