#!/usr/bin/env bash
# The checks that say when a release's runtimes are behind the archive:
# scripts/check-rebuild against a release's toolchain record, and
# scripts/linked-runtimes against a link map. Offline: the archive's
# versions come from a file, a stand-in apt-cache, or an archive address on
# loopback where nothing listens.
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# expect STATUS PATTERN COMMAND...: COMMAND exits with STATUS and prints
# (on either stream) a line matching PATTERN.
expect() {
  local status=$1 pattern=$2 out code=0
  shift 2
  out=$("$@" 2>&1) || code=$?
  if [ "$code" -ne "$status" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL: $*: exit $code (expected $status), output:"
    sed 's/^/  /' <<<"$out"
    failed=1
  fi
}

release="$work/release"
mkdir "$release"
printf '# a comment\n# arch\trole\tsource\tsource-version\tbinary\tbinary-version\tbuilt-from\n' >"$release/TOOLCHAIN"
printf 'i386\truntime\tglibc\t2.36-9+deb12u14\tlibc6-dev\t2.36-9+deb12u14\t-\n' >>"$release/TOOLCHAIN"
printf 'i386\truntime\tgcc-12\t12.2.0-14+deb12u1\tlibstdc++-12-dev\t12.2.0-14+deb12u1\t-\n' >>"$release/TOOLCHAIN"
printf 'arm64\tcompiler\tgcc-12-cross\t15\tg++-12-aarch64-linux-gnu\t12.2.0-14cross1\tgcc-12 (= 12.2.0-14)\n' >>"$release/TOOLCHAIN"
printf 'glibc 2.36-9+deb12u15\ngcc-12 12.2.0-14+deb12u1\ngcc-12-cross 15\n' >"$work/newer"
printf 'glibc 2.36-9+deb12u14\ngcc-12 12.2.0-14+deb12u1\ngcc-12-cross 15\n' >"$work/same"
printf 'gcc-12 12.2.0-14+deb12u1\ngcc-12-cross 15\n' >"$work/incomplete"

expect 1 '^check-rebuild: glibc: the release has 2.36-9\+deb12u14, the archive has 2.36-9\+deb12u15 \(i386 runtime\): rebuild$' \
  scripts/check-rebuild --candidates "$work/newer" "$release"
expect 0 'is current' scripts/check-rebuild --candidates "$work/same" "$release"
expect 2 'no version of glibc' scripts/check-rebuild --candidates "$work/incomplete" "$release"
expect 2 'no-such: no such folder' scripts/check-rebuild --candidates "$work/same" "$work/no-such"
mkdir "$work/empty"
expect 2 'TOOLCHAIN: cannot be read' scripts/check-rebuild --candidates "$work/same" "$work/empty"
mkdir "$work/garbled"
printf 'not a record\n' >"$work/garbled/TOOLCHAIN"
expect 2 'malformed line' scripts/check-rebuild --candidates "$work/same" "$work/garbled"

# No way to reach the archive: its only source is a loopback port where
# nothing listens.
mkdir "$work/parts"
echo "deb http://127.0.0.1:9/debian bookworm main" >"$work/sources.list"
cat >"$work/apt.conf" <<CONF
Dir::Etc::sourcelist "$work/sources.list";
Dir::Etc::sourceparts "$work/parts";
Acquire::Retries "0";
CONF
expect 2 'the archive cannot be reached' env APT_CONFIG="$work/apt.conf" scripts/check-rebuild "$release"

# A link that read a runtime behind the archive, as a stand-in apt-cache
# tells it, and one that read a cross package's C library.
libc=$(g++ -print-file-name=libc.a)
printf 'LOAD CMakeFiles/x.o\nLOAD %s\n' "$libc" >"$work/host.map"
mkdir "$work/bin"
cat >"$work/bin/apt-cache" <<'SHIM'
#!/bin/sh
printf '%s:\n  Installed: (whatever)\n  Candidate: 99.0-1\n' "$2"
SHIM
chmod +x "$work/bin/apt-cache"
expect 1 'libc6-dev:amd64 is 2\.36.*, the archive has 99\.0-1: run scripts/install-deps runtimes' \
  env PATH="$work/bin:$PATH" scripts/linked-runtimes check "$work/host.map"
expect 0 '' scripts/linked-runtimes check "$work/host.map"
printf 'LOAD /usr/aarch64-linux-gnu/lib/libc.a\n' >"$work/cross.map"
expect 1 'libc6-dev-arm64-cross .* a cross package' scripts/linked-runtimes check "$work/cross.map"
expect 2 'cannot read the link map' scripts/linked-runtimes check "$work/no-such.map"

[ "$failed" -eq 0 ] || exit 1
echo "rebuild checks: a newer source named, current and unreachable told apart, bad input refused"
