#ifndef VEXIL_NET_WINDOWS_WINDOWSNETWORKMANAGER_H_
#define VEXIL_NET_WINDOWS_WINDOWSNETWORKMANAGER_H_

// The network manager on the WinINet calls: one session and a pool of 20
// threads, each running one blocking exchange at a time.

#include <cstdint>

#include "vexil/base/allocator.h"
#include "vexil/base/shareable.h"
#include "vexil/net/abstractnetworkmanager.h"

namespace vexil {
namespace net {

// A new manager allocated through `allocator` (the default allocator when
// null); its requests are allocated there too. Release the last reference
// on a thread that is not one of the manager's own (never in a callback).
base::ReferentPtr<NetworkInterface> CreateWindowsNetworkManager(base::Allocator* allocator);

// The status of a failed WinINet call with error number `error`: 0 is a good
// step, 12017 a cancellation, anything else a failure with a described number.
RequestStatus StatusFromWininetError(uint32_t error);

}  // namespace net
}  // namespace vexil

#endif  // VEXIL_NET_WINDOWS_WINDOWSNETWORKMANAGER_H_
