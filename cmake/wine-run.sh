#!/usr/bin/env bash
# ctest's emulator for Windows test programs: runs one .exe under Wine in the
# unit-test prefix (a hard-link copy of the template, made on first use).
# Unit tests open no sockets; programs that do run only on the virtual LAN.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
wine_dir=${TAVLON_WINE_DIR:-$here/build/wine}
prefix=$wine_dir/units
if [ ! -f "$prefix/.complete" ]; then
    mkdir -p "$wine_dir"
    flock "$wine_dir/.lock" bash -c "
        '$here/scripts/wine-prefix.sh' template '$wine_dir/template' &&
        '$here/scripts/wine-prefix.sh' copy '$wine_dir/template' '$prefix'"
fi
# Without a glibc ja_JP locale Wine takes its code page from LC_ALL, not LANG:
# both are set so the ANSI code page is 932 as on a Japanese Windows.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
unset DISPLAY
exec wine "$@"
