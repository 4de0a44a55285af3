#!/usr/bin/env bash
# make_packages.sh OUTDIR [PAYLOAD_BYTES] [VERSION] [NAME] [RPM_PAYLOAD_BYTES]
# Builds two tiny real packages of "kalvo" (a .deb with dpkg-deb and a noarch
# .rpm with rpmbuild), named kalvo-VERSION.deb and kalvo-VERSION.rpm, each
# carrying /opt/kalvo/bin/kalvo and a random payload of PAYLOAD_BYTES bytes
# (RPM_PAYLOAD_BYTES in the rpm, if given). NAME (default kalvo) is the name
# inside both packages; the files keep the name kalvo-VERSION.<kind>.
set -euo pipefail
out=$(realpath -m "$1")
payload_bytes=${2:-3000000}
version=${3:-0.4.39}
name=${4:-kalvo}
rpm_payload_bytes=${5:-$payload_bytes}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

cat >"$work/kalvo" <<'SCRIPT'
#!/bin/sh
echo "KALVO"
SCRIPT

# deb
root="$work/deb"
mkdir -p "$root/DEBIAN" "$root/opt/kalvo/bin"
install -m 0755 "$work/kalvo" "$root/opt/kalvo/bin/kalvo"
head -c "$payload_bytes" /dev/urandom >"$root/opt/kalvo/payload.bin"
chmod 0644 "$root/opt/kalvo/payload.bin"
cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: all
Maintainer: KALVO test packages <packages@kalvo.invalid>
Description: KALVO test package
 A tiny package with the name and version of the real one.
CONTROL
# Uncompressed members: the payload is random and would not shrink anyway.
dpkg-deb -Znone --root-owner-group --build "$root" "$out/kalvo-$version.deb" >/dev/null

# rpm
top="$work/rpm"
mkdir -p "$top"/{BUILD,RPMS,SOURCES,SPECS,SRPMS}
cp "$work/kalvo" "$top/SOURCES/"
head -c "$rpm_payload_bytes" /dev/urandom >"$top/SOURCES/payload.bin"
cat >"$top/SPECS/kalvo.spec" <<SPEC
Name: $name
Version: $version
Release: 1
Summary: KALVO test package
License: Proprietary
BuildArch: noarch
AutoReqProv: no
%define _binary_payload w0.ufdio
%define __os_install_post %{nil}
%description
A tiny package with the name and version of the real one.
%install
mkdir -p %{buildroot}/opt/kalvo/bin
install -m 0755 %{_sourcedir}/kalvo %{buildroot}/opt/kalvo/bin/kalvo
install -m 0644 %{_sourcedir}/payload.bin %{buildroot}/opt/kalvo/payload.bin
%files
/opt/kalvo
SPEC
# rpmbuild writes its build scripts to %_tmppath (/var/tmp by default):
# keep them in the work directory too, so that a build leaves no trace.
HOME="$work" rpmbuild --quiet --define "_topdir $top" --define "_dbpath $work/rpmdb" \
  --define "_tmppath $work" -bb "$top/SPECS/kalvo.spec" >/dev/null 2>&1
cp "$top"/RPMS/noarch/"$name-$version"-1.noarch.rpm "$out/kalvo-$version.rpm"
