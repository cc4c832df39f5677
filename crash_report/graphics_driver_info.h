// GPU attributes for crash reports: the host's description of the GPU it
// renders with and, when a graphics adapter of the machine matches it, that
// adapter's identity, memory sizes and driver version.
#ifndef CRASH_REPORT_GRAPHICS_DRIVER_INFO_H_
#define CRASH_REPORT_GRAPHICS_DRIVER_INFO_H_

#include <string>

#include "crash_report/crash_handler.h"

namespace crash_reporter {

// "gpu_pixflow_desc" = `description`; with the first adapter whose own
// description is empty or occurs inside `description` (byte-wise, case-
// sensitive) also "gpu_desc", "gpu_vendor_id", "gpu_device_id", "gpu_vram",
// "gpu_sys_ram_dedicated", "gpu_sys_ram_shared" (unsigned decimal) and
// "gpu_driver_version" ("a.b.c.d"; "0.0.0.0" when the driver tells none).
AnnotationMap GetGpuAttributes(const std::string& description);

}  // namespace crash_reporter

#endif  // CRASH_REPORT_GRAPHICS_DRIVER_INFO_H_
