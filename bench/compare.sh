#!/usr/bin/env bash
# Side-by-side benchmark of pellowharn (host build), nginx and noparse
# (bench/noparse.c: answers every request with fixed bytes and parses
# nothing, the floor for this reply on this machine) serving the same
# GET /hello reply on loopback. Each server is pinned to CPU 0 and wrk to
# CPU 1. Every round runs each server on three loads: keep-alive,
# 16 pipelined requests per write, and a new connection per request
# (Connection: close); within a load the servers run back to back, their
# order rotating from round to round so drift in machine load hits all.
# Prints every run, then a markdown table: median and min-max over rounds,
# and pellowharn's ratio to each other server.
#
# Usage: bench/compare.sh            (ROUNDS=5 DURATION=5 by default)
#   ROUNDS=3 DURATION=10 bench/compare.sh
#   DURATION=5            seconds per timed wrk run
#   SYSCALL_DURATION=2    seconds per run that counts system calls (separate
#                         runs outside the timed rounds)
#   CONNS="10000 19000"   idle connection counts for the memory rows; CONNS=""
#                         skips them
#   I386=0                skip the i386 release build (size row)
#   HARDEN=OFF            build the measured server without the hardening flags
#   BASELINE=path/to/pellowharn   add another build of the server (an older
#                         commit, an unhardened build) as one more column
# Needs root for apt-get when wrk, nginx, perf, iproute2 or cc are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5}
SYSCALL_DURATION=${SYSCALL_DURATION:-2}
CONNS=${CONNS-"10000 19000"}
I386=${I386:-1}
BASELINE=${BASELINE:-}
HARDEN=${HARDEN:-ON}
servers=(pellowharn nginx noparse)
[ -n "$BASELINE" ] && servers+=(baseline)
modes=(keepalive pipelined close)

# shellcheck source=bench/lib.sh
. bench/lib.sh

# --- tools -----------------------------------------------------------------
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v perf >/dev/null || need+=(linux-perf)
command -v ss >/dev/null || need+=(iproute2)
command -v taskset >/dev/null || need+=(util-linux)
command -v python3 >/dev/null || need+=(python3)
command -v cc >/dev/null || need+=(gcc)
# linux-perf is optional: tried again without it when it does not install.
install_missing "${need[@]}" ||
  install_missing $(printf '%s\n' "${need[@]}" | grep -vx linux-perf)
PATH=$PATH:/usr/sbin
for t in wrk taskset python3 nginx cc; do
  command -v "$t" >/dev/null || { say "error: $t is not available"; exit 1; }
done

# --- builds ----------------------------------------------------------------
say "building the host binary and noparse (build/bench)"
cmake --preset host -B build/bench -DBUILD_TESTING=OFF -DPELLOWHARN_HARDEN="$HARDEN" >/dev/null
cmake --build build/bench --target pellowharn >/dev/null
bin=$repo/build/bench/pellowharn
cc -O2 -Wall -Wextra -Werror -o build/bench/noparse bench/noparse.c
noparse_bin=$repo/build/bench/noparse

i386_bin=""
if [ "$I386" = 1 ]; then
  say "building the i386 release binary (build/bench-i386)"
  if cmake --preset i386 -B build/bench-i386 -DBUILD_TESTING=OFF >/dev/null 2>&1 &&
    cmake --build build/bench-i386 --target pellowharn >/dev/null 2>&1; then
    i386_bin=$repo/build/bench-i386/pellowharn
  fi
fi
[ -z "$i386_bin" ] && [ -x build/i386/pellowharn ] && i386_bin=$repo/build/i386/pellowharn

# --- processes we start, and their cleanup ---------------------------------
track_processes bench

# Both servers and the connection holder may need up to the hard limit.
ulimit -n "$(ulimit -Hn)"

# start_server NAME PORT: starts it pinned to CPU 0; sets $server_pid.
# noparse-close is the noparse process for the Connection: close load. Both
# noparse processes send the replies fetch_reply saved from pellowharn.
start_server() {
  local name=$1 port=$2
  case $name in
  noparse)
    taskset -c 0 "$noparse_bin" "$port" "$tmp/reply-keepalive" >"$tmp/noparse.out" 2>&1 &
    ;;
  noparse-close)
    taskset -c 0 "$noparse_bin" "$port" "$tmp/reply-close" close >"$tmp/noparse-close.out" 2>&1 &
    ;;
  *) launch_server "$name" "$port" ;;
  esac
  track_server "$port"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# parse_wrk FILE: "rps p50_us p99_us responses errors"
