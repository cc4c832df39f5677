/*
 * Reads a log source number from the registry and uses it to give a recorder a new transport. The
 * reader turns each registry failure into a status, and CreateTransportFromRegistry logs that
 * status and returns early. The recorder is touched only after both the read and the creation of
 * the transport have succeeded.
 */
#include "logging/delegate/registry_util.h"

#include <memory>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "util/task/status.h"
#include "util/task/status_builder.h"

namespace corvane {
namespace logging {
namespace delegate {

namespace {

namespace reg = ::port::registry;

// Holds no data of its own, so one instance can serve all callers.
class RegistryUtilImpl : public RegistryUtil {
 public:
  absl::StatusOr<uint32_t> ReadDword(
      const RegistryValueLocation& location) override {
    absl::StatusOr<uint32_t> value = Read(location);
    if (!value.ok()) {
      return util::StatusBuilder(value.status(), UTIL_LOC)
          .ToStatusOr<uint32_t>();
    }
    return value;
  }

 private:
  static absl::StatusOr<uint32_t> Read(const RegistryValueLocation& location) {
    reg::HKEY key = nullptr;
    // KEY_WOW64_64KEY selects the 64-bit view, so a 32-bit process is not redirected to a separate
    // copy of the key.
    const reg::LONG opened = reg::RegOpenKeyExW(
        location.root_key, location.sub_key.c_str(), 0,
        reg::KEY_READ | reg::KEY_WOW64_64KEY, &key);
    if (opened != reg::ERROR_SUCCESS) {
      return util::StatusBuilder(
                 absl::NotFoundError(
                     absl::StrCat("Could not open registry key: ", opened)),
                 UTIL_LOC)
          .ToStatusOr<uint32_t>();
    }
    reg::DWORD type = 0;
    reg::BYTE data[4] = {0, 0, 0, 0};
    // On input this is the buffer's capacity. A value longer than four bytes makes the query fail,
    // so it is reported as a query error before its type is looked at.
    reg::DWORD size = sizeof data;
    const reg::LONG queried = reg::RegQueryValueExW(
        key, location.value_name.c_str(), nullptr, &type, data, &size);
    // Closed before either result is checked, so the error returns below cannot leak the handle.
    reg::RegCloseKey(key);
    if (queried != reg::ERROR_SUCCESS) {
      return util::StatusBuilder(
                 absl::InvalidArgumentError(
                     absl::StrCat("Error querying registry value: ", queried)),
                 UTIL_LOC)
          .ToStatusOr<uint32_t>();
    }
    if (type != reg::REG_DWORD) {
      return util::StatusBuilder(
                 absl::FailedPreconditionError(
                     absl::StrCat("Registry value type was not DWORD: ", type)),
                 UTIL_LOC)
          .ToStatusOr<uint32_t>();
    }
    // Joins the bytes lowest first, whatever the host's byte order: 01 02 00 00 gives 1 + 2 * 256
    // = 513. The casts come before the shifts to keep the top byte out of a signed int.
    return static_cast<uint32_t>(data[0]) |
           (static_cast<uint32_t>(data[1]) << 8) |
           (static_cast<uint32_t>(data[2]) << 16) |
           (static_cast<uint32_t>(data[3]) << 24);
  }
};

}  // namespace

RegistryUtil* GetRegistryUtil() {
  // The static is initialised once even when threads race here, and leaving it undeleted keeps it
  // usable during program exit.
  static RegistryUtil* const util = new RegistryUtilImpl;
  return util;
}

void CreateTransportFromRegistry(CorvaneRecorder* recorder) {
  LOG(INFO) << "Creating StratalogTransport from registry";
  const RegistryValueLocation location{reg::HKEY_LOCAL_MACHINE,
                                       u"SOFTWARE\\Mervant\\Ludra Games",
                                       u"LogSource"};
  absl::StatusOr<uint32_t> value = GetRegistryUtil()->ReadDword(location);
  if (!value.ok()) {
    LOG(ERROR) << "Unable to read log source value from registry: "
               << util::StatusToString(value.status());
    return;
  }
  // The same 32 bits are reread as signed, so 0xFFFFFFFF becomes -1.
  const int32_t log_source = static_cast<int32_t>(*value);
  std::unique_ptr<ludra::games::metricsrecorder::TransportInterface> transport =
      CreateTransportForLogSource(log_source);
  if (transport == nullptr) {
    LOG(ERROR) << "Unable to create StratalogTransport using log source value "
                  "read from registry: "
               << log_source;
    return;
  }
  // Ownership passes to the recorder here; `transport` is empty afterwards.
  recorder->SetTransport(std::move(transport));
  LOG(INFO) << "Successfully created StratalogTransport using log source "
               "value read from registry: "
            << log_source;
}

}  // namespace delegate
}  // namespace logging
}  // namespace corvane
