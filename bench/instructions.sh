#!/usr/bin/env bash
# Instructions per request, counted with callgrind: deterministic where
# timings on a shared machine are not. For each load (keep-alive GET /hello,
# 16 pipelined per write, a new connection per request) the server under
# callgrind first serves WARMUP requests, then its counters are zeroed, then
# it serves COUNT requests, and the instructions counted since the zeroing
# (every thread of the process, user space only) are divided by COUNT.
# The same is done to the no-parse baseline (bench/noparse.c), and to
# another build of the server when BASELINE is set, and the figures are
# printed side by side.
#
# The server is the release build (the host preset: build/host), started
# through build/host/no_io_uring, which refuses it the submission ring: under
# valgrind the ring's accepting thread stalls, and the plain accept calls
# are what it falls back to.
#
# Usage: bench/instructions.sh
#   COUNT=16000 WARMUP=1600   requests measured, and served before, per load
#                             (multiples of 16)
#   CONNECTIONS=64            client connections at once
#   BASELINE=path/to/pellowharn   another build of the server (an older
#                             commit, say) measured the same way, as one more
#                             column
#   TIMEOUT=600               seconds a load may take before the run fails
# Needs root for apt-get when valgrind, python3 or cc are missing. Loopback
# only; everything it starts is stopped when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

COUNT=${COUNT:-16000}
WARMUP=${WARMUP:-1600}
CONNECTIONS=${CONNECTIONS:-64}
BASELINE=${BASELINE:-}
TIMEOUT=${TIMEOUT:-600}
loads=(keepalive pipelined close)

# shellcheck source=bench/lib.sh
. bench/lib.sh

for n in "$COUNT" "$WARMUP"; do
  if ! [[ $n =~ ^[0-9]+$ ]] || [ $((n % 16)) -ne 0 ] || [ "$n" -eq 0 ]; then
    say "error: COUNT and WARMUP must be positive multiples of 16"
    exit 2
  fi
done
if [ -n "$BASELINE" ] && [ ! -x "$BASELINE" ]; then
  say "error: BASELINE=$BASELINE is not an executable"
  exit 2
fi

# --- tools -----------------------------------------------------------------
need=()
command -v valgrind >/dev/null || need+=(valgrind)
command -v python3 >/dev/null || need+=(python3)
command -v cc >/dev/null || need+=(gcc)
install_missing "${need[@]}"
for t in valgrind callgrind_control python3 cc; do
  command -v "$t" >/dev/null || { say "error: $t is not available"; exit 1; }
done

# --- builds ----------------------------------------------------------------
say "building the release binary and its launcher (build/host)"
cmake --preset host >/dev/null
cmake --build build/host --target pellowharn no_io_uring >/dev/null
bin=$repo/build/host/pellowharn
launcher=$repo/build/host/no_io_uring
mkdir -p build/bench
cc -O2 -Wall -Wextra -Werror -o build/bench/noparse bench/noparse.c
noparse_bin=$repo/build/bench/noparse

track_processes instructions

servers=(pellowharn)
[ -n "$BASELINE" ] && servers+=(baseline)
servers+=(noparse)

# The server on CPU 0 and the client on CPU 1, as in compare.sh, when there
# are two CPUs; the server then runs one worker.
pin_server=() pin_client=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  pin_server=(taskset -c 0) pin_client=(taskset -c 1)
fi

# start_callgrind NAME PORT LAUNCHER PROGRAM [ARG...]: starts PROGRAM under
# callgrind (through LAUNCHER unless it is empty) with ADDR set, keeps its
# pid in $server_pid and waits (valgrind starts slowly) until it listens.
# Its dumps are $tmp/NAME.cg.1, .2, ...
start_callgrind() {
  local name=$1 port=$2 launch=()
  [ -n "$3" ] && launch=("$3")
  shift 3
  ADDR=127.0.0.1:$port "${pin_server[@]}" "${launch[@]}" \
    valgrind --tool=callgrind --callgrind-out-file="$tmp/$name.cg" "$@" >"$tmp/$name.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  say "error: $name does not listen on port $port:"
  cat "$tmp/$name.out" >&2
  return 1
}

