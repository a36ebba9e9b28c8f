#!/usr/bin/env bash
# Makes the Wine prefixes the tests use.
#   wine-prefix.sh template DIR   create a fresh 32-bit prefix in DIR (once; ~10 s)
#   wine-prefix.sh copy SRC DST   hard-link copy of SRC with its own registry files
# Both are idempotent: an existing, complete target is left alone.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

make_template() {
    local dir=$1
    [ -f "$dir/.complete" ] && return 0
    rm -rf "$dir"
    mkdir -p "$(dirname "$dir")"
    # No display: the prefix is made headless; Gecko and Mono are not wanted.
    env -u DISPLAY WINEPREFIX="$dir" WINEARCH=win32 WINEDEBUG=-all \
        WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ja_JP.UTF-8 \
        wineboot -i >/dev/null 2>&1
    # Japanese UI fonts: the dialogs ask for MS Gothic faces that Wine does not ship.
    env -u DISPLAY WINEPREFIX="$dir" WINEDEBUG=-all LANG=ja_JP.UTF-8 \
        wine regedit /S "$(winepath_of "$here/scripts/fonts.reg" "$dir")" >/dev/null 2>&1 || true
    WINEPREFIX="$dir" wineserver -w
    touch "$dir/.complete"
}

winepath_of() {
    # Z: maps to / in every prefix.
    printf 'Z:%s' "$(echo "$1" | sed 's|/|\\|g')"
}

copy_prefix() {
    local src=$1 dst=$2
    [ -f "$dst/.complete" ] && return 0
    rm -rf "$dst"
    cp -al "$src" "$dst"
    # Wine rewrites its registry files in place; each copy needs its own.
    local f
    for f in "$dst"/*.reg; do
        cp --remove-destination "$src/$(basename "$f")" "$f"
    done
    rm -f "$dst/.complete"
    touch "$dst/.complete"
}

case "${1:-}" in
    template) make_template "$2" ;;
    copy) copy_prefix "$2" "$3" ;;
    *) echo "usage: $0 template DIR | copy SRC DST" >&2; exit 2 ;;
esac
