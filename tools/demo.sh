#!/bin/sh
# make demo: a real loader session on the reference host zv-host.
#   From a terminal: an interactive session, this terminal being the caller
#   on line 0 (Ctrl-] hangs up).
#   Without one (or with ZV_DEMO_SCRIPTED=1): a scripted session of two
#   callers on two lines who both play; prints what each caller saw and the
#   host's log, and exits with zv-host's status (0: every expectation met).
#   With ZV_DEMO_LISTEN=PORT: a test host that takes telnet callers on
#   127.0.0.1:PORT (telnet localhost PORT, from other terminals) until
#   Ctrl-C, then prints its log.
# In the first two the callers' screens, as their terminals showed them, are saved
# as HTML pages and plain text in BUILD/demo-snapshots (or in
# $ZV_DEMO_SNAPSHOTS): line<N>-<NAME> at the script's snap steps,
# line<N>-end when the session ended.
# The game directory is copied to a short temporary directory, because the
# loader's command for the game server must fit in 100 bytes.
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$build/bin"
game="$build/game/tavrine"
for f in "$bin/zv-host" "$bin/loadtavr" "$game/tavrine][" "$game/screen00.ans"; do
  if [ ! -e "$f" ]; then
    echo "demo: $f is missing; build first (make build)" >&2
    exit 1
  fi
done
work=$(mktemp -d /tmp/zvdemo.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/tavrine"
cp "$game/tavrine][" "$game/screen00.ans" "$work/tavrine/"
printf 'PATH=%s/tavrine/\n' "$work" > "$work/tavrine.ini"
snaps=${ZV_DEMO_SNAPSHOTS:-$build/demo-snapshots}
mkdir -p "$snaps"
snaps=$(cd "$snaps" && pwd)
rm -f "$snaps"/line*-*.html "$snaps"/line*-*.txt

# Where the snapshots are, one line per page.
show_snapshots() {
  echo "==== snapshots of the callers' screens (open the .html in a browser; .txt beside each) ===="
  found=0
  for f in "$snaps"/line*-*.html; do
    [ -e "$f" ] || continue
    echo "$f"
    found=1
  done
  [ "$found" = 1 ] || echo "none were written (see the host log)"
}

telnet_hint() {
  echo "To let callers in over telnet instead: ZV_DEMO_LISTEN=2323 make demo, then telnet localhost 2323"
  echo "from other terminals (zv-host --listen 2323 ...; a test host, on 127.0.0.1 only)."
}

listen=${ZV_DEMO_LISTEN:-}
if [ -n "$listen" ]; then
  echo "demo: telnet callers on 127.0.0.1:$listen: try  telnet localhost $listen  from other terminals."
  echo "demo: four lines, each caller is asked for a name; Ctrl-C stops the host."
  trap '' INT  # zv-host takes Ctrl-C itself; the game directory stays until it has ended
  status=0
  "$bin/zv-host" --private-ipc --listen "$listen" -c "$here/samples/demo/network.conf" -l "$work/host.log" \
    -- "$bin/loadtavr" "$work" || status=$?
  echo "---- host log ----"
  cat "$work/host.log"
  exit $status
fi

if [ -t 0 ] && [ -t 1 ] && [ -z "${ZV_DEMO_SCRIPTED:-}" ]; then
  status=0
  "$bin/zv-host" --private-ipc -c "$here/samples/demo/interactive.conf" -l "$work/host.log" \
    --snapshots "$snaps" -- "$bin/loadtavr" "$work" || status=$?
  echo "---- host log ----"
  cat "$work/host.log"
  telnet_hint
  show_snapshots
  exit $status
fi

status=0
"$bin/zv-host" --private-ipc -t 60 -c "$here/samples/demo/host.conf" -s "$here/samples/demo/two-callers.script" \
  -o "$work" -l "$work/host.log" --snapshots "$snaps" -- "$bin/loadtavr" "$work" || status=$?
for n in 0 1; do
  echo "==== what the caller on line $n saw ===="
  if [ -f "$work/line$n.txt" ]; then cat "$work/line$n.txt"; echo; fi
done
echo "==== host log ===="
cat "$work/host.log"
telnet_hint
show_snapshots
exit $status
