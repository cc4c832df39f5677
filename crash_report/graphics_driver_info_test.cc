/*
 * Runs GetGpuAttributes on invented adapter lists. FakeSource is installed behind the DXGI port,
 * Adapter builds its entries and Matched builds the full map expected for a chosen one, so the
 * numbers in those two helpers must change together. The installed source is shared by the
 * process, so both tests set it back to null.
 */
#include "crash_report/graphics_driver_info.h"

#include <errno.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/crashpad/logging.h"
#include "port/dxgi/dxgi.h"

namespace crash_reporter {
namespace {

using ::testing::UnorderedElementsAreArray;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class FakeSource : public port::dxgi::AdapterSource {
 public:
  bool List(std::vector<port::dxgi::AdapterInfo>* adapters) override {
    *adapters = adapters_;
    // A failing list sets errno, which gives the PLOG line in GetGpuAttributes an error to append.
    if (!ok_) errno = ENOENT;
    return ok_;
  }
  std::vector<port::dxgi::AdapterInfo> adapters_;
  bool ok_ = true;
};

port::dxgi::AdapterInfo Adapter(std::u16string description, uint32_t vendor,
                                bool has_version) {
  port::dxgi::AdapterInfo info;
  info.description = std::move(description);
  info.vendor_id = vendor;
  info.device_id = 29631;
  // Larger than 32 bits can hold, so a size cut short on its way to the text would show.
  info.video_memory = 17163091968u;
  info.system_memory = 0;
  info.shared_memory = 16777216;
  info.has_version = has_version;
  info.version[0] = 6;
  // The largest 16-bit part; it would spill into its neighbour if the halves were split wrongly.
  info.version[1] = 65535;
  info.version[2] = 3;
  info.version[3] = 0;
  return info;
}

// The whole map for a matched adapter; only the values that differ between cases are parameters.
Pairs Matched(const std::string& description, const std::string& gpu_desc,
              const std::string& vendor, const std::string& version) {
  return {{"gpu_pixflow_desc", description},
          {"gpu_desc", gpu_desc},
          {"gpu_vendor_id", vendor},
          {"gpu_device_id", "29631"},
          {"gpu_vram", "17163091968"},
          {"gpu_sys_ram_dedicated", "0"},
          {"gpu_sys_ram_shared", "16777216"},
          {"gpu_driver_version", version}};
}

// The vendor id and version tell which of the listed adapters was picked. The matcher compares
// whole maps, so an extra key fails a case just as a missing one does.
TEST(GpuAttributesTest, FirstContainedAdapterWins) {
  // 0xDC00 is a low surrogate without its high half and has no UTF-8 form. The description "R"
  // makes sure the readable first letter alone is not taken as a match.
  const char16_t lone[] = {u'R', 0xDC00, u'\0'};
  struct Case {
    const char* name;
    std::vector<port::dxgi::AdapterInfo> adapters;
    std::string description;
    Pairs want;
  } cases[] = {
      {"no adapter matches",
       {Adapter(u"Radeon", 4098, true)},
       "GeForce RTX",
       {{"gpu_pixflow_desc", "GeForce RTX"}}},
      {"shorter name listed first wins",
       {Adapter(u"Radeon", 4098, true), Adapter(u"Radeon RX 6800", 4318, true)},
       "AMD Radeon RX 6800 (driver)",
       Matched("AMD Radeon RX 6800 (driver)", "Radeon", "4098", "6.65535.3.0")},
      {"case matters",
       {Adapter(u"radeon", 1, true), Adapter(u"Radeon", 4318, false)},
       "Radeon",
       Matched("Radeon", "Radeon", "4318", "0.0.0.0")},
      {"empty description matches only an empty adapter text",
       {Adapter(u"Radeon", 1, true), Adapter(u"", 4318, true)},
       "",
       Matched("", "", "4318", "6.65535.3.0")},
      {"an adapter text that does not convert never matches",
       {Adapter(lone, 1, true)},
       "R",
       {{"gpu_pixflow_desc", "R"}}},
      {"no adapters", {}, "x", {{"gpu_pixflow_desc", "x"}}},
  };
  for (Case& c : cases) {
    FakeSource source;
    source.adapters_ = c.adapters;
    port::dxgi::SetAdapterSourceForTesting(&source);
    AnnotationMap got = GetGpuAttributes(c.description);
    EXPECT_THAT(got, UnorderedElementsAreArray(c.want)) << c.name;
  }
  // Removes the last case's source, which no longer exists after the loop.
  port::dxgi::SetAdapterSourceForTesting(nullptr);
}

// When the adapter list can't be read no factory is made: the map keeps the one pair set
// beforehand, and one error is logged.
TEST(GpuAttributesTest, NoFactoryKeepsOnlyTheDescription) {
  FakeSource source;
  source.ok_ = false;
  port::dxgi::SetAdapterSourceForTesting(&source);
  logging::ScopedLogCapture capture;
  AnnotationMap got = GetGpuAttributes("GPU");
  port::dxgi::SetAdapterSourceForTesting(nullptr);
  EXPECT_THAT(got, UnorderedElementsAreArray(Pairs{{"gpu_pixflow_desc", "GPU"}}));
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].severity, logging::LOG_ERROR);
  // Only the start is compared, since the system's error text follows the colon.
  EXPECT_THAT(capture.messages()[0].message,
              ::testing::StartsWith("Failed to create DXGI factory.: "));
}

}  // namespace
}  // namespace crash_reporter