# measure NAME LOAD PORT: the warm-up, the zeroing, the counted requests and
# a dump of the server at $server_pid; prints the instructions per request.
measure() {
  local name=$1 load=$2 port=$3 n total
  # The dump this one makes: callgrind numbers them from 1.
  n=$(($(find "$tmp" -maxdepth 1 -name "$name.cg.*" | wc -l) + 1))
  "${pin_client[@]}" python3 bench/fixed_load.py "$port" "$load" "$COUNT" \
    --connections "$CONNECTIONS" --warmup "$WARMUP" --timeout "$TIMEOUT" \
    --before "callgrind_control --zero $server_pid >/dev/null 2>&1" \
    --after "callgrind_control --dump $server_pid >/dev/null 2>&1"
  for _ in $(seq 100); do
    total=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$tmp/$name.cg.$n" 2>/dev/null || true)
    [ -n "$total" ] && break
    sleep 0.1
  done
  [ -n "$total" ] || { say "error: no callgrind dump $tmp/$name.cg.$n"; return 1; }
  say "$name $load: $total instructions for $COUNT requests"
  awk -v t="$total" -v n="$COUNT" 'BEGIN { printf "%.0f\n", t / n }'
}

declare -A per_request=()
for server in "${servers[@]}"; do
  port=$(free_port)
  case $server in
  pellowharn | baseline)
    b=$bin
    [ "$server" = baseline ] && b=$BASELINE
    say "$server: $b under callgrind"
    start_callgrind "$server" "$port" "$launcher" "$b"
    if [ "$server" = pellowharn ]; then
      fetch_reply "$port" "$tmp/reply-keepalive"
      fetch_reply "$port" "$tmp/reply-close" close
    fi
    for load in "${loads[@]}"; do
      per_request[$server.$load]=$(measure "$server" "$load" "$port")
    done
    stop_server "$server_pid"
    ;;
  noparse)
    # One process for the kept loads, and one that closes after each reply.
    say "noparse under callgrind"
    start_callgrind noparse "$port" "" "$noparse_bin" "$port" "$tmp/reply-keepalive"
    for load in keepalive pipelined; do
      per_request[noparse.$load]=$(measure noparse "$load" "$port")
    done
    stop_server "$server_pid"
    port=$(free_port)
    start_callgrind noparse-close "$port" "" "$noparse_bin" "$port" \
      "$tmp/reply-close" close
    per_request[noparse.close]=$(measure noparse-close close "$port")
    stop_server "$server_pid"
    ;;
  esac
done

# --- the table ---------------------------------------------------------------
label() {
  case $1 in
  keepalive) echo "keep-alive GET /hello" ;;
  pipelined) echo "16 pipelined per write" ;;
  close) echo "a new connection per request" ;;
  esac
}
echo
echo "Instructions per request (callgrind, all threads, user space): $COUNT requests per load after $WARMUP, $CONNECTIONS connections"
echo
header="| load | pellowharn |"
rule="| --- | ---: |"
if [ -n "$BASELINE" ]; then
  header+=" baseline | pellowharn / baseline |"
  rule+=" ---: | ---: |"
fi
echo "$header no-parse baseline | pellowharn / no-parse |"
echo "$rule ---: | ---: |"
for load in "${loads[@]}"; do
  p=${per_request[pellowharn.$load]} z=${per_request[noparse.$load]}
  row="| $(label "$load") | $p |"
  if [ -n "$BASELINE" ]; then
    b=${per_request[baseline.$load]}
    row+=" $b | $(awk -v a="$p" -v b="$b" 'BEGIN { printf "%.2fx", a / b }') |"
  fi
  echo "$row $z | $(awk -v a="$p" -v b="$z" 'BEGIN { printf "%.2fx", a / b }') |"
done
