/*
 * Checks adapter listing against a throwaway directory tree and the factory objects against an
 * in-memory source. The fixture creates a temporary root with a pci.ids file, each test adds card
 * folders, and List runs a real sysfs source over the result. The factory test instead installs
 * its FakeSource in the process-wide setting and puts nullptr back at its end, since that source
 * lives on the stack.
 */
#include "port/dxgi/dxgi.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "port/utf16/utf16.h"

namespace port {
namespace dxgi {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before any reader opens the file.
  std::ofstream(path) << text;
}

class SysfsTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/dxgi-XXXXXX";
    // mkdtemp replaces the X's in place, so `name` has to be a writable array and is copied to
    // root_ afterwards.
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    drm_ = root_ + "/sys/class/drm";
    // The entries cover a comment, a subsystem line, a device without brackets, and id 73bf under
    // a second vendor, which must not be chosen for vendor 1002.
    Write(root_ + "/pci.ids",
          "# comment\n"
          "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
          "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
          "\t\t1002 0e3a  Radeon RX 6900 XT\n"
          "\t7340  Navi 14\n"
          "10de  NVIDIA Corporation\n"
          "\t73bf  Not this vendor's device\n");
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // An empty vendor or device leaves that file out. The driver link may dangle, since the source
  // reads the link's text and not its target.
  void Card(const std::string& name, const std::string& vendor,
            const std::string& device, const char* driver = nullptr) {
    std::string dir = drm_ + "/" + name + "/device";
    fs::create_directories(dir);
    if (!vendor.empty()) Write(dir + "/vendor", vendor + "\n");
    if (!device.empty()) Write(dir + "/device", device + "\n");
    if (driver) fs::create_directory_symlink(driver, dir + "/driver");
  }

  std::vector<AdapterInfo> List(bool* ok) {
    auto source = MakeSysfsAdapterSource(root_ + "/sys", root_ + "/dev",
                                         root_ + "/pci.ids");
    std::vector<AdapterInfo> adapters;
    *ok = source->List(&adapters);
    return adapters;
  }

  std::string root_;
  std::string drm_;
};

TEST_F(SysfsTreeTest, CardsInNumericOrderWithNamesIdsAndMemory) {
  // Created out of order, so that the result 0, 1, 2, 10 can come from the numeric sort and not
  // from creation or text order.
  Card("card10", "0x1002", "0x7340");
  Card("card2", "", "");
  Card("card0", "0x1002", "0x73bf");
  Write(drm_ + "/card0/device/mem_info_vram_total", "17163091968\n");
  Write(drm_ + "/card0/device/mem_info_gtt_total", "16777216\n");
  Card("card1", "0x8086", "0x9a49", "../../../bus/pci/drivers/i915");
  // None of these three is an adapter: one has text after its number, one has another prefix, and
  // one has no digits.
  Card("card0-HDMI-A-1", "0x1002", "0x73bf");
  Card("renderD128", "0x1002", "0x73bf");
  Card("cardX", "0x1002", "0x73bf");
  // A regular file where the device node would be: no version.
  Write(root_ + "/dev/dri/card0", "");

  bool ok = false;
  std::vector<AdapterInfo> adapters = List(&ok);
  ASSERT_TRUE(ok);
  // Rows follow the expected output order. 4098 and 29631 are 0x1002 and 0x73bf in decimal. card2
  // has no id files and no driver link, which gives "unknown 0000:0000".
  struct Want {
    const char* description;
    uint32_t vendor, device;
    uint64_t vram, shared;
  } want[] = {
      {"Radeon RX 6800/6800 XT / 6900 XT", 4098, 29631, 17163091968u,
       16777216},
      {"i915 8086:9a49", 0x8086, 0x9a49, 0, 0},
      {"unknown 0000:0000", 0, 0, 0, 0},
      {"Navi 14", 0x1002, 0x7340, 0, 0},
  };
  // Must be an ASSERT: the loop below indexes `want` by the adapter count.
  ASSERT_EQ(adapters.size(), 4u);
  for (size_t i = 0; i < adapters.size(); ++i) {
    EXPECT_EQ(utf16::Utf16ToUtf8(adapters[i].description),
              want[i].description);
    EXPECT_EQ(adapters[i].vendor_id, want[i].vendor) << i;
    EXPECT_EQ(adapters[i].device_id, want[i].device) << i;
    EXPECT_EQ(adapters[i].video_memory, want[i].vram) << i;
    EXPECT_EQ(adapters[i].system_memory, 0u) << i;
    EXPECT_EQ(adapters[i].shared_memory, want[i].shared) << i;
    EXPECT_FALSE(adapters[i].has_version) << i;
  }
}

