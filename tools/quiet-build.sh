#!/bin/sh
# Builds the given targets and shows only what the compiler and the linker
# say (warnings and errors, in full), not the build's progress lines.
# Usage: quiet-build.sh BUILD_DIR JOBS TARGET...
# Exits with the build's status.
set -eu
build=$1
jobs=$2
shift 2
status_file=$(mktemp "${TMPDIR:-/tmp}/zv-build.XXXXXX")
trap 'rm -f "$status_file"' EXIT
echo 0 >"$status_file"
{ cmake --build "$build" -j "$jobs" --target "$@" 2>&1 || echo $? >"$status_file"; } |
  grep --line-buffered -v -E \
    '^\[ *[0-9]+%\] |^Consolidate compiler generated dependencies|^g?make(\[[0-9]+\])?: (Entering|Leaving) directory' || true
exit "$(cat "$status_file")"
