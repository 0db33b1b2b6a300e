#!/usr/bin/env bash
# The desktop program loads its window and keeps running: still alive after three seconds
# (timeout's 124), where a window that fails to load ends it at once. Its own runtime folder keeps
# it the primary instance whatever else runs on the machine.
set -uo pipefail
program="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/runtime"
HOME="$home" XDG_RUNTIME_DIR="$home/runtime" QT_QUICK_BACKEND=software timeout 3 "$program"
status=$?
[ "$status" -eq 124 ] || { echo "Quovane ended with $status"; exit 1; }
