/*
 * Builds a list of graphics adapters from sysfs, a pci.ids file and the DRM device nodes, and
 * serves it through COM-style factory and adapter objects. CreateFactory picks the source (the
 * override if one is set, otherwise a machine source built once), calls List a single time and
 * moves the result into a Factory, so that factory does not see later hardware changes.
 * EnumAdapters copies one entry into a new Adapter, which therefore stays usable after the factory
 * is released. There is no reference count: one Release deletes the object.
 */
#include "port/dxgi/dxgi.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "port/crashpad/base/file_io.h"
#include "port/utf16/utf16.h"

// The kernel's DRM version query (include/uapi/drm/drm.h); only the numbers
// are asked for, so every length stays 0.
struct drm_version {
  int version_major;
  int version_minor;
  int version_patchlevel;
  size_t name_len;
  char* name;
  size_t date_len;
  char* date;
  size_t desc_len;
  char* desc;
};
// _IOWR folds sizeof(struct drm_version) into the request number, so changing the struct's size
// changes the number sent, and reordering its fields makes the kernel's answers land in the wrong
// members.
#define DRM_IOCTL_VERSION _IOWR('d', 0x00, struct drm_version)

const GUID IID_IDXGIFactory = {
    0x7b7166ec, 0x21c7, 0x44ae, {0xb2, 0x1a, 0xc9, 0xae, 0x32, 0x1a, 0xe3, 0x69}};
const GUID IID_IDXGIDevice = {
    0x54ec77fa, 0x1377, 0x44e6, {0x8c, 0x32, 0x88, 0xfd, 0x5f, 0x44, 0xc8, 0x4c}};

namespace port {
namespace dxgi {
namespace {

constexpr size_t kSmallFileLimit = 4096;
constexpr size_t kPciIdsLimit = 16u << 20;
// One less than the 128 units of DXGI_ADAPTER_DESC::Description, which leaves room for the
// terminating zero.
constexpr size_t kDescriptionUnits = 127;

bool SameGuid(const GUID& a, const GUID& b) {
  // Comparing raw bytes works because GUID has no padding: 4 + 2 + 2 + 8 bytes.
  return memcmp(&a, &b, sizeof(a)) == 0;
}

// The whole file, when it holds at most `limit` bytes.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* out) {
  return crashpad::file_io::ReadWholeFile(path, limit, out);
}

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '\t' || text.back() == '\r')) {
    text.pop_back();
  }
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) {
    ++start;
  }
  return text.substr(start);
}

// The whole trimmed text must be a number: "0x1002\n" in base 16 gives 0x1002, as strtoull accepts
// the prefix, while "12 MB" in base 10 is refused. `*value` is written on success alone, so
// callers keep their defaults.
bool ReadNumber(const std::string& path, int base, uint64_t* value) {
  std::string text;
  if (!ReadSmallFile(path, kSmallFileLimit, &text)) return false;
  text = Trim(text);
  if (text.empty()) return false;
  // strtoull reports overflow through errno and does not clear it, so a stale value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *value = v;
  return true;
}

