/*
 * Checks the builders for field presence, enum lookup and package details. Presence is read
 * through protobuf reflection, which tells a field set to an empty or zero value from one never
 * set. The first two tests run tables of cases, with a trace that names the failing row.
 */
#include "logging/delegate/invariant_builders.h"

#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane {
namespace logging {
namespace delegate {
namespace {

// Names of the present fields of the one sub-message a builder set.
std::set<std::string> PresentFields(const SessionInvariants& invariants,
                                    std::string* which) {
  // ListFields reports a field with explicit presence once it has been set, even to "" or 0, which
  // is what these tests need to see.
  std::vector<const google::protobuf::FieldDescriptor*> top;
  invariants.GetReflection()->ListFields(invariants, &top);
  EXPECT_EQ(top.size(), 1u);
  // EXPECT_EQ does not stop the function, so this return keeps top[0] from being read when nothing
  // is set. `which` then stays as the caller passed it.
  if (top.size() != 1) return {};
  *which = top[0]->name();
  const auto& sub = invariants.GetReflection()->GetMessage(invariants, top[0]);
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  sub.GetReflection()->ListFields(sub, &fields);
  std::set<std::string> names;
  for (const auto* f : fields) names.insert(f->name());
  return names;
}

// Every argument in the table is empty or zero, so a builder that skipped default values would
// lose fields and fail here.
TEST(InvariantBuildersTest, EachBuilderSetsExactlyItsFieldsEvenWhenEmpty) {
  struct Case {
    SessionInvariants built;
    std::string sub;
    std::set<std::string> fields;
  };
  const Case cases[] = {
      {MakeOsInvariants("", ""), "os", {"os_version", "os_build"}},
      {MakeReleaseInvariants(""), "release", {"app_version"}},
      {MakeCpuInvariants("", "", 0, 0, 0), "cpu",
       {"cpu_manufacturer", "cpu_version", "num_cores",
        "num_logical_processors", "thread_count"}},
      {MakeGpuInvariants("", 0, ""), "gpu",
       {"gpu_name", "gpu_adapter_ram_bytes", "gpu_driver_version"}},
      {MakeDiskInvariants("", 0), "disk", {"interface_type", "disk_size_bytes"}},
      {MakeMemoryInvariants(0, 0, ""), "memory",
       {"memory_size_bytes", "clock_speed", "part_num"}},
      {MakeLocaleInvariants("", ""), "locale", {"country_code", "language_code"}},
      {MakeHypervisorInvariants("", ""), "hypervisor",
       {"hypervisor_type", "version"}},
      {MakeGraphicsInvariants(""), "graphics", {"backend_api_type"}},
      {MakeMotherboardInvariants("", ""), "motherboard",
       {"manufacturer", "product"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    std::string which;
    // Must run before the next check, because this call fills `which`.
    EXPECT_EQ(PresentFields(c.built, &which), c.fields);
    EXPECT_EQ(which, c.sub);
  }
  // Three different counts are used so that a builder mixing them up would be caught; the zeros in
  // the table could not show that.
  const SessionInvariants cpu = MakeCpuInvariants("AMD", "Zen 4", 8, 16, 32);
  EXPECT_EQ(cpu.cpu().num_cores(), 8);
  EXPECT_EQ(cpu.cpu().num_logical_processors(), 16);
  EXPECT_EQ(cpu.cpu().thread_count(), 32);
  EXPECT_EQ(MakeMemoryInvariants(1 << 30, 3200, "X").memory().clock_speed(), 3200);
}

TEST(InvariantBuildersTest, EnumerationsByName) {
  struct Case {
    std::string name;
    int disk;
    int hypervisor;
    int graphics;
  };
  // Each name goes through all three builders, so a row also proves that a name known to one enum
  // gives 0 in the others. The last row passes an explicit length of 5 to keep the NUL byte: those
  // five bytes differ from "SATA", so the result is 0 and not 13.
  const Case cases[] = {
      {"1394", 5, 0, 0},
      {"TYPE_1394", 5, 0, 0},
      {"SATA", 13, 0, 0},
      {"sata", 0, 0, 0},
      {"1394 ", 0, 0, 0},
      {"", 0, 0, 0},
      {"KVARD", 0, 2, 0},
      {"WHPX", 0, 1, 0},
      {"whpx", 0, 0, 0},
      {"API_TORVEL", 0, 0, 3},
      {"UNKNOWN", 0, 0, 0},
      {std::string("SATA\0", 5), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto disk = MakeDiskInvariants(c.name, 1).disk();
    // A value of 0 alone would not prove anything was set, since an absent field also reads as its
    // default.
    EXPECT_TRUE(disk.has_interface_type());
    EXPECT_EQ(disk.interface_type(), c.disk);
    const auto hypervisor = MakeHypervisorInvariants(c.name, "").hypervisor();
    EXPECT_TRUE(hypervisor.has_hypervisor_type());
    EXPECT_EQ(hypervisor.hypervisor_type(), c.hypervisor);
    const auto graphics = MakeGraphicsInvariants(c.name).graphics();
    EXPECT_TRUE(graphics.has_backend_api_type());
    EXPECT_EQ(graphics.backend_api_type(), c.graphics);
  }
}

TEST(InvariantBuildersTest, PackageDetails) {
  const PackageDetails named = MakePackageDetailsWithName("");
  EXPECT_TRUE(named.has_package_name());
  EXPECT_FALSE(named.has_version_string());
  EXPECT_FALSE(named.has_version_code());
  const PackageDetails versioned = MakePackageDetailsWithVersion("p", "", 0);
  EXPECT_EQ(versioned.package_name(), "p");
  EXPECT_TRUE(versioned.has_version_string());
  EXPECT_TRUE(versioned.has_version_code());
  // No builder parameter supplies the architecture, so it has to stay absent.
  EXPECT_FALSE(versioned.has_architecture());
}

}  // namespace
}  // namespace delegate
}  // namespace logging
}  // namespace corvane
