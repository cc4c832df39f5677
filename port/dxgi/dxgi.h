// The DXGI calls the crash reporter makes to describe the machine's graphics
// adapters, with their Windows names and results, on the kernel's DRM view:
// adapters are <root>/class/drm/card<N> (N in numeric order; connectors and
// render nodes are not adapters), read through an AdapterSource.
#ifndef PORT_DXGI_DXGI_H_
#define PORT_DXGI_DXGI_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t HRESULT;
typedef size_t SIZE_T;

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057)
#endif
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT)0x887A0004)

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef const GUID& REFIID;

union LARGE_INTEGER {
  struct {
    uint32_t LowPart;
    int32_t HighPart;
  } u;
  int64_t QuadPart;
};

struct LUID {
  uint32_t LowPart;
  int32_t HighPart;
};

struct DXGI_ADAPTER_DESC {
  char16_t Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
};

extern const GUID IID_IDXGIFactory;
extern const GUID IID_IDXGIDevice;

class IDXGIAdapter {
 public:
  // S_OK, or E_INVALIDARG for a null description.
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;
  // For IID_IDXGIDevice: S_OK with the user-mode driver version (four 16-bit
  // parts, most significant first) when the driver tells it, otherwise
  // DXGI_ERROR_UNSUPPORTED. Other interfaces: DXGI_ERROR_UNSUPPORTED.
  virtual HRESULT CheckInterfaceSupport(REFIID iid, LARGE_INTEGER* version) = 0;
  // Frees the adapter; returns 0.
  virtual ULONG Release() = 0;

 protected:
  virtual ~IDXGIAdapter() = default;
};

class IDXGIFactory {
 public:
  // The adapter of `index` (a new object the caller releases), or
  // DXGI_ERROR_NOT_FOUND past the last one.
  virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter** adapter) = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IDXGIFactory() = default;
};

// A factory over the current adapter source. E_FAIL, with errno set, when the
// source has no readable class folder; E_NOINTERFACE for another interface.
HRESULT CreateDXGIFactory(REFIID iid, void** factory);

namespace port {
namespace dxgi {

// One adapter as a source describes it.
struct AdapterInfo {
  std::u16string description;  // at most 127 units are kept
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  uint64_t video_memory = 0;
  uint64_t system_memory = 0;
  uint64_t shared_memory = 0;
  bool has_version = false;
  uint16_t version[4] = {0, 0, 0, 0};
};

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // The adapters in order. False (errno set) when there is nothing to read.
  virtual bool List(std::vector<AdapterInfo>* adapters) = 0;
};

// Reads <sys_root>/class/drm/card<N>/device/{vendor,device,
// mem_info_vram_total,mem_info_gtt_total,driver}, names devices from the
// pci.ids file at `pci_ids` (the bracketed part of the name, if any; else
// "<driver> vvvv:dddd") and asks <dev_root>/dri/card<N> for the driver
// version (DRM version ioctl: major.minor.patch.0).
std::unique_ptr<AdapterSource> MakeSysfsAdapterSource(std::string sys_root,
                                                      std::string dev_root,
                                                      std::string pci_ids);

// The source CreateDXGIFactory reads (not owned; it must outlive every
// factory). nullptr restores the machine's: "/sys", "/dev" and the first
// pci.ids of /usr/share/misc and /usr/share/hwdata.
void SetAdapterSourceForTesting(AdapterSource* source);

// What CreateDXGIFactory does.
HRESULT CreateFactory(REFIID iid, void** factory);

}  // namespace dxgi
}  // namespace port

#endif  // PORT_DXGI_DXGI_H_
