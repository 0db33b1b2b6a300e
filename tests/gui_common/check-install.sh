#!/usr/bin/env bash
# The install step puts the desktop application, the daemon beside it under the name the
# application starts, the service's unit and scripts and the file-manager extensions into a prefix,
# and writes nothing outside it: neither as a package builds it (DESTDIR and the prefix /usr) nor as
# a user installs into a prefix of their own.
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
qt_plugins=lib/x86_64-linux-gnu/qt5/plugins
nautilus_extensions=lib/x86_64-linux-gnu/nautilus/extensions-4
identity=/home/.pluginfile

fail() { echo "$*"; exit 1; }

# Every file the install step wrote, as its manifest lists them (without DESTDIR), lies below the
# prefix and is there below DESTDIR.
check_manifest() {
  local prefix="$1" destdir="${2:-}" file
  while IFS= read -r file; do
    case "$file" in
      "$prefix"/*) [ -e "$destdir$file" ] || fail "listed as installed but missing: $destdir$file" ;;
      *) fail "installed outside $prefix: $file" ;;
    esac
  done <"$build/install_manifest.txt"
}

check_layout() {
  local prefix="$1" file
  for file in bin/Quovane bin/Quovane-Core bin/quovane bin/quovane-enable-dolphin-plugin \
      share/Quovane/start_service.sh share/Quovane/stop_service.sh; do
    [ -x "$prefix/$file" ] || fail "missing or not executable: $prefix/$file"
  done
  for file in "$qt_plugins/dolphin/vcs/fileviewqvplugin.so" "$nautilus_extensions/libqvnautilus.so"; do
    [ -f "$prefix/$file" ] || fail "missing: $prefix/$file"
  done
  cmp -s "$prefix/bin/Quovane-Core" "$prefix/bin/quovane" || fail "Quovane-Core is not the daemon"
  grep -q "^ExecStart=.*/bin/Quovane-Core -l -c /etc/Quovane$" "$prefix/lib/systemd/system/Quovane-Core.service" \
    || fail "unit does not start Quovane-Core"
}

# The one file a system install writes outside its prefix; a user's prefix leaves it alone.
identity_state() { stat -c '%i %Y %s' "$identity" 2>/dev/null || echo absent; }

# A package: everything below DESTDIR, the extensions where Debian's Dolphin and Nautilus load them.
package="$scratch/package"
DESTDIR="$package" cmake --install "$build" --prefix /usr >/dev/null
check_manifest /usr "$package"
check_layout "$package/usr"
[ -f "$package$identity" ] || fail "the package has no Dolphin plugin identity file"

# A user's own prefix: everything below it, the extensions included.
before="$(identity_state)"
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
check_manifest "$prefix"
check_layout "$prefix"
[ "$(identity_state)" = "$before" ] || fail "an install into $prefix wrote $identity"
echo "installed into $package/usr and $prefix"