parse_wrk() {
  awk '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return (v + 0) * 1000
      if (v ~ /m$/) return (v + 0) * 60000000
      if (v ~ /s$/) return (v + 0) * 1000000
      return v + 0
    }
    /Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    /^ +50% / { p50 = us($2) }
    /^ +99% / { p99 = us($2) }
    /Non-2xx/ { err += $NF }
    /Socket errors:/ { gsub(/,/, ""); err += $4 + $6 + $8 + $10 }
    END { printf "%s %s %s %s %d\n", rps, p50, p99, n, err }
  ' "$1"
}

# run_wrk PORT MODE SECONDS OUT; MODE is keepalive, pipelined or close.
run_wrk() {
  local port=$1 mode=$2 secs=$3 out=$4 extra=()
  case $mode in
  pipelined) extra=(-s "$repo/bench/pipeline.lua") ;;
  close) extra=(-H "Connection: close") ;;
  esac
  timeout $((secs + 30)) taskset -c 1 wrk -t1 -c64 -d"${secs}s" --latency "${extra[@]}" \
    "http://127.0.0.1:$port/hello" >"$out" 2>&1
}

# proc_for SERVER MODE: the process that serves this load.
proc_for() {
  if [ "$1/$2" = noparse/close ]; then echo noparse-close; else echo "$1"; fi
}

# wrk_errors FILE: wrk's error lines, if any, for the log.
wrk_errors() { grep -E 'Socket errors|Non-2xx' "$1" | tr -s ' ' | paste -sd';' || true; }

results=$tmp/results.tsv
: >"$results"
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$results"; }

# --- machine ---------------------------------------------------------------
clk_tck=$(getconf CLK_TCK)
echo "== machine"
echo "cores: $(nproc)"
echo "kernel: $(uname -srm)"
echo "nginx: $(nginx -v 2>&1)"
echo "wrk: $(wrk -v 2>&1 | head -1)"
echo "pellowharn: $(git -C "$repo" describe --always --dirty 2>/dev/null || echo '?') (${bin#$repo/})"
echo "noparse: build/bench/noparse (bench/noparse.c)"
[ -z "$BASELINE" ] || echo "baseline: $BASELINE"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $load_start"
if awk -v l="${load_start%% *}" 'BEGIN { exit !(l > 0.5) }'; then
  echo "WARNING: load is high (other work is running on this machine): figures are noisy"
fi
echo "rounds: $ROUNDS x ${DURATION}s per test, server on CPU 0, wrk -t1 -c64 on CPU 1"

# --- throughput, latency, CPU per response ---------------------------------
# pellowharn first: the noparse processes send the replies it gives.
procs=(pellowharn nginx)
[ -z "$BASELINE" ] || procs+=(baseline)
declare -A port pid
for s in "${procs[@]}"; do
  port[$s]=$(free_port)
  start_server "$s" "${port[$s]}"
  pid[$s]=$server_pid
done
fetch_reply "${port[pellowharn]}" "$tmp/reply-keepalive"
fetch_reply "${port[pellowharn]}" "$tmp/reply-close" close
for s in noparse noparse-close; do
  procs+=("$s")
  port[$s]=$(free_port)
  start_server "$s" "${port[$s]}"
  pid[$s]=$server_pid
done

echo
echo "== replies (one keep-alive GET /hello on each)"
for s in "${servers[@]}"; do
  fetch_reply "${port[$s]}" "$tmp/reply.$s"
  bytes=$(stat -c %s "$tmp/reply.$s")
  echo "-- $s: $bytes bytes"
  tr -d '\r' <"$tmp/reply.$s" | sed 's/^/   /'
  echo
  record "$s" wire_bytes "$bytes"
done
echo "-- noparse-close (Connection: close load): $(stat -c %s "$tmp/reply-close") bytes, pellowharn's reply with Connection: close"

