#!/usr/bin/env bash
# Latency of GET /hello while other clients flood the server with request
# heads that never end: pellowharn (host build) and nginx, side by side on
# loopback, each pinned to CPU 0, the clients (bench/flood.c) to CPU 1.
#
# The flood: one client per word of SIZES, all at once; a word of sizes
# joined by commas is one client whose heads take them in turn (by default
# one client alternating 100,000-byte and 1,000,000-byte heads),
# each at full speed: connect, send the head with no blank line, close,
# repeat. The probe: a new connection every PROBE_INTERVAL_MS, one write of
# GET /hello, timed from connect() to the last byte of the reply. Probes start
# on the clock, not after the previous one ends, so a stalled server shows as
# long probes instead of fewer probes.
#
# Every round runs each server without the flood, then each under the flood;
# within each, the servers run back to back, their order rotating from round
# to round. Prints every run, then a markdown table: the median and min-max
# over rounds of each run's p50, p99 and max probe latency, and pellowharn's
# ratio to each other server.
#
# Usage: bench/flood.sh              (ROUNDS=5 DURATION=5 by default)
#   ROUNDS=5               rounds
#   DURATION=5             seconds of probing per run
#   SIZES="100000,1000000" one flooding client per word, alternating the
#                          sizes of a word ("100000 1000000": two clients)
#   PROBE_INTERVAL_MS=10   time between probe starts
#   PROBE_TIMEOUT=20       seconds the probes still in flight at the end get
#   HARDEN=OFF             build the measured server without the hardening flags
#   BASELINE=path/to/pellowharn   add another build of the server (an older
#                          commit, a build with a fix) as one more column
# Needs root for apt-get when nginx, util-linux, python3 or cc are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5}
SIZES=${SIZES:-"100000,1000000"}
PROBE_INTERVAL_MS=${PROBE_INTERVAL_MS:-10}
PROBE_TIMEOUT=${PROBE_TIMEOUT:-20}
BASELINE=${BASELINE:-}
HARDEN=${HARDEN:-ON}
servers=(pellowharn nginx)
[ -n "$BASELINE" ] && servers+=(baseline)
modes=(quiet flood)
# The flood starts this long before the probes, so they meet it running.
LEAD=0.5

# shellcheck source=bench/lib.sh
. bench/lib.sh

# --- tools -----------------------------------------------------------------
need=()
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v taskset >/dev/null || need+=(util-linux)
command -v python3 >/dev/null || need+=(python3)
command -v cc >/dev/null || need+=(gcc)
install_missing "${need[@]}"
PATH=$PATH:/usr/sbin
for t in taskset python3 nginx cc; do
  command -v "$t" >/dev/null || { say "error: $t is not available"; exit 1; }
done

# --- builds ----------------------------------------------------------------
say "building the host binary and the flood client (build/bench)"
cmake --preset host -B build/bench -DBUILD_TESTING=OFF -DPELLOWHARN_HARDEN="$HARDEN" >/dev/null
cmake --build build/bench --target pellowharn >/dev/null
bin=$repo/build/bench/pellowharn
cc -O2 -Wall -Wextra -Werror -o build/bench/flood bench/flood.c
flood_bin=$repo/build/bench/flood

# --- processes we start, and their cleanup ---------------------------------
track_processes flood

# Probes in flight each hold a descriptor while a server stalls.
ulimit -n "$(ulimit -Hn)"

start_server() {
  launch_server "$1" "$2"
  track_server "$2"
}

now() { date +%s.%N; }

# probe_stats FILE: "answered started p50_us p99_us max_us" (nearest rank).
probe_stats() {
  local started
  started=$(sed -n 's/^# started=\([0-9]*\).*/\1/p' "$1")
  { grep -E '^[0-9]' "$1" || true; } | sort -n | awk -v started="${started:-0}" '
    { v[++n] = $1 }
    END {
      if (n == 0) { printf "0 %d - - -\n", started; exit }
      p50 = int(n * 0.50); if (p50 < n * 0.50) p50++
      p99 = int(n * 0.99); if (p99 < n * 0.99) p99++
      printf "%d %d %d %d %d\n", n, started, v[p50], v[p99], v[n]
    }
  '
}

results=$tmp/results.tsv
: >"$results"
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$results"; }

