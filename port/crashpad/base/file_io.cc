/*
 * Moves whole buffers and files through descriptors and creates directories. ReadAll and ReadAllAt
 * pass a small read callback to one shared loop that applies the size limit, and ReadWholeFile
 * wraps an open and a close around ReadAll. WriteFileAtomically builds on WriteAll and Close, and
 * renames its temporary file only after the data is synced. Cleanup after a failure can change
 * errno, so the code saves the first error and puts it back. No state is kept between calls.
 */
#include "port/crashpad/base/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crashpad {
namespace file_io {
namespace {

constexpr size_t kChunk = 64 * 1024;

// Appends what `read_some(buffer, n)` gives until it gives 0 (end of file),
// an error, or more than `limit` bytes.
template <typename ReadSome>
bool ReadUntilEnd(ReadSome read_some, size_t limit, std::string* out) {
  out->clear();
  char buffer[kChunk];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return read_some(buffer, sizeof(buffer)); });
    if (n < 0) return false;
    if (n == 0) return true;
    size_t got = static_cast<size_t>(n);
    // out->size() never exceeds limit, so the subtraction cannot wrap. With limit 4 and 10 bytes
    // read, 10 > 4 keeps four bytes and fails. A file of exactly limit bytes passes, and the next
    // read returns 0.
    if (got > limit - out->size()) {
      out->append(buffer, limit - out->size());
      errno = EFBIG;
      return false;
    }
    out->append(buffer, got);
  }
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = RetryOnEintr([&] { return write(fd, at, size); });
    if (n < 0) return false;
    // Without this check a write that makes no progress would loop forever.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  return WriteAll(fd, data.data(), data.size());
}

bool ReadFully(int fd, void* data, size_t size, size_t* got) {
  char* at = static_cast<char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < size) {
    ssize_t n = RetryOnEintr([&] { return read(fd, at + done, size - done); });
    if (n <= 0) {
      // End of file does not set errno, so a value is supplied to tell it from a read error.
      if (n == 0) errno = ENODATA;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (got != nullptr) *got = done;
  return ok;
}

bool ReadAll(int fd, size_t limit, std::string* out) {
  return ReadUntilEnd(
      [fd](char* buffer, size_t n) { return read(fd, buffer, n); }, limit, out);
}

bool ReadAllAt(int fd, off_t offset, size_t limit, std::string* out) {
  off_t at = offset;
  return ReadUntilEnd(
      [fd, &at](char* buffer, size_t n) {
        // The callback keeps its own position, captured by reference, because pread does not move
        // the descriptor's offset.
        ssize_t got = pread(fd, buffer, n, at);
        if (got > 0) at += got;
        return got;
      },
      limit, out);
}

int Open(const std::string& path, int flags, mode_t mode) {
  return RetryOnEintr(
      [&] { return open(path.c_str(), flags | O_CLOEXEC, mode); });
}

bool Close(int fd) {
  int saved = errno;
  // Linux frees the descriptor even when close fails (EINTR included), so it
  // is never retried.
  if (close(fd) != 0) return false;
  errno = saved;
  return true;
}

bool ReadWholeFile(const std::string& path, size_t limit, std::string* out) {
  // Cleared before the open, so a failed open does not leave old text in the output.
  out->clear();
  int fd = Open(path, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = ReadAll(fd, limit, out);
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

bool WriteFileAtomically(const std::string& temp_dir, const std::string& path,
                         std::string_view data, mode_t mode) {
  // mkostemps makes the name unique and the file 0600 with O_EXCL.
  std::string temp = temp_dir + "/write-XXXXXX.tmp";
  // The 4 is the length of the ".tmp" suffix after the X characters, which mkostemps replaces in
  // place.
  int fd = RetryOnEintr([&] { return mkostemps(&temp[0], 4, O_CLOEXEC); });
  if (fd < 0) return false;
  // The sync comes before the rename, or a system crash could leave the new name on incomplete
  // data. fchmod also sets the exact mode, whatever the umask.
  bool ok = (mode == 0600 || fchmod(fd, mode) == 0) && WriteAll(fd, data) &&
            RetryOnEintr([&] { return fsync(fd); }) == 0;
  int saved = errno;
  // Close runs even after a failure so the descriptor is not leaked, but its error counts only
  // when nothing failed earlier.
  if (!Close(fd) && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  // lstat makes a link to a regular file false here, while IsDirectory accepts a link to a
  // directory.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool MakeDirectory(const std::string& path, mode_t mode) {
  // Creating first and checking afterwards lets two processes race for the same directory and both
  // succeed.
  if (mkdir(path.c_str(), mode) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = EEXIST;  // a file (or a dangling link) in its place
  return false;
}

bool MakeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (IsDirectory(path)) return true;
  // Each parent from the top; "a//b" and a trailing '/' are fine.
  for (size_t pos = path.find('/', 1); pos != std::string::npos;
       pos = path.find('/', pos + 1)) {
    // Skips the second slash of "a//b", whose parent was handled at the first. The search starts
    // at index 1, so a leading '/' is not taken as a component.
    if (path[pos - 1] == '/') continue;
    if (!MakeDirectory(path.substr(0, pos), mode)) {
      // A file in a parent's place becomes ENOTDIR, while one in the last component's place keeps
      // EEXIST.
      if (errno == EEXIST) errno = ENOTDIR;
      return false;
    }
  }
  // With a trailing '/', the loop has already made the last directory, so only a check remains.
  if (path.back() != '/') return MakeDirectory(path, mode);
  if (IsDirectory(path)) return true;
  errno = ENOTDIR;
  return false;
}

}  // namespace file_io
}  // namespace crashpad
