/*
 * Picks the default folder for the handler's socket, checks folders, paths and peers, and opens
 * client connections. EnsureSafeFolder and SocketPathIsAcceptable both end in FolderIsSafe, so a
 * folder made here and one named by a caller meet the same test. The checks log why they refuse
 * and report it through their return value. ConnectSeqpacket looks at nothing but the path's
 * length, so a caller that cares about the folder checks it first.
 */
#include "port/crashpad/socket_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "port/crashpad/base/file_io.h"
#include "port/crashpad/logging.h"
#include "port/crashpad/wire.h"

namespace crashpad {
namespace socket_util {

std::string DefaultSocketFolder() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    // Trailing slashes go first: "/run/x//" gives "/run/x/crashwarden". The loop keeps a lone "/",
    // which is then handled apart to avoid "//crashwarden".
    std::string folder(runtime);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder == "/") return "/crashwarden";
    return folder + "/crashwarden";
  }
  return "/tmp/crashwarden-" + std::to_string(geteuid());
}

bool FolderIsSafe(const std::string& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) {
    PLOG(ERROR) << "lstat " << folder;
    return false;
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    LOG(ERROR) << "socket folder " << folder << " is not a directory";
    return false;
  }
  if (st.st_uid != geteuid()) {
    LOG(ERROR) << "socket folder " << folder << " is owned by uid "
               << st.st_uid;
    return false;
  }
  // The mask takes in the setuid, setgid and sticky bits too, so 01700 is refused as well.
  if ((st.st_mode & 07777) != 0700) {
    LOG(ERROR) << "socket folder " << folder << " has mode 0"
               << std::oct << (st.st_mode & 07777);
    return false;
  }
  return true;
}

bool EnsureSafeFolder(const std::string& folder) {
  // EEXIST says nothing about what is there, so it passes on to FolderIsSafe, which decides.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    PLOG(ERROR) << "mkdir " << folder;
    return false;
  }
  return FolderIsSafe(folder);
}

bool SocketPathIsAcceptable(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() > wire::kMaxSocketPath ||
      path.find('\0') != std::string::npos) {
    LOG(ERROR) << "unusable socket path \"" << path << "\"";
    return false;
  }
  size_t slash = path.rfind('/');
  std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (slash + 1 >= path.size()) {
    LOG(ERROR) << "unusable socket path \"" << path << "\"";
    return false;
  }
  return FolderIsSafe(folder);
}

pid_t CheckedPeerPid(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      len != sizeof(cred)) {
    PLOG(ERROR) << "SO_PEERCRED";
    return -1;
  }
  if (cred.uid != geteuid()) {
    LOG(ERROR) << "peer uid " << cred.uid << " is not ours";
    return -1;
  }
  return cred.pid;
}

int ConnectSeqpacket(const std::string& path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  // The length check keeps at least one zero byte from the memset behind the path, which
  // terminates it.
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    PLOG(ERROR) << "socket";
    return -1;
  }
  int rc = file_io::RetryOnEintr([&] {
    return connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  });
  if (rc != 0) {
    PLOG(ERROR) << "connect " << path;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace socket_util
}  // namespace crashpad