# run SERVER MODE ROUND: one timed run, recorded.
run() {
  local s=$1 mode=$2 r=$3 p=${port[$1]} sp=${pid[$1]} fpids=() size
  local before t0 t1 after
  before=$(cpu_ticks "$sp")
  t0=$(now)
  if [ "$mode" = flood ]; then
    for size in $SIZES; do
      taskset -c 1 "$flood_bin" flood "$p" "$size" \
        "$(awk -v d="$DURATION" -v l="$LEAD" 'BEGIN { print d + l }')" >"$tmp/flood.$size" &
      fpids+=($!)
      pids+=($!)
    done
    sleep "$LEAD"
  fi
  timeout $((DURATION + PROBE_TIMEOUT + 30)) taskset -c 1 "$flood_bin" probe "$p" "$DURATION" \
    "$PROBE_INTERVAL_MS" "$PROBE_TIMEOUT" >"$tmp/probe.out" || say "probe failed for $s $mode"
  for q in "${fpids[@]}"; do
    wait "$q" || say "a flooding client failed for $s"
    forget_pid "$q"
  done
  t1=$(now)
  after=$(cpu_ticks "$sp")
  local answered started p50 p99 max cpu
  read -r answered started p50 p99 max < <(probe_stats "$tmp/probe.out")
  cpu=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v a="$t0" -v b="$t1" \
    'BEGIN { printf "%.0f", t / hz / (b - a) * 100 }')
  local line="round $r $s $mode: probes $answered/$started answered, p50 ${p50}us, p99 ${p99}us, max ${max}us, server CPU ${cpu}%"
  record "$s" "answered_$mode" "$answered"
  record "$s" "started_$mode" "$started"
  if [ "$answered" -gt 0 ]; then
    record "$s" "p50_$mode" "$p50"
    record "$s" "p99_$mode" "$p99"
    record "$s" "max_$mode" "$max"
  fi
  record "$s" "cpu_$mode" "$cpu"
  { grep '^fail' "$tmp/probe.out" || true; } | sort | uniq -c | while read -r n _ why; do
    record "$s" "fail_${mode}_$why" "$n"
  done
  if [ "$mode" = flood ]; then
    for size in $SIZES; do
      local conns full cut stalled secs
      conns=$(sed -n 's/.*conns=\([0-9]*\).*/\1/p' "$tmp/flood.$size")
      full=$(sed -n 's/.*full=\([0-9]*\).*/\1/p' "$tmp/flood.$size")
      cut=$(sed -n 's/.*cut=\([0-9]*\).*/\1/p' "$tmp/flood.$size")
      stalled=$(sed -n 's/.*stalled=\([0-9]*\).*/\1/p' "$tmp/flood.$size")
      secs=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' "$tmp/flood.$size")
      [ -n "$conns" ] || continue
      record "$s" "conns_$size" "$(awk -v c="$conns" -v t="$secs" 'BEGIN { printf "%.0f", c / t }')"
      [ "$conns" -eq 0 ] || record "$s" "cut_$size" "$(awk -v c="$cut" -v n="$conns" 'BEGIN { printf "%.1f", c * 100 / n }')"
      line+="; $size-byte heads: $conns connections ($full whole, $cut cut short by the server, $stalled dropped after the server took nothing for 1 s) in ${secs}s"
    done
  fi
  echo "$line, load $(cut -d' ' -f1 /proc/loadavg)"
  settle "$sp"
}

# settle PID: waits (at most 15 s) until the server has used no CPU for
# 0.3 s, so that what a flood left queued does not spill into the next run.
settle() {
  local a b
  for _ in $(seq 50); do
    a=$(cpu_ticks "$1")
    sleep 0.3
    b=$(cpu_ticks "$1")
    [ "$((b - a))" -gt 0 ] || return 0
  done
}

# --- machine ---------------------------------------------------------------
clk_tck=$(getconf CLK_TCK)
echo "== machine"
echo "cores: $(nproc)"
echo "kernel: $(uname -srm)"
echo "nginx: $(nginx -v 2>&1)"
echo "pellowharn: $(git -C "$repo" describe --always --dirty 2>/dev/null || echo '?') (${bin#"$repo"/})"
[ -z "$BASELINE" ] || echo "baseline: $BASELINE"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $load_start"
if awk -v l="${load_start%% *}" 'BEGIN { exit !(l > 0.5) }'; then
  echo "WARNING: load is high (other work is running on this machine): figures are noisy"
fi
echo "rounds: $ROUNDS x ${DURATION}s of probes every ${PROBE_INTERVAL_MS} ms; flooding clients: one per word of "$SIZES" (head sizes in bytes, alternating within a word), all at once; server on CPU 0, all clients on CPU 1"

declare -A port pid
for s in "${servers[@]}"; do
  port[$s]=$(free_port)
  start_server "$s" "${port[$s]}"
  pid[$s]=$server_pid
