#!/usr/bin/env bash
# make_release.sh OUTDIR BYTES KALVO_RELEASE HOST
# A release for the benchmarks: OUTDIR/kalvo-0.4.39.deb, a real package
# (tests/packages/make_packages.sh) around BYTES random bytes, which the
# download benchmarks fetch; OUTDIR/kalvo-0.4.39.rpm, a small real package;
# and OUTDIR/contract.json their contract for HOST, written by kalvo-release,
# which takes real packages only.
set -euo pipefail
out=$1
bytes=$2
release_tool=$3
host=$4
version=0.4.39
make_packages="$(dirname "$0")/../tests/packages/make_packages.sh"

mkdir -p "$out/release-out"
# Random, so that no layer on the way (TLS, the page cache) can shrink it;
# uncompressed in the package, so that the deb is about BYTES bytes.
# Its work files go beside the release, not to /tmp: a 1000 MB package
# needs twice that while it is built.
TMPDIR="$out" "$make_packages" "$out/packages" "$bytes" "$version" kalvo 4096
mv "$out/packages/kalvo-$version.deb" "$out/packages/kalvo-$version.rpm" "$out/"
rmdir "$out/packages"
"$release_tool" --version "$version" --host "$host" \
  --deb "$out/kalvo-$version.deb" --rpm "$out/kalvo-$version.rpm" --out "$out/release-out"
cp "$out/release-out/contract.json" "$out/contract.json"
