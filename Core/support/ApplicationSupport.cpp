#include "support/ApplicationSupport.h"

#include <cstdlib>
#include <string>

namespace {

// An absolute folder from the environment, or empty.
std::filesystem::path fromEnvironment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path();
}

}  // namespace

std::filesystem::path applicationSupportFolder() {
#if defined(_WIN32)
  return fromEnvironment("APPDATA");
#elif defined(__APPLE__)
  const std::filesystem::path home = fromEnvironment("HOME");
  return home.empty() ? home : home / "Library" / "Application Support";
#else
  // The XDG base directory rules: a relative XDG_DATA_HOME is ignored.
  if (auto data = fromEnvironment("XDG_DATA_HOME"); !data.empty()) return data;
  const std::filesystem::path home = fromEnvironment("HOME");
  return home.empty() ? home : home / ".local" / "share";
#endif
}