done

echo
echo "== warm-up (1 s of probes each, not counted)"
for s in "${servers[@]}"; do
  taskset -c 1 "$flood_bin" probe "${port[$s]}" 1 "$PROBE_INTERVAL_MS" "$PROBE_TIMEOUT" | tail -1
done

echo
for r in $(seq "$ROUNDS"); do
  k=$(((r - 1) % ${#servers[@]}))
  order=("${servers[@]:k}" "${servers[@]:0:k}")
  for mode in "${modes[@]}"; do
    for s in "${order[@]}"; do
      run "$s" "$mode" "$r"
    done
  done
done

for s in "${servers[@]}"; do stop_server "${pid[$s]}"; done
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at end: $load_end"

# --- summary ---------------------------------------------------------------
echo
echo "== summary (median, min-max over rounds; ratio = pellowharn / other server, of the medians)"
echo
python3 - "$results" "$ROUNDS" "$DURATION" "$PROBE_INTERVAL_MS" "$SIZES" "$(nproc)" "$load_start" "$load_end" "${servers[@]}" <<'EOF'
import statistics
import sys

path, rounds, duration, interval, sizes, cores, load_start, load_end = sys.argv[1:9]
servers = sys.argv[9:]
others = servers[1:]
vals = {}
for line in open(path):
    server, metric, value = line.rstrip("\n").split("\t")
    vals.setdefault((server, metric), []).append(float(value))

def fmt(x, unit):
    if unit == "ms":
        return f"{x / 1000:.2f}"
    if unit == "int":
        return f"{x:,.0f}"
    return f"{x:.1f}"

def cell(server, metric, unit):
    v = vals.get((server, metric), [])
    if not v:
        return "n/a", None
    m = statistics.median(v)
    if len(v) == 1:
        return fmt(m, unit), m
    return f"{fmt(m, unit)} ({fmt(min(v), unit)}–{fmt(max(v), unit)})", m

rows = []
for mode, what in (("quiet", "no flood"), ("flood", "under the flood")):
    rows += [
        (f"Probe p50, {what} (ms)", f"p50_{mode}", "ms"),
        (f"Probe p99, {what} (ms)", f"p99_{mode}", "ms"),
        (f"Probe max, {what} (ms)", f"max_{mode}", "ms"),
    ]
def sized(size):
    return " and ".join(f"{int(s):,}" for s in size.split(","))

for size in sizes.split():
    rows.append((f"Flood connections/s, {sized(size)}-byte heads", f"conns_{size}", "int"))
    rows.append((f"Heads cut short by the server (%), {sized(size)} bytes", f"cut_{size}", "pct"))
rows += [
    ("Server CPU, no flood (% of one core)", "cpu_quiet", "int"),
    ("Server CPU, under the flood (% of one core)", "cpu_flood", "int"),
]

print(f"{cores} cores; {rounds} rounds × {duration} s of probes, one every {interval} ms; "
      f"flooding clients: {'; '.join(sized(s) + ' bytes' for s in sizes.split())}, "
      f"all at once; server on CPU 0, clients on CPU 1; "
      f"load average {load_start} at start, {load_end} at end.")
print()
print("| Measure | " + " | ".join(servers) + " | "
      + " | ".join(f"pellowharn / {o}" for o in others) + " |")
print("| --- " * (1 + len(servers) + len(others)) + "|")
for label, metric, unit in rows:
    cells = {s: cell(s, metric, unit) for s in servers}
    if all(txt == "n/a" for txt, _ in cells.values()):
        continue
    a = cells["pellowharn"][1]
    ratios = []
    for o in others:
        b = cells[o][1]
        ratios.append(f"{a / b:.2f}" if a is not None and b else "–")
    print(f"| {label} | " + " | ".join(cells[s][0] for s in servers) + " | " + " | ".join(ratios) + " |")

print()
for mode, what in (("quiet", "no flood"), ("flood", "under the flood")):
    for s in servers:
        started = sum(vals.get((s, f"started_{mode}"), []))
        answered = sum(vals.get((s, f"answered_{mode}"), []))
        fails = {m.split("_", 2)[2]: sum(v) for (t, m), v in vals.items()
                 if t == s and m.startswith(f"fail_{mode}_")}
        why = ", ".join(f"{n:.0f} {k}" for k, n in sorted(fails.items()))
        print(f"{s}, {what}: {answered:.0f} of {started:.0f} probes answered"
              + (f" (failed: {why})" if why else "") + ".")
EOF
