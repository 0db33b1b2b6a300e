#!/usr/bin/env bash
# Runs as root through pkexec: stops and disables the daemon's unit and removes the root-owned
# configuration (it holds the account's hashed password). QV_SERVICE_ROOT exists for tests only.
set -euo pipefail
app=Quovane
unit="$app-Core.service"
root="${QV_SERVICE_ROOT:-}"

systemctl stop "$unit" || true
systemctl disable "$unit" || true
rm -f "$root/etc/$app/$app-Core.config"
