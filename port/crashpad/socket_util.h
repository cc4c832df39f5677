// The handler's socket: where it lies, how its folder is checked, and the
// peer checks both ends make.
#ifndef PORT_CRASHPAD_SOCKET_UTIL_H_
#define PORT_CRASHPAD_SOCKET_UTIL_H_

#include <sys/types.h>

#include <string>

namespace crashpad {
namespace socket_util {

// "$XDG_RUNTIME_DIR/crashwarden" when XDG_RUNTIME_DIR is absolute, else
// "/tmp/crashwarden-<uid>".
std::string DefaultSocketFolder();

// lstat: a directory (not a symlink), owned by the effective uid, mode 0700
// exactly (no group or other bits). Logs why not.
bool FolderIsSafe(const std::string& folder);

// Creates the folder (0700) when missing, then checks it.
bool EnsureSafeFolder(const std::string& folder);

// A socket path the handler may listen on and a client may connect to:
// absolute, at most 107 bytes, no NUL, and its folder FolderIsSafe.
bool SocketPathIsAcceptable(const std::string& path);

// The peer's pid when its uid is our effective uid; -1 (logged) otherwise.
pid_t CheckedPeerPid(int fd);

// A SOCK_SEQPACKET socket connected to `path`, close-on-exec; -1 on failure.
int ConnectSeqpacket(const std::string& path);

}  // namespace socket_util
}  // namespace crashpad

#endif  // PORT_CRASHPAD_SOCKET_UTIL_H_
