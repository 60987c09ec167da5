#!/usr/bin/env bash
# Side-by-side benchmark of pellowharn (host build) and nginx serving the
# same GET /hello reply on loopback. Each server is pinned to CPU 0 and wrk
# to CPU 1; rounds alternate the servers so drift in machine load hits
# both. Prints the median and min-max over rounds, the ratio to nginx, and
# a markdown table at the end.
#
# Usage: bench/compare.sh            (ROUNDS=3 DURATION=5 by default)
#   ROUNDS=5 DURATION=10 bench/compare.sh
#   CONNS="10000 19000"   idle connection counts for the memory rows
#   I386=0                skip the i386 release build (size row)
#   HARDEN=OFF            build the measured server without the hardening flags
#   BASELINE=path/to/pellowharn   compare with another build of the server
#                         (an older commit, an unhardened build) instead of
#                         nginx; CONNS="" skips the memory rows
# Needs root for apt-get when wrk, nginx, perf or iproute2 are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
SYSCALL_DURATION=${SYSCALL_DURATION:-2}
CONNS=${CONNS-"10000 19000"}
I386=${I386:-1}
BASELINE=${BASELINE:-}
HARDEN=${HARDEN:-ON}
other=nginx
[ -n "$BASELINE" ] && other=baseline
servers=(pellowharn "$other")

say() { printf '%s\n' "$*" >&2; }

# --- tools -----------------------------------------------------------------
need=()
command -v wrk >/dev/null || need+=(wrk)
[ -n "$BASELINE" ] || command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v perf >/dev/null || need+=(linux-perf)
command -v ss >/dev/null || need+=(iproute2)
command -v taskset >/dev/null || need+=(util-linux)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    say "installing: ${need[*]}"
    apt-get update -qq
    # linux-perf is optional: retry without it when it is not installable.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null ||
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        $(printf '%s\n' "${need[@]}" | grep -vx linux-perf) >/dev/null
  else
    say "missing (not root, cannot install): ${need[*]}"
  fi
fi
PATH=$PATH:/usr/sbin
for t in wrk taskset python3 $([ -n "$BASELINE" ] || echo nginx); do
  command -v "$t" >/dev/null || { say "error: $t is not available"; exit 1; }
done

# --- builds ----------------------------------------------------------------
say "building the host binary (build/bench)"
cmake --preset host -B build/bench -DBUILD_TESTING=OFF -DPELLOWHARN_HARDEN="$HARDEN" >/dev/null
cmake --build build/bench --target pellowharn >/dev/null
bin=$repo/build/bench/pellowharn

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
tmp=$(mktemp -d /tmp/pellowharn-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Both servers and the connection holder may need up to the hard limit.
ulimit -n "$(ulimit -Hn)"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  say "error: nothing listens on port $1"
  return 1
}

# start_server NAME PORT: starts it pinned to CPU 0; sets $server_pid.
start_server() {
  local name=$1 port=$2
  case $name in
  pellowharn)
    ADDR=127.0.0.1:$port taskset -c 0 "$bin" >"$tmp/pellowharn.out" 2>&1 &
    ;;
  baseline)
    ADDR=127.0.0.1:$port taskset -c 0 "$BASELINE" >"$tmp/baseline.out" 2>&1 &
    ;;
  nginx)
    local dir=$tmp/nginx-$port
    mkdir -p "$dir"
    sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" "$repo/bench/nginx.conf.in" >"$dir/nginx.conf"
    taskset -c 0 nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/out" 2>&1 &
    ;;
  esac
  server_pid=$!
  pids+=("$server_pid")
  wait_port "$port"
}

forget_pid() {
  local kept=() q
  for q in "${pids[@]}"; do [ "$q" = "$1" ] || kept+=("$q"); done
  pids=("${kept[@]}")
}

