#!/usr/bin/env bash
# The install step puts the desktop application, the daemon beside it under the name the
# application starts, and the service's unit and scripts into a prefix.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/Quovane bin/Quovane-Core bin/quovane share/Quovane/start_service.sh share/Quovane/stop_service.sh; do
  [ -x "$prefix/$file" ] || { echo "missing or not executable: $file"; exit 1; }
done
cmp -s "$prefix/bin/Quovane-Core" "$prefix/bin/quovane" || { echo "Quovane-Core is not the daemon"; exit 1; }
grep -q "^ExecStart=.*/bin/Quovane-Core -l -c /etc/Quovane$" "$prefix/lib/systemd/system/Quovane-Core.service" \
  || { echo "unit does not start Quovane-Core"; exit 1; }
echo "installed into $prefix"
