// What the libFuzzer targets share: a check that stops the run when a reader
// returns a wrong result (not only when it crashes), a quiet trace, and
// files in memory for the readers that take a path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/Trace.h"

// A broken invariant is a finding like a crash: name it and abort, so that
// libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

namespace fuzz {

// The trace stays enabled (so that the code that formats it runs too) but
// goes nowhere.
inline void quietTrace() {
  Trace::setSink([](std::string_view) {});
}

// Text as the readers get it, NUL bytes included.
inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline size_t nonBlank(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c != ' ';
  return n;
}

inline bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// One file in memory (memfd), reachable under fixed names in a private
// folder: the readers that take a path open it like any other file, and the
// name (".syx", ".dfu", ...) is the one the reader is to see. Rewritten for
// every input; nothing touches the disk.
class MemoryFile {
 public:
  explicit MemoryFile(const std::vector<std::string>& names) {
    fd_ = memfd_create("velorin-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    char pattern[] = "/tmp/velorin-fuzz-XXXXXX";
    if (!mkdtemp(pattern)) {
      std::perror("mkdtemp");
      std::abort();
    }
    folder_ = pattern;
    const std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
    for (const std::string& name : names) {
      std::filesystem::create_symlink(target, folder_ / name);
    }
  }
  ~MemoryFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  void write(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) {
      std::perror("memory file");
      std::abort();
    }
  }
  // The path under one of the names given at construction.
  std::string path(const std::string& name) const { return (folder_ / name).string(); }

 private:
  int fd_ = -1;
  std::filesystem::path folder_;
};

}  // namespace fuzz
