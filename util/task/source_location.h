// The file and line a status builder records in a status's trace.

#ifndef UTIL_TASK_SOURCE_LOCATION_H_
#define UTIL_TASK_SOURCE_LOCATION_H_

#include <cstdint>

namespace util {

// A place in the source: a line and a constant, NUL-terminated file name.
class SourceLocation {
 public:
  constexpr SourceLocation() : line_(0), file_name_("") {}
  constexpr SourceLocation(std::uint32_t line, const char* file_name)
      : line_(line), file_name_(file_name != nullptr ? file_name : "") {}

  // The caller's own location (file name as __FILE__ gives it).
  static constexpr SourceLocation current(
      std::uint32_t line = __builtin_LINE(),
      const char* file_name = __builtin_FILE()) {
    return SourceLocation(line, file_name);
  }

  constexpr std::uint32_t line() const { return line_; }
  constexpr const char* file_name() const { return file_name_; }

 private:
  std::uint32_t line_;
  const char* file_name_;
};

}  // namespace util

#define UTIL_LOC ::util::SourceLocation(__LINE__, __FILE__)

#endif  // UTIL_TASK_SOURCE_LOCATION_H_
