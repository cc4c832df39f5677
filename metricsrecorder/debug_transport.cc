#include "metricsrecorder/debug_transport.h"

#include <cstdio>

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace debug_transport_internal {

void WriteStdout(absl::string_view bytes) {
  if (bytes.empty()) return;
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace debug_transport_internal
}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
