#!/usr/bin/env bash
# Makes a program's manual page from its own --help with help2man, at build
# time, so that the page says what the program accepts.
#
#   make-manpage.sh --help2man PATH --program PATH --name NAME --version V
#                   --description TEXT --include FILE.h2m [--commands "A B"]
#                   --out NAME.1.gz
#
# --include names help2man's include file with the sections --help does not
# have (ENVIRONMENT, FILES, SEE ALSO). With --commands, each subcommand's
# `PROGRAM COMMAND --help` becomes a subsection of a COMMANDS section before
# OPTIONS. An "Exit status:" paragraph of --help becomes the EXIT STATUS
# section. The page is written compressed (gzip -9n, as Debian wants it).
set -euo pipefail

help2man="" program="" name="" version="" description="" include="" commands="" out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --help2man) help2man="$2"; shift 2 ;;
    --program) program="$2"; shift 2 ;;
    --name) name="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --description) description="$2"; shift 2 ;;
    --include) include="$2"; shift 2 ;;
    --commands=*) commands="${1#--commands=}"; shift ;;
    --out) out="$2"; shift 2 ;;
    *) echo "make-manpage: unknown argument $1" >&2; exit 64 ;;
  esac
done
for required in help2man program name version description include out; do
  if [ -z "${!required}" ]; then echo "make-manpage: --$required is missing" >&2; exit 64; fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# help2man reads whatever the program prints, also when it fails: check that
# each --help runs cleanly first, so that a broken program fails the build
# instead of leaving a page of its error messages.
runs_cleanly() {
  if ! "$program" "$@" --help >/dev/null 2>"$work/stderr"; then
    echo "make-manpage: '$name $* --help' failed:" >&2
    cat "$work/stderr" >&2
    exit 1
  fi
}

# A stable date: the one of the source when it is known (reproducible builds).
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$include")" log -1 --format=%ct 2>/dev/null || date +%s)}"

# What a program says on standard error (Qt's notes on its environment) is
# no part of the page.
h2m=("$help2man" --no-info --version-string="$version" --source="$name $version"
     --manual="User Commands" --section=1)

# One subsection per subcommand: its synopsis, its description and options
# as help2man lays them out, with help2man's own sections turned into
# paragraphs.
: >"$work/commands.roff"
for command in $commands; do
  runs_cleanly "$command"
  "${h2m[@]}" --name="$description" --help-option="$command --help" --output="$work/$command.1" "$program"
  awk -v command="$command" '
    /^\.SH SYNOPSIS/    { section = "synopsis"; printf ".SS %s\n", command; next }
    /^\.SH DESCRIPTION/ { section = "description"; print ".PP"; next }
    /^\.SH OPTIONS/     { section = "options"; print ".PP\n\\fBOptions:\\fR"; next }
    /^\.SH /            { section = "other"; next }
    section == "synopsis" && /^\.B / { printf ".B %s\n", substr($0, 4); next }
    section != "" && section != "other" { print }
  ' "$work/$command.1" >>"$work/commands.roff"
done

runs_cleanly
"${h2m[@]}" --name="$description" --include="$include" --output="$work/page.1" "$program"

awk -v commands="$work/commands.roff" '
  /^\.SH OPTIONS/ && !done {
    if ((getline line < commands) > 0) {
      print ".SH COMMANDS"
      do print line; while ((getline line < commands) > 0)
    }
    done = 1
  }
  /^\.SS "Exit status:"/ { print ".SH \"EXIT STATUS\""; next }
  { print }
' "$work/page.1" >"$work/page.final.1"

mkdir -p "$(dirname "$out")"
gzip -9n <"$work/page.final.1" >"$out.tmp"
mv "$out.tmp" "$out"
