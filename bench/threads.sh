#!/usr/bin/env bash
# CPU time per connection and per request, thread by thread: how much of
# one core the accepting thread spends on each new connection (and so how
# many connections a second it can take at most), and how much the workers
# spend on each request. The server (the release build, pinned to CPU 0, so
# one worker) serves wrk (-t1 -c64, on CPU 1) for DURATION seconds per
# load: keep-alive GET /hello, 16 pipelined per write, a new connection per
# request. Around each run every thread's utime+stime is read from
# /proc/PID/task/TID/stat, and its time on a CPU from .../schedstat
# (nanoseconds, where the kernel keeps it), and divided by the replies wrk
# counted.
#
# The threads are not named (every one is "pellowharn"): the process's
# first thread (TID = PID) accepts, and the threads it starts are the
# workers. Threads the kernel starts for the submission ring ("iou-*") are
# counted with the accepting side, whose work they do.
#
# Each round measures both ways of accepting: with the submission ring,
# where the kernel offers it, and with plain calls, the server started
# through build/host/no_io_uring (as under a container's default filter).
#
# Usage: bench/threads.sh            (ROUNDS=3 DURATION=5 by default)
# Needs root for apt-get when wrk, util-linux or python3 are missing.
# Loopback only; everything it starts is stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
loads=(keepalive pipelined close)
backends=(ring plain)

# shellcheck source=bench/lib.sh
. bench/lib.sh

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v taskset >/dev/null || need+=(util-linux)
command -v python3 >/dev/null || need+=(python3)
install_missing "${need[@]}"
for t in wrk taskset python3; do
  command -v "$t" >/dev/null || { say "error: $t is not available"; exit 1; }
done
[ "$(nproc)" -ge 2 ] || { say "error: needs two CPUs (server on 0, wrk on 1)"; exit 1; }

say "building the release binary and its launcher (build/host)"
cmake --preset host >/dev/null
cmake --build build/host --target pellowharn no_io_uring >/dev/null
bin=$repo/build/host/pellowharn
launcher=$repo/build/host/no_io_uring

track_processes threads
clk_tck=$(getconf CLK_TCK)

start() { # BACKEND PORT
  case $1 in
  ring) ADDR=127.0.0.1:$2 taskset -c 0 "$bin" >"$tmp/server.out" 2>&1 & ;;
  plain) ADDR=127.0.0.1:$2 taskset -c 0 "$launcher" "$bin" >"$tmp/server.out" 2>&1 & ;;
  esac
  track_server "$2"
}

# snapshot PID: one line per thread: "role ticks ns"
snapshot() {
  local pid=$1 task tid comm ticks ns
  for task in /proc/"$pid"/task/*; do
    tid=${task##*/}
    comm=$(cat "$task/comm" 2>/dev/null) || continue
    ticks=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$task/stat" 2>/dev/null) || continue
    ns=$(awk '{ print $1 }' "$task/schedstat" 2>/dev/null || echo 0)
    if [ "$tid" = "$pid" ] || [[ $comm == iou-* ]]; then
      echo "accepting $ticks $ns"
    else
      echo "workers $ticks $ns"
    fi
  done
}

# run_wrk PORT LOAD OUT
run_wrk() {
  local extra=()
  case $2 in
  pipelined) extra=(-s "$repo/bench/pipeline.lua") ;;
  close) extra=(-H "Connection: close") ;;
  esac
  timeout $((DURATION + 30)) taskset -c 1 wrk -t1 -c64 -d"${DURATION}s" "${extra[@]}" \
    "http://127.0.0.1:$1/hello" >"$3" 2>&1
}

results=$tmp/results
: >"$results"
echo "cores: $(nproc), kernel: $(uname -sr), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rounds: $ROUNDS x ${DURATION}s per load, server on CPU 0 (one worker), wrk -t1 -c64 on CPU 1"
for round in $(seq "$ROUNDS"); do
  for backend in "${backends[@]}"; do
    port=$(free_port)
    start "$backend" "$port"
    for load in "${loads[@]}"; do
      snapshot "$server_pid" >"$tmp/before"
      run_wrk "$port" "$load" "$tmp/wrk"
      snapshot "$server_pid" >"$tmp/after"
      replies=$(awk '/ requests in / { print $1 }' "$tmp/wrk")
      errors=$(grep -E 'Socket errors|Non-2xx' "$tmp/wrk" | tr -s ' ' | paste -sd';' || true)
      if [ -z "$replies" ] || [ "$replies" -eq 0 ]; then
        say "error: wrk counted no replies"
        cat "$tmp/wrk" >&2
        exit 1
      fi
      # Per role: µs of utime+stime, and of time on a CPU, per reply.
      line=$(awk -v n="$replies" -v hz="$clk_tck" '
        FNR == NR { t[$1] -= $2; s[$1] -= $3; next }
        { t[$1] += $2; s[$1] += $3 }
        END {
          printf "%.3f %.3f %.3f %.3f",
            t["accepting"] * 1e6 / hz / n, s["accepting"] / 1e3 / n,
            t["workers"] * 1e6 / hz / n, s["workers"] / 1e3 / n
        }' "$tmp/before" "$tmp/after")
      echo "round $round $backend $load: $replies replies${errors:+ ($errors)}; µs per reply, utime+stime / on CPU: accepting $(cut -d' ' -f1,2 <<<"$line" | tr ' ' /), workers $(cut -d' ' -f3,4 <<<"$line" | tr ' ' /)"
      echo "$backend $load $replies $line" >>"$results"
    done
    stop_server "$server_pid"
  done
done

# The median over rounds of each figure, and the accepting thread's ceiling:
# the connections a second it could take with a core to itself.
echo
echo "Median over $ROUNDS rounds, µs of CPU per reply (utime+stime; time on a CPU in brackets):"
echo
echo "| accepting | load | replies/s | server's CPU use, % of a core | accepting thread | workers | accepting thread's ceiling, connections/s |"
echo "| --- | --- | ---: | ---: | ---: | ---: | ---: |"
for backend in "${backends[@]}"; do
  for load in "${loads[@]}"; do
    awk -v b="$backend" -v l="$load" -v d="$DURATION" '
      function median(a, k,   i, j, x) {
        for (i = 2; i <= k; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
        return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
      }
      $1 == b && $2 == l { k++; r[k] = $3 / d; at[k] = $4; as[k] = $5; wt[k] = $6; ws[k] = $7 }
      END {
        a = median(as, k)
        ceiling = (l == "close" && a > 0) ? sprintf("%.0f", 1e6 / a) : "–"
        rate = median(r, k)
        w = median(ws, k)
        printf "| %s | %s | %.0f | %.0f | %.2f (%.2f) | %.2f (%.2f) | %s |\n", b, l, rate,
          rate * (a + w) / 1e4, median(at, k), a, median(wt, k), w, ceiling
      }' "$results"
  done
done
echo
echo "The CPU use is from the medians of replies/s and of time on a CPU. The ceiling is"
echo "1,000,000 µs over the accepting thread's time on a CPU per connection. Both figures"
echo "per reply fall as the server gets busier (one wait returns more events), so at a"
echo "CPU use well under 100% they are upper bounds, and the ceiling a lower one."
