// The crash side's file and descriptor loops, in one place: every call here
// retries on EINTR and on short transfers, and a failure returns false (or
// -1) with errno kept as the failing system call left it, so the caller can
// log it (PLOG) or test it (ENOENT) once. Nothing here logs or allocates
// beyond the output strings, and RetryOnEintr, WriteAll and ReadFully are
// async-signal-safe.
//
// Files are opened close-on-exec and, where a path is given, without
// following a symbolic link in its last component (O_NOFOLLOW). Directories
// and files this layer creates get the modes the caller passes (0700 and
// 0600 on the crash side).
#ifndef PORT_CRASHPAD_BASE_FILE_IO_H_
#define PORT_CRASHPAD_BASE_FILE_IO_H_

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace crashpad {
namespace file_io {

// Calls `call` again for as long as it fails with EINTR (returns -1 with
// errno EINTR); its last result. For the calls that have no loop below
// (send, recv, connect, waitpid, flock, ...).
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Writes all `size` bytes. False when a write fails (errno kept) or writes
// nothing (errno ENOSPC).
bool WriteAll(int fd, const void* data, size_t size);
bool WriteAll(int fd, std::string_view data);

// Reads exactly `size` bytes. False on a read error (errno kept) or an end of
// file before `size` bytes (errno ENODATA); `*got` (may be null) receives the
// bytes read either way.
bool ReadFully(int fd, void* data, size_t size, size_t* got = nullptr);

// Reads from `fd` to the end of file, replacing `*out`. A file of more than
// `limit` bytes is false with errno EFBIG, `*out` then holding its first
// `limit` bytes (enough for a reader that can use a cut copy). Reads from the
// file offset; ReadAllAt reads from `offset` with pread and leaves the file
// offset as it is.
bool ReadAll(int fd, size_t limit, std::string* out);
bool ReadAllAt(int fd, off_t offset, size_t limit, std::string* out);

// ReadAll of the file at `path` (O_RDONLY | O_NOFOLLOW). A missing file is
// false with errno ENOENT.
bool ReadWholeFile(const std::string& path, size_t limit, std::string* out);

// Opens `path` (open(2) flags; O_CLOEXEC is always added), retrying EINTR.
// The descriptor, or -1 with errno kept.
int Open(const std::string& path, int flags, mode_t mode = 0);

// Closes `fd`, keeping the caller's errno when it succeeds. False when the
// close reports an error (a write that did not reach the file).
bool Close(int fd);

// Writes `data` to a fresh file (mode `mode`) in `temp_dir`, syncs it and
// renames it over `path`; `temp_dir` must be on the same file system (the
// database's new/ folder). Readers see the old file or the whole new one,
// never a part. On failure the temporary file is removed and `path` is left
// as it was.
bool WriteFileAtomically(const std::string& temp_dir, const std::string& path,
                         std::string_view data, mode_t mode = 0600);

// Makes the directory `path` with mode `mode`, and its missing parents with
// the same mode. An existing directory (or a symbolic link to one) is fine;
// anything else in the place of a component is false with errno ENOTDIR or
// EEXIST. Relative paths are taken from the working directory.
bool MakeDirectories(const std::string& path, mode_t mode);
// One directory whose parent exists; an existing directory is fine.
bool MakeDirectory(const std::string& path, mode_t mode);

// True when `path` is a directory (following links) / a regular file (not
// following links).
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

}  // namespace file_io
}  // namespace crashpad

#endif  // PORT_CRASHPAD_BASE_FILE_IO_H_
