/*
 * Sorts picked update files against one pedal and folds the results into a single yes or no.
 * checkFileCompatibility first judges a file by the end of its name, and for ".syx" files it also
 * reads three bytes from offset 4. isCompatibleToCurrentDevice calls it for each path with the
 * device's fid and pid, and stops at the first verdict that refuses.
 */
#include "programming/FileCompatibility.h"

#include <fstream>

#include "discovery/DeviceInfo.h"
#include "protocol/DeviceTypes.h"

namespace Updater {

namespace {

// Bytes 4, 5 and 6 are read in one go: fid, pid, then the marker at offset 6.
constexpr std::streamoff kFidOffset = 4;  // then the pid, then the marker
constexpr uint8_t kMarker = 0x43;

bool endsWith(const std::string& text, const char* ending) {
  const std::string tail(ending);
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

FileVerdict checkFileCompatibility(const std::string& path, uint8_t fid, uint8_t pid) {
  if (endsWith(path, "dfu"))
    return VX::DeviceTypes::takesDfuImage(fid, pid) ? FileVerdict::DfuAccepted : FileVerdict::DfuRefused;
  if (!endsWith(path, "syx")) return FileVerdict::Skipped;

  std::ifstream file(path, std::ios::binary);
  if (!file) return FileVerdict::Unmarked;
  char bytes[3] = {};
  // A file shorter than 7 bytes fails the read and counts as Unmarked, so it passes unchecked.
  file.seekg(kFidOffset);
  if (!file.read(bytes, sizeof bytes)) return FileVerdict::Unmarked;
  if (static_cast<uint8_t>(bytes[2]) != kMarker) return FileVerdict::Unmarked;
  // Example: fid 0x13 and pid 0x03 against file bytes 13 43 give 0x43 & 0x0F = 3, which is a
  // match.
  const bool same = static_cast<uint8_t>(bytes[0]) == fid &&
                    (static_cast<uint8_t>(bytes[1]) & 0x0F) == (pid & 0x0F);
  return same ? FileVerdict::Matches : FileVerdict::Mismatch;
}

bool isCompatibleToCurrentDevice(const std::shared_ptr<DeviceInfo>& device,
                                 const std::vector<std::string>& paths) {
  if (!device) return true;
  size_t skipped = 0;
  for (const std::string& path : paths) {
    switch (checkFileCompatibility(path, device->fid, device->pid)) {
      case FileVerdict::DfuRefused:
      case FileVerdict::Mismatch:
        return false;
      case FileVerdict::DfuAccepted:
      case FileVerdict::Skipped:
        ++skipped;
        break;
      case FileVerdict::Matches:
      case FileVerdict::Unmarked:
        break;
    }
  }
  // An empty list gives 0 == 0 and so false. With a ".dfu" that is accepted plus a ".txt", skipped
  // is 2 == 2, which is false; adding a matching ".syx" gives 2 != 3, which is true.
  return skipped != paths.size();
}

}  // namespace Updater
