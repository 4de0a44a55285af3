#!/usr/bin/env bash
# Makes, once, a tarball of a minimal Debian root from Debian's archive:
#   make_root.sh NAME   ->  $KALVO_ROOTS (default /var/cache/kalvo-installer/roots)/NAME.tar
# The tarball is kept between runs, so a second run downloads nothing; each
# user of a root unpacks a fresh copy of it.
#   bullseye-build   Debian 11's C library, for the release build's sysroot
#   bullseye-openssl Debian 11: OpenSSL 1.1 and the OpenSSL flavour of libcurl
#   bullseye-gnutls  Debian 11: the GnuTLS flavour of libcurl only
#   bookworm-gnutls  Debian 12: the GnuTLS flavour of libcurl only
#   trixie           Debian 13: OpenSSL 3.5 and libcurl 8
#   bookworm-desktop Debian 12 that boots under systemd-nspawn: logind, polkitd,
#                    pkexec, Xvfb, openbox, the GNOME polkit agent, xterm,
#                    xdotool, ImageMagick, nginx and the French locale
set -euo pipefail

name=$1
roots=${KALVO_ROOTS:-/var/cache/kalvo-installer/roots}
tarball="$roots/$name.tar"
[[ -s "$tarball" ]] && exit 0

case "$name" in
  bullseye-build) suite=bullseye include=libc6-dev,linux-libc-dev,libcurl4-openssl-dev,libssl-dev,nlohmann-json3-dev ;;
  bullseye-openssl) suite=bullseye include=ca-certificates,libcurl4,libssl1.1 ;;
  bullseye-gnutls) suite=bullseye include=ca-certificates,libcurl3-gnutls,libssl1.1 ;;
  bookworm-gnutls) suite=bookworm include=ca-certificates,libcurl3-gnutls,libssl3 ;;
  trixie) suite=trixie include=ca-certificates,libcurl4t64,libssl3t64 ;;
  bookworm-desktop)
    suite=bookworm
    include=systemd,systemd-sysv,dbus,dbus-user-session,libpam-systemd,polkitd,pkexec
    include+=,xvfb,openbox,policykit-1-gnome,xterm,xdotool,imagemagick,fonts-dejavu-core,xfonts-base
    include+=,nginx-light,ca-certificates,libcurl4,openssl,locales ;;
  *) echo "make_root.sh: unknown root $name" >&2; exit 2 ;;
esac

# The mirror this machine's apt uses.
mirror=$(grep -rhoE '^(URIs:|deb) +https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
  grep -oE 'https?://[^ ]+' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

mkdir -p "$roots"
work=$(mktemp -d "$roots/.$name.XXXXXX")
trap 'rm -rf "$work"' EXIT
debootstrap --variant=minbase --include="$include" "$suite" "$work/root" "$mirror" >"$work/log" 2>&1 ||
  { tail -n 20 "$work/log" "$work/root/debootstrap/debootstrap.log" >&2 2>/dev/null; exit 1; }
if [[ "$name" == bookworm-desktop ]]; then
  # The desktop speaks French, as the installer's users do.
  echo 'fr_FR.UTF-8 UTF-8' >"$work/root/etc/locale.gen"
  chroot "$work/root" /usr/sbin/locale-gen >>"$work/log" 2>&1 || { tail -n 20 "$work/log" >&2; exit 1; }
fi
# Fixed order, owners and times: the same packages give the same tarball.
tar --sort=name --numeric-owner -C "$work/root" -cf "$work/root.tar" .
mv "$work/root.tar" "$tarball"
echo "make_root.sh: $tarball"
