// Makes the test program run under the umockdev preload library: if it was
// started without it, it starts itself again with it before main() runs.
// libusb then opens and drives the emulated devices of the test beds that
// the tests make, exactly as it would real ones.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

void prepend(const char* variable, const std::string& value, const char* separator) {
  const char* old = std::getenv(variable);
  const std::string joined = old && *old ? value + separator + old : value;
  setenv(variable, joined.c_str(), 1);
}

__attribute__((constructor)) void underUmockdev(int /*argc*/, char** argv, char** /*envp*/) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload && std::strstr(preload, "libumockdev-preload")) return;
  prepend("LD_PRELOAD", kPreload, ":");
  // AddressSanitizer insists on coming first among preloaded libraries.
  prepend("ASAN_OPTIONS", "verify_asan_link_order=0", ":");
  prepend("LSAN_OPTIONS", std::string("suppressions=") + VELORIN_LSAN_SUPPRESSIONS, ":");
  execv("/proc/self/exe", argv);
  std::perror("cannot start again under the umockdev preload library");
  std::_Exit(127);
}

}  // namespace
