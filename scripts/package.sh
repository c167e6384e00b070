#!/usr/bin/env bash
# Builds the Debian packages in a Release build:
#   velorin-update_<version>_<arch>.deb   the command line, the desktop
#                                         application, menu entry, udev rule
#   velorin-repo_<version>_<arch>.deb     the repository publisher
# Usage: scripts/package.sh [BUILD_DIR]   (default build-pkg)
# The packages are left in BUILD_DIR/packages/; their paths are printed last.
# Install one with: apt install ./velorin-update_*.deb
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

case "${1:-}" in
  -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
esac
build="${1:-build-pkg}"

bash scripts/setup.sh

# Debian's flags, as a Debian build takes them: hardening, and -O2 instead of
# CMake's -O3 for Release (at -O3 GCC 12 sees overlapping copies inside
# std::string that are not there, and -Werror stops the build), no -g (the
# packages are stripped).
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
export DEB_CFLAGS_MAINT_STRIP="-g" DEB_CXXFLAGS_MAINT_STRIP="-g"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
# The date of the source, not of the build, in the manual pages.
SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null || date +%s)"
export SOURCE_DATE_EPOCH

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
options=(
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
  "-DCMAKE_CXX_FLAGS=$cxxflags" -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
  -DVELORIN_BUILD_TESTS=OFF -DVELORIN_BUILD_BENCH=OFF -DVELORIN_BUILD_GUI=ON
  -DVELORIN_MANPAGES=ON -DVELORIN_WERROR="$werror"
)
if command -v ccache >/dev/null 2>&1; then options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" "${generator[@]}" "${options[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$PWD/packages" >/dev/null)
rm -rf "$build/packages/_CPack_Packages"
ls -1 "$build"/packages/*.deb
