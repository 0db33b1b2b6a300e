#!/usr/bin/env bash
# Runs a desktop test program in a session of its own:
#   desktop-session.sh [--screen] [--bus] -- program [arguments...]
# --screen: on a virtual X screen (xvfb-run); --bus: on a private session bus (dbus-run-session),
# whose services, the desktop keyring among them, start in a scratch home, never the real one.
# A program the session needs that is missing fails the test by name: a machine without one must
# not pass by leaving the test out.
set -uo pipefail
screen=0
bus=0
while [ $# -gt 0 ]; do
  case "$1" in
    --screen) screen=1 ;;
    --bus) bus=1 ;;
    --) shift; break ;;
    *) echo "desktop-session.sh: unknown option $1"; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "desktop-session.sh: no program given"; exit 2; }

needed=()
[ "$screen" -eq 1 ] && needed+=(xvfb-run)
[ "$bus" -eq 1 ] && needed+=(dbus-run-session)
missing=""
for program in "${needed[@]}"; do
  command -v "$program" >/dev/null 2>&1 || missing+="$program "
done
if [ -n "$missing" ]; then
  echo "Cannot run ${1##*/}: missing ${missing% } (scripts/setup installs it)"
  exit 1
fi

home="$(mktemp -d "${TMPDIR:-/tmp}/qv-session-home-XXXXXX")" || exit 1
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME

command=("$@")
[ "$bus" -eq 1 ] && command=(dbus-run-session -- "${command[@]}")
[ "$screen" -eq 1 ] && command=(xvfb-run -a -s "-screen 0 1280x1024x24" "${command[@]}")
"${command[@]}"
