// Messages built from the plain values of the library's exports: one
// SessionInvariants sub-message per invariant setter, and the package details
// that the exports with a package name attach to an event.
//
// Every field a builder receives is set (present) whatever its value; fields
// it does not receive stay absent. Texts are byte strings already copied from
// the caller (empty for a null pointer).

#ifndef LOGGING_DELEGATE_INVARIANT_BUILDERS_H_
#define LOGGING_DELEGATE_INVARIANT_BUILDERS_H_

#include <cstdint>
#include <string>

#include "absl/types/optional.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/metrics_recorder.h"

namespace corvane {
namespace logging {
namespace delegate {

using telemetry::records::PackageDetails;
using telemetry::records::RecordDetails;
using telemetry::records::SessionInvariants;
using Recorder = ludra::games::metricsrecorder::MetricsRecorder<RecordDetails>;

SessionInvariants MakeOsInvariants(const std::string& os_version,
                                   const std::string& os_build);
SessionInvariants MakeReleaseInvariants(const std::string& app_version);
SessionInvariants MakeCpuInvariants(const std::string& cpu_manufacturer,
                                    const std::string& cpu_version,
                                    int32_t num_cores,
                                    int32_t num_logical_processors,
                                    int32_t thread_count);
SessionInvariants MakeGpuInvariants(const std::string& gpu_name,
                                    int64_t gpu_adapter_ram_bytes,
                                    const std::string& gpu_driver_version);
// `interface_type` names a DiskInterfaceType enumerator; "1394" also gives
// TYPE_1394. An unknown name gives 0.
SessionInvariants MakeDiskInvariants(const std::string& interface_type,
                                     int64_t disk_size_bytes);
SessionInvariants MakeMemoryInvariants(int64_t memory_size_bytes,
                                       int32_t clock_speed,
                                       const std::string& part_num);
SessionInvariants MakeLocaleInvariants(const std::string& country_code,
                                       const std::string& language_code);
// `hypervisor_type` names a HypervisorInvariants.HypervisorType enumerator.
SessionInvariants MakeHypervisorInvariants(const std::string& hypervisor_type,
                                           const std::string& version);
// `backend_api_type` names a GraphicsApiType enumerator.
SessionInvariants MakeGraphicsInvariants(const std::string& backend_api_type);
SessionInvariants MakeMotherboardInvariants(const std::string& manufacturer,
                                            const std::string& product);

PackageDetails MakePackageDetailsWithName(const std::string& package_name);
PackageDetails MakePackageDetailsWithVersion(const std::string& package_name,
                                             const std::string& version_string,
                                             int32_t version_code);

// Records an instant event whose details hold only the package details:
// with a descriptor, with a metric (at most one of the two), or plain.
void AddInstantEventWithPackageDetails(Recorder* recorder, int64_t event_code,
                                       const PackageDetails& package_details,
                                       absl::optional<int64_t> descriptor,
                                       absl::optional<int64_t> metric);
void IncrementHistogramMetricWithPackageDetails(
    Recorder* recorder, int64_t event_code,
    const PackageDetails& package_details, int64_t value);

}  // namespace delegate
}  // namespace logging
}  // namespace corvane

#endif  // LOGGING_DELEGATE_INVARIANT_BUILDERS_H_
