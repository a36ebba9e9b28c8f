#!/usr/bin/env bash
# Makes the Wine prefixes the tests use.
#   wine-prefix.sh template DIR   create a fresh 32-bit prefix in DIR (once; ~10 s)
#   wine-prefix.sh copy SRC DST   hard-link copy of SRC with its own registry files
# Both are idempotent: an existing, complete target is left alone.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

fonts_reg=$here/scripts/fonts.reg

fonts_hash() {
    sha256sum "$fonts_reg" | cut -d' ' -f1
}

# Japanese UI fonts: the dialogs ask for MS Gothic faces that Wine does not ship.
# The stamp records which fonts.reg the prefix holds, so that a changed file
# reaches an existing template without anyone deleting it.
import_fonts() {
    local dir=$1
    env -u DISPLAY WINEPREFIX="$dir" WINEDEBUG=-all LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 \
        wine regedit /S "$(winepath_of "$fonts_reg" "$dir")" >/dev/null 2>&1 || true
    WINEPREFIX="$dir" wineserver -w
    rm -f "$dir/.fonts-stamp"
    fonts_hash >"$dir/.fonts-stamp"
}

refresh_fonts() {
    local dir=$1
    [ "$(cat "$dir/.fonts-stamp" 2>/dev/null)" = "$(fonts_hash)" ] && return 0
    # Several test runs may notice at once; one imports, the others wait.
    (
        flock 9
        [ "$(cat "$dir/.fonts-stamp" 2>/dev/null)" = "$(fonts_hash)" ] || import_fonts "$dir"
    ) 9>"$dir.fonts-lock"
}

make_template() {
    local dir=$1
    if [ -f "$dir/.complete" ]; then
        refresh_fonts "$dir"
        return 0
    fi
    rm -rf "$dir"
    mkdir -p "$(dirname "$dir")"
    # No display: the prefix is made headless; Gecko and Mono are not wanted.
    env -u DISPLAY WINEPREFIX="$dir" WINEARCH=win32 WINEDEBUG=-all \
        WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 \
        wineboot -i >/dev/null 2>&1
    import_fonts "$dir"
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

# Wine wants absolute prefix paths; callers such as make pass relative ones.
case "${1:-}" in
    template) make_template "$(realpath -m "$2")" ;;
    copy) copy_prefix "$(realpath -m "$2")" "$(realpath -m "$3")" ;;
    *) echo "usage: $0 template DIR | copy SRC DST" >&2; exit 2 ;;
esac
