#!/usr/bin/env bash
# Failover under load: three replicas of the host build behind the shipped
# load balancer configuration (deploy/haproxy/haproxy.cfg), all on
# loopback; wrk drives keep-alive GET /hello through the proxy and one
# replica is killed (SIGKILL, by its pid) halfway through the run. Prints
# wrk's summary, the requests the proxy sent again to another replica, and
# one line with the failures clients saw: wrk's socket errors and its
# non-2xx/3xx responses. Not part of the test command.
#
# Usage: bench/failover.sh             (DURATION=10 CONNECTIONS=64)
#   DURATION=20 CONNECTIONS=256 bench/failover.sh
# Needs root for apt-get when wrk or haproxy are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}

say() { printf '%s\n' "$*" >&2; }

# --- tools -----------------------------------------------------------------
PATH=$PATH:/usr/sbin
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v haproxy >/dev/null || need+=(haproxy)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    say "installing: ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  else
    say "missing (not root, cannot install): ${need[*]}"
  fi
fi
for t in wrk haproxy python3; do
  command -v "$t" >/dev/null || { say "error: $t is not available"; exit 1; }
done

# --- build -----------------------------------------------------------------
say "building the host binary (build/bench)"
cmake --preset host -B build/bench -DBUILD_TESTING=OFF >/dev/null
cmake --build build/bench --target pellowharn >/dev/null
bin=$repo/build/bench/pellowharn

# --- processes we start, and their cleanup ---------------------------------
tmp=$(mktemp -d /tmp/pellowharn-failover.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

# --- replicas and proxy ----------------------------------------------------
replica_pids=()
proxy_env=()
for i in 1 2 3; do
  port=$(free_port)
  ADDR=127.0.0.1:$port "$bin" >"$tmp/replica$i.out" 2>&1 &
  replica_pids+=($!)
  pids+=($!)
  wait_port "$port"
  proxy_env+=("PELLOWHARN_REPLICA_$i=127.0.0.1:$port")
done
front=$(free_port)
# In the foreground (-db) and with the configuration named, so that no file
# of the machine's own is read; it writes nothing but its standard error.
env -i "${proxy_env[@]}" PELLOWHARN_FRONTEND=127.0.0.1:$front \
  "$(command -v haproxy)" -db -f "$repo/deploy/haproxy/haproxy.cfg" 2>"$tmp/proxy.err" &
pids+=($!)
wait_port "$front" || { cat "$tmp/proxy.err" >&2; exit 1; }

say "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); $(haproxy -v | head -1)"
say "wrk: ${CONNECTIONS} keep-alive connections for ${DURATION} s; replica 1 (pid ${replica_pids[0]}) is killed after $((DURATION / 2)) s"

# --- the run ---------------------------------------------------------------
timeout $((DURATION + 30)) wrk -t2 -c"$CONNECTIONS" -d"${DURATION}s" --latency \
  "http://127.0.0.1:$front/hello" >"$tmp/wrk.out" 2>&1 &
wrk_pid=$!
pids+=($wrk_pid)
sleep $((DURATION / 2))
kill -KILL "${replica_pids[0]}"
killed_at=$(date +%T.%N | cut -c1-12)
wait "$wrk_pid" || true

cat "$tmp/wrk.out"
say "replica 1 killed at $killed_at"
say "proxy's notices:"
grep -v '^127\.0\.0\.1:' "$tmp/proxy.err" | sed 's/^/  /' >&2 || true

# The proxy logs a request only when it failed or was sent again (see the
# configuration). In such a line the sixth field is the status and the
# eleventh "actconn/feconn/beconn/srv_conn/retries", with a "+" before
# retries that went to another replica.
read -r retried failed < <(awk '
  $1 ~ /^127\.0\.0\.1:/ && $3 == "clients" {
    n = split($11, f, "/")
    if (f[n] != "0") retried++
    if ($6 != "200") failed++
  }
  END { printf "%d %d\n", retried, failed }
' "$tmp/proxy.err")
awk -v retried="$retried" -v failed="$failed" '
  / requests in / { n = $1 }
  /Non-2xx/ { non2xx = $NF }
  /Socket errors:/ { gsub(/,/, ""); sock = $4 + $6 + $8 + $10 }
  END {
    printf "responses=%d socket_errors=%d non_2xx_3xx=%d retried_by_proxy=%d failed_in_proxy_log=%d\n",
      n, sock, non2xx, retried, failed
  }
' "$tmp/wrk.out"
