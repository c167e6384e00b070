#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh) and checks them as a user
# gets them: their fields and contents, lintian (errors fail, warnings are
# shown), then installs them with dpkg into a scratch root that has a copy of
# this machine's package database (this machine's own stays untouched) and
# runs the installed programs: --version, the manual pages, the bash
# completion against each program's --help, and 'velorin-update list --json'
# against the pedal simulator on a private JACK server.
# Usage: scripts/test-packages.sh [BUILD_DIR]   (default build-pkg)
# Exits non-zero when a check fails. Starts JACK: run it under
# 'flock /tmp/velorin-jack.lock' when other JACK users may be running.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build-pkg}"
started=$SECONDS

failures=0
checks=0
pass() { checks=$((checks + 1)); }
fail() {
  checks=$((checks + 1)); failures=$((failures + 1))
  echo "test-packages: FAILED: $*" >&2
}
# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what="$1"; shift
  if "$@"; then pass; else fail "$what"; fi
}
same() {  # same DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then pass; else fail "$1: expected '$2', got '$3'"; fi
}

echo "== Building the packages in $build (scripts/package.sh)"
bash scripts/package.sh "$build" >/dev/null
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
arch="$(dpkg --print-architecture)"
update_deb="$build/packages/velorin-update_${version}_${arch}.deb"
repo_deb="$build/packages/velorin-repo_${version}_${arch}.deb"
for deb in "$update_deb" "$repo_deb"; do
  if [ ! -f "$deb" ]; then
    echo "test-packages: $deb was not made; there are:" >&2
    ls -l "$build/packages" >&2
    exit 1
  fi
done