TEST_F(SysfsTreeTest, NoClassFolderIsNoSourceAndAnEmptyOneHasNoAdapters) {
  bool ok = true;
  // SetUp made no sys folder, and `ok` starts as true, so the false below has to come from List.
  EXPECT_TRUE(List(&ok).empty());
  EXPECT_FALSE(ok);
  // With the class folder present but no drm folder in it, listing succeeds and is empty.
  fs::create_directories(root_ + "/sys/class");
  EXPECT_TRUE(List(&ok).empty());
  EXPECT_TRUE(ok);
}

TEST_F(SysfsTreeTest, LongNamesAreCutToTheDescriptionField) {
  // The emoji takes two UTF-16 units, numbers 127 and 128. A plain cut at 127 would keep half of
  // it, so 126 units remain.
  Write(root_ + "/pci.ids",
        "1234  Vendor\n\t0001  " + std::string(126, 'a') + "\xF0\x9F\x98\x80" +
            "tail\n");
  Card("card0", "0x1234", "0x0001");
  bool ok = false;
  std::vector<AdapterInfo> adapters = List(&ok);
  ASSERT_EQ(adapters.size(), 1u);
  // 126 units, then a pair that would not fit whole.
  EXPECT_EQ(adapters[0].description, std::u16string(126, u'a'));
}

// Returns its two public fields as they are, so a test can choose the adapters and the success
// flag separately.
class FakeSource : public AdapterSource {
 public:
  bool List(std::vector<AdapterInfo>* adapters) override {
    *adapters = adapters_;
    return ok_;
  }
  std::vector<AdapterInfo> adapters_;
  bool ok_ = true;
};

TEST(FactoryTest, EnumeratesDescribesAndReportsTheDriverVersion) {
  FakeSource source;
  AdapterInfo a;
  a.description = u"GPU";
  a.vendor_id = 4318;
  a.has_version = true;
  a.version[0] = 6;
  a.version[1] = 1;
  a.version[2] = 9;
  // The second adapter keeps its defaults; has_version is false there, which exercises the
  // unsupported answer.
  source.adapters_ = {a, AdapterInfo()};
  SetAdapterSourceForTesting(&source);

  void* raw = nullptr;
  // The interface is checked before the source is read, so this fails whatever the source holds.
  EXPECT_EQ(CreateDXGIFactory(IID_IDXGIDevice, &raw), E_NOINTERFACE);
  ASSERT_EQ(CreateDXGIFactory(IID_IDXGIFactory, &raw), S_OK);
  auto* factory = static_cast<IDXGIFactory*>(raw);
  IDXGIAdapter* adapter = nullptr;
  ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
  DXGI_ADAPTER_DESC desc;
  ASSERT_EQ(adapter->GetDesc(&desc), S_OK);
  EXPECT_EQ(std::u16string(desc.Description), u"GPU");
  EXPECT_EQ(desc.VendorId, 4318u);
  LARGE_INTEGER version;
  ASSERT_EQ(adapter->CheckInterfaceSupport(IID_IDXGIDevice, &version), S_OK);
  EXPECT_EQ(version.u.HighPart, (6 << 16) | 1);
  EXPECT_EQ(version.u.LowPart, 9u << 16);
  EXPECT_EQ(adapter->CheckInterfaceSupport(IID_IDXGIFactory, &version),
            DXGI_ERROR_UNSUPPORTED);
  adapter->Release();
  ASSERT_EQ(factory->EnumAdapters(1, &adapter), S_OK);
  EXPECT_EQ(adapter->CheckInterfaceSupport(IID_IDXGIDevice, &version),
            DXGI_ERROR_UNSUPPORTED);
  adapter->Release();
  // `adapter` still holds the released pointer here, so the null check that follows shows that
  // EnumAdapters clears it.
  EXPECT_EQ(factory->EnumAdapters(2, &adapter), DXGI_ERROR_NOT_FOUND);
  EXPECT_EQ(adapter, nullptr);
  factory->Release();

  source.ok_ = false;
  // Any non-null value does; it lets the check below prove that a failed call resets the output.
  raw = &source;
  EXPECT_EQ(CreateDXGIFactory(IID_IDXGIFactory, &raw), E_FAIL);
  EXPECT_EQ(raw, nullptr);
  SetAdapterSourceForTesting(nullptr);
}

}  // namespace
}  // namespace dxgi
}  // namespace port
