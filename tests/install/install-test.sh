#!/bin/sh
# The package as installed, checked from the outside the way a packager, a
# sysop and a door author meet it.
#
#   install-test.sh setup     STATE BUILD   install BUILD into a new prefix
#   install-test.sh layout    STATE VERSION what goes where, one version
#   install-test.sh headers   STATE CXX...  each header alone: C++20 yes, C++17 no
#   install-test.sh cmake     STATE SRC CXX a door built with find_package, and
#                                           its session on zivevuva::zv-host
#   install-test.sh pkgconfig STATE SRC CXX a door built with pkg-config, and
#                                           its session on the installed zv-host
#   install-test.sh game      STATE         the sample game: installed zv-host,
#                                           loadtavr, INI file and game server
#   install-test.sh cleanup   STATE
#
# STATE is a directory in the build tree; setup writes the prefix into
# STATE/prefix. The prefix is short and under /tmp because the loader's
# command for the game server holds the game's directory twice in 99
# characters. Sessions run in a private IPC namespace (zv-host
# --private-ipc). Every step names what failed and exits non-zero.
set -eu

fail() {
  echo "install-test: $*" >&2
  exit 1
}

step=$1
state=$2
shift 2

prefix() {
  [ -f "$state/prefix" ] || fail "no install: $state/prefix is missing (the setup test failed or did not run)"
  cat "$state/prefix"
}

# The directory of the installed zivevuva.pc (lib/pkgconfig or
# lib/<arch>/pkgconfig, as GNUInstallDirs chose).
pc_dir() {
  pc=$(find "$1" -name zivevuva.pc -path '*/pkgconfig/*' | head -n 1)
  [ -n "$pc" ] || fail "no zivevuva.pc under $1"
  dirname "$pc"
}

# play OUT ZV-HOST ARG...: plays a zv-host session, writing what the callers
# saw and the host's log into OUT; on failure shows them.
play() {
  out=$1
  host=$2
  shift 2
  rm -rf "$out"
  mkdir -p "$out"
  if ! "$host" -o "$out" -l "$out/host.log" "$@"; then
    for f in "$out"/host.log "$out"/line*.txt; do
      if [ -f "$f" ]; then
        echo "---- $f"
        cat "$f"
        echo
      fi
    done
    fail "session failed: $host $*"
  fi
}

case $step in
setup)
  build=$1
  rm -rf "$state"
  mkdir -p "$state"
  p=$(mktemp -d /tmp/zvi.XXXXXX)
  echo "$p" >"$state/prefix"
  cmake --install "$build" --prefix "$p" >"$state/install.log" 2>&1 || {
    cat "$state/install.log"
    fail "cmake --install into $p failed"
  }
  ! grep -i 'warning' "$state/install.log" || fail "the install warned"
  ;;