stop_server() {
  local p=$1
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  forget_pid "$p"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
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

# run_wrk PORT MODE SECONDS OUT
run_wrk() {
  local port=$1 mode=$2 secs=$3 out=$4 script=()
  [ "$mode" = pipelined ] && script=(-s "$repo/bench/pipeline.lua")
  timeout $((secs + 30)) taskset -c 1 wrk -t1 -c64 -d"${secs}s" --latency "${script[@]}" \
    "http://127.0.0.1:$port/hello" >"$out" 2>&1
}

results=$tmp/results.tsv
: >"$results"
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$results"; }

# --- machine ---------------------------------------------------------------
clk_tck=$(getconf CLK_TCK)
echo "== machine"
echo "cores: $(nproc)"
echo "kernel: $(uname -srm)"
if [ -n "$BASELINE" ]; then
  echo "baseline: $BASELINE"
else
  echo "nginx: $(nginx -v 2>&1)"
fi
echo "wrk: $(wrk -v 2>&1 | head -1)"
echo "pellowharn: $(git -C "$repo" describe --always --dirty 2>/dev/null || echo '?') (${bin#$repo/})"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $load_start"
if awk -v l="${load_start%% *}" 'BEGIN { exit !(l > 0.5) }'; then
  echo "WARNING: load is high (other work is running on this machine): figures are noisy"
fi
echo "rounds: $ROUNDS x ${DURATION}s per test, server on CPU 0, wrk -t1 -c64 on CPU 1"

# --- throughput, latency, CPU per response ---------------------------------
declare -A port pid
for s in "${servers[@]}"; do
  port[$s]=$(free_port)
  start_server "$s" "${port[$s]}"
  pid[$s]=$server_pid
done

echo
echo "== replies (one GET /hello on each)"
for s in "${servers[@]}"; do
  reply=$(exec 3<>"/dev/tcp/127.0.0.1/${port[$s]}"
    printf 'GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
    timeout 5 cat <&3)
  echo "-- $s: $(printf '%s' "$reply" | wc -c) bytes"
  printf '%s\n' "$reply" | tr -d '\r' | sed 's/^/   /'
  record "$s" wire_bytes "$(printf '%s' "$reply" | wc -c)"
done

echo
echo "== warm-up (1 s each, not counted)"
for s in "${servers[@]}"; do
  run_wrk "${port[$s]}" keepalive 1 "$tmp/warm"
done

for r in $(seq "$ROUNDS"); do
  order=("${servers[@]}")
  [ $((r % 2)) -eq 0 ] && order=("$other" pellowharn)
  for s in "${order[@]}"; do
    for mode in keepalive pipelined; do
      before=$(cpu_ticks "${pid[$s]}")
      run_wrk "${port[$s]}" "$mode" "$DURATION" "$tmp/wrk.out"
      after=$(cpu_ticks "${pid[$s]}")
      read -r rps p50 p99 n err < <(parse_wrk "$tmp/wrk.out")
      if [ -z "$rps" ] || [ -z "$n" ]; then
        say "wrk failed for $s $mode:"
        cat "$tmp/wrk.out" >&2
        continue
      fi
      cpu=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$n" 'BEGIN { printf "%.3f", t * 1e6 / hz / n }')
      echo "round $r $s $mode: $rps req/s, wrk p50 ${p50}us, p99 ${p99}us, $n responses, $err errors, ${cpu}us CPU/response, load $(cut -d' ' -f1 /proc/loadavg)"
      record "$s" "rps_$mode" "$rps"
      if [ "$mode" = keepalive ]; then
        record "$s" "p50_$mode" "$p50"
        record "$s" "p99_$mode" "$p99"
      else
        # wrk's percentiles are not usable when pipelining (its latency
        # correction assumes one response per write; upper percentiles come
        # out as 0). Little's law gives the mean time a batch of 16 waits.
        record "$s" batch_pipelined "$(awk -v r="$rps" 'BEGIN { printf "%.1f", 64 * 16 / r * 1e6 }')"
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
  syscall_note="n/a: neither perf nor strace usable"
else
  [ "$counter" = strace ] && echo "strace slows the server a lot; these runs only count calls"
  for s in "${servers[@]}"; do
    for mode in keepalive pipelined; do
      if [ "$counter" = perf ]; then
        perf stat -x, -e raw_syscalls:sys_enter -p "${pid[$s]}" -o "$tmp/count" &
      else
        strace -f -c -p "${pid[$s]}" -o "$tmp/count" 2>/dev/null &
      fi
      cpid=$!
      pids+=("$cpid")
      sleep 0.5
      run_wrk "${port[$s]}" "$mode" "$SYSCALL_DURATION" "$tmp/wrk.out"
      kill -INT "$cpid" 2>/dev/null || true
      wait "$cpid" 2>/dev/null || true
      forget_pid "$cpid"
      read -r _ _ _ n _ < <(parse_wrk "$tmp/wrk.out")
      if [ "$counter" = perf ]; then
        calls=$(awk -F, '/raw_syscalls:sys_enter/ {print $1}' "$tmp/count")
      else
        calls=$(awk '$NF == "total" {print $(NF-2)}' "$tmp/count")
      fi
      per=$(awk -v c="${calls:-0}" -v n="${n:-0}" 'BEGIN { if (n > 0) printf "%.3f", c / n; else print "n/a" }')
      echo "$s $mode: $calls calls / $n responses = $per per response"
      [ "$per" = n/a ] || record "$s" "sys_$mode" "$per"
    done
  done
fi

for s in "${servers[@]}"; do stop_server "${pid[$s]}"; done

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
echo "== summary (median, min-max over rounds; ratio = pellowharn / $other of the medians)"
echo
python3 - "$results" "$ROUNDS" "$DURATION" "$CONNS" "$counter" "$(nproc)" "$load_start" "$load_end" "$other" <<'EOF'
import statistics
import sys

path, rounds, duration, conns, counter, cores, load_start, load_end, other = sys.argv[1:]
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

def cell(server, metric, unit):
    v = [num(x) for x in vals.get((server, metric), [])]
    v = [x for x in v if x is not None]
    if not v:
        raw = vals.get((server, metric))
        return (raw[-1] if raw else "n/a"), None
    m = statistics.median(v)
    if len(v) == 1:
        return fmt(m, unit), m
    return f"{fmt(m, unit)} ({fmt(min(v), unit)}–{fmt(max(v), unit)})", m

rows = [
    ("Requests/s, keep-alive, 64 conns", "rps_keepalive", "int"),
    ("p50 latency, keep-alive (ms)", "p50_keepalive", "ms"),
    ("p99 latency, keep-alive (ms)", "p99_keepalive", "ms"),
    ("Requests/s, 16 pipelined per write", "rps_pipelined", "int"),
    ("Mean time per 16-request batch, pipelined (ms; 64×16/rps)", "batch_pipelined", "ms"),
    ("Server CPU µs/response, keep-alive", "cpu_keepalive", "x"),
    ("Server CPU µs/response, pipelined", "cpu_pipelined", "x"),
    (f"System calls/response, keep-alive ({counter})", "sys_keepalive", "x"),
    (f"System calls/response, pipelined ({counter})", "sys_pipelined", "x"),
    ("VmRSS at start (KiB)", "rss_start", "int"),
]
for n in conns.split():
    rows.append((f"VmRSS bytes per idle conn at {int(n):,}", f"conn_{n}", "int"))
    rows.append((f"Idle conns closed by the server at {int(n):,}", f"closed_{n}", "int"))
    rows.append((f"Held connections answered again at {int(n):,}", f"answered_{n}", "raw"))
rows += [
    ("Reply size on the wire (bytes)", "wire_bytes", "int"),
    ("i386 static binary, stripped (bytes)", "i386_size", "int"),
]

print(f"{cores} cores; {rounds} rounds × {duration} s; server on CPU 0, wrk -t1 -c64 on CPU 1; "
      f"load average {load_start} at start, {load_end} at end.")
print()
print(f"| Measure | pellowharn | {other} | pellowharn / {other} |")
print("| --- | --- | --- | --- |")
for label, metric, unit in rows:
    a_txt, a = cell("pellowharn", metric, unit)
    b_txt, b = cell(other, metric, unit)
    ratio = f"{a / b:.2f}" if a is not None and b not in (None, 0) else "–"
    if a_txt == "n/a" and b_txt == "n/a":
        continue
    print(f"| {label} | {a_txt} | {b_txt} | {ratio} |")
errs = [(s, m, v) for (s, m), v in vals.items() if m.startswith("errors_")]
for s, m, v in errs:
    print(f"\nNote: {s} {m[7:]}: wrk reported errors in some rounds: {', '.join(v)}")
EOF
