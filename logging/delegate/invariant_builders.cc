/*
 * Turns plain strings and integers into protobuf messages and, for events, passes them on to a
 * recorder. Each builder fills a fresh message and returns it by value, so calls share no state
 * and may come in any order. Texts that name an enumerator go through one lookup that falls back
 * to 0 rather than failing. The two event functions wrap the package details in a RecordDetails
 * first and leave the recording itself to the caller's recorder.
 */
#include "logging/delegate/invariant_builders.h"

#include <utility>

#include "google/protobuf/descriptor.h"

namespace corvane {
namespace logging {
namespace delegate {

namespace {

using telemetry::records::DiskInterfaceType;
using telemetry::records::GraphicsApiType;
using telemetry::records::HypervisorInvariants;

// The value of the enumerator named exactly `name`, else 0.
int EnumValueByName(const google::protobuf::EnumDescriptor* type,
                    const std::string& name) {
  // The match covers the whole string and respects case: for the disk type "SATA" finds 13, while
  // "sata" finds nothing and ends as 0.
  const google::protobuf::EnumValueDescriptor* value =
      type->FindValueByName(name);
  // The fallback gives callers no error, so an unknown name and an enumerator numbered 0 look the
  // same in the built message.
  return value != nullptr ? value->number() : 0;
}

// Copies the package details, so the caller's message stays unchanged and the result can be moved
// into the recorder.
RecordDetails WithPackage(const PackageDetails& package_details) {
  RecordDetails details;
  *details.mutable_package_details() = package_details;
  return details;
}

}  // namespace

SessionInvariants MakeOsInvariants(const std::string& os_version,
                                   const std::string& os_build) {
  SessionInvariants invariants;
  // The mutable accessor creates the sub-message and marks it present in the parent. The pointer
  // belongs to `invariants` and must not outlive it.
  auto* os = invariants.mutable_os();
  os->set_os_version(os_version);
  os->set_os_build(os_build);
  return invariants;
}

SessionInvariants MakeReleaseInvariants(const std::string& app_version) {
  SessionInvariants invariants;
  invariants.mutable_release()->set_app_version(app_version);
  return invariants;
}

SessionInvariants MakeCpuInvariants(const std::string& cpu_manufacturer,
                                    const std::string& cpu_version,
                                    int32_t num_cores,
                                    int32_t num_logical_processors,
                                    int32_t thread_count) {
  SessionInvariants invariants;
  auto* cpu = invariants.mutable_cpu();
  cpu->set_cpu_manufacturer(cpu_manufacturer);
  cpu->set_cpu_version(cpu_version);
  // The three counts share one type, so swapped arguments would still compile. They are stored as
  // given, with no range check and no comparison between them.
  cpu->set_num_cores(num_cores);
  cpu->set_num_logical_processors(num_logical_processors);
  cpu->set_thread_count(thread_count);
  return invariants;
}

SessionInvariants MakeGpuInvariants(const std::string& gpu_name,
                                    int64_t gpu_adapter_ram_bytes,
                                    const std::string& gpu_driver_version) {
  SessionInvariants invariants;
  auto* gpu = invariants.mutable_gpu();
  gpu->set_gpu_name(gpu_name);
  // The size needs 64 bits: an adapter with 4 GiB has 4294967296 bytes, which no int32_t can hold.
  gpu->set_gpu_adapter_ram_bytes(gpu_adapter_ram_bytes);
  gpu->set_gpu_driver_version(gpu_driver_version);
  return invariants;
}

SessionInvariants MakeDiskInvariants(const std::string& interface_type,
                                     int64_t disk_size_bytes) {
  SessionInvariants invariants;
  auto* disk = invariants.mutable_disk();
  // No enumerator name can begin with a digit.
  const int value =
      interface_type == "1394"
          ? telemetry::records::TYPE_1394
          : EnumValueByName(telemetry::records::DiskInterfaceType_descriptor(),
                            interface_type);
  // The cast checks nothing itself; it relies on `value` being TYPE_1394, a number from this
  // enum's descriptor, or 0. "1394" and "TYPE_1394" both arrive as 5, but "1394 " with a trailing
  // space misses both routes and arrives as 0.
  disk->set_interface_type(static_cast<DiskInterfaceType>(value));
  disk->set_disk_size_bytes(disk_size_bytes);
  return invariants;
}

SessionInvariants MakeMemoryInvariants(int64_t memory_size_bytes,
                                       int32_t clock_speed,
                                       const std::string& part_num) {
  SessionInvariants invariants;
  auto* memory = invariants.mutable_memory();
  memory->set_memory_size_bytes(memory_size_bytes);
  memory->set_clock_speed(clock_speed);
  memory->set_part_num(part_num);
  return invariants;
}

SessionInvariants MakeLocaleInvariants(const std::string& country_code,
                                       const std::string& language_code) {
  SessionInvariants invariants;
  auto* locale = invariants.mutable_locale();
  locale->set_country_code(country_code);
  locale->set_language_code(language_code);
  return invariants;
}

SessionInvariants MakeHypervisorInvariants(const std::string& hypervisor_type,
                                           const std::string& version) {
  SessionInvariants invariants;
  auto* hypervisor = invariants.mutable_hypervisor();
  // The lookup uses the enum nested in HypervisorInvariants alone, so "KVARD" gives 2 but a disk
  // name such as "SATA" gives 0.
  hypervisor->set_hypervisor_type(
      static_cast<HypervisorInvariants::HypervisorType>(EnumValueByName(
          HypervisorInvariants::HypervisorType_descriptor(), hypervisor_type)));
  hypervisor->set_version(version);
  return invariants;
}

SessionInvariants MakeGraphicsInvariants(const std::string& backend_api_type) {
  SessionInvariants invariants;
  // Here too only this enum's own names count: "API_TORVEL" gives 3, "KVARD" gives 0.
  invariants.mutable_graphics()->set_backend_api_type(
      static_cast<GraphicsApiType>(EnumValueByName(
          telemetry::records::GraphicsApiType_descriptor(), backend_api_type)));
  return invariants;
}

SessionInvariants MakeMotherboardInvariants(const std::string& manufacturer,
                                            const std::string& product) {
  SessionInvariants invariants;
  auto* motherboard = invariants.mutable_motherboard();
  motherboard->set_manufacturer(manufacturer);
  motherboard->set_product(product);
  return invariants;
}

// Leaves both version fields absent, so a reader can tell a version that was not supplied from a
// version code of 0.
PackageDetails MakePackageDetailsWithName(const std::string& package_name) {
  PackageDetails details;
  details.set_package_name(package_name);
  return details;
}

PackageDetails MakePackageDetailsWithVersion(const std::string& package_name,
                                             const std::string& version_string,
                                             int32_t version_code) {
  PackageDetails details;
  details.set_package_name(package_name);
  details.set_version_string(version_string);
  details.set_version_code(version_code);
  return details;
}

void AddInstantEventWithPackageDetails(Recorder* recorder, int64_t event_code,
                                       const PackageDetails& package_details,
                                       absl::optional<int64_t> descriptor,
                                       absl::optional<int64_t> metric) {
  // Built once ahead of the branches; exactly one of them runs and moves it away, so it must not
  // be read afterwards.
  RecordDetails details = WithPackage(package_details);
  // The descriptor is tested first, so if both optionals are set the metric is dropped without
  // notice. The test is for presence, not for value: a descriptor of 0 still takes this branch.
  if (descriptor.has_value()) {
    recorder->AddInstantEventWithDescriptor(event_code, *descriptor,
                                            std::move(details));
  } else if (metric.has_value()) {
    recorder->AddInstantEventWithMetric(event_code, *metric,
                                        std::move(details));
  } else {
    recorder->AddInstantEvent(event_code, std::move(details));
  }
}

void IncrementHistogramMetricWithPackageDetails(
    Recorder* recorder, int64_t event_code,
    const PackageDetails& package_details, int64_t value) {
  // The recorder takes the value before the details, the reverse of this function's parameters.
  // Event code and value are both int64_t, so exchanging them would compile.
  recorder->IncrementHistogramMetric(event_code, value,
                                     WithPackage(package_details));
}

}  // namespace delegate
}  // namespace logging
}  // namespace corvane