layout)
  version=$1
  p=$(prefix)
  for prog in loadtavr zv-host zv-index zv-msg zv-shm zv-users; do
    [ -x "$p/bin/$prog" ] || fail "$p/bin/$prog is missing"
    got=$("$p/bin/$prog" --version) || fail "$prog --version failed"
    [ "$got" = "$prog (zivevuva) $version" ] || fail "$prog --version says '$got', not '$prog (zivevuva) $version'"
  done
  for prog in "$p"/bin/*; do
    name=$(basename "$prog")
    page="$p/share/man/man1/$name.1"
    [ -f "$page" ] || fail "$name has no man page ($page)"
    ! grep -n '@[A-Z_]*@' "$page" || fail "$page holds a placeholder"
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff cannot read $page"
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
  [ -x "$p/libexec/tavrine/tavrine][" ] || fail "the game server is not in $p/libexec/tavrine/"
  [ -f "$p/libexec/tavrine/screen00.ans" ] || fail "the title screen is not beside the game server"
  if [ -d "$p/share" ]; then
    progs=$(find "$p/share" -type f -perm /111)
    [ -z "$progs" ] || fail "programs under share/: $progs"
  fi
  ini=$(cat "$p/share/zivevuva/tavrine.ini") || fail "no sample INI file"
  [ "$ini" = "PATH=$p/libexec/tavrine/" ] || fail "the sample INI file says '$ini', not PATH=$p/libexec/tavrine/"
  [ -f "$p/include/zivevuva/zivevuva.h" ] || fail "no headers in $p/include/zivevuva"
  find "$p" -name libzivevuva.a | grep -q . || fail "no libzivevuva.a"
  find "$p" -name zivevuvaConfig.cmake | grep -q . || fail "no CMake package"
  got=$(PKG_CONFIG_PATH=$(pc_dir "$p") pkg-config --modversion zivevuva) || fail "pkg-config finds no zivevuva"
  [ "$got" = "$version" ] || fail "pkg-config says version $got, not $version"
  ;;

headers)
  p=$(prefix)
  cflags=$(PKG_CONFIG_PATH=$(pc_dir "$p") pkg-config --cflags zivevuva)
  [ "$#" -gt 0 ] || fail "no compiler given"
  n=0
  for cxx in "$@"; do
    for h in "$p"/include/zivevuva/*.h; do
      n=$((n + 1))
      # shellcheck disable=SC2086
      out=$(echo "#include <zivevuva/$(basename "$h")>" |
        "$cxx" $cflags -Wall -Wextra -Wpedantic -Werror -fsyntax-only -x c++ - 2>&1) ||
        fail "$cxx: $(basename "$h") alone does not compile as C++20:
$out"
      # shellcheck disable=SC2086
      if echo "#include <$(basename "$h")>" | "$cxx" $cflags -fsyntax-only -x c++ - >/dev/null 2>&1; then
        fail "$cxx: <$(basename "$h")> is found without its zivevuva/ directory"
      fi
      # shellcheck disable=SC2086
      if out=$(echo "#include <zivevuva/$(basename "$h")>" | "$cxx" $cflags -std=c++17 -fsyntax-only -x c++ - 2>&1); then
        fail "$cxx: $(basename "$h") compiles as C++17 without a word"
      fi
      echo "$out" | grep -q "need C++20" || fail "$cxx: $(basename "$h") as C++17 does not say it needs C++20:
$out"
    done
  done
  [ "$n" -gt 0 ] || fail "no headers under $p/include/zivevuva"
  ;;

cmake)
  src=$1 cxx=$2
  p=$(prefix)
  b="$state/door-cmake"
  rm -rf "$b"
  cmake -S "$src" -B "$b" -DCMAKE_PREFIX_PATH="$p" -DCMAKE_CXX_COMPILER="$cxx" >"$state/door-cmake.log" 2>&1 &&
    cmake --build "$b" >>"$state/door-cmake.log" 2>&1 || {
    cat "$state/door-cmake.log"
    fail "the door does not build with find_package(zivevuva)"
  }
  grep -q "$p/bin/zv-host" "$b/CTestTestfile.cmake" || fail "zivevuva::zv-host is not the installed $p/bin/zv-host"
  ctest --test-dir "$b" --output-on-failure || fail "the door's session on zivevuva::zv-host failed"
  ;;

pkgconfig)
  src=$1 cxx=$2
  p=$(prefix)
  b="$state/door-pc"
  rm -rf "$b"
  mkdir -p "$b"
  # shellcheck disable=SC2046
  "$cxx" "$src/hello.cpp" $(PKG_CONFIG_PATH=$(pc_dir "$p") pkg-config --cflags --libs zivevuva) -o "$b/hello" ||
    fail "the door does not build with pkg-config"
  play "$b/session" "$p/bin/zv-host" --private-ipc -t 60 -c "$src/hello.conf" -s "$src/hello.script" -- "$b/hello"
  ;;

game)
  p=$(prefix)
  play "$state/game" "$p/bin/zv-host" --private-ipc -t 60 -c "$p/share/zivevuva/demo/host.conf" \
    -s "$p/share/zivevuva/demo/two-callers.script" -- "$p/bin/loadtavr" "$p/share/zivevuva"
  ;;

cleanup)
  if [ -f "$state/prefix" ]; then
    p=$(cat "$state/prefix")
    case $p in /tmp/zvi.*) rm -rf "$p" ;; esac
  fi
  rm -rf "$state"
  ;;

*)
  fail "unknown step '$step'"
  ;;
esac
