#!/usr/bin/env bash
# make_release.sh OUTDIR BYTES KALVO_RELEASE HOST
# A release for the benchmarks: OUTDIR/kalvo-0.4.39.deb holds BYTES random
# bytes (the download only checks size and digest, so it need not be a real
# package), OUTDIR/kalvo-0.4.39.rpm a small random file, and
# OUTDIR/contract.json their contract for HOST, written by kalvo-release.
set -euo pipefail
out=$1
bytes=$2
release_tool=$3
host=$4
version=0.4.39

mkdir -p "$out/release-out"
# Random, so that no layer on the way (TLS, the page cache) can shrink it.
head -c "$bytes" /dev/urandom >"$out/kalvo-$version.deb.tmp"
mv "$out/kalvo-$version.deb.tmp" "$out/kalvo-$version.deb"
head -c 4096 /dev/urandom >"$out/kalvo-$version.rpm"
"$release_tool" --version "$version" --host "$host" \
  --deb "$out/kalvo-$version.deb" --rpm "$out/kalvo-$version.rpm" --out "$out/release-out"
cp "$out/release-out/contract.json" "$out/contract.json"
