#!/bin/sh
# Installs the build's system packages when they are missing.
set -e
missing=""
need() { dpkg -s "$1" >/dev/null 2>&1 || missing="$missing $1"; }
# liblmdb-dev: a benchmark peer of the index; libtelnet-dev and libvterm-dev:
# the reference host's network callers and screens; clang: the second
# compiler and the fuzzers; chromium: the snapshot rendering test; zlib1g-dev:
# reading its screenshots; libxml2-utils: xmllint, checking the snapshots;
# groff-base: the install test reads the manual pages.
for p in cmake make g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
    libsqlite3-dev liblmdb-dev libtelnet-dev libvterm-dev util-linux valgrind telnet chromium \
    zlib1g-dev libxml2-utils groff-base; do
  need "$p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing (run as root, or install them)" >&2
  exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq $missing
