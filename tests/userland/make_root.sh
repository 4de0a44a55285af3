#!/usr/bin/env bash
# Makes, on first use, a tarball of a minimal Debian root from Debian's archive:
#   make_root.sh NAME   ->  $KALVO_ROOTS (default /var/cache/kalvo-installer/roots)/NAME.tar
# The tarball is kept between runs, so a second run downloads nothing; each
# user of a root unpacks a fresh copy of it. What needs a root runs this
# first: scripts/build-release, scripts/demo desktop, and the test files
# through kalvo_testlib.main(roots=...).
#   bullseye-build   Debian 11's C library, for the release build's sysroot
#   bullseye-openssl Debian 11: OpenSSL 1.1 and the OpenSSL flavour of libcurl
#   bullseye-gnutls  Debian 11: the GnuTLS flavour of libcurl only
#   bookworm-gnutls  Debian 12: the GnuTLS flavour of libcurl only
#   trixie           Debian 13: OpenSSL 3.5 and libcurl 8
#   bookworm-desktop Debian 12 that boots under systemd-nspawn: logind, polkitd,
#                    pkexec, Xvfb, openbox, the GNOME polkit agent, xterm,
#                    xdotool, ImageMagick, nginx and the French locale
# Runs that want the same root at once make it once: one holds the root's
# lock and builds under a temporary name, renamed into place when whole; the
# others wait for the lock and find the tarball.
#   make_root.sh --missing  prints the names of the roots not made yet
set -euo pipefail

all_roots=(bullseye-build bullseye-openssl bullseye-gnutls bookworm-gnutls trixie bookworm-desktop)
name=${1:-}
roots=${KALVO_ROOTS:-/var/cache/kalvo-installer/roots}
if [[ "$name" == --missing ]]; then
  for root in "${all_roots[@]}"; do
    [[ -s "$roots/$root.tar" ]] || echo "$root"
  done
  exit 0
fi
tarball="$roots/$name.tar"
# Only a whole tarball is ever at this name.
[[ -s "$tarball" ]] && exit 0

# What each root is, for whom, and how long it took to make here, on two
# cores shared with other work, with deb.debian.org as the mirror.
case "$name" in
  bullseye-build)
    suite=bullseye include=libc6-dev,linux-libc-dev,libcurl4-openssl-dev,libssl-dev,nlohmann-json3-dev
    what="Debian 11's C library, which the release build links against" took="1 to 3 minutes" ;;
  bullseye-openssl)
    suite=bullseye include=ca-certificates,libcurl4,libssl1.1
    what="Debian 11 with OpenSSL's libcurl, where the tests run the release file" took="1 to 3 minutes" ;;
  bullseye-gnutls)
    suite=bullseye include=ca-certificates,libcurl3-gnutls,libssl1.1
    what="Debian 11 with GnuTLS's libcurl, where the tests run the release file" took="1 to 3 minutes" ;;
  bookworm-gnutls)
    suite=bookworm include=ca-certificates,libcurl3-gnutls,libssl3
    what="Debian 12 with GnuTLS's libcurl, where the tests run the release file" took="1 to 3 minutes" ;;
  trixie)
    suite=trixie include=ca-certificates,libcurl4t64,libssl3t64
    what="Debian 13, where the tests run the release file" took="1 to 3 minutes" ;;
  bookworm-desktop)
    suite=bookworm
    include=systemd,systemd-sysv,dbus,dbus-user-session,libpam-systemd,polkitd,pkexec
    include+=,xvfb,openbox,policykit-1-gnome,xterm,xdotool,imagemagick,fonts-dejavu-core,xfonts-base
    include+=,nginx-light,ca-certificates,libcurl4,openssl,locales
    what="a Debian 12 desktop that boots in a container, for the desktop approval" took="2 to 6 minutes" ;;
  *) echo "make_root.sh: unknown root '$name' (${all_roots[*]})" >&2; exit 2 ;;
esac

# The command that makes this root, for the error line.
make_it="$(cd "$(dirname "$0")" && pwd)/make_root.sh $name"
[[ -z "${KALVO_ROOTS:-}" ]] || make_it="KALVO_ROOTS=$roots $make_it"
fail() {
  echo "make_root.sh: cannot make the Debian root $name ($1); make it with: $make_it" >&2
  exit 1
}

mkdir -p "$roots" || fail "cannot create $roots"
exec {lock}>"$roots/.$name.lock" || fail "cannot open its lock in $roots"
if ! flock --nonblock "$lock"; then
  echo "make_root.sh: waiting for the Debian root $name, which another run is making" >&2
  flock "$lock"
fi
# The run that held the lock may have made it.
[[ -s "$tarball" ]] && exit 0

# Under the lock no other run builds this root: what a killed run left is
# garbage. --one-file-system: never through a /proc that debootstrap left
# mounted in it.
for stale in "$roots/.$name".??????; do
  [[ -d "$stale" ]] && rm -rf --one-file-system "$stale" 2>/dev/null || true
done

echo "make_root.sh: making the Debian root $name once, from Debian's archive: $what; about $took (kept in $roots)" >&2

# The mirror this machine's apt uses.
mirror=$(grep -rhoE '^(URIs:|deb) +https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
  grep -oE 'https?://[^ ]+' | head -n 1 || true)
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d "$roots/.$name.XXXXXX") || fail "cannot create a directory in $roots"
trap 'rm -rf --one-file-system "$work"' EXIT
log_tail() { tail -n 5 "$work/log" >&2 2>/dev/null || true; }
# debootstrap by name: the real one from /usr/sbin, or a stand-in first on PATH.
debootstrap --variant=minbase --include="$include" "$suite" "$work/root" "$mirror" >"$work/log" 2>&1 ||
  { log_tail; fail "debootstrap failed: its log ends above"; }
if [[ "$name" == bookworm-desktop ]]; then
  # The desktop speaks French, as the installer's users do.
  echo 'fr_FR.UTF-8 UTF-8' >"$work/root/etc/locale.gen"
  chroot "$work/root" /usr/sbin/locale-gen >>"$work/log" 2>&1 || { log_tail; fail "locale-gen failed"; }
fi
# Fixed order and numeric owners, whatever the host's names and directory order.
tar --sort=name --numeric-owner -C "$work/root" -cf "$work/root.tar" . 2>"$work/log" ||
  { log_tail; fail "tar failed"; }
# On disk before the rename, and the rename on disk after it: a crash then
# leaves the whole tarball at its name or none, never a truncated one, which
# every later run would take as made (only its being non-empty is tested).
sync "$work/root.tar" || fail "cannot flush $work/root.tar"
# The rename is atomic: another run sees no tarball, or the whole one.
mv "$work/root.tar" "$tarball" || fail "cannot rename it into $tarball"
sync "$roots" || fail "cannot flush $roots after the rename into it"