// "card<N>" with N all digits: N; otherwise -1.
long CardNumber(const char* name) {
  if (strncmp(name, "card", 4) != 0 || name[4] == '\0') return -1;
  long n = 0;
  for (const char* p = name + 4; *p != '\0'; ++p) {
    // The bound is tested before the multiplication, so n cannot exceed 1000000009, which fits
    // even a 32-bit long. A connector such as "card0-HDMI-A-1" stops at the '-' and gives -1.
    if (*p < '0' || *p > '9' || n > 100000000) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at the start of `line` followed by a blank: their value.
bool ParseId(std::string_view line, uint32_t* id) {
  // The blank after the fourth digit is part of the test, hence five characters: "10de  X" gives
  // 0x10de, "10de" alone fails.
  if (line.size() < 5 || (line[4] != ' ' && line[4] != '\t')) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = HexValue(line[i]);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  *id = v;
  return true;
}

// The device's name in pci.ids text: the line "\tdddd  name" inside the
// block of vendor "vvvv  name".
std::string LookUpDeviceName(const std::string& ids, uint32_t vendor,
                             uint32_t device) {
  bool in_vendor = false;
  size_t pos = 0;
  while (pos < ids.size()) {
    size_t end = ids.find('\n', pos);
    if (end == std::string::npos) end = ids.size();
    std::string_view line(ids.data() + pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    uint32_t id = 0;
    if (line[0] != '\t') {
      // The next unindented line ends the vendor's block. Going on could match the same device id
      // under another vendor.
      if (in_vendor) break;
      in_vendor = ParseId(line, &id) && id == vendor;
      continue;
    }
    // Two leading tabs mark a subsystem entry below a device, not a device.
    if (!in_vendor || line.size() < 2 || line[1] == '\t') continue;
    if (ParseId(line.substr(1), &id) && id == device) {
      // Six characters are the tab, four digits and one blank, all proven present by ParseId:
      // "\t7340  Navi 14" leaves " Navi 14", which Trim cleans up.
      return Trim(std::string(line.substr(6)));
    }
  }
  return std::string();
}

// "Navi 21 [Radeon RX 6800]" -> "Radeon RX 6800".
std::string BracketedPart(const std::string& name) {
  // Takes the first '[' and the last ']', so inner brackets survive. Empty brackets return the
  // whole name, which keeps the result from being empty.
  size_t open = name.find('[');
  size_t close = name.rfind(']');
  if (open == std::string::npos || close == std::string::npos ||
      close <= open + 1) {
    return name;
  }
  return name.substr(open + 1, close - open - 1);
}

std::string Hex4(uint32_t v) {
  char text[16];
  snprintf(text, sizeof(text), "%04x", v & 0xffff);
  return text;
}

std::u16string Description(const std::string& text) {
  std::u16string wide;
  port::utf16::Utf8ToUtf16(text, &wide, port::utf16::Mode::kReplace);
  if (wide.size() > kDescriptionUnits) {
    // If unit 127 is the first half of a surrogate pair, the cut moves back to 126 units.
    size_t n = kDescriptionUnits;
    // Never end on the first half of a pair.
    if (wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
    wide.resize(n);
  }
  return wide;
}

// Holds just the three paths; each List call reads the tree afresh.
class SysfsAdapterSource : public AdapterSource {
 public:
  SysfsAdapterSource(std::string sys_root, std::string dev_root,
                     std::string pci_ids)
      : sys_root_(std::move(sys_root)),
        dev_root_(std::move(dev_root)),
        pci_ids_(std::move(pci_ids)) {}

  bool List(std::vector<AdapterInfo>* adapters) override {
    adapters->clear();
    std::string class_dir = sys_root_ + "/class";
    // This folder alone decides success, and a failed opendir leaves errno for the caller. A
    // missing drm folder below it gives an empty list and still returns true.
    DIR* probe = opendir(class_dir.c_str());
    if (probe == nullptr) return false;
    closedir(probe);

    std::vector<std::pair<long, std::string>> cards;
    std::string drm = class_dir + "/drm";
    if (DIR* dir = opendir(drm.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        long n = CardNumber(entry->d_name);
        if (n >= 0) cards.emplace_back(n, entry->d_name);
      }
      closedir(dir);
    }
    // Pairs compare by number first, so card2 comes before card10; readdir promises no order.
    std::sort(cards.begin(), cards.end());
    std::string ids;
    bool ids_read = false;
    for (const auto& card : cards) {
      std::string device = drm + "/" + card.second + "/device";
      AdapterInfo info;
      uint64_t v = 0;
      // A missing or malformed file leaves the field at 0, so a card without readable ids is still
      // listed.
      if (ReadNumber(device + "/vendor", 16, &v)) info.vendor_id = v & 0xffff;
      if (ReadNumber(device + "/device", 16, &v)) info.device_id = v & 0xffff;
      if (ReadNumber(device + "/mem_info_vram_total", 10, &v)) {
        info.video_memory = v;
      }
      if (ReadNumber(device + "/mem_info_gtt_total", 10, &v)) {
        info.shared_memory = v;
      }
      // The pci.ids file is read at most once per List, and not at all when there are no cards. A
      // failed read is not retried for the next card.
      if (!ids_read) {
        ids_read = true;
        if (!pci_ids_.empty()) ReadSmallFile(pci_ids_, kPciIdsLimit, &ids);
      }
      std::string name = LookUpDeviceName(ids, info.vendor_id, info.device_id);
      if (!name.empty()) name = BracketedPart(name);
      if (name.empty()) {
        name = DriverName(device) + " " + Hex4(info.vendor_id) + ":" +
               Hex4(info.device_id);
      }
      info.description = Description(name);
      ReadVersion(dev_root_ + "/dri/" + card.second, &info);
      adapters->push_back(std::move(info));
    }
    return true;
  }

 private:
  // The driver entry is a symlink whose last component is the name:
  // "../../../bus/pci/drivers/i915" gives "i915". readlink does not terminate its result, so one
  // byte of the buffer is kept for the NUL.
  static std::string DriverName(const std::string& device) {
    char target[PATH_MAX];
    ssize_t n = readlink((device + "/driver").c_str(), target,
                         sizeof(target) - 1);
    if (n <= 0) return "unknown";
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    const char* name = slash != nullptr ? slash + 1 : target;
    return *name != '\0' ? name : "unknown";
  }

  // Leaves `info` untouched unless the node opens and answers the ioctl; has_version then stays
  // false and CheckInterfaceSupport reports unsupported.
  static void ReadVersion(const std::string& node, AdapterInfo* info) {
    int fd = crashpad::file_io::Open(node, O_RDWR | O_NOCTTY);
    if (fd < 0) fd = crashpad::file_io::Open(node, O_RDONLY | O_NOCTTY);
    if (fd < 0) return;
    struct stat st;
    struct drm_version version;
    memset(&version, 0, sizeof(version));
    // Checking for a character device first keeps the ioctl from being sent to a regular file at
    // that path.
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
        ioctl(fd, DRM_IOCTL_VERSION, &version) == 0) {
      // Clamps to 16 bits instead of wrapping: -1 becomes 0 and 70000 becomes 65535.
      auto part = [](int v) {
        return static_cast<uint16_t>(v < 0 ? 0 : (v > 0xffff ? 0xffff : v));
      };
      info->has_version = true;
      info->version[0] = part(version.version_major);
      info->version[1] = part(version.version_minor);
      info->version[2] = part(version.version_patchlevel);
      info->version[3] = 0;
    }
    close(fd);
  }

  std::string sys_root_;
  std::string dev_root_;
  std::string pci_ids_;
};

class Adapter : public IDXGIAdapter {
 public:
  explicit Adapter(AdapterInfo info) : info_(std::move(info)) {}

  HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) override {
    if (desc == nullptr) return E_INVALIDARG;
    // Zeroing supplies the terminator of Description and the fields that have no source here:
    // SubSysId, Revision and AdapterLuid.
    memset(desc, 0, sizeof(*desc));
    // An AdapterSource other than the sysfs one may hand over a longer description, so the length
    // is bounded again here.
    size_t n = std::min(info_.description.size(), kDescriptionUnits);
    memcpy(desc->Description, info_.description.data(), n * sizeof(char16_t));
    desc->VendorId = info_.vendor_id;
    desc->DeviceId = info_.device_id;
    desc->DedicatedVideoMemory = info_.video_memory;
    desc->DedicatedSystemMemory = info_.system_memory;
    desc->SharedSystemMemory = info_.shared_memory;
    return S_OK;
  }

  HRESULT CheckInterfaceSupport(REFIID iid, LARGE_INTEGER* version) override {
    if (!SameGuid(iid, IID_IDXGIDevice) || !info_.has_version) {
      return DXGI_ERROR_UNSUPPORTED;
    }
    if (version != nullptr) {
      uint32_t high = (static_cast<uint32_t>(info_.version[0]) << 16) |
                      info_.version[1];
      uint32_t low = (static_cast<uint32_t>(info_.version[2]) << 16) |
                     info_.version[3];
      version->QuadPart = static_cast<int64_t>(
          (static_cast<uint64_t>(high) << 32) | low);
    }
    return S_OK;
  }

  // The object must have come from new, and the pointer is dead after this call.
  ULONG Release() override {
    delete this;
    return 0;
  }

 private:
  AdapterInfo info_;
};

class Factory : public IDXGIFactory {
 public:
  explicit Factory(std::vector<AdapterInfo> adapters)
      : adapters_(std::move(adapters)) {}

  HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) override {
    if (adapter == nullptr) return E_INVALIDARG;
    *adapter = nullptr;
    // A caller counting up from 0 ends its loop on this result; with no adapters, index 0 already
    // gives it.
    if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    *adapter = new Adapter(adapters_[index]);
    return S_OK;
  }

  ULONG Release() override {
    delete this;
    return 0;
  }

 private:
  std::vector<AdapterInfo> adapters_;
};

// Null selects the machine source. The atomic protects the pointer, not the object behind it,
// which is not owned.
std::atomic<AdapterSource*> g_source{nullptr};

// Built on first use and deliberately released from its unique_ptr, so it is never destroyed and
// stays valid during process exit. The choice of pci.ids path is made once; when neither file is
// readable, names fall back to the driver and ids.
AdapterSource* MachineSource() {
  static AdapterSource* source = [] {
    std::string ids;
    for (const char* path :
         {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
      if (access(path, R_OK) == 0) {
        ids = path;
        break;
      }
    }
    return MakeSysfsAdapterSource("/sys", "/dev", ids).release();
  }();
  return source;
}

}  // namespace

std::unique_ptr<AdapterSource> MakeSysfsAdapterSource(std::string sys_root,
                                                      std::string dev_root,
                                                      std::string pci_ids) {
  return std::make_unique<SysfsAdapterSource>(
      std::move(sys_root), std::move(dev_root), std::move(pci_ids));
}

void SetAdapterSourceForTesting(AdapterSource* source) {
  g_source.store(source);
}

// `*factory` is cleared before the interface check, so it is null after every later failure. The
// new object is converted to IDXGIFactory* before it becomes void*, because callers cast the void*
// back to that type.
HRESULT CreateFactory(REFIID iid, void** factory) {
  if (factory == nullptr) return E_INVALIDARG;
  *factory = nullptr;
  if (!SameGuid(iid, IID_IDXGIFactory)) return E_NOINTERFACE;
  AdapterSource* source = g_source.load();
  if (source == nullptr) source = MachineSource();
  std::vector<AdapterInfo> adapters;
  if (!source->List(&adapters)) return E_FAIL;
  *factory = static_cast<IDXGIFactory*>(new Factory(std::move(adapters)));
  return S_OK;
}

}  // namespace dxgi
}  // namespace port

HRESULT CreateDXGIFactory(REFIID iid, void** factory) {
  return port::dxgi::CreateFactory(iid, factory);
}
