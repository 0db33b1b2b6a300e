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

# Every file the manifest lists (without DESTDIR) lies below the prefix and is there below DESTDIR.
check_manifest() {
  local prefix="$1" destdir="${2:-}" file
  while IFS= read -r file; do
    case "$file" in
      "$prefix"/*) [ -e "$destdir$file" ] || fail "listed as installed but missing: $destdir$file" ;;
      *) fail "installed outside $prefix: $file" ;;
    esac
  done <"$build/install_manifest.txt"
}

# Every file, link and folder the install step wrote below a fresh DESTDIR lies in the prefix, is
# one of the other paths named, or is a folder on the way to one of them. Read from the tree
# itself: the manifest leaves out what an install(CODE) step writes.
check_tree() {
  local destdir="$1" prefix="$2" entry path
  shift 2
  while IFS= read -r -d '' entry; do
    entry="${entry#"$destdir"}"
    case "$entry" in "$prefix" | "$prefix"/*) continue ;; esac
    for path in "$prefix" "$@"; do
      [ "$entry" = "$path" ] && continue 2
      case "$path" in "$entry"/*) [ -d "$destdir$entry" ] && [ ! -L "$destdir$entry" ] && continue 2 ;; esac
    done
    fail "installed outside $prefix: $entry"
  done < <(find "$destdir" -mindepth 1 -print0)
}

# The paths below a folder, one a line, sorted.
tree_of() { (cd "$1" && find . -mindepth 1 | LC_ALL=C sort); }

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
check_tree "$package" /usr "$identity"
check_layout "$package/usr"
[ -f "$package$identity" ] || fail "the package has no Dolphin plugin identity file"

# A user's own prefix: everything below it, the extensions included. Staged below a DESTDIR first,
# where a file written outside the prefix shows; then installed as the user does, which writes the
# same tree.
prefix="$scratch/prefix"
staged="$scratch/staged"
DESTDIR="$staged" cmake --install "$build" --prefix "$prefix" >/dev/null
check_tree "$staged" "$prefix"
before="$(identity_state)"
cmake --install "$build" --prefix "$prefix" >/dev/null
check_manifest "$prefix"
check_layout "$prefix"
[ "$(tree_of "$prefix")" = "$(tree_of "$staged$prefix")" ] || fail "the install into $prefix differs from its staged tree"
[ "$(identity_state)" = "$before" ] || fail "an install into $prefix wrote $identity"
echo "installed into $package/usr and $prefix"
