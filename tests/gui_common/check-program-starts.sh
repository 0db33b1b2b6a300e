#!/usr/bin/env bash
# The desktop program loads its window and keeps running: still alive after three seconds
# (timeout's 124), where a window that fails to load ends it at once.
set -uo pipefail
program="$1"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
HOME="$home" QT_QUICK_BACKEND=software timeout 3 "$program"
status=$?
[ "$status" -eq 124 ] || { echo "Quovane ended with $status"; exit 1; }
