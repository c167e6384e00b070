#pragma once

#include <filesystem>

// The current user's application-support folder, where the updater keeps its
// cache: $XDG_DATA_HOME (else ~/.local/share) on Linux and other Unix
// systems, ~/Library/Application Support on macOS, %APPDATA% on Windows.
// Read from the environment at each call; an empty path when the
// environment names none (no HOME, a relative XDG_DATA_HOME).
std::filesystem::path applicationSupportFolder();
