#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and those named
# on the command line (`make bench` names what only the benchmarks need).
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
    # The tests and tools are Python; a fresh Debian 12 has no python3.
    python3 make cmake g++ g++-mingw-w64-i686-posix
    wine wine32:i386
    xvfb xclip xdotool x11-utils x11-apps imagemagick fonts-ipafont python3-xlib
    # A window manager for the pictures that need captions (the lab starts it
    # on a PC's display where a test asks).
    openbox
    # procps: the lab's router namespaces turn forwarding on with sysctl.
    googletest iproute2 util-linux procps
    # The release test unpacks the package as a user would.
    unzip
    # Wine's X driver loads libXfixes at run time (only recommended by wine32):
    # without it Wine polls the X clipboard every 2 s instead of hearing of
    # each change, and re-reads it on every poll.
    libxfixes3:i386
    # CNG's AES under Wine is GnuTLS: without it BCryptGenerateSymmetricKey
    # fails and sealed mode can neither seal nor open a frame.
    libgnutls30:i386
    # libcrypto for the native build's sealed frames; python3-cryptography is
    # the independent implementation of the test vectors and the lab's peer.
    libssl-dev python3-cryptography
    clang libclang-rt-14-dev
    # Lossy links on the virtual LAN: nftables drops in the bridge's
    # namespace; vde-switch with wirefilter delays (the kernel has no netem).
    nftables vde-switch vde-wirefilter
    # The Linux program: X11 clipboard through xcb and XFixes (its sealed
    # frames use the libcrypto above).
    pkgconf libxcb1-dev libxcb-xfixes0-dev
    # ...and the Wayland clipboard through libwayland-client (wayland-scanner
    # makes the data-control client code from our own protocol files); sway
    # (headless) and wl-clipboard are the Wayland desktop of the LAN tests,
    # and the tests' own compositor is built on libwayland-server (same
    # package).
    libwayland-dev libwayland-bin sway wl-clipboard
    # systemd-analyze checks the Linux program's user unit.
    systemd
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
fi
echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