echo
echo "== warm-up (1 s each, not counted)"
for s in "${procs[@]}"; do
  mode=keepalive
  [ "$s" = noparse-close ] && mode=close
  run_wrk "${port[$s]}" "$mode" 1 "$tmp/warm"
done

for r in $(seq "$ROUNDS"); do
  k=$(((r - 1) % ${#servers[@]}))
  order=("${servers[@]:k}" "${servers[@]:0:k}")
  for mode in "${modes[@]}"; do
    for s in "${order[@]}"; do
      p=$(proc_for "$s" "$mode")
      before=$(cpu_ticks "${pid[$p]}")
      run_wrk "${port[$p]}" "$mode" "$DURATION" "$tmp/wrk.out"
      after=$(cpu_ticks "${pid[$p]}")
      read -r rps p50 p99 n err < <(parse_wrk "$tmp/wrk.out")
      if [ -z "$rps" ] || [ -z "$n" ]; then
        say "wrk failed for $s $mode:"
        cat "$tmp/wrk.out" >&2
        record "$s" "errors_$mode" "wrk failed"
        continue
      fi
      cpu=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$n" 'BEGIN { printf "%.3f", t * 1e6 / hz / n }')
      echo "round $r $s $mode: $rps req/s, wrk p50 ${p50}us, p99 ${p99}us, $n responses, $err errors, ${cpu}us CPU/response, load $(cut -d' ' -f1 /proc/loadavg)"
      [ "$err" -eq 0 ] || echo "   $(wrk_errors "$tmp/wrk.out")"
      record "$s" "rps_$mode" "$rps"
      if [ "$mode" = pipelined ]; then
        # wrk's percentiles are not usable when pipelining (its latency
        # correction assumes one response per write; upper percentiles come
        # out as 0). Little's law gives the mean time a batch of 16 waits.
        record "$s" batch_pipelined "$(awk -v r="$rps" 'BEGIN { printf "%.1f", 64 * 16 / r * 1e6 }')"
        record "$s" rps_pipelined_round "$r $rps"
      else
        record "$s" "p50_$mode" "$p50"
        record "$s" "p99_$mode" "$p99"
      fi
      record "$s" "cpu_$mode" "$cpu"
      [ "$err" -eq 0 ] || record "$s" "errors_$mode" "$err"
    done
  done
done

# --- system calls per response (separate short runs, not timed) -----------
echo
counter=none
if command -v perf >/dev/null &&
  perf stat -x, -e raw_syscalls:sys_enter -o "$tmp/perf.probe" true >/dev/null 2>&1 &&
  grep -q raw_syscalls "$tmp/perf.probe"; then
  counter=perf
elif command -v strace >/dev/null && strace -f -c -o /dev/null true >/dev/null 2>&1; then
  counter=strace
fi
echo "== system calls per response ($counter; separate ${SYSCALL_DURATION}s runs, not in the timed rounds)"
if [ "$counter" = none ]; then
  echo "n/a: neither perf (raw_syscalls tracepoint) nor strace is usable here"
else
  [ "$counter" = strace ] && echo "strace slows the server a lot; these runs only count calls"
  for s in "${servers[@]}"; do
    for mode in "${modes[@]}"; do
      p=$(proc_for "$s" "$mode")
      if [ "$counter" = perf ]; then
        perf stat -x, -e raw_syscalls:sys_enter -p "${pid[$p]}" -o "$tmp/count" &
      else
        strace -f -c -p "${pid[$p]}" -o "$tmp/count" 2>/dev/null &
      fi
      cpid=$!
      pids+=("$cpid")
      sleep 0.5
      run_wrk "${port[$p]}" "$mode" "$SYSCALL_DURATION" "$tmp/wrk.out"
      kill -INT "$cpid" 2>/dev/null || true
      wait "$cpid" 2>/dev/null || true
      forget_pid "$cpid"
      read -r _ _ _ n err < <(parse_wrk "$tmp/wrk.out")
      if [ "$counter" = perf ]; then
        calls=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$tmp/count")
      else
        calls=$(awk '$NF == "total" {print $(NF-2)}' "$tmp/count")
      fi
      per=$(awk -v c="${calls:-0}" -v n="${n:-0}" 'BEGIN { if (n > 0) printf "%.3f", c / n; else print "n/a" }')
      echo "$s $mode: $calls calls / $n responses = $per per response"
      [ "$per" = n/a ] || record "$s" "sys_$mode" "$per"
      if [ "${err:-0}" -ne 0 ]; then
        echo "   $(wrk_errors "$tmp/wrk.out")"
        record "$s" "errors_$mode" "$err (system call run)"
      fi
    done
  done
fi

for s in "${procs[@]}"; do stop_server "${pid[$s]}"; done

# --- memory ----------------------------------------------------------------
echo
echo "== memory (fresh server for each count; idle keep-alive connections after one GET /hello each)"
echo "fd limit (soft/hard): $(ulimit -Sn)/$(ulimit -Hn)"
for s in "${servers[@]}"; do
  for n in $CONNS; do
    p=$(free_port)
    start_server "$s" "$p"
    sp=$server_pid
    sleep 0.3
    rss0=$(rss_kib "$sp")
    echo "$s: VmRSS at start $rss0 KiB"
    record "$s" rss_start "$rss0"
    line=$(timeout 300 taskset -c 1 python3 "$repo/bench/hold_connections.py" "$p" "$sp" "$n" || true)
    echo "$s $n: $line"
    per=$(sed -n 's/.*bytes_per_conn=\([0-9-]*\).*/\1/p' <<<"$line")
    held=$(sed -n 's/.*held=\([0-9]*\).*/\1/p' <<<"$line")
    answered=$(sed -n 's/.*answered=\([0-9/]*\).*/\1/p' <<<"$line")
    if [ -n "$per" ] && [ "${held:-0}" -gt 0 ]; then
      record "$s" "conn_$n" "$per"
      record "$s" "held_$n" "$held"
      record "$s" "answered_$n" "$answered"
      record "$s" "closed_$n" "$(sed -n 's/.*closed_by_server=\([0-9]*\).*/\1/p' <<<"$line")"
    fi
    stop_server "$sp"
  done
done

# --- i386 size -------------------------------------------------------------
echo
if [ -n "$i386_bin" ]; then
  strip -o "$tmp/pellowharn-i386" "$i386_bin"
  size=$(stat -c %s "$tmp/pellowharn-i386")
  echo "== i386 release binary, stripped: $size bytes (from ${i386_bin#$repo/})"
  record pellowharn i386_size "$size"
else
  echo "== i386 release binary: not built (I386=0 or the i386 build failed)"
fi

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at end: $load_end"

# --- summary ---------------------------------------------------------------
echo
echo "== summary (median, min-max over rounds; ratio = pellowharn / other server, of the medians)"
echo
python3 - "$results" "$ROUNDS" "$DURATION" "$CONNS" "$counter" "$(nproc)" "$load_start" "$load_end" "${servers[@]}" <<'EOF'
import statistics
import sys

path, rounds, duration, conns, counter, cores, load_start, load_end = sys.argv[1:9]
servers = sys.argv[9:]
others = servers[1:]
vals = {}
for line in open(path):
    server, metric, value = line.rstrip("\n").split("\t")
    vals.setdefault((server, metric), []).append(value)

def num(v):
    try:
        return float(v)
    except ValueError:
        return None

def fmt(x, unit):
    if unit == "ms":
        return f"{x / 1000:.2f}"
    if unit == "int":
        return f"{x:,.0f}"
    if unit == "x":
        return f"{x:.2f}"
    return f"{x:.3g}" if x < 100 else f"{x:,.0f}"

def spread(v, unit):
    m = statistics.median(v)
    if len(v) == 1:
        return fmt(m, unit)
    return f"{fmt(m, unit)} ({fmt(min(v), unit)}–{fmt(max(v), unit)})"

def cell(server, metric, unit):
    v = [num(x) for x in vals.get((server, metric), [])]
    v = [x for x in v if x is not None]
    if not v:
        raw = vals.get((server, metric))
        return (raw[-1] if raw else "n/a"), None
    return spread(v, unit), statistics.median(v)

def round_ratios(metric, a, b):
    """a / b of the same round, for each round both have."""
    per_round = {}
    for s in (a, b):
        for x in vals.get((s, metric), []):
            r, v = x.split()
            per_round.setdefault(r, {})[s] = float(v)
    return [d[a] / d[b] for d in per_round.values() if len(d) == 2 and d[b]]

ALL, OWN = "all", "pellowharn"
rows = [
    ("Requests/s, keep-alive, 64 conns", "rps_keepalive", "int", ALL),
    ("p50 latency, keep-alive (ms)", "p50_keepalive", "ms", ALL),
    ("p99 latency, keep-alive (ms)", "p99_keepalive", "ms", ALL),
    ("Requests/s, 16 pipelined per write", "rps_pipelined", "int", ALL),
    ("Requests/s pipelined, pellowharn / noparse, median of per-round ratios",
     "rps_pipelined_round", "x", "noparse"),
    ("Mean time per 16-request batch, pipelined (ms; 64×16/rps)", "batch_pipelined", "ms", ALL),
    ("Requests/s, new connection per request (Connection: close)", "rps_close", "int", ALL),
    ("p50 latency, Connection: close (ms)", "p50_close", "ms", ALL),
    ("p99 latency, Connection: close (ms)", "p99_close", "ms", ALL),
    ("Server CPU µs/response, keep-alive", "cpu_keepalive", "x", ALL),
    ("Server CPU µs/response, pipelined", "cpu_pipelined", "x", ALL),
    ("Server CPU µs/response, Connection: close", "cpu_close", "x", ALL),
    (f"System calls/response, keep-alive ({counter})", "sys_keepalive", "x", ALL),
    (f"System calls/response, pipelined ({counter})", "sys_pipelined", "x", ALL),
    (f"System calls/response, Connection: close ({counter})", "sys_close", "x", ALL),
    ("VmRSS at start (KiB)", "rss_start", "int", ALL),
]
for n in conns.split():
    rows.append((f"VmRSS bytes per idle conn at {int(n):,}", f"conn_{n}", "int", ALL))
    rows.append((f"Idle conns closed by the server at {int(n):,}", f"closed_{n}", "int", ALL))
    rows.append((f"Held connections answered again at {int(n):,}", f"answered_{n}", "raw", ALL))
rows += [
    ("Reply size on the wire (bytes)", "wire_bytes", "int", ALL),
    ("i386 static binary, stripped (bytes)", "i386_size", "int", OWN),
]

print(f"{cores} cores; {rounds} rounds × {duration} s; server on CPU 0, wrk -t1 -c64 on CPU 1; "
      f"load average {load_start} at start, {load_end} at end.")
print()
print("| Measure | " + " | ".join(servers) + " | "
      + " | ".join(f"pellowharn / {o}" for o in others) + " |")
print("| --- " * (1 + len(servers) + len(others)) + "|")
for label, metric, unit, who in rows:
    if who not in (ALL, OWN):
        # One figure, pellowharn against `who`, paired round by round.
        r = round_ratios(metric, "pellowharn", who)
        ratios = [spread(r, unit) if o == who and r else ("n/a" if o == who else "") for o in others]
        print(f"| {label} | " + " | ".join("" for _ in servers) + " | " + " | ".join(ratios) + " |")
        continue
    cells = {s: cell(s, metric, unit) for s in (servers if who == ALL else [OWN])}
    if all(txt == "n/a" for txt, _ in cells.values()):
        continue
    a = cells["pellowharn"][1]
    texts = [cells[s][0] if s in cells else "" for s in servers]
    ratios = []
    for o in others:
        b = cells[o][1] if o in cells else None
        ratios.append(f"{a / b:.2f}" if a is not None and b not in (None, 0) else ("–" if o in cells else ""))
    print(f"| {label} | " + " | ".join(texts) + " | " + " | ".join(ratios) + " |")
errs = [(s, m, v) for (s, m), v in vals.items() if m.startswith("errors_")]
for s, m, v in errs:
    print(f"\nNote: {s} {m[7:]}: wrk reported errors: {', '.join(v)}")
if not errs:
    print("\nwrk reported no errors (socket errors or non-2xx/3xx replies) in any run.")
EOF