# shellcheck source=scripts/jack-server.sh
. "$root/scripts/jack-server.sh"
work="$(mktemp -d)"
jack_pid=""
sim_pid=""
cleanup() {
  stop_quietly "$sim_pid"
  stop_quietly "$jack_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# ---- One version ---------------------------------------------------------------------------
# The project's version is the packages', the Debian changelog's newest entry
# and the AppStream metadata's newest release.
echo "== Version $version"
same "changelog version" "$version" "$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)"
same "metainfo release" "$version" \
  "$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' gui/desktop/io.velorin.Update.metainfo.xml | head -1)"

# ---- Fields and contents -------------------------------------------------------------------
echo "== Fields and contents"
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$update_deb" "$repo_deb"; do
  name="$(basename "$deb" | cut -d_ -f1)"
  same "$name: Package" "$name" "$(field "$deb" Package)"
  same "$name: Version" "$version" "$(field "$deb" Version)"
  same "$name: Architecture" "$arch" "$(field "$deb" Architecture)"
  for f in Maintainer Section Homepage Description; do
    check "$name: field $f is set" test -n "$(field "$deb" "$f")"
  done
  # The dependencies come from the libraries the programs link (shlibdeps).
  check "$name: Depends has libc6 and libstdc++6 ($(field "$deb" Depends))" \
    grep -q 'libc6 (>=.*libstdc++6' <<<"$(field "$deb" Depends)"
done
depends="$(field "$update_deb" Depends)"
for lib in libqt6widgets6 libqt6svg6 librtmidi libusb-1.0-0 libcurl4 libsodium23; do
  check "velorin-update: Depends has $lib ($depends)" grep -q "$lib" <<<"$depends"
done

contents() { dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|'; }
contents "$update_deb" >"$work/update.list"
contents "$repo_deb" >"$work/repo.list"
expect_update=(
  /usr/bin/velorin-update /usr/bin/velorin-update-gui
  /usr/share/applications/velorin-update.desktop
  /usr/share/metainfo/io.velorin.Update.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/velorin-update.svg
  /usr/lib/udev/rules.d/70-velorin-dfu.rules
  /usr/share/man/man1/velorin-update.1.gz /usr/share/man/man1/velorin-update-gui.1.gz
  /usr/share/bash-completion/completions/velorin-update
  /usr/share/doc/velorin-update/copyright /usr/share/doc/velorin-update/changelog.gz
)
for size in 16 24 32 48 64 128 256; do
  expect_update+=("/usr/share/icons/hicolor/${size}x${size}/apps/velorin-update.png")
done
expect_repo=(
  /usr/bin/velorin-repo /usr/share/man/man1/velorin-repo.1.gz
  /usr/share/bash-completion/completions/velorin-repo
  /usr/share/doc/velorin-repo/copyright /usr/share/doc/velorin-repo/changelog.gz
)
for path in "${expect_update[@]}"; do check "velorin-update holds $path" grep -qx "$path" "$work/update.list"; done
for path in "${expect_repo[@]}"; do check "velorin-repo holds $path" grep -qx "$path" "$work/repo.list"; done
# Each program in one package only; the test tools in none.
check "velorin-update holds no velorin-repo" bash -c "! grep -q '/velorin-repo' '$work/update.list'"
check "velorin-repo holds only velorin-repo's files" \
  bash -c "! grep -v -e '/velorin-repo' -e '/\$' '$work/repo.list'"
for tool in velorin-pedal-sim velorin-fwtool velorin-render-icon; do
  check "no package holds $tool" bash -c "! grep -q '$tool' '$work/update.list' '$work/repo.list'"
done

# ---- lintian ------------------------------------------------------------------------------
echo "== lintian"
if lintian --fail-on error --tag-display-limit 0 "$update_deb" "$repo_deb" >"$work/lintian.out" 2>&1; then
  pass
else
  fail "lintian found errors"
fi
sed 's/^/  /' "$work/lintian.out"

# ---- Installed into a scratch root ----------------------------------------------------------
# dpkg --root installs under a folder of its own, with its own database: a
# copy of this machine's status file, so that the packages' dependencies are
# checked against what is installed here. No maintainer script or trigger
# runs (the packages have none of their own; man-db's is this machine's).
echo "== Installing into a scratch root"
scratch="$work/root"
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates" "$scratch/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$scratch/var/lib/dpkg/status"
touch "$scratch/var/lib/dpkg/available"
if dpkg --root="$scratch" --force-script-chrootless --force-bad-path --no-triggers \
     --log=/dev/null -i "$update_deb" "$repo_deb" >"$work/dpkg.out" 2>&1; then
  pass
else
  fail "dpkg could not install the packages into the scratch root"
  cat "$work/dpkg.out" >&2
  echo "test-packages: $failures of $checks checks failed" >&2
  exit 1
fi
status="$(dpkg --root="$scratch" -s velorin-update velorin-repo 2>/dev/null | grep -c '^Status: install ok installed' || true)"
same "installed packages" 2 "$status"

bin="$scratch/usr/bin"
for program in velorin-update velorin-update-gui velorin-repo; do
  check "$program finds its libraries" bash -c "! ldd '$bin/$program' | grep -q 'not found'"
done
same "velorin-update --version" "velorin-update $version" "$("$bin/velorin-update" --version)"
same "velorin-repo --version" "velorin-repo $version" "$("$bin/velorin-repo" --version)"
same "velorin-update-gui --version" "Velorin Update $version" \
  "$(QT_QPA_PLATFORM=offscreen "$bin/velorin-update-gui" --version 2>/dev/null)"

# The menu entry starts an installed program with an installed icon.
desktop="$scratch/usr/share/applications/velorin-update.desktop"
exec_name="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
icon_name="$(sed -n 's/^Icon=//p' "$desktop")"
check "the menu entry's program $exec_name is installed" test -x "$bin/$exec_name"
check "the menu entry's icon $icon_name is installed" \
  test -f "$scratch/usr/share/icons/hicolor/scalable/apps/$icon_name.svg"

# The manual pages: each renders without a groff complaint and has its
# sections.
for page in velorin-update velorin-update-gui velorin-repo; do
  file="$scratch/usr/share/man/man1/$page.1.gz"
  MANWIDTH=80 man --warnings -l "$file" >"$work/$page.txt" 2>"$work/$page.err" || true
  check "man $page renders cleanly: $(head -c 300 "$work/$page.err")" test ! -s "$work/$page.err"
  check "man $page names the version" grep -q "$page $version" "$work/$page.txt"
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "SEE ALSO"; do
    check "man $page has $section" grep -qx "$section" "$work/$page.txt"
  done
done
for section in COMMANDS "EXIT STATUS" ENVIRONMENT FILES; do
  check "man velorin-update has $section" grep -qx "$section" "$work/velorin-update.txt"
done
for command in catalogue list check update install history inspect console; do
  check "man velorin-update describes $command" grep -qE "^ {3,}velorin-update $command( |$)" \
    "$work/velorin-update.txt"
done

# ---- bash completion against --help --------------------------------------------------------
# The completion offers, for each subcommand, the options its --help lists,
# no more and no fewer.
echo "== bash completion"
completions="$scratch/usr/share/bash-completion/completions"
# complete_words PROGRAM WORD...: what PROGRAM's completion offers for the
# last of the words typed.
complete_words() {
  local program="$1"; shift
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    function=$(complete -p "$2" | sed "s/.*-F \([^ ]*\) .*/\1/")
    shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort -u
  ' complete "$completions/$program" "$program" "$@"
}
# The options that --help lists (CLI11's layout: "  -y,--yes   text").
help_options() {
  "$@" --help | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sort -u
}
# The commands of the top-level help ("  list   text" under "Commands:").
help_commands() {
  "$1" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p' | sort -u
}
same "velorin-update: completed commands" "$(help_commands "$bin/velorin-update")" \
  "$(complete_words velorin-update velorin-update '')"
for command in $(help_commands "$bin/velorin-update"); do
  same "velorin-update $command: completed options" "$(help_options "$bin/velorin-update" "$command")" \
    "$(complete_words velorin-update velorin-update "$command" -)"
done
same "velorin-update inspect --type 130: completed fid/pids" \
  "$("$bin/velorin-update" catalogue | awk 'NR > 1 && $(NF-1) ~ /^130/ { print $(NF-1) }' | sort -u)" \
  "$(complete_words velorin-update "$bin/velorin-update" inspect --type 130)"
same "velorin-repo: completed commands" "$(help_commands "$bin/velorin-repo")" \
  "$(complete_words velorin-repo velorin-repo '')"
for command in $(help_commands "$bin/velorin-repo"); do
  # velorin-repo's options say which command they belong to ("--port N  serve: ...").
  same "velorin-repo $command: completed options" \
    "$("$bin/velorin-repo" --help | sed -n "s/^  \(--[a-z-]*\) [A-Z]*  *$command: .*/\1/p" | sort -u)" \
    "$(complete_words velorin-repo velorin-repo "$command" -)"
done

# ---- The installed command line finds a simulated pedal -------------------------------------
# A private JACK server (dummy driver) and the simulator from the build tree
# stand in for the MIDI service and a pedal.
echo "== velorin-update list --json against the simulator"
clear_stale_jack_state
start_jack_server "velorin-pkgtest-$$" "$work/jackd.log" 256
"$build/tools/pedal-sim/velorin-pedal-sim" --pedal "type=Kesmet version=1.25 esn=10111213141516" \
  </dev/null >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 300); do
  if grep -q '"event":"ready"' "$work/sim.out" 2>/dev/null; then break; fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "test-packages: the pedal simulator did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
  fi
  sleep 0.1
done
list_status=0
XDG_DATA_HOME="$work/data" "$bin/velorin-update" list --json --timeout 30 >"$work/list.json" 2>"$work/list.err" \
  || list_status=$?
same "velorin-update list --json: exit status" 0 "$list_status"
check "velorin-update list --json lists the Kesmet: $(cat "$work/list.json" "$work/list.err")" \
  grep -q '"esn":"10111213141516"' "$work/list.json"
check "velorin-update list --json: its version" grep -q '"version":"1.25"' "$work/list.json"

echo
if [ "$failures" -ne 0 ]; then
  echo "test-packages: $failures of $checks checks failed ($((SECONDS - started)) s)" >&2
  exit 1
fi
echo "test-packages: all $checks checks passed ($((SECONDS - started)) s)"
