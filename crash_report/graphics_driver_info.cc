/*
 * Walks the DXGI adapters in order, keeps the first whose description text occurs in the caller's
 * description, and turns its details into annotation strings. The caller's text goes into the map
 * before anything can fail, so an early return still carries it. COM references are counted by
 * hand: each way out releases what it still holds.
 */
#include "crash_report/graphics_driver_info.h"

#include <string>

#include "crash_report/process_setup.h"
#include "port/crashpad/logging.h"
#include "port/dxgi/dxgi.h"

namespace crash_reporter {
namespace {

// The description text of an adapter, up to its NUL.
std::u16string DescriptionText(const DXGI_ADAPTER_DESC& desc) {
  // The length is bounded because a description that fills the array may have no NUL.
  size_t n = 0;
  while (n < sizeof(desc.Description) / sizeof(desc.Description[0]) &&
         desc.Description[n] != u'\0') {
    ++n;
  }
  return std::u16string(desc.Description, n);
}

}  // namespace

AnnotationMap GetGpuAttributes(const std::string& description) {
  AnnotationMap attributes;
  attributes["gpu_pixflow_desc"] = description;

  IDXGIFactory* factory = nullptr;
  if (CreateDXGIFactory(IID_IDXGIFactory, reinterpret_cast<void**>(&factory)) !=
          S_OK ||
      factory == nullptr) {
    PLOG(ERROR) << "Failed to create DXGI factory.";
    return attributes;
  }

  IDXGIAdapter* matched = nullptr;
  for (UINT index = 0;; ++index) {
    IDXGIAdapter* adapter = nullptr;
    if (factory->EnumAdapters(index, &adapter) != S_OK || adapter == nullptr) {
      break;
    }
    DXGI_ADAPTER_DESC desc;
    std::optional<std::string> text;
    if (adapter->GetDesc(&desc) == S_OK) {
      text = WideToUtf8(DescriptionText(desc));
    }
    // An adapter with no text, because GetDesc or the conversion failed, is passed over.
    if (text && (text->empty() || description.find(*text) != std::string::npos)) {
      matched = adapter;
      // Leaves without Release: `matched` now owns the reference, which is given back at the end.
      break;
    }
    adapter->Release();
  }
  if (matched == nullptr) {
    factory->Release();
    return attributes;
  }

  DXGI_ADAPTER_DESC desc;
  if (matched->GetDesc(&desc) == S_OK) {
    attributes["gpu_desc"] = WideForLog(DescriptionText(desc));
    attributes["gpu_vendor_id"] = std::to_string(desc.VendorId);
    attributes["gpu_device_id"] = std::to_string(desc.DeviceId);
    attributes["gpu_vram"] =
        std::to_string(static_cast<uint64_t>(desc.DedicatedVideoMemory));
    attributes["gpu_sys_ram_dedicated"] =
        std::to_string(static_cast<uint64_t>(desc.DedicatedSystemMemory));
    attributes["gpu_sys_ram_shared"] =
        std::to_string(static_cast<uint64_t>(desc.SharedSystemMemory));
  }
  LARGE_INTEGER version;
  version.QuadPart = 0;
  if (matched->CheckInterfaceSupport(IID_IDXGIDevice, &version) == S_OK) {
    // The version packs four 16-bit parts. A high half of 0x0006FFFF gives "6.65535"; the cast to
    // unsigned keeps the shift from dragging a sign bit along.
    uint32_t high = static_cast<uint32_t>(version.u.HighPart);
    uint32_t low = version.u.LowPart;
    attributes["gpu_driver_version"] =
        std::to_string(high >> 16) + "." + std::to_string(high & 0xffff) +
        "." + std::to_string(low >> 16) + "." + std::to_string(low & 0xffff);
  } else {
    attributes["gpu_driver_version"] = "0.0.0.0";
  }
  matched->Release();
  factory->Release();
  return attributes;
}

}  // namespace crash_reporter
