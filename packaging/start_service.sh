#!/usr/bin/env bash
# Runs as root through pkexec (the desktop application's service mode). Takes the desktop user's
# service configuration into a root-owned, owner-only copy that holds only the keys the root daemon
# needs, removes the user's file, then enables and starts the unit.
#
# The user's file is hostile input to root: it is read with the user's own rights (so a link in
# its place reaches nothing the user could not read), and only allow-listed keys with checked
# values pass. WebUIAllowedUser always names the user who ran pkexec, whatever the file says.
# QV_SERVICE_ROOT and QV_SERVICE_USER_HOME exist for tests only; pkexec clears the environment.
set -euo pipefail
umask 077

app=Quovane
unit="$app-Core.service"
root="${QV_SERVICE_ROOT:-}"
log() { printf '%s\n' "$*" >&2; }

uid="${PKEXEC_UID:-}"
if ! [[ "$uid" =~ ^[0-9]+$ ]]; then
  log "start_service.sh: run it through pkexec"
  exit 2
fi
entry="$(getent passwd "$uid")" || { log "No user with id $uid"; exit 2; }
IFS=: read -r user _ _ gid _ home _ <<<"$entry"
home="${QV_SERVICE_USER_HOME:-$home}"
source_file="$home/.local/share/$app/$app-Core.config"
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }

target_dir="$root/etc/$app"
target="$target_dir/$app-Core.config"
mkdir -p "$target_dir"
chmod 700 "$target_dir"
copy="$(mktemp "$target_dir/.$app-Core.config.XXXXXX")"
trap 'rm -f "$copy"' EXIT

content="$(as_user cat -- "$source_file")" || { log "Cannot read $source_file"; exit 3; }
while IFS= read -r line; do
  [ -n "$line" ] || continue
  key="${line%% *}"
  value=""
  [ "$key" = "$line" ] || value="${line#* }"
  case "$key" in
    UserName) [[ "$value" != *[[:cntrl:]]* ]] || { log "Dropped $key: control characters"; continue; } ;;
    HashedPassword|HashedPersonalKey) [[ "$value" =~ ^[0-9A-Fa-f]*$ ]] || { log "Dropped $key: not a hash"; continue; } ;;
    WebUIPort) [[ "$value" =~ ^[0-9]{1,5}$ ]] && ((10#$value >= 1 && 10#$value <= 65535)) || { log "Dropped $key: not a port"; continue; } ;;
    ServiceBackend) [[ "$value" =~ ^(|LIVE|QA|DEV|STG)$ ]] || { log "Dropped $key: unknown backend"; continue; } ;;
    WebUIAllowedUser) continue ;;
    *) log "Dropped from the service configuration: $key"; continue ;;
  esac
  printf '%s %s\n' "$key" "$value" >>"$copy"
done <<<"$content"
printf 'WebUIAllowedUser %s\n' "$user" >>"$copy"

chown 0:0 "$copy"
chmod 600 "$copy"
mv -f "$copy" "$target"
trap - EXIT
as_user rm -f -- "$source_file"

systemctl daemon-reload || true
systemctl enable "$unit"
systemctl restart "$unit"
