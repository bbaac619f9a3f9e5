// Writing files so that they survive a crash or a power cut: every byte
// written, forced to stable storage, and a name changed only once the
// bytes behind it are safe. Errors come back as errno values (0: done).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qx {

// Writes all n bytes, going on after signals and short writes. A write
// that takes nothing without an error counts as EIO.
int write_all(int fd, const void* p, size_t n);
// Forces a file's bytes and size to stable storage (fdatasync is not
// enough where the size grew: the size is metadata).
int sync_file(int fd);
// Forces a directory's entries to stable storage, so that a rename or a
// new file in it survives a power cut. path "" is the current directory.
int sync_dir(const std::string& path);
// The directory part of a path ("" for a bare name: the current directory).
std::string dir_of(const std::string& path);

// What a failed step was: its errno (0: none), its name ("write",
// "fsync", "rename", ...) and the file it failed on.
struct FileIoError {
  int err = 0;
  const char* step = "";
  std::string path;
  explicit operator bool() const { return err != 0; }
};

// The temporary name replace_file_durably writes beside path.
std::string replace_tmp_name(const std::string& path);

// Replaces path with text atomically and durably: the temporary file
// "<path>.tmp" (made anew or cut to nothing; a symbolic link there is
// refused) is written whole, given `mode`, synced and renamed over path,
// and the directory is synced. The name is fixed, so a crash leaves at most
// that one file, which the next replace takes over. The old file survives
// any failure before the rename, and a failed replace removes its
// temporary file. One writer per path: two at once would share the
// temporary file.
FileIoError replace_file_durably(const std::string& path, const std::string& text, mode_t mode);

}  // namespace qx
