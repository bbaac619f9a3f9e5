// Shared by the configuration reader fuzzers: the input becomes the content
// of one file that the reader then opens by name. The file lives in memory
// (memfd), so the fuzzer does not wait on a disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_conf {

// Path of this process's scratch file, rewritten with every input.
inline const char* write_input(const uint8_t* data, size_t size) {
  static int fd = -1;
  static std::string path;
  if (fd < 0) {
    fd = memfd_create("qx_fuzz_conf", 0);
    if (fd < 0) abort();
    path = "/proc/self/fd/" + std::to_string(fd);
    // The readers echo what they read; keep the fuzzer's output readable.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  }
  if (ftruncate(fd, 0) != 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  return path.c_str();
}

}  // namespace fuzz_conf
